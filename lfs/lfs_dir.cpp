// Directories: making a directory, directory handles (open, read, seek,
// tell, rewind, close) and entry information. Every change goes through
// lfs_dir_commit.
#include "lfs_file_ops.h"

// First pair of the directory whose entry is `id` in `dir`.
static int lfs_dir_get_pair(lfs_t *lfs, const lfs_mdir_t *dir, uint16_t id,
                            lfs_block_t pair[2]) {
    uint8_t bytes[LFS_PAIR_BYTES];
    lfs_stag_t res = lfs_dir_get(lfs, dir, LFS_MASK_CLASS_ID,
                                 lfs_mktag(LFS_TYPE_STRUCT, id, LFS_PAIR_BYTES), bytes);
    if (res < 0) {
        return res;
    }
    lfs_pair_decode(pair, bytes);
    return 0;
}

// Length of the component at `name`, up to the next "/" or the end.
static lfs_size_t lfs_name_len(const char *name) {
    return (lfs_size_t)strcspn(name, "/");
}

// A missing last component followed by "/" ("a/b/") is not treated as last
// by lfs_dir_find, which then reports no insertion id. Asks the pair where
// the search ended for it, so that the trailing "/" only ends the name.
static int lfs_mkdir_trailing_id(lfs_t *lfs, lfs_mdir_t *dir, const char *name,
                                 uint16_t *id) {
    lfs_size_t nlen = lfs_name_len(name);
    if (nlen == 0 || name[nlen + strspn(name + nlen, "/")] != '\0') {
        return LFS_ERR_NOENT;  // a directory on the way is missing
    }
    struct lfs_find_name find = {lfs, name, nlen, false};
    lfs_block_t pair[2] = {dir->pair[0], dir->pair[1]};
    lfs_stag_t res = lfs_dir_fetch_match(lfs, dir, pair, LFS_MASK_LISTED_NAME,
                                         lfs_mktag(LFS_TYPE_NAME, 0, nlen), id,
                                         lfs_dir_find_match_cb, &find);
    if (res < 0 && res != LFS_ERR_NOENT) {
        return res;
    }
    return res > 0 ? LFS_ERR_EXIST : 0;
}

static int lfs_mkdir_at(lfs_t *lfs, struct lfs_mlist *cwd_list, uint16_t id,
                        const char *path, const struct lfs_attr *attrs,
                        lfs_size_t attr_count);

int lfs_mkdir(lfs_t *lfs, const char *path) {
    int err = lfs_fs_force_consistency(lfs);
    if (err) {
        return err;
    }

    // The parent view; listed only while the chain is extended, so that a
    // relocation during that commit keeps it current.
    struct lfs_mlist cwd;
    cwd.next = lfs->mlist;
    uint16_t id;
    lfs_stag_t res = lfs_dir_find(lfs, &cwd.m, &path, &id);
    if (!(res == LFS_ERR_NOENT && id != LFS_NO_ID)) {
        if (res != LFS_ERR_NOENT) {
            return res < 0 ? (int)res : LFS_ERR_EXIST;
        }
        err = lfs_mkdir_trailing_id(lfs, &cwd.m, path, &id);
        if (err) {
            return err;
        }
    }

    return lfs_mkdir_at(lfs, &cwd, id, path, NULL, 0);
}

