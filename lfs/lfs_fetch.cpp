// Fetching a metadata pair: picks the block with the newer revision, scans its
// commits checking their CRCs, offers attributes to a matching callback, and
// sums the log up in an lfs_mdir_t. Also the name order of a directory.
//
// A block as the scan reads it:
//
//   0     4
//   | rev | tag payload ... crc-tag crc pad | tag payload ... crc-tag crc pad | ~
//         |<--------- commit ------------>|<--------- commit ------------>|
//   tag = stored big-endian word ^ previous tag; a set bit 31 ends the log.
//   What a commit establishes (count, tail, best match) takes effect only at
//   its CRC attribute, and only when the stored CRC equals the computed one.
#include "lfs_fetch.h"

#include <inttypes.h>

#include "lfs_fetch_cache.h"

// What the commit being scanned establishes; taken over at a matching CRC.
struct lfs_fetch_pending {
    uint16_t count;
    lfs_block_t tail[2];
    bool split;
    lfs_tag_t best;
};

// Bytes of the block being scanned, copied from the read cache as they are
// first needed; it holds only bytes the cache holds, and every other byte is
// read as a one-byte read with the block size as hint (contract 2 in
// lfs_bd.h). A read through the cache by anyone else may reload it; the copy
// is then forgotten unless the cache still covers it.
//
// The scan's CRC is fed whole runs: bytes taken for it wait as the run
// [run, run_end) of the copy, which goes into `crc` in one call before the
// copy is reloaded or when the scan needs the value. A forgotten copy keeps
// its bytes, so a waiting run outlives it.
struct lfs_fetch_window {
    lfs_off_t off;
    lfs_size_t size;
    uint32_t crc;
    lfs_off_t run;
    lfs_off_t run_end;
    uint8_t bytes[64];
};

// Folds the waiting run into w->crc.
static void lfs_fetch_fold(struct lfs_fetch_window *w) {
    if (w->run_end > w->run) {
        w->crc = lfs_crc(w->crc, &w->bytes[w->run - w->off], w->run_end - w->run);
    }
    w->run = w->run_end;
}

// Starts the CRC of a commit at `off` from `crc`.
static void lfs_fetch_crc_start(struct lfs_fetch_window *w, uint32_t crc, lfs_off_t off) {
    w->crc = crc;
    w->run = off;
    w->run_end = off;
}

// Takes `size` bytes at `off`: copied into `out` unless it is null, added to
// the CRC run when `crc` is set. `*stop` reports bytes that lie outside the
// block or a read that found corruption; either ends the scan without being
// an error.
static int lfs_fetch_take(lfs_t *lfs, const lfs_mdir_t *dir, struct lfs_fetch_window *w,
                          lfs_off_t off, lfs_size_t size, uint8_t *out, bool crc,
                          bool *stop) {
    lfs_size_t block_size = lfs->cfg->block_size;
    if (off > block_size || size > block_size - off) {
        *stop = true;
        return 0;
    }

    while (size > 0) {
        if (off < w->off || off - w->off >= w->size) {
            lfs_fetch_fold(w);
            int err = lfs_bd_read_run(
                lfs, &lfs->rcache, block_size, dir->pair[0], off, w->bytes,
                lfs_min(sizeof(w->bytes), block_size - off), &w->size);
            w->off = off;
            w->run = w->run_end = off;
            if (err == LFS_ERR_CORRUPT) {
                *stop = true;
                return 0;
            }
            if (err) {
                return err;
            }
        }

        const uint8_t *from = &w->bytes[off - w->off];
        lfs_size_t n = lfs_min(size, w->size - (off - w->off));
        if (out) {
            // mostly a tag word: a fixed-size copy costs less than a call
            if (n == 4) {
                memcpy(out, from, 4);
            } else {
                memcpy(out, from, n);
            }
            out += n;
        }
        if (crc) {
            // the scan takes its CRC's bytes in order, except across the
            // CRC value and padding that a new commit starts after
            if (off != w->run_end) {
                lfs_fetch_fold(w);
                w->run = w->run_end = off;
            }
            w->run_end += n;
            lfs->fcache.scan_bytes += n;
        }
        off += n;
        size -= n;
    }
    return 0;
}

