// Committing metadata: one pair (append, compaction, wear and bad-block
// relocation, splitting, superblock expansion) and the repairs that follow
// (parent and predecessor rewrites, dropped pairs, orphans, pending moves),
// with lfs_dir_commit, the commit every public operation uses.
#ifndef LFS_COMMIT_H
#define LFS_COMMIT_H

#include "lfs_alloc.h"

// Outcome codes of commits; they never leave this layer.
enum lfs_commit_outcome {
    LFS_COMMIT_RELOCATED = 1,
    LFS_COMMIT_DROPPED = 2,
    LFS_COMMIT_ORPHANED = 3,
};

// one pair
int lfs_dir_alloc(lfs_t *lfs, lfs_mdir_t *dir);
int lfs_dir_relocatingcommit(lfs_t *lfs, lfs_mdir_t *dir, const lfs_block_t pair[2],
                             const struct lfs_commit_entry *attrs, int attr_count,
                             lfs_mdir_t *pdir);

// repair and the commit entry point
int lfs_fs_preporphans(lfs_t *lfs, int8_t orphans);
void lfs_fs_prep_move(lfs_t *lfs, uint16_t id, const lfs_block_t pair[2]);
int lfs_dir_orphaningcommit(lfs_t *lfs, lfs_mdir_t *dir,
                            const struct lfs_commit_entry *attrs, int attr_count);
int lfs_dir_commit(lfs_t *lfs, lfs_mdir_t *dir, const struct lfs_commit_entry *attrs,
                   int attr_count);
int lfs_dir_drop(lfs_t *lfs, lfs_mdir_t *dir, lfs_mdir_t *tail);
int lfs_fs_deorphan(lfs_t *lfs, bool after_power_loss);
int lfs_fs_force_consistency(lfs_t *lfs);

// Called upward: before committing to a pair, other open inline files on it
// that outgrew cache_size are moved into blocks. Defined in lfs_file_data.cpp.
int lfs_file_outline(lfs_t *lfs, lfs_file_t *file);
int lfs_file_flush(lfs_t *lfs, lfs_file_t *file);

#endif
