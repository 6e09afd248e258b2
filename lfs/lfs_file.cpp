// File handles: open (create, exclusive, truncate, attribute reads), sync
// (the struct record and the handle's attributes in one commit) and close.
// A handle is on the instance's open list from its first commit to its close.
#include <stdlib.h>

#include "lfs_file_ops.h"

static int lfs_file_rawclose(lfs_t *lfs, lfs_file_t *file);

// Id lfs_dir_find reports when no slot in a pair could be named.

// Configuration of lfs_file_open: no buffer, no attributes.
static const struct lfs_file_config lfs_file_defaultcfg = {NULL, NULL, 0};

static bool lfs_file_can_read(const lfs_file_t *file) {
    return (file->flags & LFS_O_RDONLY) == LFS_O_RDONLY;
}

static bool lfs_file_can_write(const lfs_file_t *file) {
    return (file->flags & LFS_O_WRONLY) == LFS_O_WRONLY;
}

// A missing entry whose parent exists: create it as an empty inline file.
static int lfs_file_create(lfs_t *lfs, lfs_file_t *file, const char *name) {
    lfs_size_t nlen = (lfs_size_t)strlen(name);
    if (nlen > lfs->name_max) {
        return LFS_ERR_NAMETOOLONG;
    }
    const struct lfs_commit_entry attrs[] = {
        {lfs_mktag(LFS_TYPE_CREATE, file->id, 0), NULL},
        {lfs_mktag(LFS_TYPE_REG, file->id, nlen), name},
        {lfs_mktag(LFS_TYPE_INLINESTRUCT, file->id, 0), NULL},
    };
    int err = lfs_dir_commit(lfs, &file->m, attrs, 3);
    // a name that does not fit the pair is reported as a name problem
    return err == LFS_ERR_NOSPC ? LFS_ERR_NAMETOOLONG : err;
}

// Reads the struct record of an existing file: the tag tells its kind.
static lfs_stag_t lfs_file_get_struct(lfs_t *lfs, lfs_file_t *file) {
    uint8_t bytes[LFS_CTZ_BYTES];
    lfs_stag_t tag =
        lfs_dir_get(lfs, &file->m, LFS_MASK_CLASS_ID,
                    lfs_mktag(LFS_TYPE_STRUCT, file->id, LFS_CTZ_BYTES), bytes);
    if (tag < 0) {
        return tag;
    }
    lfs_ctz_decode(&file->ctz, bytes);
    return tag;
}

// Reads the handle's attributes (read access) and checks that they can be
// written (write access); a writable handle commits them at its next sync.
static int lfs_file_open_attrs(lfs_t *lfs, lfs_file_t *file) {
    for (lfs_size_t i = 0; i < file->cfg->attr_count; i++) {
        const struct lfs_attr *attr = &file->cfg->attrs[i];
        if (lfs_file_can_read(file)) {
            // the size goes beside the tag, so a buffer of any length is
            // filled without spilling into the tag's id field
            lfs_stag_t res =
                lfs_dir_get_slice(lfs, &file->m, LFS_MASK_TYPE_ID,
                                  lfs_mktag(LFS_TYPE_USERATTR + attr->type, file->id, 0),
                                  0, attr->buffer, attr->size);
            if (res < 0 && res != LFS_ERR_NOENT) {
                return res;
            }
        }
        if (lfs_file_can_write(file)) {
            if (attr->size > lfs->attr_max) {
                return LFS_ERR_NOSPC;
            }
            file->flags |= LFS_F_DIRTY;
        }
    }
    return 0;
}

// The inline content is read into the cache once; the cache is the content.
static int lfs_file_load_inline(lfs_t *lfs, lfs_file_t *file, lfs_tag_t tag) {
    file->ctz.head = LFS_BLOCK_INLINE;
    file->ctz.size = lfs_tag_size(tag);
    file->flags |= LFS_F_INLINE;
    file->cache.block = LFS_BLOCK_INLINE;
    file->cache.off = 0;
    file->cache.size = lfs->cfg->cache_size;
    if (file->ctz.size == 0) {
        return 0;
    }
    lfs_stag_t res = lfs_dir_get(lfs, &file->m, LFS_MASK_CLASS_ID,
                                 lfs_mktag(LFS_TYPE_STRUCT, file->id,
                                           lfs_min(lfs->cfg->cache_size, LFS_INLINE_MAX)),
                                 file->cache.buffer);
    return res < 0 ? res : 0;
}

