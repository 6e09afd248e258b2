// The commit every operation uses, and the repairs behind it: rewriting the
// parent and predecessor of a relocated pair, unlinking emptied pairs, the
// orphan count and pending move in the global state, and the passes that
// finish an interrupted move and remove orphans after a power loss.
#include <inttypes.h>

#include "lfs_commit.h"

static void lfs_pair_copy(lfs_block_t dst[2], const lfs_block_t src[2]) {
    dst[0] = src[0];
    dst[1] = src[1];
}

int lfs_fs_preporphans(lfs_t *lfs, int8_t orphans) {
    LFS_ASSERT(lfs_tag_size(lfs->gstate.tag) > 0 || orphans >= 0);
    // the count occupies the low bits; bit 31 mirrors "count is not 0"
    lfs->gstate.tag += (uint32_t)(int32_t)orphans;
    if (lfs->gstate.tag & LFS_TAG_SIZE_BITS) {
        lfs->gstate.tag |= LFS_GSTATE_ORPHANS;
    } else {
        lfs->gstate.tag &= ~LFS_GSTATE_ORPHANS;
    }
    return 0;
}

void lfs_fs_prep_move(lfs_t *lfs, uint16_t id, const lfs_block_t pair[2]) {
    lfs->gstate.tag = (lfs->gstate.tag & 0x800003ffu) |
                      (id != LFS_NO_ID ? lfs_mktag(LFS_TYPE_DELETE, id, 0) : 0);
    lfs->gstate.pair[0] = id != LFS_NO_ID ? pair[0] : 0;
    lfs->gstate.pair[1] = id != LFS_NO_ID ? pair[1] : 0;
}

// Takes the pending move out of the global state when its old entry lies in
// `dir`, returning its id there (LFS_NO_ID when there is none). A move id beyond
// the pair's entries can only come from a damaged image.
static int lfs_fs_take_move_here(lfs_t *lfs, const lfs_mdir_t *dir, uint16_t *move_id,
                                 bool relocating) {
    *move_id = LFS_NO_ID;
    if (!lfs_gstate_has_move_here(&lfs->gstate, dir->pair)) {
        return 0;
    }
    *move_id = lfs_tag_id(lfs->gstate.tag);
    if (*move_id >= dir->count) {
        return LFS_ERR_CORRUPT;
    }
    if (relocating) {
        LFS_DEBUG("Fixing move while relocating {0x%" PRIx32 ", 0x%" PRIx32 "} 0x%" PRIx16
                  "\n",
                  dir->pair[0], dir->pair[1], *move_id);
    } else {
        LFS_DEBUG("Fixing move while fixing orphans {0x%" PRIx32 ", 0x%" PRIx32
                  "} 0x%" PRIx16 "\n",
                  dir->pair[0], dir->pair[1], *move_id);
    }
    lfs_fs_prep_move(lfs, LFS_NO_ID, NULL);
    return 0;
}

// The commit that takes a dropped pair out of the list: one tail attribute.
typedef int (*lfs_unlink_commit)(lfs_t *lfs, lfs_mdir_t *pred,
                                 const struct lfs_commit_entry *attrs, void *data);

// Unlinks `dropped` from behind `pred` with `commit`: pred takes over its tail
// and split flag, and its global-state delta moves into gstate_delta for that
// commit. A failed commit that left it linked (any failure when
// `always_linked`) takes the delta back: it must not be written twice.
static int lfs_dir_unlink(lfs_t *lfs, lfs_mdir_t *pred, const lfs_mdir_t *dropped,
                          lfs_unlink_commit commit, void *data, bool always_linked) {
    lfs_name_hint_drop(lfs);
    const lfs_gstate_t delta_before = lfs->gstate_delta;
    int err = lfs_dir_get_gstate(lfs, dropped, &lfs->gstate_delta);
    if (err) {
        lfs->gstate_delta = delta_before;
        return err;
    }

    uint8_t tail[LFS_PAIR_BYTES];
    lfs_pair_encode(tail, dropped->tail);
    const struct lfs_commit_entry attrs[] = {
        {lfs_mktag(LFS_TYPE_TAIL + dropped->split, LFS_NO_ID, LFS_PAIR_BYTES), tail}};
    int state = commit(lfs, pred, attrs, data);
    if (state < 0 && (always_linked || lfs_pair_cmp(pred->tail, dropped->pair) == 0)) {
        lfs->gstate_delta = delta_before;
    }
    return state;
}

