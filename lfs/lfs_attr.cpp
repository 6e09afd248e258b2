// User attributes: the typed values kept next to an entry (the root keeps its
// own on id 0 of the root pair, the superblock entry), read, set and removed
// by one commit each through lfs_dir_commit.
#include "lfs_file_ops.h"

// Resolves the entry whose attributes `path` names; the root's live on id 0
// of the root pair.
static lfs_stag_t lfs_attr_find(lfs_t *lfs, lfs_mdir_t *cwd, const char *path,
                                uint16_t *id) {
    lfs_stag_t tag = lfs_dir_find(lfs, cwd, &path, NULL);
    if (tag < 0) {
        return tag;
    }
    *id = lfs_tag_id(tag);
    if (*id == LFS_NO_ID) {
        *id = 0;
        int err = lfs_dir_fetch(lfs, cwd, lfs->root);
        if (err) {
            return err;
        }
    }
    return 0;
}

static int lfs_user_attr_commit(lfs_t *lfs, const char *path, uint8_t type,
                                const void *buffer, lfs_size_t size) {
    // Orphans left by a power cut may include a relocated pair whose new
    // blocks the list does not reach yet; the allocator cannot see what only
    // they hold, so repair before a commit that may allocate.
    if (lfs_gstate_has_orphans(&lfs->gstate)) {
        int err = lfs_fs_force_consistency(lfs);
        if (err) {
            return err;
        }
    }
    lfs_mdir_t cwd;
    uint16_t id;
    lfs_stag_t res = lfs_attr_find(lfs, &cwd, path, &id);
    if (res < 0) {
        return (int)res;
    }
    struct lfs_commit_entry attrs[] = {
        {lfs_mktag(LFS_TYPE_USERATTR + type, id, size), buffer}};
    return lfs_dir_commit(lfs, &cwd, attrs, 1);
}

int lfs_setattr(lfs_t *lfs, const char *path, uint8_t type, const void *buffer,
                lfs_size_t size) {
    if (size > lfs->attr_max) {
        return LFS_ERR_NOSPC;
    }
    return lfs_user_attr_commit(lfs, path, type, buffer, size);
}

int lfs_removeattr(lfs_t *lfs, const char *path, uint8_t type) {
    return lfs_user_attr_commit(lfs, path, type, NULL, LFS_SIZE_DELETED);
}

int32_t lfs_getattr(lfs_t *lfs, const char *path, uint8_t type, void *buffer,
                    lfs_size_t size) {
    lfs_mdir_t cwd;
    uint16_t id;
    lfs_stag_t res = lfs_attr_find(lfs, &cwd, path, &id);
    if (res < 0) {
        return res;
    }
    // A shorter stored attribute leaves the rest of the request zero-filled.
    lfs_stag_t tag = lfs_dir_get(
        lfs, &cwd, LFS_MASK_TYPE_ID,
        lfs_mktag(LFS_TYPE_USERATTR + type, id, lfs_min(size, lfs->attr_max)), buffer);
    if (tag < 0) {
        return tag == LFS_ERR_NOENT ? LFS_ERR_NOATTR : tag;
    }
    return (int32_t)lfs_tag_size(tag);
}
