// The commit writer: appends attributes to one metadata block, closes the
// commit with CRC attributes padded to the program unit, syncs, and reads the
// whole commit back to prove the flash holds it.
//
// The bytes of a commit (tags, CRC attributes, padding, reset bit) are
// pictured in lfs_format.h. Padding longer than LFS_CRC_PAD_MAX bytes
// (prog_size above 1 KiB) is split over more CRC attributes; each covers only
// its own tag word and ends by close - LFS_COMMIT_CRC_RESERVE.
#include "lfs_commit_writer.h"

// The CRC is fed whole runs: a commit's bytes wait in the program cache and
// go into commit->crc in one call just before the cache programs them. The
// bytes of the commit in the window that holds `off` are still waiting;
// every byte before them is in commit->crc.
static bool lfs_commit_in_window(const lfs_t *lfs, const struct lfs_commit *commit) {
    const lfs_cache_t *pcache = &lfs->pcache;
    return pcache->block == commit->block && commit->off >= pcache->off &&
           commit->off - pcache->off < lfs->cfg->cache_size;
}

// Folds the bytes waiting in the program cache into commit->crc.
static void lfs_commit_fold(lfs_t *lfs, struct lfs_commit *commit) {
    if (!lfs_commit_in_window(lfs, commit)) {
        return;
    }
    lfs_off_t from = lfs_max(commit->begin, lfs->pcache.off);
    if (from < commit->off) {
        commit->crc = lfs_crc(commit->crc, &lfs->pcache.buffer[from - lfs->pcache.off],
                              commit->off - from);
    }
}

int lfs_commit_prog(lfs_t *lfs, struct lfs_commit *commit, const void *buffer,
                    lfs_size_t size) {
    // windows follow on from the one holding `off`, or from where lfs_bd_prog
    // starts one; the bytes before the window the run ends in go out now
    const struct lfs_config *cfg = lfs->cfg;
    lfs_off_t end = commit->off + size;
    lfs_off_t kept = commit->off;
    if (!lfs_commit_in_window(lfs, commit)) {
        lfs_off_t base = lfs_aligndown(commit->off, cfg->prog_size);
        kept = base + lfs_aligndown(end - base, cfg->cache_size);
    } else if (end - lfs->pcache.off >= cfg->cache_size) {
        kept = lfs->pcache.off + lfs_aligndown(end - lfs->pcache.off, cfg->cache_size);
    }
    if (kept > commit->off) {
        lfs_commit_fold(lfs, commit);
        commit->crc = lfs_crc(commit->crc, buffer, kept - commit->off);
    }

    int err = lfs_bd_prog(lfs, &lfs->pcache, &lfs->rcache, false, commit->block,
                          commit->off, buffer, size);
    if (err) {
        return err;
    }
    commit->off += size;
    return 0;
}

int lfs_commit_attr(lfs_t *lfs, struct lfs_commit *commit, lfs_tag_t tag,
                    const void *buffer) {
    // an attribute either fits before `end` whole or is not written at all
    lfs_size_t dsize = lfs_tag_disk_size(tag);
    if (commit->off + dsize > commit->end) {
        return LFS_ERR_NOSPC;
    }

    uint8_t word[4];
    lfs_put_be32(word, (tag & LFS_TAG_CHAIN_MASK) ^ commit->prev_tag);
    int err = lfs_commit_prog(lfs, commit, word, sizeof(word));
    if (err) {
        return err;
    }

    if (!(tag & LFS_TAG_INVALID)) {
        // payload in memory; none for size 0 or a deleted attribute
        if (dsize > 4) {
            err = lfs_commit_prog(lfs, commit, buffer, dsize - 4);
            if (err) {
                return err;
            }
        }
    } else {
        // payload in flash: read as byte-wise reads with a falling hint would
        // and each run queued before the next is read (contract 2, lfs_bd.h)
        const struct lfs_disk_loc *loc = (const struct lfs_disk_loc *)buffer;
        lfs_size_t left = dsize - 4;
        lfs_off_t from = loc->off;
        while (left > 0) {
            uint8_t run[64];
            lfs_size_t got;
            err = lfs_bd_read_run(lfs, &lfs->rcache, left, loc->block, from, run,
                                  lfs_min(left, sizeof(run)), &got);
            if (err) {
                return err;
            }

            err = lfs_commit_prog(lfs, commit, run, got);
            if (err) {
                return err;
            }
            from += got;
            left -= got;
        }
    }

    commit->prev_tag = tag & LFS_TAG_CHAIN_MASK;
    return 0;
}

int lfs_commit_attr_cb(void *context, lfs_tag_t tag, const void *buffer) {
    struct lfs_commit_attr_ctx *ctx = (struct lfs_commit_attr_ctx *)context;
    return lfs_commit_attr(ctx->lfs, ctx->commit, tag, buffer);
}

