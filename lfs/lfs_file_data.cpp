// File data: reads and writes through the handle's cache, inline content and
// its move into a block, the flush that completes a write into a new content
// reference, and relocation of the block being written when it goes bad.
// Committed data is never changed in place: only sync publishes a new ctz.
#include <inttypes.h>

#include "lfs_file_ops.h"

static int32_t lfs_file_plainread(lfs_t *lfs, lfs_file_t *file, void *buffer,
                                  lfs_size_t size);
static int32_t lfs_file_plainwrite(lfs_t *lfs, lfs_file_t *file, const void *buffer,
                                   lfs_size_t size);

// Largest content kept inline (lfs_inline_max in lfs.h).
static lfs_size_t lfs_file_inline_max(lfs_t *lfs) {
    return lfs_inline_max(lfs->cfg);
}

// Reads `size` bytes at `off` of the file's inline record through its cache.
static int lfs_file_inline_read(lfs_t *lfs, lfs_file_t *file, lfs_size_t hint,
                                lfs_off_t off, void *buffer, lfs_size_t size) {
    return lfs_dir_get_read(lfs, &file->m, &file->cache, hint, LFS_MASK_TYPE_ID,
                            lfs_mktag(LFS_TYPE_INLINESTRUCT, file->id, 0), off, buffer,
                            size);
}

// --- relocation ----------------------------------------------------------

// Byte i of the content under the write cursor; bytes not yet programmed
// are taken from the handle's cache.
static int lfs_file_cursor_byte(lfs_t *lfs, lfs_file_t *file, lfs_off_t i,
                                uint8_t *data) {
    if (file->flags & LFS_F_INLINE) {
        if (i + 1 > lfs->cfg->block_size) {
            return LFS_ERR_CORRUPT;
        }
        return lfs_file_inline_read(lfs, file, file->off - i, i, data, 1);
    }
    return lfs_bd_read(lfs, &file->cache, &lfs->rcache, file->off - i, file->block, i,
                       data, 1);
}

// Copies the first `off` bytes under the cursor into `nblock` through the
// instance's program cache; LFS_ALLOC_BAD_BLOCK when `nblock` fails.
static int lfs_file_copy_cursor(lfs_t *lfs, lfs_file_t *file, lfs_block_t nblock) {
    for (lfs_off_t i = 0; i < file->off; i++) {
        uint8_t data;
        int err = lfs_file_cursor_byte(lfs, file, i, &data);
        if (err) {
            return err;
        }
        err = lfs_bd_prog(lfs, &lfs->pcache, &lfs->rcache, true, nblock, i, &data, 1);
        if (err) {
            return err == LFS_ERR_CORRUPT ? LFS_ALLOC_BAD_BLOCK : err;
        }
    }
    return 0;
}

// Erases the fresh block and copies the content under the cursor into it.
static int lfs_file_relocate_fill(lfs_t *lfs, void *file, lfs_block_t nblock) {
    int err = lfs_bd_erase(lfs, nblock);
    if (err) {
        return err == LFS_ERR_CORRUPT ? LFS_ALLOC_BAD_BLOCK : err;
    }
    return lfs_file_copy_cursor(lfs, (lfs_file_t *)file, nblock);
}

static int lfs_file_relocate(lfs_t *lfs, lfs_file_t *file) {
    lfs_block_t nblock;
    int err = lfs_alloc_filled(lfs, &lfs->pcache, lfs_file_relocate_fill, file, &nblock);
    if (err) {
        return err;
    }
    // the unwritten tail of the new block moves into the handle
    memcpy(file->cache.buffer, lfs->pcache.buffer, lfs->cfg->cache_size);
    file->cache.block = lfs->pcache.block;
    file->cache.off = lfs->pcache.off;
    file->cache.size = lfs->pcache.size;
    lfs_cache_zero(lfs, &lfs->pcache);
    file->block = nblock;
    file->flags |= LFS_F_WRITING;
    return 0;
}

int lfs_file_outline(lfs_t *lfs, lfs_file_t *file) {
    // the commit path may outline a handle that is reading; an inline read
    // keeps nothing but the cache, which relocation turns into the program
    // cache of the new block, so the read ends here
    file->flags &= ~(uint32_t)LFS_F_READING;
    file->off = file->pos;
    lfs_alloc_ack(lfs);
    int err = lfs_file_relocate(lfs, file);
    if (err) {
        return err;
    }
    file->flags &= ~(uint32_t)LFS_F_INLINE;
    return 0;
}

