// The block allocator: a lookahead window of one bit per block, filled by
// walking everything in use (the metadata list, committed skip-lists and the
// skip-lists held by open files), and the same walk behind lfs_fs_traverse and
// lfs_fs_size. Nothing on disk records free space; the walk is the only truth.
#include "lfs_alloc.h"

#include <inttypes.h>

static int lfs_alloc_lookahead(void *data, lfs_block_t block);
static int lfs_fs_rawtraverse(lfs_t *lfs, lfs_block_cb cb, void *data,
                              bool includeorphans);

static bool lfs_alloc_inuse(const struct lfs_lookahead *la, lfs_block_t pos) {
    return (la->bitmap[pos / 32] & (1U << (pos % 32))) != 0;
}

// Invariant: between two acknowledgements at most block_count positions are
// examined, so a block handed out is not examined again until the next ack.
int lfs_alloc(lfs_t *lfs, lfs_block_t *block) {
    struct lfs_lookahead *la = &lfs->lookahead;
    while (true) {
        while (la->next != la->size) {
            lfs_block_t pos = la->next;
            la->next += 1;
            la->budget -= 1;
            if (!lfs_alloc_inuse(la, pos)) {
                *block = (pos + la->start) % lfs->cfg->block_count;
                // skip the used positions that follow, so the next call
                // starts on a free one or at the end of the window
                while (la->next != la->size && lfs_alloc_inuse(la, la->next)) {
                    la->next += 1;
                    la->budget -= 1;
                }
                return 0;
            }
        }

        if (la->budget == 0) {
            LFS_ERROR("No more free space %" PRIu32, la->start + la->next);
            return LFS_ERR_NOSPC;
        }

        // the window never covers more than the budget, so it cannot wrap
        // onto blocks handed out since the last acknowledgement
        la->start = (la->start + la->size) % lfs->cfg->block_count;
        la->size = lfs_min(8 * lfs->cfg->lookahead_size, la->budget);
        la->next = 0;
        memset(la->bitmap, 0, lfs->cfg->lookahead_size);

        int err = lfs_fs_rawtraverse(lfs, lfs_alloc_lookahead, lfs, true);
        if (err) {
            lfs_alloc_drop(lfs);
            return err;
        }
    }
}

void lfs_alloc_ack(lfs_t *lfs) {
    lfs->lookahead.budget = lfs->cfg->block_count;
}

void lfs_alloc_drop(lfs_t *lfs) {
    lfs->lookahead.size = 0;
    lfs->lookahead.next = 0;
    lfs_alloc_ack(lfs);
}

static int lfs_alloc_lookahead(void *data, lfs_block_t block) {
    lfs_t *lfs = (lfs_t *)data;
    struct lfs_lookahead *la = &lfs->lookahead;
    lfs_block_t pos = (lfs->cfg->block_count - la->start + block) % lfs->cfg->block_count;
    if (pos < la->size) {
        la->bitmap[pos / 32] |= 1U << (pos % 32);
    }
    return 0;
}

// A pair naming a block beyond the device is damage, not something to report
// as in use (the bitmap would fold it onto some other block).
static bool lfs_alloc_pair_inrange(lfs_t *lfs, const lfs_block_t pair[2]) {
    return pair[0] < lfs->cfg->block_count && pair[1] < lfs->cfg->block_count;
}

static int lfs_alloc_visit_pair(lfs_t *lfs, const lfs_block_t pair[2], lfs_block_cb cb,
                                void *data) {
    if (!lfs_alloc_pair_inrange(lfs, pair)) {
        return LFS_ERR_CORRUPT;
    }
    for (int i = 0; i < 2; i++) {
        int err = cb(data, pair[i]);
        if (err) {
            return err;
        }
    }
    return 0;
}

static int lfs_alloc_visit_named(lfs_t *lfs, const lfs_block_t pair[2], lfs_block_cb cb,
                                 void *data);

// The blocks the entries of one fetched pair refer to: skip-lists of files,
// and the first pairs of subdirectories when orphans are included (with the
// pairs behind them when `named` asks for it).
static int lfs_alloc_visit_entries(lfs_t *lfs, const lfs_mdir_t *dir, lfs_block_cb cb,
                                   void *data, bool includeorphans, bool named) {
    for (uint16_t id = 0; id < dir->count; id++) {
        uint8_t buf[LFS_PAIR_BYTES];
        lfs_stag_t tag = lfs_dir_get(lfs, dir, LFS_MASK_CLASS_ID,
                                     lfs_mktag(LFS_TYPE_STRUCT, id, sizeof(buf)), buf);
        if (tag < 0) {
            if (tag == LFS_ERR_NOENT) {
                continue;
            }
            return tag;
        }

        int err = 0;
        if (lfs_tag_type(tag) == LFS_TYPE_CTZSTRUCT) {
            struct lfs_ctz ctz;
            lfs_ctz_decode(&ctz, buf);
            if (ctz.size > 0) {
                err = lfs_ctz_traverse(lfs, NULL, &lfs->rcache, ctz.head, ctz.size, cb,
                                       data);
            }
        } else if (includeorphans && lfs_tag_type(tag) == LFS_TYPE_DIRSTRUCT) {
            lfs_block_t pair[2];
            lfs_pair_decode(pair, buf);
            err = named ? lfs_alloc_visit_named(lfs, pair, cb, data)
                        : lfs_alloc_visit_pair(lfs, pair, cb, data);
        }
        if (err) {
            return err;
        }
    }
    return 0;
}