// Makes the directory `path` (its first component) as entry `id` of the pair
// cwd->m, whose lookup found it missing there; the commit that names it also
// stores the `attr_count` user attributes `attrs`.
static int lfs_mkdir_at(lfs_t *lfs, struct lfs_mlist *cwd_list, uint16_t id,
                        const char *path, const struct lfs_attr *attrs,
                        lfs_size_t attr_count) {
    struct lfs_mlist &cwd = *cwd_list;
    lfs_size_t nlen = lfs_name_len(path);
    if (nlen > lfs->name_max) {
        return LFS_ERR_NAMETOOLONG;
    }

    lfs_alloc_ack(lfs);
    lfs_mdir_t dir;
    int err = lfs_dir_alloc(lfs, &dir);
    if (err) {
        return err;
    }

    // The new pair joins the chain of pairs behind the parent's last pair.
    lfs_mdir_t pred = cwd.m;
    while (pred.split) {
        err = lfs_dir_fetch(lfs, &pred, pred.tail);
        if (err) {
            return err;
        }
    }

    uint8_t tail_bytes[LFS_PAIR_BYTES];
    lfs_pair_encode(tail_bytes, pred.tail);
    struct lfs_commit_entry tail_attr[] = {
        {lfs_mktag(LFS_TYPE_SOFTTAIL, LFS_NO_ID, LFS_PAIR_BYTES), tail_bytes}};
    err = lfs_dir_commit(lfs, &dir, tail_attr, 1);
    if (err) {
        return err;
    }

    uint8_t dir_bytes[LFS_PAIR_BYTES];
    lfs_pair_encode(dir_bytes, dir.pair);
    if (cwd.m.split) {
        // The entry goes into an earlier pair than the parent's last: link
        // the new pair first; until it is named it counts as an orphan.
        err = lfs_fs_preporphans(lfs, +1);
        if (err) {
            return err;
        }
        cwd.id = 0;
        cwd.type = 0;
        lfs->mlist = &cwd;
        struct lfs_commit_entry link_attr[] = {
            {lfs_mktag(LFS_TYPE_SOFTTAIL, LFS_NO_ID, LFS_PAIR_BYTES), dir_bytes}};
        err = lfs_dir_commit(lfs, &pred, link_attr, 1);
        lfs->mlist = cwd.next;
        if (err) {
            return err;
        }
        err = lfs_fs_preporphans(lfs, -1);
        if (err) {
            return err;
        }
    }

    // Naming the directory; when the entry lands in the parent's last pair
    // the same commit links the new pair into the chain.
    struct lfs_commit_entry entries[] = {
        {lfs_mktag(LFS_TYPE_CREATE, id, 0), NULL},
        {lfs_mktag(LFS_TYPE_DIR, id, nlen), path},
        {lfs_mktag(LFS_TYPE_DIRSTRUCT, id, LFS_PAIR_BYTES), dir_bytes},
        {!cwd.m.split ? lfs_mktag(LFS_TYPE_SOFTTAIL, LFS_NO_ID, LFS_PAIR_BYTES)
                      : lfs_mktag(LFS_FROM_NOOP, 0, 0),
         dir_bytes},
        {lfs_mktag(LFS_FROM_USERATTRS, id, attr_count), attrs},
    };
    return lfs_dir_commit(lfs, &cwd.m, entries, attr_count > 0 ? 5 : 4);
}

int lfs_dir_mkdir(lfs_t *lfs, lfs_dir_t *dir, const char *name,
                  const struct lfs_attr *attrs, lfs_size_t count) {
    int err = lfs_attrs_check(lfs, attrs, count);
    if (err) {
        return err;
    }
    err = lfs_fs_force_consistency(lfs);
    if (err) {
        return err;
    }
    struct lfs_mlist cwd;
    cwd.next = lfs->mlist;
    uint16_t id;
    lfs_stag_t res = lfs_dir_entry_find(lfs, dir, name, &cwd.m, &id);
    if (res >= 0) {
        return LFS_ERR_EXIST;
    }
    if (res != LFS_ERR_NOENT || id == LFS_NO_ID) {
        return res == LFS_ERR_NOENT ? LFS_ERR_NOENT : (int)res;
    }
    return lfs_mkdir_at(lfs, &cwd, id, name, attrs, count);
}

// Opens `dir` on the directory whose entry is `tag` in `m` (the root for
// id LFS_NO_ID); on an error the handle stays unlinked.
static int lfs_dir_open_found(lfs_t *lfs, lfs_dir_t *dir, lfs_stag_t tag) {
    if (lfs_tag_type(tag) != LFS_TYPE_DIR) {
        return LFS_ERR_NOTDIR;
    }

    lfs_block_t pair[2];
    if (lfs_tag_id(tag) == LFS_NO_ID) {
        pair[0] = lfs->root[0];
        pair[1] = lfs->root[1];
    } else {
        int err = lfs_dir_get_pair(lfs, &dir->m, lfs_tag_id(tag), pair);
        if (err) {
            return err;
        }
    }

    int err = lfs_dir_fetch(lfs, &dir->m, pair);
    if (err) {
        return err;
    }

    dir->head[0] = dir->m.pair[0];
    dir->head[1] = dir->m.pair[1];
    dir->id = 0;
    dir->pos = 0;
    dir->type = LFS_TYPE_DIR;
    lfs_mlist_append(lfs, (struct lfs_mlist *)dir);
    return 0;
}