// --- flush ---------------------------------------------------------------

// Old content after the written range, from a skip-list: read through a
// temporary handle that borrows the instance's read cache.
static int lfs_file_copy_chain_tail(lfs_t *lfs, lfs_file_t *file) {
    lfs_file_t orig;
    memset(&orig, 0, sizeof(orig));
    orig.ctz = file->ctz;
    orig.flags = LFS_O_RDONLY;
    orig.pos = file->pos;
    orig.cache = lfs->rcache;
    lfs_cache_drop(lfs, &lfs->rcache);
    // every load of a cache sets its offset, and no load sets this one: the
    // mark tells whether the write loaded the shared buffer, even when it
    // dropped the instance's cache again afterwards
    const lfs_off_t unloaded = 0xffffffff;
    lfs->rcache.off = unloaded;

    while (file->pos < file->ctz.size) {
        uint8_t data;
        int32_t res = lfs_file_plainread(lfs, &orig, &data, 1);
        if (res < 0) {
            return res;
        }
        res = lfs_file_plainwrite(lfs, file, &data, 1);
        if (res < 0) {
            return res;
        }
        // the two share one buffer: once the instance has read into it, the
        // borrowed copy is stale
        if (lfs->rcache.off != unloaded) {
            lfs_cache_drop(lfs, &orig.cache);
            lfs_cache_drop(lfs, &lfs->rcache);
            lfs->rcache.off = unloaded;
        }
    }
    return 0;
}

// Old content after the written range, when the file was inline until this
// write: an inline content longer than the cache (stored with a larger one)
// is still whole only in its record, so the tail is read from there.
static int lfs_file_copy_inline_tail(lfs_t *lfs, lfs_file_t *file) {
    uint8_t chunk[32];
    lfs_stag_t tag =
        lfs_dir_get_slice(lfs, &file->m, LFS_MASK_CLASS_ID,
                          lfs_mktag(LFS_TYPE_STRUCT, file->id, 0), 0, chunk, 0);
    if (tag < 0) {
        return tag;
    }
    if (lfs_tag_type(tag) != LFS_TYPE_INLINESTRUCT ||
        lfs_tag_size(tag) < file->ctz.size) {
        return LFS_ERR_CORRUPT;  // the record no longer holds that content
    }

    while (file->pos < file->ctz.size) {
        lfs_size_t n = lfs_min(sizeof(chunk), file->ctz.size - file->pos);
        tag = lfs_dir_get_slice(lfs, &file->m, LFS_MASK_TYPE_ID,
                                lfs_mktag(LFS_TYPE_INLINESTRUCT, file->id, 0), file->pos,
                                chunk, n);
        if (tag < 0) {
            return tag;
        }
        int32_t res = lfs_file_plainwrite(lfs, file, chunk, n);
        if (res < 0) {
            return res;
        }
    }
    return 0;
}

// Programs what the handle's cache still holds, moving to a fresh block
// for as long as the block being written turns out bad.
static int lfs_file_write_out(lfs_t *lfs, lfs_file_t *file) {
    while (true) {
        int err = lfs_bd_flush(lfs, &file->cache, &lfs->rcache, true);
        if (err != LFS_ERR_CORRUPT) {
            return err;
        }
        LFS_DEBUG("Bad block at 0x%" PRIx32, file->block);
        err = lfs_file_relocate(lfs, file);
        if (err) {
            return err;
        }
    }
}

