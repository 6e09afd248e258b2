// The commit writer's interface: append attributes to one metadata block and
// close the commit with CRC attributes (the bytes are pictured in
// lfs_format.h). Builds on the block device and the records.
#ifndef LFS_COMMIT_WRITER_H
#define LFS_COMMIT_WRITER_H

#include "lfs_bd.h"
#include "lfs_records.h"

// Where a payload lies in flash: the first payload byte of an attribute.
struct lfs_disk_loc {
    lfs_block_t block;
    lfs_off_t off;
};

// State of one commit in progress.
struct lfs_commit {
    lfs_block_t block;
    lfs_off_t off;
    lfs_tag_t prev_tag;
    uint32_t crc;
    lfs_off_t begin;
    lfs_off_t end;
};

// Context of lfs_commit_attr_cb.
struct lfs_commit_attr_ctx {
    lfs_t *lfs;
    struct lfs_commit *commit;
};

int lfs_commit_prog(lfs_t *lfs, struct lfs_commit *commit, const void *buffer,
                    lfs_size_t size);
// With bit 31 of `tag` set, `buffer` points to an lfs_disk_loc in flash.
int lfs_commit_attr(lfs_t *lfs, struct lfs_commit *commit, lfs_tag_t tag,
                    const void *buffer);
int lfs_commit_attr_cb(void *context, lfs_tag_t tag, const void *buffer);
int lfs_commit_crc(lfs_t *lfs, struct lfs_commit *commit);

#endif
