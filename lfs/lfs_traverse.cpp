// The filtering walk every commit runs: a pair's log from an offset, then an
// attribute list, with superseded and deleted attributes dropped, ids shifted
// and renumbered, moved entries copied out of another pair and user-attribute
// lists expanded. Survivors go to a visitor (write or measure).
//
// Levels nest at most three deep, kept on an explicit stack without recursion:
//   caller level -> move level (entry copied from another pair)
//                -> filter level (compares one item with all that follow)
#include "lfs_traverse.h"

// Saved state of one level of the walk (at most two are saved).
struct lfs_traverse_frame {
    const lfs_mdir_t *dir;
    lfs_off_t off;
    lfs_tag_t prev_tag;
    const struct lfs_commit_entry *attrs;
    int attr_count;
    lfs_tag_t filter_mask;
    lfs_tag_t filter_tag;
    uint16_t begin;
    uint16_t end;
    int16_t id_delta;
    lfs_traverse_visit visit;
    void *visit_data;
    lfs_tag_t tag;
    const void *buffer;
    struct lfs_disk_loc loc;
};

// The filter level's visitor, recognised by the walk itself.
static int lfs_traverse_filter_cb(void *saved, lfs_tag_t tag, const void *buffer);

// Frames a walk can save: a move level and the filter level above it.
#define LFS_TRAVERSE_FRAMES 2

// Outcome of one item: go on with the next item of the current level.
#define LFS_TRAVERSE_NEXT 0

// The next item of the level, from the log first, then from the list. 1 when
// `f->tag`/`f->buffer` hold an item, 0 when the level is done.
static int lfs_traverse_next(lfs_t *lfs, struct lfs_traverse_frame *f) {
    for (;;) {
        if (f->off + lfs_tag_disk_size(f->prev_tag) < f->dir->off) {
            f->off += lfs_tag_disk_size(f->prev_tag);
            uint8_t raw[4];
            int err =
                lfs_bd_read_word(lfs, &lfs->rcache, 4, f->dir->pair[0], f->off, raw);
            if (err) {
                return err;
            }

            // bit 31 marks the payload as flash; bits 0-30 decode the same
            // whatever bit 31 of the previous tag is
            f->tag = (lfs_get_be32(raw) ^ f->prev_tag) | LFS_TAG_INVALID;
            f->prev_tag = f->tag;
            f->loc.block = f->dir->pair[0];
            f->loc.off = f->off + 4;
            f->buffer = &f->loc;

            // the in-memory instructions never come from flash: a damaged
            // image must not make the walk take flash bytes as a record
            if (lfs_tag_class(f->tag) == 0x100) {
                continue;
            }
            return 1;
        }

        if (f->attr_count > 0) {
            f->tag = f->attrs->tag;
            f->buffer = f->attrs->buffer;
            f->attrs += 1;
            f->attr_count -= 1;
            return 1;
        }

        return 0;
    }
}

static void lfs_traverse_push(struct lfs_traverse_frame *stack, unsigned *sp,
                              const struct lfs_traverse_frame *f) {
    LFS_ASSERT(*sp < LFS_TRAVERSE_FRAMES);
    stack[*sp] = *f;
    *sp += 1;
}

// The item in `f->tag` (also where a restored level goes on): id range, then
// by type. Returns
// LFS_TRAVERSE_NEXT, a positive value that finishes the level, or an error.
// A move pushes the level and turns `f` into the move level.
static int lfs_traverse_apply(struct lfs_traverse_frame *stack, unsigned *sp,
                              struct lfs_traverse_frame *f) {
    if (lfs_tag_id(f->filter_mask) != 0 &&
        !(lfs_tag_id(f->tag) >= f->begin && lfs_tag_id(f->tag) < f->end)) {
        return LFS_TRAVERSE_NEXT;
    }

    switch (lfs_tag_type(f->tag)) {
        case LFS_FROM_NOOP:
            return LFS_TRAVERSE_NEXT;

        case LFS_FROM_MOVE: {
            // a filter level never descends into a move source
            if (f->visit == lfs_traverse_filter_cb) {
                return LFS_TRAVERSE_NEXT;
            }

            // the saved level resumes on tag 0, which it skips
            lfs_tag_t tag = f->tag;
            f->tag = 0;
            lfs_traverse_push(stack, sp, f);

            // struct records and user attributes of the source entry only
            uint16_t from_id = (uint16_t)lfs_tag_size(tag);
            uint16_t to_id = lfs_tag_id(tag);
            f->dir = (const lfs_mdir_t *)f->buffer;
            f->off = 0;
            f->prev_tag = LFS_TAG_CHAIN_START;
            f->attrs = NULL;
            f->attr_count = 0;
            f->filter_mask = LFS_MASK_TAIL_CLASSES_ID;
            f->filter_tag = lfs_mktag(LFS_TYPE_STRUCT, 0, 0);
            f->begin = from_id;
            f->end = (uint16_t)(from_id + 1);
            f->id_delta = (int16_t)(to_id - from_id + f->id_delta);
            return LFS_TRAVERSE_NEXT;
        }

        case LFS_FROM_USERATTRS: {
            const struct lfs_attr *a = (const struct lfs_attr *)f->buffer;
            for (lfs_size_t i = 0; i < lfs_tag_size(f->tag); i++) {
                lfs_tag_t tag =
                    lfs_mktag(LFS_TYPE_USERATTR + a[i].type,
                              (uint32_t)(lfs_tag_id(f->tag) + f->id_delta), a[i].size);
                int res = f->visit(f->visit_data, tag, a[i].buffer);
                if (res < 0) {
                    return res;
                }
                if (res) {
                    // ends the expansion, not the level
                    break;
                }
            }
            return LFS_TRAVERSE_NEXT;
        }

        default: {
            lfs_tag_t tag = f->tag + lfs_mktag(0, (uint32_t)(int32_t)f->id_delta, 0);
            // filter levels see every later item of a compaction, so their
            // visitor is called directly, where it can be inlined
            if (f->visit == lfs_traverse_filter_cb) {
                return lfs_traverse_filter_cb(f->visit_data, tag, f->buffer);
            }
            return f->visit(f->visit_data, tag, f->buffer);
        }
    }
}

