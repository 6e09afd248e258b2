// Setting an instance up from a configuration (with every configuration
// check) and releasing it; the cache reset helpers and the open-handle list
// test. The lowest layer of the core: it calls nothing but the C library.
#ifndef LFS_INSTANCE_H
#define LFS_INSTANCE_H

#include "lfs.h"
#include "lfs_util.h"

// Checks the configuration (lfs_config_check), allocates the buffers not
// supplied, resets the state. 0, LFS_ERR_NOMEM, or LFS_ERR_INVAL for a
// refused configuration (the broken rule is reported first and nothing is
// allocated).
int lfs_init(lfs_t *lfs, const struct lfs_config *cfg);

// Frees the buffers lfs_init allocated; always 0.
int lfs_deinit(lfs_t *lfs);

// Marks a cache empty; the buffer keeps its bytes.
void lfs_cache_drop(lfs_t *lfs, lfs_cache_t *cache);

// Fills the whole buffer with 0xff and marks the cache empty.
void lfs_cache_zero(lfs_t *lfs, lfs_cache_t *cache);

// True when `node` is on the list that starts at `head`.
bool lfs_mlist_isopen(struct lfs_mlist *head, struct lfs_mlist *node);

// lfs_mlist_isopen on the instance's list, in constant time for a handle
// not on it unless its address shares a bucket with one that is. Only
// handles linked by lfs_mlist_append are seen.
bool lfs_mlist_linked(lfs_t *lfs, struct lfs_mlist *node);

// Puts an open handle at the front of the instance's list.
void lfs_mlist_append(lfs_t *lfs, struct lfs_mlist *node);

// Takes a handle off the instance's list; one not on it is ignored.
void lfs_mlist_remove(lfs_t *lfs, struct lfs_mlist *node);

// Builds whose every fetch-cache answer is checked (the sanitizer build).
#ifndef LFS_FETCH_CACHE_SHADOW
#define LFS_FETCH_CACHE_SHADOW 0
#endif

// Whether fetch-cache answers are checked against real scans.
static inline bool lfs_checks_shadow(const lfs_t *lfs) {
    const struct lfs_self_checks *c = lfs->cfg->checks;
    if (c == NULL) {
        return LFS_FETCH_CACHE_SHADOW;
    }
    return c->fetch_cache_shadow || (LFS_FETCH_CACHE_SHADOW && !c->no_fetch_cache_shadow);
}

// Whether cached name lookups skip pairs by their name range.
static inline bool lfs_checks_name_ranges(const lfs_t *lfs) {
    return !(lfs->cfg->checks && lfs->cfg->checks->no_name_ranges);
}

// Whether compactions may decide survivors in one pass.
static inline bool lfs_checks_one_pass(const lfs_t *lfs) {
    return !(lfs->cfg->checks && lfs->cfg->checks->no_one_pass);
}

// The tally of traversal items, or NULL when nobody counts.
static inline uint64_t *lfs_checks_tally(const lfs_t *lfs) {
    return lfs->cfg->checks ? &lfs->cfg->checks->traverse_items : NULL;
}

// Bytes of a metadata block that commits may use: metadata_max, or the
// whole block when it is 0.
static inline lfs_size_t lfs_metadata_max(const lfs_t *lfs) {
    return lfs->cfg->metadata_max ? lfs->cfg->metadata_max : lfs->cfg->block_size;
}

#endif