int lfs_dir_open(lfs_t *lfs, lfs_dir_t *dir, const char *path) {
    // The text of the assertion is reported as written.
    // clang-format off
    LFS_ASSERT_AS(!lfs_mlist_linked(lfs, (struct lfs_mlist *)dir),
                  "!lfs_mlist_isopen(lfs->mlist, (struct lfs_mlist*)dir)");
    // clang-format on

    lfs_stag_t tag = lfs_dir_find(lfs, &dir->m, &path, NULL);
    if (tag < 0) {
        return tag;
    }
    return lfs_dir_open_found(lfs, dir, tag);
}

// Whether the entry lfs_dir_read returned last through `dir` is still there
// under `name` (`len` bytes): 1 with its tag in *tag, 0 when not, or an error.
static int lfs_dir_entry_last_read(lfs_t *lfs, const lfs_dir_t *dir, const char *name,
                                   lfs_size_t len, lfs_stag_t *tag) {
    if (dir->pos <= 2 || dir->id == 0 || dir->id - 1 == LFS_NO_ID ||
        lfs_pair_isnull(dir->m.pair)) {
        return 0;
    }
    char stored[LFS_NAME_MAX + 1];
    lfs_stag_t res =
        lfs_dir_get(lfs, &dir->m, LFS_MASK_LISTED_NAME_ID,
                    lfs_mktag(LFS_TYPE_NAME, dir->id - 1, sizeof(stored)), stored);
    if (res == LFS_ERR_NOENT) {
        return 0;
    }
    if (res < 0) {
        return res;
    }
    if (lfs_tag_size(res) != len || memcmp(stored, name, len) != 0) {
        return 0;
    }
    *tag = res;
    return 1;
}

lfs_stag_t lfs_dir_entry_find(lfs_t *lfs, lfs_dir_t *dir, const char *name, lfs_mdir_t *m,
                              uint16_t *id) {
    if (id) {
        *id = LFS_NO_ID;
    }
    lfs_size_t len = (lfs_size_t)strlen(name);
    if (len == 0 || strchr(name, '/') || strcmp(name, ".") == 0 ||
        strcmp(name, "..") == 0) {
        return LFS_ERR_INVAL;
    }

    if (len <= LFS_NAME_MAX) {
        lfs_stag_t tag;
        int found = lfs_dir_entry_last_read(lfs, dir, name, len, &tag);
        if (found < 0) {
            return found;
        }
        if (found) {
            *m = dir->m;
            if (id) {
                *id = lfs_tag_id(tag);
            }
            return tag;
        }
    }

    // the search a path ending in `name` makes in its last directory
    m->tail[0] = dir->head[0];
    m->tail[1] = dir->head[1];
    return lfs_dir_find_name(lfs, m, name, len, id);
}

int lfs_dir_dir_open(lfs_t *lfs, lfs_dir_t *dir, lfs_dir_t *child, const char *name) {
    // clang-format off
    LFS_ASSERT_AS(!lfs_mlist_linked(lfs, (struct lfs_mlist *)child),
                  "!lfs_mlist_isopen(lfs->mlist, (struct lfs_mlist*)child)");
    // clang-format on
    lfs_stag_t tag = lfs_dir_entry_find(lfs, dir, name, &child->m, NULL);
    if (tag < 0) {
        return tag;
    }
    return lfs_dir_open_found(lfs, child, tag);
}

int lfs_dir_close(lfs_t *lfs, lfs_dir_t *dir) {
    lfs_mlist_remove(lfs, (struct lfs_mlist *)dir);
    return 0;
}

