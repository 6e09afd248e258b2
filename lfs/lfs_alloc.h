// Block allocation and the skip-lists of file data: the lookahead window
// filled by walking everything in use, the walk itself (also behind
// lfs_fs_traverse and lfs_fs_size), and the four skip-list operations.
// Builds on the metadata log for the walk.
#ifndef LFS_ALLOC_H
#define LFS_ALLOC_H

#include "lfs_traverse.h"

typedef int (*lfs_block_cb)(void *data, lfs_block_t block);

int lfs_alloc(lfs_t *lfs, lfs_block_t *block);
void lfs_alloc_ack(lfs_t *lfs);
void lfs_alloc_drop(lfs_t *lfs);
// One step of a walk of the metadata list from {0, 1}: with *steps 0 the
// next pair is {0, 1}, later the tail of `dir`, the pair last fetched.
// Returns 1 with that pair in `pair`, 0 at the end of the list, and
// LFS_ERR_CORRUPT at a step beyond block_count / 2: such a list must loop.
int lfs_fs_walk_next(lfs_t *lfs, const lfs_mdir_t *dir, lfs_block_t *steps,
                     lfs_block_t pair[2]);
int32_t lfs_fs_rawsize(lfs_t *lfs);

// Block index of file position *off; *off becomes the offset in that block.
int lfs_ctz_index(lfs_t *lfs, lfs_off_t *off);
int lfs_ctz_find(lfs_t *lfs, lfs_cache_t *rcache, lfs_block_t head, lfs_size_t size,
                 lfs_size_t pos, lfs_block_t *block, lfs_off_t *off);
int lfs_ctz_extend(lfs_t *lfs, lfs_cache_t *pcache, lfs_cache_t *rcache, lfs_block_t head,
                   lfs_size_t size, lfs_block_t *block, lfs_off_t *off);
int lfs_ctz_traverse(lfs_t *lfs, const lfs_cache_t *pcache, lfs_cache_t *rcache,
                     lfs_block_t head, lfs_size_t size, lfs_block_cb cb, void *data);

#endif
