// Reading the metadata log: the fetch that picks the newest valid block of a
// pair and scans its commits, attribute lookup and path resolution on a
// fetched view, and the walk over the list of metadata pairs. Nothing here
// writes to the flash. Builds on the commit writer's records.
#ifndef LFS_FETCH_H
#define LFS_FETCH_H

#include "lfs_commit_writer.h"

// --- fetch ---------------------------------------------------------------

// Fetch callback: LFS_CMP_EQ/LT/GT or a negative error.
typedef int (*lfs_fetch_match_cb)(void *data, lfs_tag_t tag,
                                  const struct lfs_disk_loc *location);

// Record of the name matcher: the searched name (not terminated); `later`
// is set when a name offered sorts after it.
struct lfs_find_name {
    lfs_t *lfs;
    const void *name;
    lfs_size_t size;
    bool later = false;
};

// A pair was made, relocated or unlinked: what name lookups learnt of the
// shape of a directory no longer holds.
static inline void lfs_name_hint_drop(lfs_t *lfs) {
    lfs->name_hint.valid = false;
}

lfs_stag_t lfs_dir_fetch_match(lfs_t *lfs, lfs_mdir_t *dir, const lfs_block_t pair[2],
                               lfs_tag_t match_mask, lfs_tag_t match_tag, uint16_t *id,
                               lfs_fetch_match_cb match_cb, void *match_data);
int lfs_dir_fetch(lfs_t *lfs, lfs_mdir_t *dir, const lfs_block_t pair[2]);
int lfs_dir_find_match_cb(void *data, lfs_tag_t tag, const struct lfs_disk_loc *location);

// --- lookup and paths ----------------------------------------------------

lfs_stag_t lfs_dir_get_slice(lfs_t *lfs, const lfs_mdir_t *dir, lfs_tag_t mask,
                             lfs_tag_t wanted, lfs_off_t skip, void *buffer,
                             lfs_size_t size);
lfs_stag_t lfs_dir_get(lfs_t *lfs, const lfs_mdir_t *dir, lfs_tag_t mask,
                       lfs_tag_t wanted, void *buffer);
int lfs_dir_get_read(lfs_t *lfs, const lfs_mdir_t *dir, lfs_cache_t *cache,
                     lfs_size_t hint, lfs_tag_t mask, lfs_tag_t wanted, lfs_off_t off,
                     void *buffer, lfs_size_t size);
int lfs_dir_get_gstate(lfs_t *lfs, const lfs_mdir_t *dir, lfs_gstate_t *gstate);

// Where the last ".." component of `path` ends (`path` itself when it has
// none): no component from there on is cancelled by a later "..".
const char *lfs_path_cancel_end(const char *path);
// Next component of `path` that a lookup descends into, its length in *len:
// slashes, ".", ".." and every component a later ".." cancels are skipped
// (text alone decides: a/../b names b even where a does not exist). At the
// end of the path it points at the terminating NUL. `cancel_end` is
// lfs_path_cancel_end of the whole path.
const char *lfs_path_next(const char *path, const char *cancel_end, lfs_size_t *len);
lfs_stag_t lfs_dir_find(lfs_t *lfs, lfs_mdir_t *dir, const char **path, uint16_t *id);
// Searches the directory whose first pair dir->tail holds, over its split
// pairs, for the entry `name` (`len` bytes): its tag or LFS_ERR_NOENT (or an
// error), *dir the pair searched last, *id (when given) the entry's id there
// or the insertion place.
lfs_stag_t lfs_dir_find_name(lfs_t *lfs, lfs_mdir_t *dir, const char *name,
                             lfs_size_t len, uint16_t *id);
int lfs_fs_pred(lfs_t *lfs, const lfs_block_t pair[2], lfs_mdir_t *pdir);
lfs_stag_t lfs_fs_parent(lfs_t *lfs, const lfs_block_t pair[2], lfs_mdir_t *parent);

// --- walks ---------------------------------------------------------------

// Every pair takes two blocks: a walk that meets more pairs than the device
// can hold has met a cycle.
#define LFS_PAIR_BLOCKS 2

// Counts one step of a walk that may visit each pair `visits` times:
// LFS_ERR_CORRUPT once *steps has reached that bound, else 0.
int lfs_walk_step(const lfs_t *lfs, lfs_size_t *steps, lfs_size_t visits);

// One step of the walk of the metadata list from {0, 1}: with *steps 0 the
// next pair is {0, 1}, later the tail of `dir`, the pair last fetched.
// Returns 1 with that pair in `pair`, 0 at the end of the list, and
// LFS_ERR_CORRUPT beyond the bound of lfs_walk_step.
int lfs_fs_walk_next(lfs_t *lfs, const lfs_mdir_t *dir, lfs_size_t *steps,
                     lfs_block_t pair[2]);

#endif
