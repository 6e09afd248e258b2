// Committing to one metadata pair: append behind the log, or compact into the
// other block with wear and bad-block relocation, halving splits and the
// superblock expansion; then bring every open view of the pair up to date.
#include <inttypes.h>

#include "lfs_commit.h"

static const lfs_block_t lfs_superblock_pair[2] = {0, 1};

// Bytes of a metadata block that a commit may use before its closing CRC.
static lfs_off_t lfs_metadata_end(lfs_t *lfs) {
    return lfs_metadata_max(lfs) - LFS_COMMIT_CRC_RESERVE;
}

// A pair moves on when its revision + 1 is a multiple of this (odd, >= 3).
static uint32_t lfs_wear_modulus(lfs_t *lfs) {
    return ((uint32_t)lfs->cfg->block_cycles + 1) | 1;
}

// Writes a 12-byte global-state delta as the pair's MOVESTATE record.
static int lfs_commit_gstate(lfs_t *lfs, struct lfs_commit *commit,
                             const lfs_gstate_t *delta) {
    uint8_t buf[LFS_GSTATE_BYTES];
    lfs_gstate_encode(buf, delta);
    return lfs_commit_attr(
        lfs, commit, lfs_mktag(LFS_TYPE_MOVESTATE, LFS_NO_ID, LFS_GSTATE_BYTES), buf);
}

int lfs_dir_alloc(lfs_t *lfs, lfs_mdir_t *dir) {
    lfs_name_hint_drop(lfs);
    // pair[1] first: the first compaction writes there, so the first log
    // lands in the block allocated first
    int err = lfs_alloc(lfs, &dir->pair[1]);
    if (err) {
        return err;
    }
    err = lfs_alloc(lfs, &dir->pair[0]);
    if (err) {
        return err;
    }

    // continue from whatever revision the block held, so that its wear count
    // keeps growing across reuse
    uint8_t rev[4] = {0, 0, 0, 0};
    err = lfs_bd_read(lfs, NULL, &lfs->rcache, 4, dir->pair[0], 0, rev, 4);
    if (err && err != LFS_ERR_CORRUPT) {
        return err;
    }
    dir->rev = lfs_get_le32(rev);

    // align up to the wear modulus (wrapping for revisions near 2^32)
    if (lfs->cfg->block_cycles > 0) {
        uint32_t m = lfs_wear_modulus(lfs);
        uint32_t t = dir->rev + m - 1;
        dir->rev = t - (t % m);
    }

    dir->off = 4;
    dir->end_tag = LFS_TAG_CHAIN_START;
    dir->count = 0;
    dir->tail[0] = LFS_BLOCK_NULL;
    dir->tail[1] = LFS_BLOCK_NULL;
    dir->erased = false;
    dir->split = false;
    return 0;
}

static bool lfs_dir_needs_relocation(lfs_t *lfs, const lfs_mdir_t *dir) {
    if (lfs->cfg->block_cycles <= 0) {
        return false;
    }
    return (dir->rev + 1) % lfs_wear_modulus(lfs) == 0;
}

