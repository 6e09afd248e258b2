// Block-device layer: reads through the read cache (with bytes still pending
// in a program cache taking precedence), programs gathered into prog_size
// aligned windows and optional read-back validation, and the per-block change
// counters that every program and erase moves (the fetch cache reads them).
#include "lfs_bd.h"

// Advances a read or program cursor by `n` bytes.
#define LFS_BD_ADVANCE(data, off, size, n) \
    do {                                   \
        (data) += (n);                     \
        (off) += (n);                      \
        (size) -= (n);                     \
    } while (0)

// Copies bytes out of a cache. Tags and words (4 and 8 bytes) are most reads;
// copied inline they cost less than a call to memcpy.
static void lfs_bd_copy(uint8_t *data, const uint8_t *from, lfs_size_t size) {
    if (size == 4) {
        memcpy(data, from, 4);
    } else if (size == 8) {
        memcpy(data, from, 8);
    } else {
        memcpy(data, from, size);
    }
}

// Bytes of [off, off + size) of `block` that the read cache holds from `off`
// on; 0 when it does not hold `off`.
static lfs_size_t lfs_bd_cached(const lfs_cache_t *rcache, lfs_block_t block,
                                lfs_off_t off, lfs_size_t size) {
    if (rcache->block != block || off < rcache->off ||
        off - rcache->off >= rcache->size) {
        return 0;
    }
    return lfs_min(size, rcache->size - (off - rcache->off));
}

// True when no byte of [off, off + size) of `block` is pending in `pcache`.
static bool lfs_bd_clear_of(const lfs_cache_t *pcache, lfs_block_t block, lfs_off_t off,
                            lfs_size_t size) {
    return !pcache || pcache->block != block || off >= pcache->off + pcache->size ||
           (off < pcache->off && size <= pcache->off - off);
}

// Copies the front of the read from `cache` when it holds `off` (true, with
// *diff the bytes copied); otherwise ends *diff where the cache's bytes begin.
static bool lfs_bd_take_cached(const lfs_cache_t *cache, lfs_block_t block, lfs_off_t off,
                               uint8_t *data, lfs_size_t *diff) {
    if (cache->block != block || off >= cache->off + cache->size) {
        return false;
    }
    if (off < cache->off) {
        *diff = lfs_min(*diff, cache->off - off);
        return false;
    }
    *diff = lfs_min(*diff, cache->size - (off - cache->off));
    lfs_bd_copy(data, &cache->buffer[off - cache->off], *diff);
    return true;
}

// The general read: program cache, read cache, bypass, cache loads. The
// range is inside the device.
static int lfs_bd_read_through(lfs_t *lfs, const lfs_cache_t *pcache, lfs_cache_t *rcache,
                               lfs_size_t hint, lfs_block_t block, lfs_off_t off,
                               uint8_t *data, lfs_size_t size) {
    const struct lfs_config *cfg = lfs->cfg;
    while (size > 0) {
        lfs_size_t diff = size;

        // bytes waiting in the program cache are newer than the flash
        if ((pcache && lfs_bd_take_cached(pcache, block, off, data, &diff)) ||
            lfs_bd_take_cached(rcache, block, off, data, &diff)) {
            LFS_BD_ADVANCE(data, off, size, diff);
            continue;
        }

        // long aligned reads go straight into the caller's buffer; a run cut
        // short of one read unit by the program cache goes through the cache
        // (the divisions only once the cheap tests pass: misses are frequent)
        if (size >= hint && size >= cfg->read_size && off % cfg->read_size == 0) {
            lfs_size_t direct = lfs_aligndown(diff, cfg->read_size);
            if (direct > 0) {
                int err = cfg->read(cfg, block, off, data, direct);
                if (err) {
                    return err;
                }
                LFS_BD_ADVANCE(data, off, size, direct);
                continue;
            }
        }

        // load the read cache with what the caller expects to read next; at
        // least the read unit holding `off`
        LFS_ASSERT(block < lfs->cfg->block_count);
        rcache->block = block;
        rcache->off = lfs_aligndown(off, cfg->read_size);
        lfs_size_t want = lfs_max(hint, 1);
        lfs_off_t end =
            want >= cfg->block_size - off
                ? cfg->block_size
                : lfs_min(lfs_alignup(off + want, cfg->read_size), cfg->block_size);
        rcache->size = lfs_min(end - rcache->off, cfg->cache_size);
        int err =
            cfg->read(cfg, rcache->block, rcache->off, rcache->buffer, rcache->size);
        LFS_ASSERT(err <= 0);
        if (err) {
            // the buffer holds no valid bytes of the block
            lfs_cache_drop(lfs, rcache);
            return err;
        }
    }
    return 0;
}

