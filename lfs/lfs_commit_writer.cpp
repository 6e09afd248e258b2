// The commit writer: appends attributes to one metadata block, closes the
// commit with CRC attributes padded to the program unit, syncs, and reads the
// whole commit back to prove the flash holds it.
//
// The bytes of a commit (tags, CRC attributes, padding, reset bit) are
// pictured in lfs_format.h. Padding longer than LFS_CRC_PAD_MAX bytes
// (prog_size above 1 KiB) is split over more CRC attributes; each covers only
// its own tag word and ends by close - LFS_COMMIT_CRC_RESERVE.
#include "lfs_commit_writer.h"

int lfs_commit_prog(lfs_t *lfs, struct lfs_commit *commit, const void *buffer,
                    lfs_size_t size) {
    int err = lfs_bd_prog(lfs, &lfs->pcache, &lfs->rcache, false, commit->block,
                          commit->off, buffer, size);
    if (err) {
        return err;
    }

    commit->crc = lfs_crc(commit->crc, buffer, size);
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
// (contract 2, lfs_bd.h): the first pass covers everything up to and including the first
// CRC value, each further pass one further CRC attribute's tag word and CRC value.
static int lfs_commit_verify(lfs_t *lfs, const struct lfs_commit *commit, lfs_off_t close,
                             lfs_off_t first_crc_off, uint32_t first_crc) {
    lfs_off_t off = commit->begin;
    lfs_off_t noff = first_crc_off;
    while (off < close) {
        uint32_t crc = LFS_CRC_INIT;
        lfs_off_t i = off;
        while (i < noff + 4) {
            // the bytes before the first CRC value must give the CRC that was
            // written, even where the whole range would still close to 0
            if (i == first_crc_off && crc != first_crc) {
                return LFS_ERR_CORRUPT;
            }

            // a run never passes the first CRC value, so the check sees it
            lfs_size_t want = noff + 4 - i;
            if (i < first_crc_off) {
                want = lfs_min(want, first_crc_off - i);
            }
            uint8_t run[64];
            lfs_size_t got;
            int err = lfs_bd_read_run(lfs, &lfs->rcache, noff + 4 - i, commit->block, i,
                                      run, lfs_min(want, sizeof(run)), &got);
            if (err) {
                return err;
            }

            crc = lfs_crc(crc, run, got);
            i += got;
        }

        // a CRC followed by its own little-endian value leaves 0
        if (crc != 0) {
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
        commit->crc = lfs_crc(commit->crc, &footer[0], 4);
        lfs_put_le32(&footer[4], commit->crc);
        err = lfs_bd_prog(lfs, &lfs->pcache, &lfs->rcache, false, commit->block,
                          commit->off, footer, sizeof(footer));
        if (err) {
            return err;
        }

        if (first_crc_off == 0) {
            first_crc_off = commit->off + 4;
            first_crc = commit->crc;
        }

        commit->off += 4 + lfs_tag_size(tag);
        commit->prev_tag = tag ^ (reset << 31);
        commit->crc = LFS_CRC_INIT;
    }

    // padding inside the last program unit goes out as the cache's 0xff fill
    int err = lfs_bd_sync(lfs, &lfs->pcache, &lfs->rcache, false);
    if (err) {
        return err;
    }

    // the sync emptied the read cache, so the read-back sees the flash
    return lfs_commit_verify(lfs, commit, close, first_crc_off, first_crc);
}