// Writes ids begin..end-1 of `source` plus `attrs` as the first commit of the
// freshly erased dir->pair[1]. LFS_ERR_CORRUPT means the block is bad,
// unless *old_log_failed says that reading the old log failed.
static int lfs_dir_compact_into(lfs_t *lfs, lfs_mdir_t *dir,
                                const struct lfs_commit_entry *attrs, int attr_count,
                                const lfs_mdir_t *source, uint16_t begin, uint16_t end,
                                struct lfs_log_copy *log, bool relocated,
                                struct lfs_commit *commit, bool *old_log_failed) {
    commit->block = dir->pair[1];
    commit->off = 0;
    commit->prev_tag = LFS_TAG_CHAIN_START;
    commit->crc = LFS_CRC_INIT;
    commit->begin = 0;
    commit->end = lfs_metadata_end(lfs);

    // a block about to be rewritten no longer holds what the copy says
    if (log && log->block == dir->pair[1]) {
        log->len = 0;
        log->fates = NULL;
    }
    int err = lfs_bd_erase(lfs, dir->pair[1]);
    if (err) {
        return err;
    }

    uint8_t rev[4];
    lfs_put_le32(rev, dir->rev);
    err = lfs_commit_prog(lfs, commit, rev, 4);
    if (err) {
        return err;
    }

    // a walk of the flash would leave the read cache on the source block, so
    // that nothing it held of the block just erased is read back stale
    if (log && log->len > 0 && source->off > LFS_REV_BYTES) {
        lfs_cache_drop(lfs, &lfs->rcache);
    }

    struct lfs_commit_attr_ctx ctx = {lfs, commit};
    err = lfs_dir_traverse(
        lfs, {source, 0, LFS_TAG_CHAIN_START, attrs, attr_count, LFS_MASK_ENTRY_ATTRS_ID,
              0, begin, end, (int16_t)(-(int32_t)begin), lfs_commit_attr_cb, &ctx, log});
    if (err) {
        return err;
    }

    if (!lfs_pair_isnull(dir->tail)) {
        uint8_t tail[LFS_PAIR_BYTES];
        lfs_pair_encode(tail, dir->tail);
        err = lfs_commit_attr(
            lfs, commit, lfs_mktag(LFS_TYPE_TAIL + dir->split, LFS_NO_ID, LFS_PAIR_BYTES),
            tail);
        if (err) {
            return err;
        }
    }

    // a relocated pair is not linked yet, so the pending gstate change stays
    // out of it; deltas taken over from dropped pairs go in either way
    lfs_gstate_t delta = {0, {0, 0}};
    if (!relocated) {
        lfs_gstate_xor(&delta, &lfs->gstate_disk);
        lfs_gstate_xor(&delta, &lfs->gstate);
    }
    lfs_gstate_xor(&delta, &lfs->gstate_delta);
    delta.tag &= ~(lfs_tag_t)LFS_TAG_SIZE_BITS;
    err = lfs_dir_get_gstate(lfs, dir, &delta);
    if (err) {
        *old_log_failed = true;
        return err;
    }
    if (!lfs_gstate_is_zero(&delta)) {
        err = lfs_commit_gstate(lfs, commit, &delta);
        if (err) {
            return err;
        }
    }

    return lfs_commit_crc(lfs, commit);
}

static int lfs_dir_compact(lfs_t *lfs, lfs_mdir_t *dir,
                           const struct lfs_commit_entry *attrs, int attr_count,
                           const lfs_mdir_t *source, uint16_t begin, uint16_t end,
                           struct lfs_log_copy *log) {
    bool relocated = false;
    bool worn = lfs_dir_needs_relocation(lfs, dir);
    dir->rev += 1;

    // the superblock pair never moves; it is compacted in place when worn
    bool superblock = lfs_pair_cmp(dir->pair, lfs_superblock_pair) == 0;
    bool relocate = worn && !superblock;

    while (true) {
        if (!relocate) {
            struct lfs_commit commit;
            bool old_log_failed = false;
            int err = lfs_dir_compact_into(lfs, dir, attrs, attr_count, source, begin,
                                           end, log, relocated, &commit, &old_log_failed);
            if (err && (old_log_failed || err != LFS_ERR_CORRUPT)) {
                // LFS_ERR_NOSPC included: the entries do not fit one block;
                // nothing queued for the half-written block may stay behind
                lfs_cache_drop(lfs, &lfs->pcache);
                return err;
            }
            if (!err) {
                LFS_ASSERT(commit.off % lfs->cfg->prog_size == 0);
                lfs_pair_swap(dir->pair);
                dir->count = (uint16_t)(end - begin);
                dir->off = commit.off;
                dir->end_tag = commit.prev_tag;
                lfs->gstate_delta = lfs_gstate_t{0, {0, 0}};
                if (!relocated) {
                    lfs->gstate_disk = lfs->gstate;
                }
                return relocated ? LFS_COMMIT_RELOCATED : 0;
            }
        }

        // relocation: replace the block just tried, pair[0] keeps the old log
        lfs_cache_drop(lfs, &lfs->pcache);
        if (!worn) {
            LFS_DEBUG("Bad block at 0x%" PRIx32, dir->pair[1]);
        }
        if (superblock) {
            LFS_WARN("Superblock 0x%" PRIx32 " has become unwritable", dir->pair[1]);
            return LFS_ERR_NOSPC;
        }
        lfs_block_t old = dir->pair[1];
        int err = lfs_alloc(lfs, &dir->pair[1]);
        if (err) {
            dir->pair[1] = old;
            // wear alone is no reason to fail: compact in place instead
            if (!(err == LFS_ERR_NOSPC && worn)) {
                return err;
            }
        }
        worn = false;
        relocated = true;
        relocate = false;
        lfs_name_hint_drop(lfs);
    }
}