int lfs_bd_read(lfs_t *lfs, const lfs_cache_t *pcache, lfs_cache_t *rcache,
                lfs_size_t hint, lfs_block_t block, lfs_off_t off, void *buffer,
                lfs_size_t size) {
    const struct lfs_config *cfg = lfs->cfg;
    uint8_t *data = (uint8_t *)buffer;
    // metadata pointing outside the device reads as corruption
    if (block >= cfg->block_count || off > cfg->block_size ||
        size > cfg->block_size - off) {
        return LFS_ERR_CORRUPT;
    }

    // the common case: all of it in the read cache, nothing newer pending;
    // the general read would copy the same bytes in one pass
    if (size > 0 && lfs_bd_cached(rcache, block, off, size) == size &&
        lfs_bd_clear_of(pcache, block, off, size)) {
        lfs_bd_copy(data, &rcache->buffer[off - rcache->off], size);
        return 0;
    }
    return lfs_bd_read_through(lfs, pcache, rcache, hint, block, off, data, size);
}

int lfs_bd_read_run(lfs_t *lfs, lfs_cache_t *rcache, lfs_size_t hint, lfs_block_t block,
                    lfs_off_t off, void *buffer, lfs_size_t size, lfs_size_t *got) {
    uint8_t *data = (uint8_t *)buffer;
    *got = 0;
    if (size == 0) {
        return 0;
    }

    // the first byte is read as a one-byte read would be: it may load the
    // cache (or, for a last byte with read_size 1, bypass it)
    int err = lfs_bd_read(lfs, NULL, rcache, hint, block, off, data, 1);
    if (err) {
        return err;
    }

    // one-byte reads of the bytes after it would all hit the cache, and a hit
    // neither calls the device nor consults the hint
    lfs_size_t more = lfs_bd_cached(rcache, block, off + 1, size - 1);
    if (more > 0) {
        memcpy(data + 1, &rcache->buffer[off + 1 - rcache->off], more);
    }
    *got = 1 + more;
    return 0;
}

int lfs_bd_cmp(lfs_t *lfs, lfs_cache_t *rcache, lfs_size_t hint, lfs_block_t block,
               lfs_off_t off, const void *buffer, lfs_size_t size) {
    const uint8_t *data = (const uint8_t *)buffer;
    for (lfs_off_t i = 0; i < size;) {
        // what the read cache holds is compared in place, the rest is read
        // 8 bytes at a time as before
        uint8_t dat[8];
        const uint8_t *from = dat;
        lfs_size_t diff = block < lfs->cfg->block_count
                              ? lfs_bd_cached(rcache, block, off + i, size - i)
                              : 0;
        if (diff > 0) {
            from = &rcache->buffer[off + i - rcache->off];
        } else {
            diff = lfs_min(size - i, sizeof(dat));
            int err = lfs_bd_read(lfs, NULL, rcache, hint > i ? hint - i : 0, block,
                                  off + i, dat, diff);
            if (err) {
                return err;
            }
        }
        int res = memcmp(from, data + i, diff);
        if (res) {
            return res < 0 ? LFS_CMP_LT : LFS_CMP_GT;
        }
        i += diff;
    }
    return LFS_CMP_EQ;
}

void lfs_bd_changes_attach(lfs_t *lfs, uint32_t *words) {
    lfs_block_t n = lfs->cfg->block_count;
    lfs->bd_changes.changes = words;
    lfs->bd_changes.rewrites = words ? words + n : NULL;
    lfs->bd_changes.floors = words ? words + 2 * (size_t)n : NULL;
}

