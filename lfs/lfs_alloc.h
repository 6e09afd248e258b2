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
int32_t lfs_fs_rawsize(lfs_t *lfs);

// Returned by a fill of a fresh block that would not erase or program.
#define LFS_ALLOC_BAD_BLOCK 1

// Writes the fresh block `block`: 0, LFS_ALLOC_BAD_BLOCK or an error.
typedef int (*lfs_alloc_fill_cb)(lfs_t *lfs, void *data, lfs_block_t block);

// Takes fresh blocks until `fill` succeeds on one, named then by *block; a
// bad block is reported and what `pcache` holds for it dropped.
int lfs_alloc_filled(lfs_t *lfs, lfs_cache_t *pcache, lfs_alloc_fill_cb fill, void *data,
                     lfs_block_t *block);

// Block index of file position *off; *off becomes the offset in that block.
int lfs_ctz_index(lfs_t *lfs, lfs_off_t *off);
int lfs_ctz_find(lfs_t *lfs, lfs_cache_t *rcache, lfs_block_t head, lfs_size_t size,
                 lfs_size_t pos, lfs_block_t *block, lfs_off_t *off);
int lfs_ctz_extend(lfs_t *lfs, lfs_cache_t *pcache, lfs_cache_t *rcache, lfs_block_t head,
                   lfs_size_t size, lfs_block_t *block, lfs_off_t *off);
int lfs_ctz_traverse(lfs_t *lfs, const lfs_cache_t *pcache, lfs_cache_t *rcache,
                     lfs_block_t head, lfs_size_t size, lfs_block_cb cb, void *data);

#endif