// lfs_fetch_take for bytes the window holds that continue the CRC run (or
// are not summed): most tags and payloads, taken without a call.
static inline int lfs_fetch_take_near(lfs_t *lfs, const lfs_mdir_t *dir,
                                      struct lfs_fetch_window *w, lfs_off_t off,
                                      lfs_size_t size, uint8_t *out, bool crc,
                                      bool *stop) {
    if (off < w->off || off - w->off > w->size || size > w->size - (off - w->off) ||
        (crc && off != w->run_end)) {
        return lfs_fetch_take(lfs, dir, w, off, size, out, crc, stop);
    }
    // the window lies within the block, so these bytes do too
    if (out) {
        memcpy(out, &w->bytes[off - w->off], size);
    }
    if (crc) {
        w->run_end += size;
        lfs->fcache.scan_bytes += size;
    }
    return 0;
}

// Opens the window of a scan from the block's start on at its first tag,
// with the revision as the first bytes of the CRC. Where the read cache still
// holds the revision, the copy starts with it and the first run takes it in;
// otherwise the revision goes in on its own. No device call either way.
static void lfs_fetch_window_open(lfs_t *lfs, const lfs_mdir_t *dir,
                                  struct lfs_fetch_window *w) {
    w->off = 0;
    w->size = 0;
    if (lfs_bd_cache_holds(&lfs->rcache, dir->pair[0], 0, LFS_REV_BYTES)) {
        // the cache holds the block from offset 0 on
        w->size = lfs_min(sizeof(w->bytes), lfs->rcache.size);
        memcpy(w->bytes, lfs->rcache.buffer, w->size);
        lfs_fetch_crc_start(w, LFS_CRC_INIT, 0);
        w->run_end = LFS_REV_BYTES;
        return;
    }
    uint8_t rev[LFS_REV_BYTES];
    lfs_put_le32(rev, dir->rev);
    lfs_fetch_crc_start(w, lfs_crc(LFS_CRC_INIT, rev, sizeof(rev)), LFS_REV_BYTES);
}

void lfs_fetch_best_splice(lfs_tag_t *best, lfs_tag_t tag) {
    if (tag == lfs_mktag(LFS_TYPE_DELETE, lfs_tag_id(*best), 0)) {
        // the match was deleted; its id still marks a position
        *best |= 0x80000000;
    } else if (*best != LFS_TAG_CHAIN_START && lfs_tag_id(tag) <= lfs_tag_id(*best)) {
        *best += lfs_mktag(0, (uint32_t)lfs_tag_splice(tag), 0);
    }
}

void lfs_fetch_best_match(lfs_tag_t *best, lfs_tag_t tag, int res) {
    if (res == LFS_CMP_EQ) {
        *best = tag;
    } else if ((*best & LFS_TAG_TYPE_ID_BITS) == (tag & LFS_TAG_TYPE_ID_BITS)) {
        // the same type and id written later with other contents
        *best = LFS_TAG_CHAIN_START;
    } else if (res == LFS_CMP_GT && lfs_tag_id(tag) <= lfs_tag_id(*best)) {
        // no match, but the lowest id so far that sorts after the key
        *best = tag | 0x80000000;
    }
}

// Takes the payload of the attribute at `off` into the CRC; a tail's pair,
// the payload's first bytes, is copied into `pair` on the way.
static int lfs_fetch_payload(lfs_t *lfs, const lfs_mdir_t *dir,
                             struct lfs_fetch_window *w, lfs_off_t off, lfs_tag_t tag,
                             uint8_t pair[LFS_PAIR_BYTES], bool *stop) {
    lfs_size_t size = lfs_tag_disk_size(tag) - 4;
    lfs_size_t head = 0;
    if (lfs_tag_class(tag) == LFS_TYPE_TAIL) {
        head = lfs_min(size, LFS_PAIR_BYTES);
        int err = lfs_fetch_take(lfs, dir, w, off + 4, head, pair, true, stop);
        if (err || *stop) {
            return err;
        }
    }
    return lfs_fetch_take_near(lfs, dir, w, off + 4 + head, size - head, NULL, true,
                               stop);
}