// Where the CRC attribute whose CRC value lies at `off` hands over: the next
// CRC attribute or `close`. None but the last may end later than close - 8.
static lfs_off_t lfs_commit_crc_next(lfs_off_t off, lfs_off_t close) {
    lfs_off_t noff = lfs_min(close - off, LFS_CRC_PAD_MAX) + off;
    if (noff < close) {
        noff = lfs_min(noff, close - LFS_COMMIT_CRC_RESERVE);
    }
    return noff;
}

// Reads back [begin, close) as byte-wise reads with a falling hint would
// (contract 2, lfs_bd.h): the first pass covers everything up to and
// including the first CRC value, each further pass one further CRC
// attribute's tag word and CRC value. The bytes before a CRC value go to the
// CRC in runs; the value itself must then equal it (the same test as a CRC
// over bytes and value closing to 0).
static int lfs_commit_verify(lfs_t *lfs, const struct lfs_commit *commit, lfs_off_t close,
                             lfs_off_t first_crc_off, uint32_t first_crc) {
    lfs_off_t off = commit->begin;
    lfs_off_t noff = first_crc_off;
    while (off < close) {
        uint32_t crc = LFS_CRC_INIT;
        uint8_t stored[4];
        for (lfs_off_t i = off; i < noff + 4;) {
            // the bytes before the first CRC value must give the CRC that was
            // written, even where the value on the flash matches other bytes
            if (i == first_crc_off && crc != first_crc) {
                return LFS_ERR_CORRUPT;
            }

            // a run stops at the CRC value
            lfs_size_t want = i < noff ? noff - i : noff + 4 - i;
            uint8_t run[64];
            lfs_size_t got;
            int err = lfs_bd_read_run(lfs, &lfs->rcache, noff + 4 - i, commit->block, i,
                                      run, lfs_min(want, sizeof(run)), &got);
            if (err) {
                return err;
            }

            if (i < noff) {
                crc = lfs_crc(crc, run, got);
            } else {
                memcpy(&stored[i - noff], run, got);
            }
            i += got;
        }

        if (lfs_get_le32(stored) != crc) {
            return LFS_ERR_CORRUPT;
        }

        off = lfs_commit_crc_next(noff, close);
        noff = off + 4;
    }

    return 0;
}

int lfs_commit_crc(lfs_t *lfs, struct lfs_commit *commit) {
    const lfs_off_t close = lfs_alignup(commit->off + 8, lfs->cfg->prog_size);
    lfs_off_t first_crc_off = 0;
    uint32_t first_crc = 0;

    while (commit->off < close) {
        lfs_off_t off = commit->off + 4;
        lfs_off_t noff = lfs_commit_crc_next(off, close);

        // what the device holds where the next attribute or commit starts; a
        // position past the block reads as all ones
        uint8_t word[4] = {0xff, 0xff, 0xff, 0xff};
        int err = lfs_bd_read(lfs, NULL, &lfs->rcache, 4, commit->block, noff, word,
                              sizeof(word));
        if (err && err != LFS_ERR_CORRUPT) {
            return err;
        }

        lfs_tag_t reset = (lfs_get_be32(word) & LFS_TAG_INVALID) ? 0 : 1;
        lfs_tag_t tag = lfs_mktag(LFS_TYPE_CRC + reset, LFS_NO_ID, noff - off);

        uint8_t footer[8];
        lfs_put_be32(&footer[0], tag ^ commit->prev_tag);
        if (first_crc_off == 0) {
            // the first tag word ends the run of the commit's bytes
            err = lfs_commit_prog(lfs, commit, &footer[0], 4);
            if (err) {
                return err;
            }
            lfs_commit_fold(lfs, commit);
            first_crc_off = commit->off;
            first_crc = commit->crc;
        } else {
            commit->crc = lfs_crc(commit->crc, &footer[0], 4);
            err = lfs_bd_prog(lfs, &lfs->pcache, &lfs->rcache, false, commit->block,
                              commit->off, &footer[0], 4);
            if (err) {
                return err;
            }
            commit->off += 4;
        }
        lfs_put_le32(&footer[4], commit->crc);
        err = lfs_bd_prog(lfs, &lfs->pcache, &lfs->rcache, false, commit->block,
                          commit->off, &footer[4], 4);
        if (err) {
            return err;
        }

        commit->off += lfs_tag_size(tag);
        commit->prev_tag = tag ^ (reset << 31);
        commit->crc = LFS_CRC_INIT;
    }

    // padding inside the last program unit goes out as the cache's 0xff fill
    LFS_COUNT(commits, 1);
    int err = lfs_bd_sync(lfs, &lfs->pcache, &lfs->rcache, false);
    if (err) {
        return err;
    }

    // the sync emptied the read cache, so the read-back sees the flash
    return lfs_commit_verify(lfs, commit, close, first_crc_off, first_crc);
}