int lfs_dir_traverse(lfs_t *lfs, const lfs_mdir_t *dir, lfs_off_t off, lfs_tag_t prev_tag,
                     const struct lfs_commit_entry *attrs, int attr_count,
                     lfs_tag_t filter_mask, lfs_tag_t filter_tag, uint16_t begin,
                     uint16_t end, int16_t id_delta, lfs_traverse_visit visit,
                     void *visit_data) {
    struct lfs_traverse_frame stack[LFS_TRAVERSE_FRAMES];
    unsigned sp = 0;
    // the caller's level; buffer and loc are set by each item it takes
    struct lfs_traverse_frame cur = {};
    cur.dir = dir;
    cur.off = off;
    cur.prev_tag = prev_tag;
    cur.attrs = attrs;
    cur.attr_count = attr_count;
    cur.filter_mask = filter_mask;
    cur.filter_tag = filter_tag;
    cur.begin = begin;
    cur.end = end;
    cur.id_delta = id_delta;
    cur.visit = visit;
    cur.visit_data = visit_data;

    for (;;) {
        int res = lfs_traverse_next(lfs, &cur);
        if (res < 0) {
            return res;
        }

        if (res > 0) {
            // type filter
            if ((cur.tag ^ cur.filter_tag) & cur.filter_mask & LFS_MASK_TYPE) {
                continue;
            }

            // duplicate filter: a filter level compares this item with
            // everything after it, from the same position on
            if (lfs_tag_id(cur.filter_mask) != 0) {
                LFS_ASSERT(sp < 3);
                lfs_traverse_push(stack, &sp, &cur);
                cur.filter_mask = 0;
                cur.filter_tag = 0;
                cur.begin = 0;
                cur.end = 0;
                cur.id_delta = 0;
                cur.visit = lfs_traverse_filter_cb;
                cur.visit_data = &stack[sp - 1].tag;
                continue;
            }

            res = lfs_traverse_apply(stack, &sp, &cur);
            if (res < 0) {
                return res;
            }
            if (res == LFS_TRAVERSE_NEXT) {
                continue;
            }
        }

        // the level is finished with `res`: the outermost returns it, a saved
        // level is restored (its loc too, which its buffer may point to) and
        // goes on with its own item
        for (;;) {
            if (sp == 0) {
                return res;
            }
            sp -= 1;
            cur = stack[sp];

            res = lfs_traverse_apply(stack, &sp, &cur);
            if (res < 0) {
                return res;
            }
            if (res == LFS_TRAVERSE_NEXT) {
                break;
            }
        }
    }
}

// Whether the item `*saved` is superseded by the later item `tag`; a
// superseded item becomes LFS_FROM_NOOP and the filter level ends (1).
static int lfs_traverse_filter_cb(void *saved, lfs_tag_t tag, const void *buffer) {
    (void)buffer;
    lfs_tag_t *filter = (lfs_tag_t *)saved;

    // user attributes (and classes 0x100, 0x500, 0x700) match on exact type,
    // everything else on class
    lfs_tag_t mask =
        (tag & LFS_MASK_EXACT_TYPE_BIT) ? LFS_MASK_TYPE_ID : LFS_MASK_CLASS_ID;

    if (((tag ^ *filter) & mask) == 0 || lfs_tag_is_delete(*filter) ||
        (tag & LFS_MASK_TYPE_ID) == lfs_mktag(LFS_TYPE_DELETE, lfs_tag_id(*filter), 0)) {
        *filter = lfs_mktag(LFS_FROM_NOOP, 0, 0);
        return 1;
    }

    // a later creation at or below its id moves it up, a deletion down
    if (lfs_tag_class(tag) == LFS_TYPE_SPLICE && lfs_tag_id(tag) <= lfs_tag_id(*filter)) {
        *filter += lfs_mktag(0, (uint32_t)lfs_tag_splice(tag), 0);
    }
    return 0;
}

int lfs_commit_size_cb(void *size, lfs_tag_t tag, const void *buffer) {
    (void)buffer;
    *(lfs_size_t *)size += lfs_tag_disk_size(tag);
    return 0;
}