static int lfs_dir_split(lfs_t *lfs, lfs_mdir_t *dir,
                         const struct lfs_commit_entry *attrs, int attr_count,
                         const lfs_mdir_t *source, uint16_t split, uint16_t end,
                         struct lfs_log_copy *log) {
    lfs_mdir_t tail;
    int err = lfs_dir_alloc(lfs, &tail);
    if (err) {
        return err;
    }

    // the new pair takes over dir's place in the chain
    tail.split = dir->split;
    tail.tail[0] = dir->tail[0];
    tail.tail[1] = dir->tail[1];

    // a relocation of the new pair does not matter: nothing names it yet
    int res = lfs_dir_compact(lfs, &tail, attrs, attr_count, source, split, end, log);
    if (res < 0) {
        return res;
    }

    dir->tail[0] = tail.pair[0];
    dir->tail[1] = tail.pair[1];
    dir->split = true;

    // everything moved out of the root pair: the root continues in the tail
    if (lfs_pair_cmp(dir->pair, lfs->root) == 0 && split == 0) {
        lfs->root[0] = tail.pair[0];
        lfs->root[1] = tail.pair[1];
    }
    return 0;
}

// Size threshold below which the upper part of a pair's ids stays together.
static lfs_size_t lfs_split_limit(lfs_t *lfs) {
    lfs_size_t metadata = lfs_metadata_max(lfs);
    return lfs_min(lfs->cfg->block_size - LFS_SPLIT_MARGIN,
                   lfs_alignup(metadata / 2, lfs->cfg->prog_size));
}

// A split tail writes the pending global-state change and counts it as on
// the flash, but the tail joins the list only with dir's compaction. That
// compaction gets the change as gstate_delta: in place it writes nothing more,
// and relocated it cancels the tail's copy, so that the change stays pending
// until a commit to a listed pair writes it (or its repair, after a cut).
static void lfs_dir_hand_over_tail_gstate(lfs_t *lfs, const lfs_gstate_t *disk_before) {
    lfs_gstate_t taken = lfs->gstate_disk;
    lfs_gstate_xor(&taken, disk_before);
    taken.tag &= ~(lfs_tag_t)LFS_TAG_SIZE_BITS;
    lfs->gstate_disk = *disk_before;
    lfs_gstate_xor(&lfs->gstate_delta, &taken);
}