// Pending bookkeeping of one attribute that is neither a CRC nor matched yet;
// `pair` holds the payload's first bytes where it is a tail.
static int lfs_fetch_note(lfs_t *lfs, const lfs_mdir_t *dir, struct lfs_fetch_window *w,
                          lfs_off_t off, lfs_tag_t tag, uint8_t pair[LFS_PAIR_BYTES],
                          struct lfs_fetch_pending *p, bool *stop) {
    if (lfs_tag_class(tag) == LFS_TYPE_NAME) {
        if (lfs_tag_id(tag) >= p->count) {
            p->count = (uint16_t)(lfs_tag_id(tag) + 1);
        }
    } else if (lfs_tag_class(tag) == LFS_TYPE_SPLICE) {
        p->count = (uint16_t)(p->count + lfs_tag_splice(tag));
        lfs_fetch_best_splice(&p->best, tag);
    } else if (lfs_tag_class(tag) == LFS_TYPE_TAIL) {
        p->split = (lfs_tag_chunk(tag) & 1) != 0;
        // a damaged tail shorter than a pair: its pair runs on past it
        if (lfs_tag_disk_size(tag) - 4 < LFS_PAIR_BYTES) {
            int err =
                lfs_fetch_take(lfs, dir, w, off + 4, LFS_PAIR_BYTES, pair, false, stop);
            if (err || *stop) {
                return err;
            }
        }
        lfs_pair_decode(p->tail, pair);
    }
    return 0;
}

// The CRCs of valid commits, little-endian, waiting to go into the seed as
// one run: the seed takes them in order whichever way they are fed.
struct lfs_fetch_seeds {
    uint8_t le[32];
    lfs_size_t size;
};

static void lfs_fetch_seeds_flush(lfs_t *lfs, struct lfs_fetch_seeds *seeds) {
    if (seeds->size > 0) {
        lfs->seed = lfs_crc(lfs->seed, seeds->le, seeds->size);
    }
    seeds->size = 0;
}

static void lfs_fetch_seeds_add(lfs_t *lfs, struct lfs_fetch_seeds *seeds, uint32_t crc) {
    lfs_put_le32(&seeds->le[seeds->size], crc);
    seeds->size += 4;
    if (seeds->size == sizeof(seeds->le)) {
        lfs_fetch_seeds_flush(lfs, seeds);
    }
}

// The scan of lfs_fetch_scan, leaving the commit CRCs that the seed has
// still to take in `seeds`.
static int lfs_fetch_scan_log(lfs_t *lfs, lfs_mdir_t *dir, lfs_tag_t match_mask,
                              lfs_tag_t match_tag, lfs_fetch_match_cb match_cb,
                              void *match_data, lfs_tag_t *best_tag,
                              struct lfs_fetch_rec *rec, bool resume,
                              struct lfs_fetch_seeds *seeds) {
    LFS_COUNT(fetch_scans, 1);
    lfs_off_t off = 0;
    lfs_tag_t prev_tag = LFS_TAG_CHAIN_START;
    struct lfs_fetch_pending p = {0, {LFS_BLOCK_NULL, LFS_BLOCK_NULL}, false, *best_tag};
    struct lfs_fetch_window w;
    if (resume) {
        off = dir->off - lfs_tag_disk_size(dir->end_tag);
        prev_tag = dir->end_tag;
        p = {dir->count, {dir->tail[0], dir->tail[1]}, dir->split, *best_tag};
        w.off = 0;
        w.size = 0;
        lfs_fetch_crc_start(&w, LFS_CRC_INIT, dir->off);
    } else {
        lfs_fetch_window_open(lfs, dir, &w);
    }
    bool stop = false;

    // every step advances off by at least 4, and a tag that would run past
    // the block ends the scan, so the walk ends within the block
    for (;;) {
        off += lfs_tag_disk_size(prev_tag);
        uint8_t raw[4];
        int err = lfs_fetch_take_near(lfs, dir, &w, off, sizeof(raw), raw, true, &stop);
        if (err) {
            return err;
        }
        if (stop) {
            break;
        }
        lfs_tag_t tag = lfs_get_be32(raw) ^ prev_tag;

        if (!lfs_tag_is_valid(tag)) {
            // a clean end right after a CRC attribute on a program unit
            // boundary can take another commit in place
            bool after_crc = lfs_tag_class(prev_tag) == LFS_TYPE_CRC;
            dir->erased = after_crc && dir->off % lfs->cfg->prog_size == 0;
            if (rec) {
                rec->clean_end = after_crc;
            }
            return 0;
        }
        if (off + lfs_tag_disk_size(tag) > lfs->cfg->block_size) {
            break;
        }

        prev_tag = tag;

        if (lfs_tag_class(tag) == LFS_TYPE_CRC) {
            uint8_t stored[4];
            err = lfs_fetch_take(lfs, dir, &w, off + 4, sizeof(stored), stored, false,
                                 &stop);
            if (err) {
                return err;
            }
            lfs_fetch_fold(&w);
            uint32_t crc = w.crc;
            if (stop || lfs_get_le32(stored) != crc) {
                break;
            }

            // the commit is valid: what it established takes effect
            prev_tag ^= (lfs_tag_t)(lfs_tag_chunk(tag) & 1) << 31;
            lfs_fetch_seeds_add(lfs, seeds, crc);
            if (rec) {
                lfs_fetch_rec_commit(rec, tag, off, crc);
            }

            *best_tag = p.best;
            dir->off = off + lfs_tag_disk_size(tag);
            dir->end_tag = prev_tag;
            dir->count = p.count;
            dir->tail[0] = p.tail[0];
            dir->tail[1] = p.tail[1];
            dir->split = p.split;

            lfs_fetch_crc_start(&w, LFS_CRC_INIT, dir->off);
            continue;
        }

        uint8_t pair[LFS_PAIR_BYTES];
        err = lfs_fetch_payload(lfs, dir, &w, off, tag, pair, &stop);
        if (err) {
            return err;
        }
        if (stop) {
            break;
        }

        err = lfs_fetch_note(lfs, dir, &w, off, tag, pair, &p, &stop);
        if (err) {
            return err;
        }
        if (stop) {
            break;
        }
        if (rec) {
            lfs_fetch_rec_tag(rec, tag, off);
        }

        if (match_cb && (tag & match_mask) == (match_tag & match_mask)) {
            const struct lfs_disk_loc loc = {dir->pair[0], off + 4};
            int res = match_cb(match_data, tag, &loc);
            // the callback may have reloaded the read cache; nothing writes
            // during a fetch, so a copy the cache still covers holds its bytes
            if (!lfs_bd_cache_holds(&lfs->rcache, dir->pair[0], w.off, w.size)) {
                w.size = 0;
            }
            if (res == LFS_ERR_CORRUPT) {
                break;
            }
            if (res < 0) {
                return res;
            }
            lfs_fetch_best_match(&p.best, tag, res);
        }
    }

    // a torn or damaged commit: earlier commits stand, but nothing may be
    // appended behind the damage
    dir->erased = false;
    return 0;
}