// Every step from the lookup on: `path` from the root, or with `in` the name
// of an entry of that open directory. A failure leaves cleanup to the caller.
static int lfs_file_open_entry(lfs_t *lfs, lfs_file_t *file, lfs_dir_t *in,
                               const char *path) {
    lfs_stag_t tag = in ? lfs_dir_entry_find(lfs, in, path, &file->m, &file->id)
                        : lfs_dir_find(lfs, &file->m, &path, &file->id);
    if (tag < 0 && !(tag == LFS_ERR_NOENT && file->id != LFS_NO_ID)) {
        return tag;
    }

    // listed before any commit, so a commit that moves the entry moves us
    file->type = LFS_TYPE_REG;
    lfs_mlist_append(lfs, (struct lfs_mlist *)file);

    if (tag == LFS_ERR_NOENT) {
        if (!(file->flags & LFS_O_CREAT)) {
            return LFS_ERR_NOENT;
        }
        int err = lfs_file_create(lfs, file, path);
        if (err) {
            return err;
        }
        tag = lfs_mktag(LFS_TYPE_INLINESTRUCT, 0, 0);
    } else if (file->flags & LFS_O_EXCL) {
        return LFS_ERR_EXIST;
    } else if (lfs_tag_type(tag) != LFS_TYPE_REG) {
        return LFS_ERR_ISDIR;
    } else if (file->flags & LFS_O_TRUNC) {
        tag = lfs_mktag(LFS_TYPE_INLINESTRUCT, file->id, 0);
        file->flags |= LFS_F_DIRTY;
    } else {
        tag = lfs_file_get_struct(lfs, file);
        if (tag < 0) {
            return tag;
        }
    }

    int err = lfs_file_open_attrs(lfs, file);
    if (err) {
        return err;
    }

    if (file->cfg->buffer) {
        file->cache.buffer = (uint8_t *)file->cfg->buffer;
    } else {
        file->cache.buffer = (uint8_t *)malloc(lfs->cfg->cache_size);
        if (!file->cache.buffer) {
            return LFS_ERR_NOMEM;
        }
    }
    lfs_cache_zero(lfs, &file->cache);
    file->cache.off = 0;
    file->cache.size = 0;

    if (lfs_tag_type(tag) == LFS_TYPE_INLINESTRUCT) {
        return lfs_file_load_inline(lfs, file, tag);
    }
    return 0;
}

static int lfs_file_rawopencfg(lfs_t *lfs, lfs_file_t *file, lfs_dir_t *in,
                               const char *path, int flags,
                               const struct lfs_file_config *cfg) {
    if (((uint32_t)flags & LFS_O_WRONLY) == LFS_O_WRONLY) {
        int err = lfs_fs_force_consistency(lfs);
        if (err) {
            return err;  // the handle is untouched
        }
    }

    file->cfg = cfg;
    file->flags = (uint32_t)flags;
    file->pos = 0;
    file->off = 0;
    file->cache.buffer = NULL;

    int err = lfs_file_open_entry(lfs, file, in, path);
    if (err) {
        // an errored handle commits nothing: close only unlists and frees
        file->flags |= LFS_F_ERRED;
        lfs_file_rawclose(lfs, file);
        return err;
    }
    return 0;
}

// Commits the struct record (inline bytes from the cache, or the skip-list
// reference) and the handle's attributes in one commit.
static int lfs_file_commit(lfs_t *lfs, lfs_file_t *file) {
    uint16_t type;
    const void *buffer;
    lfs_size_t size;
    uint8_t ctz[LFS_CTZ_BYTES];
    if (file->flags & LFS_F_INLINE) {
        type = LFS_TYPE_INLINESTRUCT;
        buffer = file->cache.buffer;
        size = file->ctz.size;
    } else {
        type = LFS_TYPE_CTZSTRUCT;
        lfs_ctz_encode(ctz, &file->ctz);
        buffer = ctz;
        size = sizeof(ctz);
    }
    // a handle without write access checked no attribute sizes at open and
    // has nothing of its own to store: only its content reference goes
    lfs_size_t attr_count = lfs_file_can_write(file) ? file->cfg->attr_count : 0;
    const struct lfs_commit_entry attrs[] = {
        {lfs_mktag(type, file->id, size), buffer},
        {lfs_mktag(LFS_FROM_USERATTRS, file->id, attr_count), file->cfg->attrs},
    };
    return lfs_dir_commit(lfs, &file->m, attrs, 2);
}

