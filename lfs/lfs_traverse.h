// The filtering attribute traversal that every commit runs: the attributes
// of a fetched view merged with a list in memory, ids shifted and filtered,
// moves and user-attribute lists expanded. Builds on fetch and lookup.
#ifndef LFS_TRAVERSE_H
#define LFS_TRAVERSE_H

#include "lfs_fetch.h"

// One entry of an attribute list.
struct lfs_commit_entry {
    lfs_tag_t tag;
    const void *buffer;
};

// Visitor: 0 goes on, positive stops the level, negative is an error.
typedef int (*lfs_traverse_visit)(void *data, lfs_tag_t tag, const void *buffer);

int lfs_dir_traverse(lfs_t *lfs, const lfs_mdir_t *dir, lfs_off_t off, lfs_tag_t prev_tag,
                     const struct lfs_commit_entry *attrs, int attr_count,
                     lfs_tag_t filter_mask, lfs_tag_t filter_tag, uint16_t begin,
                     uint16_t end, int16_t id_delta, lfs_traverse_visit visit,
                     void *visit_data);
int lfs_commit_size_cb(void *size, lfs_tag_t tag, const void *buffer);

#endif