int lfs_file_flush(lfs_t *lfs, lfs_file_t *file) {
    if (file->flags & LFS_F_READING) {
        if (!(file->flags & LFS_F_INLINE)) {
            lfs_cache_drop(lfs, &file->cache);  // an inline cache is the content
        }
        file->flags &= ~(uint32_t)LFS_F_READING;
    }

    if (file->flags & LFS_F_WRITING) {
        lfs_off_t pos = file->pos;
        if (!(file->flags & LFS_F_INLINE)) {
            if (file->pos < file->ctz.size) {
                int err = file->ctz.head == LFS_BLOCK_INLINE
                              ? lfs_file_copy_inline_tail(lfs, file)
                              : lfs_file_copy_chain_tail(lfs, file);
                if (err) {
                    return err;
                }
            }
            int err = lfs_file_write_out(lfs, file);
            if (err) {
                return err;
            }
        } else {
            file->pos = lfs_max(file->pos, file->ctz.size);
        }

        file->ctz.head = file->block;
        file->ctz.size = file->pos;
        file->flags &= ~(uint32_t)LFS_F_WRITING;
        file->flags |= LFS_F_DIRTY;
        file->pos = pos;
    }
    return 0;
}

// --- the cursor ----------------------------------------------------------

// Inline content has no block: the cursor's offset is the file position.
static void lfs_file_seat_inline(lfs_file_t *file) {
    file->block = LFS_BLOCK_INLINE;
    file->off = file->pos;
}

// Moves the cursor past the `diff` bytes just read or written, `diff` of
// the `*left` still to do.
static void lfs_file_advance(lfs_file_t *file, lfs_size_t diff, lfs_size_t *left) {
    file->pos += diff;
    file->off += diff;
    *left -= diff;
}

// --- reading -------------------------------------------------------------

static int32_t lfs_file_plainread(lfs_t *lfs, lfs_file_t *file, void *buffer,
                                  lfs_size_t size) {
    if (file->pos >= file->ctz.size) {
        return 0;
    }
    uint8_t *data = (uint8_t *)buffer;
    size = lfs_min(size, file->ctz.size - file->pos);
    lfs_size_t nsize = size;

    while (nsize > 0) {
        if (!(file->flags & LFS_F_READING) || file->off == lfs->cfg->block_size) {
            if (file->flags & LFS_F_INLINE) {
                lfs_file_seat_inline(file);
            } else {
                int err = lfs_ctz_find(lfs, &file->cache, file->ctz.head, file->ctz.size,
                                       file->pos, &file->block, &file->off);
                if (err) {
                    return err;
                }
            }
            file->flags |= LFS_F_READING;
        }

        lfs_size_t diff = lfs_min(nsize, lfs->cfg->block_size - file->off);
        if (file->flags & LFS_F_INLINE) {
            if (file->off + diff > lfs->cfg->block_size) {
                return LFS_ERR_CORRUPT;
            }
            int err = lfs_file_inline_read(lfs, file, lfs->cfg->block_size, file->off,
                                           data, diff);
            if (err) {
                return err;
            }
        } else {
            int err = lfs_bd_read(lfs, NULL, &file->cache, lfs->cfg->block_size,
                                  file->block, file->off, data, diff);
            if (err) {
                return err;
            }
        }

        lfs_file_advance(file, diff, &nsize);
        data += diff;
    }
    return (int32_t)size;
}

int32_t lfs_file_rawread(lfs_t *lfs, lfs_file_t *file, void *buffer, lfs_size_t size) {
    LFS_ASSERT((file->flags & LFS_O_RDONLY) == LFS_O_RDONLY);
    if (file->flags & LFS_F_WRITING) {
        int err = lfs_file_flush(lfs, file);
        if (err) {
            return err;
        }
    }
    return lfs_file_plainread(lfs, file, buffer, size);
}

// --- writing -------------------------------------------------------------

// Puts the write cursor at `pos`: inline content is written in the cache;
// a skip-list gets a new block (a copy of the block holding byte pos - 1,
// or the next block of the chain).
static int lfs_file_start_block(lfs_t *lfs, lfs_file_t *file) {
    if (file->flags & LFS_F_INLINE) {
        lfs_file_seat_inline(file);
        return 0;
    }
    if (!(file->flags & LFS_F_WRITING) && file->pos > 0) {
        int err = lfs_ctz_find(lfs, &file->cache, file->ctz.head, file->ctz.size,
                               file->pos - 1, &file->block, &file->off);
        if (err) {
            return err;
        }
        lfs_cache_zero(lfs, &file->cache);  // read data; now the program cache
    }
    lfs_alloc_ack(lfs);
    return lfs_ctz_extend(lfs, &file->cache, &lfs->rcache, file->block, file->pos,
                          &file->block, &file->off);
}