static int lfs_file_rawsync(lfs_t *lfs, lfs_file_t *file) {
    if (file->flags & LFS_F_ERRED) {
        return 0;
    }

    int err = lfs_file_flush(lfs, file);
    if (err) {
        file->flags |= LFS_F_ERRED;
        return err;
    }

    if (!(file->flags & LFS_F_DIRTY) || lfs_pair_isnull(file->m.pair)) {
        return 0;
    }

    // inline content longer than the cache (stored with a larger cache)
    // lives partly in its record only: move it into a block before the
    // commit, which could not take it from the cache
    if ((file->flags & LFS_F_INLINE) && file->ctz.size > lfs->cfg->cache_size) {
        err = lfs_file_outline(lfs, file);
        if (!err) {
            err = lfs_file_flush(lfs, file);
        }
        if (err) {
            file->flags |= LFS_F_ERRED;
            return err;
        }
    }

    err = lfs_file_commit(lfs, file);
    if (err) {
        file->flags |= LFS_F_ERRED;
        return err;
    }
    file->flags &= ~(uint32_t)LFS_F_DIRTY;
    return 0;
}

static int lfs_file_rawclose(lfs_t *lfs, lfs_file_t *file) {
    int err = lfs_file_rawsync(lfs, file);
    lfs_mlist_remove(lfs, (struct lfs_mlist *)file);
    if (!file->cfg->buffer) {
        free(file->cache.buffer);
    }
    return err;
}

// The assertion texts are reported as written; keep their spelling.
// clang-format off
int lfs_file_open(lfs_t *lfs, lfs_file_t *file, const char *path, int flags) {
    LFS_ASSERT_AS(!lfs_mlist_linked(lfs, (struct lfs_mlist *)file),
                  "!lfs_mlist_isopen(lfs->mlist, (struct lfs_mlist*)file)");
    return lfs_file_rawopencfg(lfs, file, NULL, path, flags, &lfs_file_defaultcfg);
}

int lfs_file_opencfg(lfs_t *lfs, lfs_file_t *file, const char *path, int flags,
                     const struct lfs_file_config *config) {
    LFS_ASSERT_AS(!lfs_mlist_linked(lfs, (struct lfs_mlist *)file),
                  "!lfs_mlist_isopen(lfs->mlist, (struct lfs_mlist*)file)");
    return lfs_file_rawopencfg(lfs, file, NULL, path, flags, config);
}

int lfs_dir_file_open(lfs_t *lfs, lfs_dir_t *dir, lfs_file_t *file, const char *name,
                      int flags) {
    LFS_ASSERT_AS(!lfs_mlist_linked(lfs, (struct lfs_mlist *)file),
                  "!lfs_mlist_isopen(lfs->mlist, (struct lfs_mlist*)file)");
    return lfs_file_rawopencfg(lfs, file, dir, name, flags, &lfs_file_defaultcfg);
}

int lfs_dir_file_opencfg(lfs_t *lfs, lfs_dir_t *dir, lfs_file_t *file, const char *name,
                         int flags, const struct lfs_file_config *config) {
    LFS_ASSERT_AS(!lfs_mlist_linked(lfs, (struct lfs_mlist *)file),
                  "!lfs_mlist_isopen(lfs->mlist, (struct lfs_mlist*)file)");
    return lfs_file_rawopencfg(lfs, file, dir, name, flags, config);
}

int lfs_file_sync(lfs_t *lfs, lfs_file_t *file) {
    LFS_ASSERT(lfs_mlist_isopen(lfs->mlist, (struct lfs_mlist*)file));
    return lfs_file_rawsync(lfs, file);
}

int lfs_file_close(lfs_t *lfs, lfs_file_t *file) {
    LFS_ASSERT(lfs_mlist_isopen(lfs->mlist, (struct lfs_mlist*)file));
    return lfs_file_rawclose(lfs, file);
}
// clang-format on
