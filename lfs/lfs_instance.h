// Setting an instance up from a configuration (with every configuration
// check) and releasing it; the cache reset helpers and the open-handle list
// test. The lowest layer of the core: it calls nothing but the C library.
#ifndef LFS_INSTANCE_H
#define LFS_INSTANCE_H

#include "lfs.h"
#include "lfs_util.h"

// Checks the configuration, allocates the buffers not supplied, resets the
// state. 0, LFS_ERR_NOMEM, or LFS_ERR_INVAL for a refused configuration (the
// broken rule is reported first and nothing stays allocated).
int lfs_init(lfs_t *lfs, const struct lfs_config *cfg);

// Frees the buffers lfs_init allocated; always 0.
int lfs_deinit(lfs_t *lfs);

// Marks a cache empty; the buffer keeps its bytes.
void lfs_cache_drop(lfs_t *lfs, lfs_cache_t *cache);

// Fills the whole buffer with 0xff and marks the cache empty.
void lfs_cache_zero(lfs_t *lfs, lfs_cache_t *cache);

// True when `node` is on the list that starts at `head`.
bool lfs_mlist_isopen(struct lfs_mlist *head, struct lfs_mlist *node);

#endif
