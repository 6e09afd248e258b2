// Removing and renaming entries. A directory that disappears is counted as
// an orphan between the commit that deletes its entry and the unlinking of
// its pair; a rename between two pairs is a pending move until the old entry
// is deleted. Both leftovers are finished by lfs_fs_force_consistency.
#include "lfs_file_ops.h"

// Fetches the directory that the entry `id` of `dir` names into `node`,
// refusing one that still holds entries or continues in another pair.
static int lfs_dir_fetch_empty(lfs_t *lfs, const lfs_mdir_t *dir, uint16_t id,
                               struct lfs_mlist *node) {
    uint8_t bytes[LFS_PAIR_BYTES];
    lfs_stag_t res = lfs_dir_get(lfs, dir, LFS_MASK_CLASS_ID,
                                 lfs_mktag(LFS_TYPE_STRUCT, id, LFS_PAIR_BYTES), bytes);
    if (res < 0) {
        return (int)res;
    }
    lfs_block_t pair[2];
    lfs_pair_decode(pair, bytes);
    int err = lfs_dir_fetch(lfs, &node->m, pair);
    if (err) {
        return err;
    }
    if (node->m.count > 0 || node->m.split) {
        return LFS_ERR_NOTEMPTY;
    }
    return 0;
}

// Fetches the empty directory that the entry `id` of `dir` names into `node`
// (type 0: neither file nor directory handle) for listing during the
// deleting commit. The deleted directory counts as an orphan until its pair
// is unlinked.
static int lfs_orphan_prepare(lfs_t *lfs, const lfs_mdir_t *dir, uint16_t id,
                              struct lfs_mlist *node) {
    int err = lfs_dir_fetch_empty(lfs, dir, id, node);
    if (err) {
        return err;
    }
    err = lfs_fs_preporphans(lfs, +1);
    if (err) {
        return err;
    }
    node->type = 0;
    node->id = 0;
    return 0;
}

// Commits with `node` (when not NULL) listed among the open handles, so the
// commit keeps its view of the doomed pair current; a stack node never stays
// on the instance's list past the commit.
static int lfs_dir_commit_listed(lfs_t *lfs, lfs_mdir_t *dir,
                                 const struct lfs_commit_entry *attrs, int count,
                                 struct lfs_mlist *node) {
    if (node == NULL) {
        return lfs_dir_commit(lfs, dir, attrs, count);
    }
    node->next = lfs->mlist;
    lfs->mlist = node;
    int err = lfs_dir_commit(lfs, dir, attrs, count);
    lfs->mlist = node->next;
    return err;
}

// Unlinks the deleted directory's pair from the chain of pairs; `scratch`
// receives its predecessor.
static int lfs_orphan_unlink(lfs_t *lfs, lfs_mdir_t *scratch, lfs_mdir_t *doomed) {
    int err = lfs_fs_preporphans(lfs, -1);
    if (err) {
        return err;
    }
    err = lfs_fs_pred(lfs, doomed->pair, scratch);
    if (err) {
        return err;
    }
    return lfs_dir_drop(lfs, scratch, doomed);
}

// Finds the entry `*path` names; the root, which has no entry, is refused.
static lfs_stag_t lfs_find_entry(lfs_t *lfs, lfs_mdir_t *cwd, const char **path) {
    lfs_stag_t tag = lfs_dir_find(lfs, cwd, path, NULL);
    if (tag >= 0 && lfs_tag_id(tag) == LFS_NO_ID) {
        return LFS_ERR_INVAL;
    }
    return tag;
}

int lfs_remove(lfs_t *lfs, const char *path) {
    int err = lfs_fs_force_consistency(lfs);
    if (err) {
        return err;
    }

    lfs_mdir_t cwd;
    lfs_stag_t tag = lfs_find_entry(lfs, &cwd, &path);
    if (tag < 0) {
        return (int)tag;
    }
    uint16_t id = lfs_tag_id(tag);

    struct lfs_mlist dir;
    bool isdir = lfs_tag_type(tag) == LFS_TYPE_DIR;
    if (isdir) {
        err = lfs_orphan_prepare(lfs, &cwd, id, &dir);
        if (err) {
            return err;
        }
    }

    struct lfs_commit_entry attrs[] = {{lfs_mktag(LFS_TYPE_DELETE, id, 0), NULL}};
    err = lfs_dir_commit_listed(lfs, &cwd, attrs, 1, isdir ? &dir : NULL);
    if (err) {
        return err;
    }

    if (isdir) {
        return lfs_orphan_unlink(lfs, &cwd, &dir.m);
    }
    return 0;
}

// One component of `*path` by the lookup's rules (lfs_path_next); false at
// the end of the path.
static bool lfs_path_step(const char **path, const char *cancel_end, const char **name,
                          lfs_size_t *len) {
    *name = lfs_path_next(*path, cancel_end, len);
    *path = *name + *len;
    return **name != '\0';
}