// Reads the log of `source` into the compaction buffer in one device read.
// Without a buffer, or when the read fails, the copy holds nothing and the
// walks read the flash as they would without one.
static void lfs_log_copy_load(lfs_t *lfs, const lfs_mdir_t *source,
                              struct lfs_log_copy *log) {
    log->block = source->pair[0];
    log->len = 0;
    log->fates = NULL;
    log->bytes = (const uint8_t *)lfs->cfg->compact_buffer;
    if (!log->bytes || source->off > lfs->cfg->block_size) {
        return;
    }
    lfs_size_t len = lfs_alignup(source->off, lfs->cfg->read_size);
    int err = lfs_bd_read(lfs, NULL, &lfs->rcache, len, source->pair[0], 0,
                          lfs->cfg->compact_buffer, len);
    if (!err) {
        log->len = len;
    }
}

static int lfs_dir_split_compact(lfs_t *lfs, lfs_mdir_t *dir,
                                 const struct lfs_commit_entry *attrs, int attr_count,
                                 const lfs_mdir_t *source, uint16_t begin, uint16_t end) {
    const lfs_gstate_t disk_before = lfs->gstate_disk;
    // the source's log stays as it is until this compaction is done: only
    // new blocks and dir->pair[1] are written
    struct lfs_log_copy log;
    lfs_log_copy_load(lfs, source, &log);
    lfs_log_plan(lfs, &log, source, attrs, attr_count);

    // split off upper halves as long as they do not fit; each new tail holds
    // an upper part of the id range, so the chain stays in id order
    while (true) {
        uint16_t split = begin;
        while (end - split > 1) {
            lfs_size_t size = 0;
            int err = lfs_dir_traverse(
                lfs, {source, 0, LFS_TAG_CHAIN_START, attrs, attr_count,
                      LFS_MASK_ENTRY_ATTRS_ID, 0, split, end, (int16_t)(-(int32_t)split),
                      lfs_commit_size_cb, &size, &log});
            if (err) {
                return err;
            }
            if (end - split < LFS_SPLIT_IDS_MAX && size <= lfs_split_limit(lfs)) {
                break;
            }
            split = (uint16_t)(split + (end - split) / 2);
        }

        if (split == begin) {
            break;
        }

        int err = lfs_dir_split(lfs, dir, attrs, attr_count, source, split, end, &log);
        if (err && err != LFS_ERR_NOSPC) {
            return err;
        }
        if (err) {
            // compaction is tried anyway and may still fit
            LFS_WARN("Unable to split {0x%" PRIx32 ", 0x%" PRIx32 "}", dir->pair[0],
                     dir->pair[1]);
            break;
        }
        end = split;
    }

    // a worn superblock pair hands its entries to a new pair while the
    // device has room, keeping only a hard tail to it; a pair with nothing
    // besides the superblock (already expanded, or an empty root) stays
    if (lfs_dir_needs_relocation(lfs, dir) &&
        lfs_pair_cmp(dir->pair, lfs_superblock_pair) == 0 && end - begin > 1) {
        int32_t used = lfs_fs_rawsize(lfs);
        if (used < 0) {
            return used;
        }
        if ((lfs_size_t)used < lfs->cfg->block_count / 2) {
            LFS_DEBUG("Expanding superblock at rev %" PRIu32, dir->rev);
            int err =
                lfs_dir_split(lfs, dir, attrs, attr_count, source, begin, end, &log);
            if (err && err != LFS_ERR_NOSPC) {
                return err;
            }
            if (err) {
                LFS_WARN("Unable to expand superblock");
            } else {
                end = begin;
            }
        }
    }

    lfs_dir_hand_over_tail_gstate(lfs, &disk_before);
    return lfs_dir_compact(lfs, dir, attrs, attr_count, source, begin, end, &log);
}

// Applies the list's creations, deletions and tails to the view's counts.
// Returns true when a deletion happened.
static bool lfs_dir_apply(lfs_mdir_t *dir, const struct lfs_commit_entry *attrs,
                          int attr_count) {
    bool deleted = false;
    for (int i = 0; i < attr_count; i++) {
        lfs_tag_t tag = attrs[i].tag;
        if (lfs_tag_type(tag) == LFS_TYPE_CREATE) {
            dir->count += 1;
        } else if (lfs_tag_type(tag) == LFS_TYPE_DELETE) {
            LFS_ASSERT(dir->count > 0);
            dir->count -= 1;
            deleted = true;
        } else if (lfs_tag_class(tag) == LFS_TYPE_TAIL) {
            lfs_pair_decode(dir->tail, (const uint8_t *)attrs[i].buffer);
            dir->split = (lfs_tag_chunk(tag) & 1) != 0;
        }
    }
    return deleted;
}

