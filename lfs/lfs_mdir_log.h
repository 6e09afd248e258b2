// The metadata log of one pair: the commit writer (append attributes, close
// with CRC attributes, read back), the fetch that picks the newest valid block
// and scans its commits, attribute lookup and path resolution on a fetched
// view, the walks over the pair list, and the filtering attribute traversal
// that every commit runs. Builds on the block device and the records.
#ifndef LFS_MDIR_LOG_H
#define LFS_MDIR_LOG_H

#include "lfs_bd.h"
#include "lfs_records.h"

// Where a payload lies in flash: the first payload byte of an attribute.
struct lfs_disk_loc {
    lfs_block_t block;
    lfs_off_t off;
};

// --- commit writer -------------------------------------------------------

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

// --- fetch ---------------------------------------------------------------

// Fetch callback: LFS_CMP_EQ/LT/GT or a negative error.
typedef int (*lfs_fetch_match_cb)(void *data, lfs_tag_t tag,
                                  const struct lfs_disk_loc *location);

// Record of the name matcher: the searched name (not terminated).
struct lfs_find_name {
    lfs_t *lfs;
    const void *name;
    lfs_size_t size;
};

lfs_stag_t lfs_dir_fetch_match(lfs_t *lfs, lfs_mdir_t *dir,
                               const lfs_block_t pair[2], lfs_tag_t match_mask,
                               lfs_tag_t match_tag, uint16_t *id,
                               lfs_fetch_match_cb match_cb, void *match_data);
int lfs_dir_fetch(lfs_t *lfs, lfs_mdir_t *dir, const lfs_block_t pair[2]);
int lfs_dir_find_match_cb(void *data, lfs_tag_t tag,
                          const struct lfs_disk_loc *location);

// --- lookup and paths ----------------------------------------------------

lfs_stag_t lfs_dir_get_slice(lfs_t *lfs, const lfs_mdir_t *dir, lfs_tag_t mask,
                             lfs_tag_t wanted, lfs_off_t skip, void *buffer,
                             lfs_size_t size);
lfs_stag_t lfs_dir_get(lfs_t *lfs, const lfs_mdir_t *dir, lfs_tag_t mask,
                       lfs_tag_t wanted, void *buffer);
int lfs_dir_get_read(lfs_t *lfs, const lfs_mdir_t *dir, lfs_cache_t *cache,
                     lfs_size_t hint, lfs_tag_t mask, lfs_tag_t wanted,
                     lfs_off_t off, void *buffer, lfs_size_t size);
int lfs_dir_get_gstate(lfs_t *lfs, const lfs_mdir_t *dir, lfs_gstate_t *gstate);

lfs_stag_t lfs_dir_find(lfs_t *lfs, lfs_mdir_t *dir, const char **path,
                        uint16_t *id);
int lfs_fs_pred(lfs_t *lfs, const lfs_block_t pair[2], lfs_mdir_t *pdir);
lfs_stag_t lfs_fs_parent(lfs_t *lfs, const lfs_block_t pair[2],
                         lfs_mdir_t *parent);

struct lfs_fs_parent_match {
    lfs_t *lfs;
    lfs_block_t pair[2];
};
int lfs_fs_parent_match_cb(void *data, lfs_tag_t tag,
                           const struct lfs_disk_loc *location);

// --- attribute traversal -------------------------------------------------

// One entry of an attribute list.
struct lfs_commit_entry {
    lfs_tag_t tag;
    const void *buffer;
};

// Visitor: 0 goes on, positive stops the level, negative is an error.
typedef int (*lfs_traverse_visit)(void *data, lfs_tag_t tag, const void *buffer);

// Saved state of one level of the walk (at most two are saved).
struct lfs_traverse_frame {
    const lfs_mdir_t *dir;
    lfs_off_t off;
    lfs_tag_t prev_tag;
    const struct lfs_commit_entry *attrs;
    int attr_count;
    lfs_tag_t filter_mask;
    lfs_tag_t filter_tag;
    uint16_t begin;
    uint16_t end;
    int16_t id_delta;
    lfs_traverse_visit visit;
    void *visit_data;
    lfs_tag_t tag;
    const void *buffer;
    struct lfs_disk_loc loc;
};

int lfs_dir_traverse(lfs_t *lfs, const lfs_mdir_t *dir, lfs_off_t off,
                     lfs_tag_t prev_tag, const struct lfs_commit_entry *attrs,
                     int attr_count, lfs_tag_t filter_mask,
                     lfs_tag_t filter_tag, uint16_t begin, uint16_t end,
                     int16_t id_delta, lfs_traverse_visit visit,
                     void *visit_data);
int lfs_traverse_filter_cb(void *saved, lfs_tag_t tag, const void *buffer);
int lfs_commit_size_cb(void *size, lfs_tag_t tag, const void *buffer);

#endif