// True when `inner` names an entry strictly below the entry `outer` names.
// Moving a directory there would cut it and its subtree off from the root.
static bool lfs_path_is_below(const char *outer, const char *inner) {
    const char *oname, *iname;
    lfs_size_t olen, ilen;
    const char *oend = lfs_path_cancel_end(outer);
    const char *iend = lfs_path_cancel_end(inner);
    while (lfs_path_step(&outer, oend, &oname, &olen)) {
        if (!lfs_path_step(&inner, iend, &iname, &ilen) || olen != ilen ||
            memcmp(oname, iname, olen) != 0) {
            return false;
        }
    }
    return lfs_path_step(&inner, iend, &iname, &ilen);
}

int lfs_rename(lfs_t *lfs, const char *oldpath, const char *newpath) {
    int err = lfs_fs_force_consistency(lfs);
    if (err) {
        return err;
    }

    if (lfs_path_is_below(oldpath, newpath)) {
        // Only a directory has entries below it; a file there is NOTDIR.
        lfs_mdir_t probe;
        const char *path = oldpath;
        lfs_stag_t tag = lfs_dir_find(lfs, &probe, &path, NULL);
        if (tag < 0) {
            return (int)tag;
        }
        return lfs_tag_type(tag) == LFS_TYPE_DIR ? LFS_ERR_INVAL : LFS_ERR_NOTDIR;
    }

    lfs_mdir_t oldcwd;
    lfs_stag_t oldtag = lfs_find_entry(lfs, &oldcwd, &oldpath);
    if (oldtag < 0) {
        return (int)oldtag;
    }
    uint16_t oldid = lfs_tag_id(oldtag);

    lfs_mdir_t newcwd;
    uint16_t newid;
    lfs_stag_t prevtag = lfs_dir_find(lfs, &newcwd, &newpath, &newid);
    if (prevtag < 0 && !(prevtag == LFS_ERR_NOENT && newid != LFS_NO_ID)) {
        return (int)prevtag;
    }
    bool exists = prevtag >= 0;
    if (exists) {
        // A target followed by "/" reports no id; its tag carries it.
        newid = lfs_tag_id(prevtag);
        if (newid == LFS_NO_ID) {
            return LFS_ERR_INVAL;
        }
    }

    bool samepair = lfs_pair_cmp(oldcwd.pair, newcwd.pair) == 0;
    uint16_t newoldid = oldid;
    lfs_size_t nlen = (lfs_size_t)strcspn(newpath, "/");

    struct lfs_mlist prevdir;
    bool previsdir = exists && lfs_tag_type(prevtag) == LFS_TYPE_DIR;
    if (!exists) {
        if (nlen > lfs->name_max) {
            return LFS_ERR_NAMETOOLONG;
        }
        // The new entry is created below the old one and pushes it up.
        if (samepair && newid <= newoldid) {
            newoldid += 1;
        }
    } else if (lfs_tag_type(prevtag) != lfs_tag_type(oldtag)) {
        return LFS_ERR_ISDIR;
    } else if (samepair && newid == newoldid) {
        return 0;  // renamed to itself: nothing to write
    } else if (previsdir) {
        err = lfs_orphan_prepare(lfs, &newcwd, newid, &prevdir);
        if (err) {
            return err;
        }
    }

    if (!samepair) {
        lfs_fs_prep_move(lfs, newoldid, oldcwd.pair);
    }

    // The new entry takes the old one's struct record and user attributes.
    struct lfs_commit_entry attrs[] = {
        {exists ? lfs_mktag(LFS_TYPE_DELETE, newid, 0) : lfs_mktag(LFS_FROM_NOOP, 0, 0),
         NULL},
        {lfs_mktag(LFS_TYPE_CREATE, newid, 0), NULL},
        {lfs_mktag(lfs_tag_type(oldtag), newid, nlen), newpath},
        {lfs_mktag(LFS_FROM_MOVE, newid, oldid), &oldcwd},
        {samepair ? lfs_mktag(LFS_TYPE_DELETE, newoldid, 0)
                  : lfs_mktag(LFS_FROM_NOOP, 0, 0),
         NULL},
    };
    struct lfs_mlist *doomed = previsdir ? &prevdir : NULL;
    err = lfs_dir_commit_listed(lfs, &newcwd, attrs, 5, doomed);
    if (err) {
        return err;
    }

    // Between pairs, the old entry goes with a second commit, which also
    // clears the pending move on the disk. A repair during the first commit
    // that rewrote the old pair has already deleted it.
    if (!samepair && lfs_gstate_has_move(&lfs->gstate)) {
        lfs_fs_prep_move(lfs, LFS_NO_ID, NULL);
        struct lfs_commit_entry del[] = {{lfs_mktag(LFS_TYPE_DELETE, oldid, 0), NULL}};
        err = lfs_dir_commit_listed(lfs, &oldcwd, del, 1, doomed);
        if (err) {
            return err;
        }
    }

    if (previsdir) {
        return lfs_orphan_unlink(lfs, &newcwd, &prevdir.m);
    }
    return 0;
}