// Appends the list behind dir's log. LFS_ERR_NOSPC and LFS_ERR_CORRUPT mean
// the caller compacts instead.
static int lfs_dir_append(lfs_t *lfs, lfs_mdir_t *dir,
                          const struct lfs_commit_entry *attrs, int attr_count,
                          bool *gstate_failed) {
    struct lfs_commit commit = {dir->pair[0], dir->off, dir->end_tag,
                                LFS_CRC_INIT, dir->off, lfs_metadata_end(lfs)};
    struct lfs_commit_attr_ctx ctx = {lfs, &commit};
    int err = lfs_dir_traverse(lfs, {dir, dir->off, dir->end_tag, attrs, attr_count, 0, 0,
                                     0, 0, 0, lfs_commit_attr_cb, &ctx, NULL});
    if (err) {
        return err;
    }

    lfs_gstate_t delta = lfs->gstate;
    lfs_gstate_xor(&delta, &lfs->gstate_disk);
    lfs_gstate_xor(&delta, &lfs->gstate_delta);
    delta.tag &= ~(lfs_tag_t)LFS_TAG_SIZE_BITS;
    if (!lfs_gstate_is_zero(&delta)) {
        err = lfs_dir_get_gstate(lfs, dir, &delta);
        if (err) {
            *gstate_failed = true;
            return err;
        }
        err = lfs_commit_gstate(lfs, &commit, &delta);
        if (err) {
            return err;
        }
    }

    err = lfs_commit_crc(lfs, &commit);
    if (err) {
        return err;
    }

    LFS_ASSERT(commit.off % lfs->cfg->prog_size == 0);
    dir->off = commit.off;
    dir->end_tag = commit.prev_tag;
    lfs->gstate_disk = lfs->gstate;
    lfs->gstate_delta = lfs_gstate_t{0, {0, 0}};
    return 0;
}

// Steps 1-4 of a relocating commit: everything that writes.
static int lfs_dir_commit_pair(lfs_t *lfs, lfs_mdir_t *dir,
                               const struct lfs_commit_entry *attrs, int attr_count,
                               lfs_mdir_t *pdir) {
    bool deleted = lfs_dir_apply(dir, attrs, attr_count);

    // an emptied continuation pair is unlinked by the caller, never written;
    // the pair that heads a directory is written normally
    if (deleted && dir->count == 0) {
        LFS_ASSERT(pdir);
        int err = lfs_fs_pred(lfs, dir->pair, pdir);
        if (err && err != LFS_ERR_NOENT) {
            return err;
        }
        if (err != LFS_ERR_NOENT && pdir->split) {
            return LFS_COMMIT_DROPPED;
        }
    }

    if (dir->erased) {
        bool gstate_failed = false;
        int err = lfs_dir_append(lfs, dir, attrs, attr_count, &gstate_failed);
        if (!err) {
            return 0;
        }
        if (gstate_failed || (err != LFS_ERR_NOSPC && err != LFS_ERR_CORRUPT)) {
            return err;
        }
    }

    // whatever the failed append queued is discarded, never programmed
    lfs_cache_drop(lfs, &lfs->pcache);
    return lfs_dir_split_compact(lfs, dir, attrs, attr_count, dir, 0, dir->count);
}