static int lfs_dir_get_info(lfs_t *lfs, lfs_mdir_t *dir, uint16_t id,
                            struct lfs_info *info) {
    // The mask leaves out the superblock's name type 0x0ff; stored names are
    // at most name_max long, so the name_max + 1 bytes end in NUL.
    lfs_stag_t tag =
        lfs_dir_get(lfs, dir, LFS_MASK_LISTED_NAME_ID,
                    lfs_mktag(LFS_TYPE_NAME, id, lfs->name_max + 1), info->name);
    if (tag < 0) {
        return (int)tag;
    }
    // A longer stored name only comes from a damaged image; it would leave
    // the name without its NUL.
    if (lfs_tag_size(tag) > lfs->name_max) {
        return LFS_ERR_CORRUPT;
    }
    info->type = (uint8_t)lfs_tag_type(tag);

    uint8_t bytes[LFS_PAIR_BYTES];
    tag = lfs_dir_get(lfs, dir, LFS_MASK_CLASS_ID,
                      lfs_mktag(LFS_TYPE_STRUCT, id, LFS_PAIR_BYTES), bytes);
    if (tag < 0) {
        return (int)tag;
    }
    if (lfs_tag_type(tag) == LFS_TYPE_CTZSTRUCT) {
        struct lfs_ctz ctz;
        lfs_ctz_decode(&ctz, bytes);
        info->size = ctz.size;
    } else if (lfs_tag_type(tag) == LFS_TYPE_INLINESTRUCT) {
        info->size = lfs_tag_size(tag);
    }
    return 0;
}

int lfs_dir_read(lfs_t *lfs, lfs_dir_t *dir, struct lfs_info *info) {
    memset(info, 0, sizeof(*info));

    if (dir->pos < 2) {
        info->type = LFS_TYPE_DIR;
        strcpy(info->name, dir->pos == 0 ? "." : "..");
        dir->pos += 1;
        return 1;
    }

    while (true) {
        if (dir->id == dir->m.count) {
            if (!dir->m.split) {
                return 0;
            }
            int err = lfs_dir_fetch(lfs, &dir->m, dir->m.tail);
            if (err) {
                return err;
            }
            dir->id = 0;
        }

        int err = 0;
        if (dir->id == LFS_NO_ID) {
            info->type = LFS_TYPE_DIR;
            strcpy(info->name, "/");
        } else {
            err = lfs_dir_get_info(lfs, &dir->m, dir->id, info);
        }
        if (err && err != LFS_ERR_NOENT) {
            return err;
        }
        dir->id += 1;
        // An id without a visible name, such as the superblock entry.
        if (err != LFS_ERR_NOENT) {
            break;
        }
    }

    dir->pos += 1;
    return 1;
}

int lfs_dir_seek(lfs_t *lfs, lfs_dir_t *dir, lfs_off_t off) {
    int err = lfs_dir_fetch(lfs, &dir->m, dir->head);
    if (err) {
        return err;
    }
    dir->id = 0;

    // "." and ".." take the first two positions.
    dir->pos = lfs_min(2, off);
    off -= dir->pos;

    // The root's first pair starts with the superblock entry: step over it.
    dir->id = (off > 0 && lfs_pair_cmp(dir->head, lfs->root) == 0) ? 1 : 0;

    while (off > 0) {
        lfs_off_t diff = lfs_min((lfs_off_t)(dir->m.count - dir->id), off);
        dir->id = (uint16_t)(dir->id + diff);
        dir->pos += diff;
        off -= diff;

        if (dir->id == dir->m.count) {
            if (!dir->m.split) {
                return LFS_ERR_INVAL;
            }
            err = lfs_dir_fetch(lfs, &dir->m, dir->m.tail);
            if (err) {
                return err;
            }
            dir->id = 0;
        }
    }
    return 0;
}

int32_t lfs_dir_tell(lfs_t *lfs, lfs_dir_t *dir) {
    (void)lfs;
    return (int32_t)dir->pos;
}

int lfs_dir_rewind(lfs_t *lfs, lfs_dir_t *dir) {
    int err = lfs_dir_fetch(lfs, &dir->m, dir->head);
    if (err) {
        return err;
    }
    dir->id = 0;
    dir->pos = 0;
    return 0;
}

int lfs_stat(lfs_t *lfs, const char *path, struct lfs_info *info) {
    lfs_mdir_t cwd;
    lfs_stag_t tag = lfs_dir_find(lfs, &cwd, &path, NULL);
    if (tag < 0) {
        return (int)tag;
    }
    if (lfs_tag_id(tag) == LFS_NO_ID) {
        strcpy(info->name, "/");
        info->type = LFS_TYPE_DIR;
        return 0;
    }
    return lfs_dir_get_info(lfs, &cwd, lfs_tag_id(tag), info);
}