static void lfs_bd_count_prog(lfs_t *lfs, lfs_block_t block, lfs_off_t off) {
    struct lfs_bd_changes *c = &lfs->bd_changes;
    if (c->changes && block < lfs->cfg->block_count) {
        c->changes[block] += 1;
        if (off < c->floors[block]) {
            c->rewrites[block] += 1;
        }
    }
}

static void lfs_bd_count_erase(lfs_t *lfs, lfs_block_t block) {
    struct lfs_bd_changes *c = &lfs->bd_changes;
    if (c->changes && block < lfs->cfg->block_count) {
        c->changes[block] += 1;
        c->rewrites[block] += 1;
        c->floors[block] = 0;
    }
}

int lfs_bd_flush(lfs_t *lfs, lfs_cache_t *pcache, lfs_cache_t *rcache, bool validate) {
    if (pcache->block == LFS_BLOCK_NULL || pcache->block == LFS_BLOCK_INLINE) {
        return 0;
    }
    LFS_ASSERT(pcache->block < lfs->cfg->block_count);

    // the unwritten tail of the program unit goes out as the buffer's 0xff
    lfs_size_t diff = lfs_alignup(pcache->size, lfs->cfg->prog_size);
    lfs_bd_count_prog(lfs, pcache->block, pcache->off);
    int err = lfs->cfg->prog(lfs->cfg, pcache->block, pcache->off, pcache->buffer, diff);
    LFS_ASSERT(err <= 0);
    if (err) {
        return err;
    }

    if (validate) {
        // compare against the flash itself, not what the read cache remembers
        lfs_cache_drop(lfs, rcache);
        int res = lfs_bd_cmp(lfs, rcache, diff, pcache->block, pcache->off,
                             pcache->buffer, diff);
        if (res < 0) {
            return res;
        }
        if (res != LFS_CMP_EQ) {
            return LFS_ERR_CORRUPT;
        }
    }

    lfs_cache_zero(lfs, pcache);
    return 0;
}

int lfs_bd_prog(lfs_t *lfs, lfs_cache_t *pcache, lfs_cache_t *rcache, bool validate,
                lfs_block_t block, lfs_off_t off, const void *buffer, lfs_size_t size) {
    const struct lfs_config *cfg = lfs->cfg;
    const uint8_t *data = (const uint8_t *)buffer;
    // clang-format off
    LFS_ASSERT(block == ((lfs_block_t)-2) || block < lfs->cfg->block_count);
    // clang-format on
    LFS_ASSERT_AS(off <= cfg->block_size && size <= cfg->block_size - off,
                  "off + size <= lfs->cfg->block_size");

    while (size > 0) {
        // the whole window counts, not only its valid part
        if (block == pcache->block && off >= pcache->off &&
            off < pcache->off + cfg->cache_size) {
            lfs_size_t diff = lfs_min(size, cfg->cache_size - (off - pcache->off));
            memcpy(&pcache->buffer[off - pcache->off], data, diff);
            LFS_BD_ADVANCE(data, off, size, diff);

            pcache->size = lfs_max(pcache->size, off - pcache->off);
            if (pcache->size == cfg->cache_size) {
                int err = lfs_bd_flush(lfs, pcache, rcache, validate);
                if (err) {
                    return err;
                }
            }
            continue;
        }

        // a caller moving to another block or window must have flushed
        // clang-format off
        LFS_ASSERT(pcache->block == ((lfs_block_t)-1));
        // clang-format on
        pcache->block = block;
        pcache->off = lfs_aligndown(off, cfg->prog_size);
        pcache->size = 0;
    }
    return 0;
}

int lfs_bd_sync(lfs_t *lfs, lfs_cache_t *pcache, lfs_cache_t *rcache, bool validate) {
    lfs_cache_drop(lfs, rcache);
    int err = lfs_bd_flush(lfs, pcache, rcache, validate);
    if (err) {
        return err;
    }
    err = lfs->cfg->sync(lfs->cfg);
    LFS_ASSERT(err <= 0);
    return err;
}

int lfs_bd_erase(lfs_t *lfs, lfs_block_t block) {
    LFS_ASSERT(block < lfs->cfg->block_count);
    lfs_bd_count_erase(lfs, block);
    int err = lfs->cfg->erase(lfs->cfg, block);
    LFS_ASSERT(err <= 0);
    return err;
}