// no deletion in this list, so it cannot drop again
static int lfs_unlink_relocating(lfs_t *lfs, lfs_mdir_t *pred,
                                 const struct lfs_commit_entry *attrs, void *old_pair) {
    return lfs_dir_relocatingcommit(lfs, pred, (lfs_block_t *)old_pair, attrs, 1, NULL);
}

static int lfs_unlink_plain(lfs_t *lfs, lfs_mdir_t *pred,
                            const struct lfs_commit_entry *attrs, void *data) {
    (void)data;
    return lfs_dir_commit(lfs, pred, attrs, 1);
}

static int lfs_unlink_orphaning(lfs_t *lfs, lfs_mdir_t *pred,
                                const struct lfs_commit_entry *attrs, void *data) {
    (void)data;
    return lfs_dir_orphaningcommit(lfs, pred, attrs, 1);
}

// Unlinks the emptied continuation pair `dropped` from its predecessor
// `pred`. *old_pair receives pred's pair.
static int lfs_dir_unlink_dropped(lfs_t *lfs, const lfs_mdir_t *dropped, lfs_mdir_t *pred,
                                  lfs_block_t old_pair[2]) {
    lfs_pair_copy(old_pair, pred->pair);
    return lfs_dir_unlink(lfs, pred, dropped, lfs_unlink_relocating, old_pair, true);
}

// Other open files on dir's pair that are still inline but grew past the
// cache size can no longer stay in the metadata: move them into blocks first.
static int lfs_dir_outline_files(lfs_t *lfs, const lfs_mdir_t *dir) {
    for (struct lfs_mlist *d = lfs->mlist; d; d = d->next) {
        if (d->type != LFS_TYPE_REG || &d->m == dir ||
            lfs_pair_cmp(d->m.pair, dir->pair) != 0) {
            continue;
        }
        lfs_file_t *f = (lfs_file_t *)d;
        if ((f->flags & LFS_F_INLINE) && f->ctz.size > lfs->cfg->cache_size) {
            int err = lfs_file_outline(lfs, f);
            if (err) {
                return err;
            }
            err = lfs_file_flush(lfs, f);
            if (err) {
                return err;
            }
        }
    }
    return 0;
}

// After a failed commit the log of the pair may have bytes programmed behind
// its end; the next commit to any view of it compacts instead of appending.
static void lfs_dir_mark_unerased(lfs_t *lfs, lfs_mdir_t *dir) {
    dir->erased = false;
    for (struct lfs_mlist *d = lfs->mlist; d; d = d->next) {
        if (lfs_pair_cmp(d->m.pair, dir->pair) == 0) {
            d->m.erased = false;
        }
    }
}

// The two records of a repair that points `tag` at a pair: the deletion of
// the pending move's old entry `move_id` (no record when LFS_NO_ID), then
// the pointer. Used in place: attrs[1] refers to payload.
struct lfs_repoint {
    uint8_t payload[LFS_PAIR_BYTES];
    struct lfs_commit_entry attrs[2];
};

static void lfs_repoint_init(struct lfs_repoint *r, uint16_t move_id, lfs_tag_t tag,
                             const lfs_block_t pair[2]) {
    lfs_pair_encode(r->payload, pair);
    r->attrs[0] = {move_id != LFS_NO_ID ? lfs_mktag(LFS_TYPE_DELETE, move_id, 0) : 0,
                   NULL};
    r->attrs[1] = {tag, r->payload};
}

// Commits the repair records to `pdir` (whose pair *old_pair holds). A pair
// the move's deletion emptied is unlinked, and pdir takes its predecessor's
// view.
static int lfs_dir_repoint(lfs_t *lfs, lfs_mdir_t *pdir, lfs_block_t old_pair[2],
                           uint16_t move_id, lfs_tag_t tag, const lfs_block_t pair[2]) {
    struct lfs_repoint r;
    lfs_repoint_init(&r, move_id, tag, pair);
    lfs_mdir_t ppdir = {};
    int state = lfs_dir_relocatingcommit(lfs, pdir, old_pair, r.attrs, 2, &ppdir);
    if (state == LFS_COMMIT_DROPPED) {
        state = lfs_dir_unlink_dropped(lfs, pdir, &ppdir, old_pair);
        if (state >= 0) {
            *pdir = ppdir;
        }
    }
    return state;
}

