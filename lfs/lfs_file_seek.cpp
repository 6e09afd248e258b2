// Moving and resizing an open file: seek, tell, rewind, size and truncate.
// A seek within what the read cache holds keeps the read going; any other
// move ends the pending read or write first.
#include "lfs_file_ops.h"

static int32_t lfs_file_rawsize(lfs_t *lfs, lfs_file_t *file) {
    (void)lfs;
    if (file->flags & LFS_F_WRITING) {
        return (int32_t)lfs_max(file->pos, file->ctz.size);
    }
    return (int32_t)file->ctz.size;
}

static int32_t lfs_file_rawseek(lfs_t *lfs, lfs_file_t *file, int32_t off, int whence) {
    // offsets are added in unsigned arithmetic and the sum read as signed
    lfs_off_t npos = file->pos;
    if (whence == LFS_SEEK_SET) {
        npos = (lfs_off_t)off;
    } else if (whence == LFS_SEEK_CUR) {
        npos = file->pos + (lfs_off_t)off;
        if ((int32_t)npos < 0) {
            return LFS_ERR_INVAL;
        }
    } else if (whence == LFS_SEEK_END) {
        npos = (lfs_off_t)lfs_file_rawsize(lfs, file) + (lfs_off_t)off;
        if ((int32_t)npos < 0) {
            return LFS_ERR_INVAL;
        }
    }

    if (npos > lfs->file_max) {
        return LFS_ERR_INVAL;  // also a negative offset from the start
    }
    if (npos == file->pos) {
        return (int32_t)npos;  // not even a pending write is flushed
    }

    // a reader moving within its cache reads on without a flush; a read
    // cursor at the end of its block still stands on the block before the
    // one of pos, so it cannot move into that block this way
    bool cursor_behind =
        (file->flags & LFS_F_READING) && file->off == lfs->cfg->block_size;
    if (!(file->flags & LFS_F_WRITING) && !cursor_behind) {
        lfs_off_t ooff = file->pos;
        int oindex = lfs_ctz_index(lfs, &ooff);
        lfs_off_t noff = npos;
        int nindex = lfs_ctz_index(lfs, &noff);
        if (oindex == nindex && noff >= file->cache.off &&
            noff < file->cache.off + file->cache.size) {
            file->pos = npos;
            file->off = noff;
            return (int32_t)npos;
        }
    }

    int err = lfs_file_flush(lfs, file);
    if (err) {
        return err;
    }
    file->pos = npos;
    return (int32_t)npos;
}

// Shrinking keeps a prefix of the old content: the new reference ends at
// the block holding the new last byte, and nothing is copied. Inline
// content is its own single block, whose offsets are the positions.
static int lfs_file_shrink(lfs_t *lfs, lfs_file_t *file, lfs_off_t size) {
    int err = lfs_file_flush(lfs, file);
    if (err) {
        return err;
    }
    lfs_block_t block = LFS_BLOCK_INLINE;
    lfs_off_t off = size > 0 ? size - 1 : 0;
    if (file->ctz.head != LFS_BLOCK_INLINE) {
        err = lfs_ctz_find(lfs, &file->cache, file->ctz.head, file->ctz.size, off, &block,
                           &off);
        if (err) {
            return err;
        }
    }
    file->ctz.head = block;
    file->ctz.size = size;
    file->block = block;
    file->off = size > 0 ? off + 1 : 0;
    file->pos = size;
    file->flags |= LFS_F_DIRTY | LFS_F_READING;
    return 0;
}

// Growing writes zeros from the end through the ordinary write path.
static int lfs_file_grow(lfs_t *lfs, lfs_file_t *file, lfs_off_t size) {
    int32_t res = lfs_file_rawseek(lfs, file, 0, LFS_SEEK_END);
    if (res < 0) {
        return res;
    }
    const uint8_t zero = 0;
    while (file->pos < size) {
        res = lfs_file_rawwrite(lfs, file, &zero, 1);
        if (res < 0) {
            return res;
        }
    }
    return 0;
}

int lfs_file_rawtruncate(lfs_t *lfs, lfs_file_t *file, lfs_off_t size) {
    LFS_ASSERT((file->flags & LFS_O_WRONLY) == LFS_O_WRONLY);
    if (size > LFS_FILE_MAX) {
        return LFS_ERR_INVAL;
    }

    lfs_off_t pos = file->pos;
    lfs_off_t oldsize = (lfs_off_t)lfs_file_rawsize(lfs, file);
    int err = 0;
    if (size < oldsize) {
        err = lfs_file_shrink(lfs, file, size);
    } else if (size > oldsize) {
        err = lfs_file_grow(lfs, file, size);
    }
    if (err) {
        return err;
    }

    int32_t res = lfs_file_rawseek(lfs, file, (int32_t)pos, LFS_SEEK_SET);
    return res < 0 ? res : 0;
}

int lfs_file_rewind(lfs_t *lfs, lfs_file_t *file) {
    int32_t res = lfs_file_rawseek(lfs, file, 0, LFS_SEEK_SET);
    return res < 0 ? res : 0;
}

// The assertion texts are reported as written; keep their spelling.
// clang-format off
int32_t lfs_file_seek(lfs_t *lfs, lfs_file_t *file, int32_t off, int whence) {
    LFS_ASSERT(lfs_mlist_isopen(lfs->mlist, (struct lfs_mlist*)file));
    return lfs_file_rawseek(lfs, file, off, whence);
}

int32_t lfs_file_tell(lfs_t *lfs, lfs_file_t *file) {
    LFS_ASSERT(lfs_mlist_isopen(lfs->mlist, (struct lfs_mlist*)file));
    return (int32_t)file->pos;
}

int32_t lfs_file_size(lfs_t *lfs, lfs_file_t *file) {
    LFS_ASSERT(lfs_mlist_isopen(lfs->mlist, (struct lfs_mlist*)file));
    return lfs_file_rawsize(lfs, file);
}

int lfs_file_truncate(lfs_t *lfs, lfs_file_t *file, lfs_off_t size) {
    LFS_ASSERT(lfs_mlist_isopen(lfs->mlist, (struct lfs_mlist*)file));
    return lfs_file_rawtruncate(lfs, file, size);
}
// clang-format on