// Scans the log of dir->pair[0]. Returns 0 when the scan ended (dir then
// holds what the last matching CRC established) or a device error; either
// way the seed has taken the CRC of every valid commit met.
// With `resume`, the scan goes on from dir->off, where a scan of the same
// bytes stood after the last valid commit of `dir`.
static int lfs_fetch_scan(lfs_t *lfs, lfs_mdir_t *dir, lfs_tag_t match_mask,
                          lfs_tag_t match_tag, lfs_fetch_match_cb match_cb,
                          void *match_data, lfs_tag_t *best_tag,
                          struct lfs_fetch_rec *rec, bool resume) {
    struct lfs_fetch_seeds seeds;
    seeds.size = 0;
    int err = lfs_fetch_scan_log(lfs, dir, match_mask, match_tag, match_cb, match_data,
                                 best_tag, rec, resume, &seeds);
    lfs_fetch_seeds_flush(lfs, &seeds);
    return err;
}

lfs_stag_t lfs_fetch_finish(lfs_t *lfs, const lfs_mdir_t *dir, lfs_tag_t best_tag,
                            uint16_t *id) {
    // synthetic move: the entry a pending move copied away is gone here, and
    // the ids above it count one lower
    if (lfs_gstate_has_move_here(&lfs->gstate_disk, dir->pair)) {
        uint16_t move_id = lfs_tag_id(lfs->gstate_disk.tag);
        if (move_id == lfs_tag_id(best_tag)) {
            best_tag |= 0x80000000;
        } else if (best_tag != LFS_TAG_CHAIN_START && move_id < lfs_tag_id(best_tag)) {
            best_tag -= lfs_mktag(0, 1, 0);
        }
    }

    if (id) {
        *id = (uint16_t)lfs_min(lfs_tag_id(best_tag), dir->count);
    }

    if (lfs_tag_is_valid(best_tag)) {
        return (lfs_stag_t)best_tag;
    }
    return lfs_tag_id(best_tag) < dir->count ? LFS_ERR_NOENT : 0;
}

lfs_stag_t lfs_dir_fetch_match(lfs_t *lfs, lfs_mdir_t *dir, const lfs_block_t pair[2],
                               lfs_tag_t match_mask, lfs_tag_t match_tag, uint16_t *id,
                               lfs_fetch_match_cb match_cb, void *match_data) {
    if (lfs->bd_changes.changes) {
        return lfs_fetch_cache_fetch(lfs, dir, pair, match_mask, match_tag, id, match_cb,
                                     match_data);
    }
    return lfs_dir_fetch_scan(lfs, dir, pair, match_mask, match_tag, id, match_cb,
                              match_data, NULL);
}