// The relocated pair's parent entry names the new blocks. Returns the commit
// outcome; *parent_moved tells that the parent itself relocated, and then
// *old_pair / *new_dir describe that relocation.
static int lfs_dir_fix_parent(lfs_t *lfs, lfs_stag_t tag, lfs_mdir_t *pdir,
                              lfs_block_t old_pair[2], lfs_mdir_t *new_dir,
                              bool *parent_moved) {
    *parent_moved = false;
    // until the predecessor's tail is fixed the old blocks stay on the list
    // without an entry naming them
    lfs_fs_preporphans(lfs, +1);

    // the parent lookup already hides a move that the flash records, so
    // only a move known to memory alone shifts the parent entry
    bool hidden = lfs_gstate_has_move_here(&lfs->gstate_disk, pdir->pair);
    uint16_t move_id;
    int err = lfs_fs_take_move_here(lfs, pdir, &move_id, true);
    if (err) {
        return err;
    }
    if (move_id != LFS_NO_ID && !hidden && move_id < lfs_tag_id((lfs_tag_t)tag)) {
        tag -= (lfs_stag_t)lfs_mktag(0, 1, 0);
    }

    lfs_block_t parent_pair[2];
    lfs_pair_copy(parent_pair, pdir->pair);
    int state =
        lfs_dir_repoint(lfs, pdir, parent_pair, move_id, (lfs_tag_t)tag, new_dir->pair);
    if (state < 0) {
        return state;
    }
    if (state == LFS_COMMIT_RELOCATED) {
        lfs_pair_copy(old_pair, parent_pair);
        *new_dir = *pdir;
        *parent_moved = true;
    }
    return state;
}

// The predecessor's tail names the new blocks. On return *old_pair and
// *new_dir describe the pair last committed, for the next round.
static int lfs_dir_fix_pred(lfs_t *lfs, bool hasparent, lfs_mdir_t *pdir,
                            lfs_block_t old_pair[2], lfs_mdir_t *new_dir) {
    if (lfs_gstate_has_orphans(&lfs->gstate)) {
        lfs_fs_preporphans(lfs, hasparent ? -1 : 0);
    }

    uint16_t move_id;
    int err = lfs_fs_take_move_here(lfs, pdir, &move_id, true);
    if (err) {
        return err;
    }

    lfs_pair_copy(old_pair, pdir->pair);
    lfs_tag_t tail = lfs_mktag(LFS_TYPE_TAIL + pdir->split, LFS_NO_ID, LFS_PAIR_BYTES);
    int state = lfs_dir_repoint(lfs, pdir, old_pair, move_id, tail, new_dir->pair);
    if (state < 0) {
        return state;
    }
    *new_dir = *pdir;
    return state;
}

int lfs_dir_orphaningcommit(lfs_t *lfs, lfs_mdir_t *dir,
                            const struct lfs_commit_entry *attrs, int attr_count) {
    int err = lfs_dir_outline_files(lfs, dir);
    if (err) {
        return err;
    }

    lfs_block_t old_pair[2];
    lfs_pair_copy(old_pair, dir->pair);
    lfs_mdir_t new_dir = *dir;
    lfs_mdir_t pdir = {};
    int state =
        lfs_dir_relocatingcommit(lfs, &new_dir, dir->pair, attrs, attr_count, &pdir);
    if (state < 0) {
        lfs_dir_mark_unerased(lfs, dir);
        return state;
    }

    // an open handle's view was already brought up to date, possibly to a
    // tail pair its entry moved into
    if (lfs_pair_cmp(dir->pair, old_pair) == 0) {
        *dir = new_dir;
    }

    if (state == LFS_COMMIT_DROPPED) {
        // new_dir, not dir: dir may already have followed a handle onward
        lfs_mdir_t dropped = new_dir;
        state = lfs_dir_unlink_dropped(lfs, &dropped, &pdir, old_pair);
        if (state < 0) {
            return state;
        }
        new_dir = pdir;
    }

    bool orphans = false;
    while (state == LFS_COMMIT_RELOCATED) {
        LFS_DEBUG("Relocating {0x%" PRIx32 ", 0x%" PRIx32 "} -> {0x%" PRIx32
                  ", 0x%" PRIx32 "}",
                  old_pair[0], old_pair[1], new_dir.pair[0], new_dir.pair[1]);

        if (lfs_pair_cmp(old_pair, lfs->root) == 0) {
            lfs_pair_copy(lfs->root, new_dir.pair);
        }
        for (struct lfs_mlist *d = lfs->mlist; d; d = d->next) {
            if (lfs_pair_cmp(d->m.pair, old_pair) == 0) {
                lfs_pair_copy(d->m.pair, new_dir.pair);
            }
            if (d->type == LFS_TYPE_DIR &&
                lfs_pair_cmp(((lfs_dir_t *)d)->head, old_pair) == 0) {
                lfs_pair_copy(((lfs_dir_t *)d)->head, new_dir.pair);
            }
        }

        lfs_stag_t tag = lfs_fs_parent(lfs, old_pair, &pdir);
        if (tag < 0 && tag != LFS_ERR_NOENT) {
            return tag;
        }
        bool hasparent = tag != LFS_ERR_NOENT;
        if (hasparent) {
            bool parent_moved;
            state =
                lfs_dir_fix_parent(lfs, tag, &pdir, old_pair, &new_dir, &parent_moved);
            if (state < 0) {
                return state;
            }
            if (parent_moved) {
                // the child's predecessor stays unfixed: the orphan counted
                // above is left for lfs_fs_deorphan
                orphans = true;
                continue;
            }
        }

        err = lfs_fs_pred(lfs, old_pair, &pdir);
        if (err && err != LFS_ERR_NOENT) {
            return err;
        }
        LFS_ASSERT(!(hasparent && err == LFS_ERR_NOENT));
        if (err == LFS_ERR_NOENT) {
            state = 0;
            break;
        }
        state = lfs_dir_fix_pred(lfs, hasparent, &pdir, old_pair, &new_dir);
        if (state < 0) {
            return state;
        }
    }

    return orphans ? LFS_COMMIT_ORPHANED : 0;
}