// Whether some pair of the metadata list has `pair` (both blocks) as tail.
static int lfs_alloc_on_list(lfs_t *lfs, const lfs_block_t pair[2]) {
    lfs_mdir_t dir;
    lfs_block_t at[2];
    lfs_block_t steps = 0;
    int res;
    while ((res = lfs_fs_walk_next(lfs, &dir, &steps, at)) == 1) {
        if (lfs_pair_same(at, pair)) {
            return 1;
        }
        int err = lfs_dir_fetch(lfs, &dir, at);
        if (err) {
            return err;
        }
    }
    return res;
}

// A pair a directory entry names, and when the metadata list does not reach
// it, the pairs its hard tails chain behind it and the skip-lists their
// entries name (their subdirectories are on the list). That happens only while a
// relocation is half done (orphans counted): the new blocks may carry a split-off tail
// pair the list does not reach yet.
static int lfs_alloc_visit_named(lfs_t *lfs, const lfs_block_t pair[2], lfs_block_cb cb,
                                 void *data) {
    int err = lfs_alloc_visit_pair(lfs, pair, cb, data);
    // the flash keeps its flag until the repair's own commit is done
    if (err || (!lfs_gstate_has_orphans(&lfs->gstate) &&
                !lfs_gstate_has_orphans(&lfs->gstate_disk))) {
        return err;
    }
    int res = lfs_alloc_on_list(lfs, pair);
    if (res != 0) {
        return res < 0 ? res : 0;
    }

    lfs_mdir_t dir;
    err = lfs_dir_fetch(lfs, &dir, pair);
    // a chain longer than the device can hold must be looping
    for (lfs_block_t steps = 0; !err; steps++) {
        err = lfs_alloc_visit_entries(lfs, &dir, cb, data, false, false);
        if (err || !dir.split || lfs_pair_isnull(dir.tail)) {
            return err;
        }
        if (steps >= lfs->cfg->block_count / 2) {
            return LFS_ERR_CORRUPT;
        }
        err = lfs_alloc_visit_pair(lfs, dir.tail, cb, data);
        if (!err) {
            lfs_block_t tail[2] = {dir.tail[0], dir.tail[1]};
            err = lfs_dir_fetch(lfs, &dir, tail);
        }
    }
    return err;
}

// Open files hold blocks no commit names yet: the committed list of a dirty
// file, and the list that ends at the block being written.
static int lfs_alloc_visit_open_files(lfs_t *lfs, lfs_block_cb cb, void *data) {
    for (struct lfs_mlist *node = lfs->mlist; node; node = node->next) {
        if (node->type != LFS_TYPE_REG) {
            continue;
        }
        lfs_file_t *file = (lfs_file_t *)node;
        if (file->flags & LFS_F_INLINE) {
            continue;
        }
        // a handle flushed while inline and grown since still names the
        // inline content: that owns no block
        if ((file->flags & LFS_F_DIRTY) && file->ctz.size != 0 &&
            file->ctz.head != LFS_BLOCK_INLINE) {
            int err = lfs_ctz_traverse(lfs, &file->cache, &lfs->rcache, file->ctz.head,
                                       file->ctz.size, cb, data);
            if (err) {
                return err;
            }
        }
        if ((file->flags & LFS_F_WRITING) && file->pos != 0) {
            int err = lfs_ctz_traverse(lfs, &file->cache, &lfs->rcache, file->block,
                                       file->pos, cb, data);
            if (err) {
                return err;
            }
        }
    }
    return 0;
}

static int lfs_fs_rawtraverse(lfs_t *lfs, lfs_block_cb cb, void *data,
                              bool includeorphans) {
    lfs_mdir_t dir;
    lfs_block_t pair[2];
    lfs_size_t steps = 0;
    int res;
    while ((res = lfs_fs_walk_next(lfs, &dir, &steps, pair)) == 1) {
        int err = lfs_alloc_visit_pair(lfs, pair, cb, data);
        if (err) {
            return err;
        }

        err = lfs_dir_fetch(lfs, &dir, pair);
        if (err) {
            return err;
        }

        err = lfs_alloc_visit_entries(lfs, &dir, cb, data, includeorphans, true);
        if (err) {
            return err;
        }
    }
    if (res < 0) {
        return res;
    }

    return lfs_alloc_visit_open_files(lfs, cb, data);
}

static int lfs_fs_size_count(void *counter, lfs_block_t block) {
    (void)block;
    lfs_size_t *size = (lfs_size_t *)counter;
    *size += 1;
    return 0;
}

int32_t lfs_fs_rawsize(lfs_t *lfs) {
    lfs_size_t size = 0;
    int err = lfs_fs_rawtraverse(lfs, lfs_fs_size_count, &size, false);
    if (err) {
        return err;
    }
    return (int32_t)size;
}

int32_t lfs_fs_size(lfs_t *lfs) {
    return lfs_fs_rawsize(lfs);
}

int lfs_fs_traverse(lfs_t *lfs, int (*cb)(void *data, lfs_block_t block), void *data) {
    return lfs_fs_rawtraverse(lfs, cb, data, true);
}