// Programs one piece at the cursor; a bad block moves what the block holds
// so far into a fresh one and the same bytes are programmed there.
static int lfs_file_prog_piece(lfs_t *lfs, lfs_file_t *file, const uint8_t *data,
                               lfs_size_t diff) {
    while (true) {
        int err = lfs_bd_prog(lfs, &file->cache, &lfs->rcache, true, file->block,
                              file->off, data, diff);
        if (err != LFS_ERR_CORRUPT) {
            return err;
        }
        err = lfs_file_relocate(lfs, file);
        if (err) {
            return err;
        }
    }
}

static int32_t lfs_file_plainwrite_steps(lfs_t *lfs, lfs_file_t *file,
                                         const uint8_t *data, lfs_size_t size) {
    if ((file->flags & LFS_F_INLINE) &&
        lfs_max(file->pos + size, file->ctz.size) > lfs_file_inline_max(lfs)) {
        int err = lfs_file_outline(lfs, file);
        if (err) {
            return err;
        }
    }

    lfs_size_t nsize = size;
    while (nsize > 0) {
        if (!(file->flags & LFS_F_WRITING) || file->off == lfs->cfg->block_size) {
            int err = lfs_file_start_block(lfs, file);
            if (err) {
                return err;
            }
            file->flags |= LFS_F_WRITING;
        }

        lfs_size_t diff = lfs_min(nsize, lfs->cfg->block_size - file->off);
        int err = lfs_file_prog_piece(lfs, file, data, diff);
        if (err) {
            return err;
        }

        lfs_file_advance(file, diff, &nsize);
        data += diff;
        lfs_alloc_ack(lfs);
    }
    return (int32_t)size;
}

static int32_t lfs_file_plainwrite(lfs_t *lfs, lfs_file_t *file, const void *buffer,
                                   lfs_size_t size) {
    int32_t res = lfs_file_plainwrite_steps(lfs, file, (const uint8_t *)buffer, size);
    if (res < 0) {
        file->flags |= LFS_F_ERRED;  // sync commits nothing until a write succeeds
    }
    return res;
}

int32_t lfs_file_rawwrite(lfs_t *lfs, lfs_file_t *file, const void *buffer,
                          lfs_size_t size) {
    LFS_ASSERT((file->flags & LFS_O_WRONLY) == LFS_O_WRONLY);
    if (file->flags & LFS_F_READING) {
        int err = lfs_file_flush(lfs, file);
        if (err) {
            return err;
        }
    }

    if ((file->flags & LFS_O_APPEND) && file->pos < file->ctz.size) {
        file->pos = file->ctz.size;
    }

    // written without the sum, which could wrap for a huge size
    if (file->pos > lfs->file_max || size > lfs->file_max - file->pos) {
        return LFS_ERR_FBIG;
    }

    if (!(file->flags & LFS_F_WRITING) && file->pos > file->ctz.size) {
        // a seek went past the end: the gap reads as zeros
        lfs_off_t pos = file->pos;
        file->pos = file->ctz.size;
        const uint8_t zero = 0;
        while (file->pos < pos) {
            int32_t res = lfs_file_plainwrite(lfs, file, &zero, 1);
            if (res < 0) {
                return res;
            }
        }
    }

    int32_t n = lfs_file_plainwrite(lfs, file, buffer, size);
    if (n < 0) {
        return n;
    }
    file->flags &= ~(uint32_t)LFS_F_ERRED;
    return n;
}

// --- public --------------------------------------------------------------

// The assertion texts are reported as written; keep their spelling.
// clang-format off
int32_t lfs_file_read(lfs_t *lfs, lfs_file_t *file, void *buffer, lfs_size_t size) {
    LFS_ASSERT(lfs_mlist_isopen(lfs->mlist, (struct lfs_mlist*)file));
    return lfs_file_rawread(lfs, file, buffer, size);
}

int32_t lfs_file_write(lfs_t *lfs, lfs_file_t *file, const void *buffer,
                       lfs_size_t size) {
    LFS_ASSERT(lfs_mlist_isopen(lfs->mlist, (struct lfs_mlist*)file));
    return lfs_file_rawwrite(lfs, file, buffer, size);
}
// clang-format on