lfs_stag_t lfs_dir_fetch_scan(lfs_t *lfs, lfs_mdir_t *dir, const lfs_block_t pair[2],
                              lfs_tag_t match_mask, lfs_tag_t match_tag, uint16_t *id,
                              lfs_fetch_match_cb match_cb, void *match_data,
                              struct lfs_fetch_rec *rec) {
    // `pair` may point into `dir` itself (its tail), so copy it first
    const lfs_block_t blocks[2] = {pair[0], pair[1]};
    if (blocks[0] >= lfs->cfg->block_count || blocks[1] >= lfs->cfg->block_count) {
        return LFS_ERR_CORRUPT;
    }

    uint32_t revs[2] = {0, 0};
    bool rev_ok[2] = {false, false};
    for (int i = 0; i < 2; i++) {
        uint8_t raw[4] = {0, 0, 0, 0};
        int err = lfs_bd_read(lfs, NULL, &lfs->rcache, 4, blocks[i], 0, raw, 4);
        if (err && err != LFS_ERR_CORRUPT) {
            return err;
        }
        revs[i] = lfs_get_le32(raw);
        rev_ok[i] = err == 0;
    }

    // revisions are sequence numbers that may wrap; a tie goes to pair[0]
    int r = (rev_ok[1] && lfs_scmp(revs[1], revs[0]) > 0) ? 1 : 0;
    dir->pair[0] = blocks[r];
    dir->pair[1] = blocks[1 - r];
    dir->rev = revs[r];
    dir->off = 0;
    lfs_tag_t best_tag = LFS_TAG_CHAIN_START;
    lfs->fcache.scans += 1;
    if (rec) {
        lfs_fetch_rec_start(rec, blocks, revs, rev_ok, r);
    }

    for (int i = 0; i < 2; i++) {
        int err = lfs_fetch_scan(lfs, dir, match_mask, match_tag, match_cb, match_data,
                                 &best_tag, rec, false);
        if (err) {
            return err;
        }

        if (dir->off > 0) {
            if (rec) {
                rec->done = true;
            }
            return lfs_fetch_finish(lfs, dir, best_tag, id);
        }

        if (rec) {
            lfs_fetch_rec_restart(rec);
        }
        lfs_pair_swap(dir->pair);
        r = 1 - r;
        dir->rev = revs[r];
    }

    LFS_ERROR("Corrupted dir pair at {0x%" PRIx32 ", 0x%" PRIx32 "}", dir->pair[0],
              dir->pair[1]);
    return LFS_ERR_CORRUPT;
}

int lfs_dir_fetch_resume(lfs_t *lfs, lfs_mdir_t *dir, struct lfs_fetch_rec *rec) {
    // the seed takes the commits when the record answers the fetch
    uint32_t seed = lfs->seed;
    lfs_tag_t best_tag = LFS_TAG_CHAIN_START;
    lfs->fcache.resumes += 1;
    int err = lfs_fetch_scan(lfs, dir, 0xffffffff, 0xffffffff, NULL, NULL, &best_tag, rec,
                             true);
    lfs->seed = seed;
    return err;
}

int lfs_dir_fetch(lfs_t *lfs, lfs_mdir_t *dir, const lfs_block_t pair[2]) {
    // a decoded tag has bit 31 clear, so nothing matches 0xffffffff
    return (int)lfs_dir_fetch_match(lfs, dir, pair, 0xffffffff, 0xffffffff, NULL, NULL,
                                    NULL);
}

// Name order of a directory: unsigned bytes over the common length; of a
// name and its proper prefix, the longer sorts first (ab, a, b).
int lfs_dir_find_match_cb(void *data, lfs_tag_t tag,
                          const struct lfs_disk_loc *location) {
    struct lfs_find_name *name = (struct lfs_find_name *)data;
    lfs_t *lfs = name->lfs;
    lfs_size_t n = lfs_min(name->size, lfs_tag_size(tag));

    int res =
        lfs_bd_cmp(lfs, &lfs->rcache, n, location->block, location->off, name->name, n);
    if (res == LFS_CMP_EQ && name->size != lfs_tag_size(tag)) {
        res = name->size < lfs_tag_size(tag) ? LFS_CMP_LT : LFS_CMP_GT;
    }
    name->later = name->later || res == LFS_CMP_GT;
    return res;
}
