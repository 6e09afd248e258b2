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

// Repairs before a commit that may allocate: orphans left by a power cut may
// include a relocated pair whose new blocks the list does not reach yet; the
// allocator cannot see what only they hold.
static int lfs_attr_prepare(lfs_t *lfs) {
    if (lfs_gstate_has_orphans(&lfs->gstate)) {
        return lfs_fs_force_consistency(lfs);
    }
    return 0;
}

static int lfs_attr_commit_at(lfs_t *lfs, lfs_mdir_t *cwd, uint16_t id, uint8_t type,
                              const void *buffer, lfs_size_t size) {
    struct lfs_commit_entry attrs[] = {
        {lfs_mktag(LFS_TYPE_USERATTR + type, id, size), buffer}};
    return lfs_dir_commit(lfs, cwd, attrs, 1);
}

static int lfs_user_attr_commit(lfs_t *lfs, const char *path, uint8_t type,
                                const void *buffer, lfs_size_t size) {
    int err = lfs_attr_prepare(lfs);
    if (err) {
        return err;
    }
    lfs_mdir_t cwd;
    uint16_t id;
    lfs_stag_t res = lfs_attr_find(lfs, &cwd, path, &id);
    if (res < 0) {
        return (int)res;
    }
    return lfs_attr_commit_at(lfs, &cwd, id, type, buffer, size);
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

// Reads attribute `type` of entry `id` of `cwd`, as lfs_getattr reports it.
static int32_t lfs_attr_get_at(lfs_t *lfs, const lfs_mdir_t *cwd, uint16_t id,
                               uint8_t type, void *buffer, lfs_size_t size) {
    // A shorter stored attribute leaves the rest of the request zero-filled.
    lfs_stag_t tag = lfs_dir_get(
        lfs, cwd, LFS_MASK_TYPE_ID,
        lfs_mktag(LFS_TYPE_USERATTR + type, id, lfs_min(size, lfs->attr_max)), buffer);
    if (tag < 0) {
        return tag == LFS_ERR_NOENT ? LFS_ERR_NOATTR : tag;
    }
    return (int32_t)lfs_tag_size(tag);
}

int32_t lfs_getattr(lfs_t *lfs, const char *path, uint8_t type, void *buffer,
                    lfs_size_t size) {
    lfs_mdir_t cwd;
    uint16_t id;
    lfs_stag_t res = lfs_attr_find(lfs, &cwd, path, &id);
    if (res < 0) {
        return res;
    }
    return lfs_attr_get_at(lfs, &cwd, id, type, buffer, size);
}

// Whether `dir` is open on the root: its chain starts at the root pair, or
// at the superblock pair when it was opened before the root's entries moved
// on from there into a pair of their own (the superblock then only links
// to it).
static bool lfs_dir_is_root(const lfs_t *lfs, const lfs_dir_t *dir) {
    static const lfs_block_t superblock_pair[2] = {0, 1};
    return lfs_pair_cmp(dir->head, lfs->root) == 0 ||
           lfs_pair_cmp(dir->head, superblock_pair) == 0;
}

// The entry whose attributes `name` of the open `dir` names: "." on a handle
// of the root is the root itself, on id 0 of the root pair as lfs_attr_find
// takes it; anything else is an entry of the directory.
static int lfs_dir_attr_find(lfs_t *lfs, lfs_dir_t *dir, const char *name,
                             lfs_mdir_t *cwd, uint16_t *id) {
    if (strcmp(name, ".") == 0 && lfs_dir_is_root(lfs, dir)) {
        *id = 0;
        return lfs_dir_fetch(lfs, cwd, lfs->root);
    }
    lfs_stag_t tag = lfs_dir_entry_find(lfs, dir, name, cwd, NULL);
    if (tag < 0) {
        return (int)tag;
    }
    *id = lfs_tag_id(tag);
    return 0;
}

int32_t lfs_dir_getattr(lfs_t *lfs, lfs_dir_t *dir, const char *name, uint8_t type,
                        void *buffer, lfs_size_t size) {
    lfs_mdir_t cwd;
    uint16_t id;
    int err = lfs_dir_attr_find(lfs, dir, name, &cwd, &id);
    if (err) {
        return err;
    }
    return lfs_attr_get_at(lfs, &cwd, id, type, buffer, size);
}

int lfs_dir_setattr(lfs_t *lfs, lfs_dir_t *dir, const char *name, uint8_t type,
                    const void *buffer, lfs_size_t size) {
    if (size > lfs->attr_max) {
        return LFS_ERR_NOSPC;
    }
    int err = lfs_attr_prepare(lfs);
    if (err) {
        return err;
    }
    lfs_mdir_t cwd;
    uint16_t id;
    err = lfs_dir_attr_find(lfs, dir, name, &cwd, &id);
    if (err) {
        return err;
    }
    return lfs_attr_commit_at(lfs, &cwd, id, type, buffer, size);
}

int lfs_attrs_check(lfs_t *lfs, const struct lfs_attr *attrs, lfs_size_t count) {
    if (count > LFS_ATTR_MAX) {
        return LFS_ERR_INVAL;  // the count travels in a tag's size field
    }
    for (lfs_size_t i = 0; i < count; i++) {
        if (attrs[i].size > lfs->attr_max) {
            return LFS_ERR_NOSPC;
        }
    }
    return 0;
}

int lfs_dir_setattrs(lfs_t *lfs, lfs_dir_t *dir, const char *name,
                     const struct lfs_attr *attrs, lfs_size_t count) {
    int err = lfs_attrs_check(lfs, attrs, count);
    if (err) {
        return err;
    }
    err = lfs_attr_prepare(lfs);
    if (err) {
        return err;
    }
    lfs_mdir_t cwd;
    uint16_t id;
    err = lfs_dir_attr_find(lfs, dir, name, &cwd, &id);
    if (err) {
        return err;
    }
    struct lfs_commit_entry entries[] = {
        {lfs_mktag(LFS_FROM_USERATTRS, id, count), attrs}};
    return lfs_dir_commit(lfs, &cwd, entries, 1);
}

// clang-format off
int lfs_file_setattr(lfs_t *lfs, lfs_file_t *file, uint8_t type, const void *buffer,
                     lfs_size_t size) {
    LFS_ASSERT(lfs_mlist_isopen(lfs->mlist, (struct lfs_mlist*)file));
    // clang-format on
    if (size > lfs->attr_max) {
        return LFS_ERR_NOSPC;
    }
    int err = lfs_attr_prepare(lfs);
    if (err) {
        return err;
    }
    if (lfs_pair_isnull(file->m.pair)) {
        return LFS_ERR_NOENT;  // the entry was removed under the handle
    }
    // the pair fetched afresh, as a lookup of the entry's path would
    lfs_mdir_t cwd;
    err = lfs_dir_fetch(lfs, &cwd, file->m.pair);
    if (err) {
        return err;
    }
    return lfs_attr_commit_at(lfs, &cwd, file->id, type, buffer, size);
}