int lfs_dir_commit(lfs_t *lfs, lfs_mdir_t *dir, const struct lfs_commit_entry *attrs,
                   int attr_count) {
    int r = lfs_dir_orphaningcommit(lfs, dir, attrs, attr_count);
    if (r < 0) {
        return r;
    }
    if (r != 0 && lfs_gstate_has_orphans(&lfs->gstate)) {
        // a parent moved while its child was relocated: fix the half-orphan
        return lfs_fs_deorphan(lfs, false);
    }
    return 0;
}

int lfs_dir_drop(lfs_t *lfs, lfs_mdir_t *dir, lfs_mdir_t *tail) {
    return lfs_dir_unlink(lfs, dir, tail, lfs_unlink_plain, NULL, false);
}

// Removes `dir`, a directory's first pair that no entry names, from the list.
static int lfs_fs_fix_orphan(lfs_t *lfs, lfs_mdir_t *pdir, const lfs_mdir_t *dir) {
    LFS_DEBUG("Fixing orphan {0x%" PRIx32 ", 0x%" PRIx32 "}", pdir->tail[0],
              pdir->tail[1]);
    return lfs_dir_unlink(lfs, pdir, dir, lfs_unlink_orphaning, NULL, false);
}

// Points the predecessor's soft tail at the blocks the parent entry names.
static int lfs_fs_fix_half_orphan(lfs_t *lfs, lfs_mdir_t *pdir,
                                  const lfs_block_t pair[2]) {
    LFS_DEBUG("Fixing half-orphan {0x%" PRIx32 ", 0x%" PRIx32 "} -> {0x%" PRIx32
              ", 0x%" PRIx32 "}",
              pdir->tail[0], pdir->tail[1], pair[0], pair[1]);
    uint16_t move_id;
    int err = lfs_fs_take_move_here(lfs, pdir, &move_id, false);
    if (err) {
        return err;
    }

    struct lfs_repoint r;
    lfs_repoint_init(&r, move_id, lfs_mktag(LFS_TYPE_SOFTTAIL, LFS_NO_ID, LFS_PAIR_BYTES),
                     pair);
    return lfs_dir_orphaningcommit(lfs, pdir, r.attrs, 2);
}

// Lowers the orphan count (never below 0) for a repair about to be
// committed, so that the repair's own commit writes the lowered count:
// lowered afterwards, the flag would reach the flash only with some later
// commit, or never. Returns the amount, for undoing on a failed commit.
static int8_t lfs_fs_count_repair(lfs_t *lfs) {
    if (lfs_gstate_orphan_count(&lfs->gstate) == 0) {
        return 0;
    }
    lfs_fs_preporphans(lfs, -1);
    return 1;
}