// Applies a committed list to the id of a handle on the same pair. A
// directory handle's id is where it reads next, not an entry of its own: an
// entry deleted there is one it has not read (the next one takes its id),
// and one still at "." or ".." has read none, so a new entry lies ahead.
static void lfs_handle_follow(struct lfs_mlist *d, const struct lfs_commit_entry *attrs,
                              int attr_count) {
    bool dir = d->type == LFS_TYPE_DIR;
    bool unread = dir && ((lfs_dir_t *)d)->pos < 2;
    for (int i = 0; i < attr_count; i++) {
        uint16_t type = lfs_tag_type(attrs[i].tag);
        uint16_t id = lfs_tag_id(attrs[i].tag);
        if (dir && (type == LFS_TYPE_DELETE ? d->id <= id : unread)) {
            continue;
        }
        if (type == LFS_TYPE_DELETE && d->id == id) {
            // the handle's entry is gone
            d->m.pair[0] = LFS_BLOCK_NULL;
            d->m.pair[1] = LFS_BLOCK_NULL;
        } else if (type == LFS_TYPE_DELETE && d->id > id) {
            d->id -= 1;
            if (d->type == LFS_TYPE_DIR) {
                ((lfs_dir_t *)d)->pos -= 1;
            }
        } else if (type == LFS_TYPE_CREATE && d->id >= id) {
            d->id += 1;
            if (d->type == LFS_TYPE_DIR) {
                ((lfs_dir_t *)d)->pos += 1;
            }
        }
    }
}

// Brings every open view of the old pair up to the committed view `dir`.
static int lfs_dir_update_handles(lfs_t *lfs, const lfs_mdir_t *dir,
                                  const lfs_block_t pair[2],
                                  const struct lfs_commit_entry *attrs, int attr_count) {
    // copy first: the walk may overwrite the record `pair` points into
    const lfs_block_t old[2] = {pair[0], pair[1]};
    for (struct lfs_mlist *d = lfs->mlist; d; d = d->next) {
        if (lfs_pair_cmp(d->m.pair, old) != 0) {
            continue;
        }
        bool own = d->m.pair == pair;
        d->m = *dir;
        if (!own) {
            lfs_handle_follow(d, attrs, attr_count);
            if (lfs_pair_isnull(d->m.pair)) {
                continue;
            }
        }

        // a split may have moved the handle's entry into a tail pair; a
        // damaged chain of empty pairs must not hold us here
        lfs_size_t steps = 0;
        while (d->id >= d->m.count && d->m.split) {
            int looped = lfs_walk_step(lfs, &steps, 1);
            if (looped) {
                return looped;
            }
            d->id -= d->m.count;
            lfs_block_t tail[2] = {d->m.tail[0], d->m.tail[1]};
            int err = lfs_dir_fetch(lfs, &d->m, tail);
            if (err) {
                return err;
            }
        }
    }
    return 0;
}

int lfs_dir_relocatingcommit(lfs_t *lfs, lfs_mdir_t *dir, const lfs_block_t pair[2],
                             const struct lfs_commit_entry *attrs, int attr_count,
                             lfs_mdir_t *pdir) {
    // a failed commit links nothing new, so the instance goes back to what
    // the flash holds: a split's tail may already have taken the gstate
    // change, and the root may already name that unlinked tail
    const lfs_gstate_t gstate_disk = lfs->gstate_disk;
    const lfs_gstate_t gstate_delta = lfs->gstate_delta;
    const lfs_block_t root[2] = {lfs->root[0], lfs->root[1]};

    int state = lfs_dir_commit_pair(lfs, dir, attrs, attr_count, pdir);
    if (state < 0) {
        lfs_cache_drop(lfs, &lfs->pcache);
        lfs->gstate_disk = gstate_disk;
        lfs->gstate_delta = gstate_delta;
        lfs->root[0] = root[0];
        lfs->root[1] = root[1];
        return state;
    }

    int err = lfs_dir_update_handles(lfs, dir, pair, attrs, attr_count);
    if (err) {
        return err;
    }
    return state;
}