// One pass over the metadata list, fixing half-orphans and, with
// `full_orphans`, removing pairs no entry names. Returns 1 when a repair left
// orphans of its own and the passes must start again.
static int lfs_fs_deorphan_pass(lfs_t *lfs, bool full_orphans) {
    lfs_mdir_t pdir = {};
    pdir.split = true;
    pdir.tail[0] = 0;
    pdir.tail[1] = 1;

    // a damaged list that loops ends the pass; each pair is visited at most
    // twice (once more after its tail was renamed), or removed
    lfs_size_t steps = 0;
    while (!lfs_pair_isnull(pdir.tail)) {
        int looped = lfs_walk_step(lfs, &steps, 2);
        if (looped) {
            return looped;
        }

        lfs_mdir_t dir;
        int err = lfs_dir_fetch(lfs, &dir, pdir.tail);
        if (err) {
            return err;
        }

        // only a directory's first pair (reached through a soft tail) has a
        // parent entry; the pass starts split so the superblock is skipped
        if (!pdir.split) {
            lfs_mdir_t parent;
            lfs_stag_t tag = lfs_fs_parent(lfs, pdir.tail, &parent);
            if (tag < 0 && tag != LFS_ERR_NOENT) {
                return tag;
            }

            int state = 0;
            bool repaired = false;
            int8_t lowered = 0;
            if (tag == LFS_ERR_NOENT && full_orphans) {
                lowered = lfs_fs_count_repair(lfs);
                state = lfs_fs_fix_orphan(lfs, &pdir, &dir);
                repaired = true;
            } else if (tag != LFS_ERR_NOENT) {
                uint8_t buf[LFS_PAIR_BYTES];
                lfs_stag_t res = lfs_dir_get(lfs, &parent, LFS_MASK_TYPE_ID, tag, buf);
                if (res < 0) {
                    return res;
                }
                lfs_block_t pair[2];
                lfs_pair_decode(pair, buf);
                if (!lfs_pair_same(pair, pdir.tail)) {
                    // never link blocks outside the device into the list
                    if (pair[0] >= lfs->cfg->block_count ||
                        pair[1] >= lfs->cfg->block_count) {
                        return LFS_ERR_CORRUPT;
                    }
                    lowered = lfs_fs_count_repair(lfs);
                    state = lfs_fs_fix_half_orphan(lfs, &pdir, pair);
                    repaired = true;
                }
            }

            if (state < 0) {
                lfs_fs_preporphans(lfs, lowered);
                return state;
            }
            if (repaired) {
                if (state == LFS_COMMIT_ORPHANED) {
                    return 1;
                }
                // pdir now skips or renames dir: look at its new tail
                continue;
            }
        }

        pdir = dir;
    }
    return 0;
}

int lfs_fs_deorphan(lfs_t *lfs, bool after_power_loss) {
    if (!lfs_gstate_has_orphans(&lfs->gstate)) {
        return 0;
    }

    // Half-orphans first: until every list entry reaches the blocks its
    // parent names, an entry held only by a relocated pair's new blocks is
    // invisible to the parent search, and its directory would be taken for
    // a full orphan. Full orphans are removed by a second pass.
    int passes = after_power_loss ? 2 : 1;
    for (int pass = 0; pass < passes;) {
        int res = lfs_fs_deorphan_pass(lfs, pass == 1);
        if (res < 0) {
            return res;
        }
        // a repair that left orphans of its own starts over with half-orphans
        pass = res == 1 ? 0 : pass + 1;
    }

    // each repair lowered the count with its commit; after a power loss the
    // passes have looked at every pair, so a count left over (the flag as
    // found at mount, with nothing to repair) is cleared for the next commit
    if (after_power_loss) {
        int n = (int)lfs_gstate_orphan_count(&lfs->gstate);
        while (n > 0) {
            int step = n > 127 ? 127 : n;
            lfs_fs_preporphans(lfs, (int8_t)-step);
            n -= step;
        }
    }
    return 0;
}

static int lfs_fs_demove(lfs_t *lfs) {
    if (!lfs_gstate_has_move(&lfs->gstate_disk)) {
        return 0;
    }

    uint16_t move_id = lfs_tag_id(lfs->gstate_disk.tag);
    LFS_DEBUG("Fixing move {0x%" PRIx32 ", 0x%" PRIx32 "} 0x%" PRIx16,
              lfs->gstate_disk.pair[0], lfs->gstate_disk.pair[1], move_id);

    lfs_mdir_t move_dir;
    int err = lfs_dir_fetch(lfs, &move_dir, lfs->gstate_disk.pair);
    if (err) {
        return err;
    }
    // a move id beyond the pair's entries can only come from a damaged image
    if (move_id >= move_dir.count) {
        return LFS_ERR_CORRUPT;
    }

    // the cleared move reaches the flash with the deletion itself
    lfs_fs_prep_move(lfs, LFS_NO_ID, NULL);
    const struct lfs_commit_entry attrs[] = {
        {lfs_mktag(LFS_TYPE_DELETE, move_id, 0), NULL}};
    return lfs_dir_commit(lfs, &move_dir, attrs, 1);
}

int lfs_fs_force_consistency(lfs_t *lfs) {
    int err = lfs_fs_demove(lfs);
    if (err) {
        return err;
    }
    if (lfs_gstate_has_orphans(&lfs->gstate)) {
        return lfs_fs_deorphan(lfs, true);
    }
    return 0;
}
