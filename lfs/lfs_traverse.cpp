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
    const struct lfs_log_copy *log;
    const uint16_t *fates;  // the planned compacting level only
    uint32_t item;          // items the level has taken
};

// The filter level's visitor, recognised by the walk itself.
static int lfs_traverse_filter_cb(void *saved, lfs_tag_t tag, const void *buffer);

// Frames a walk can save: a move level and the filter level above it.
#define LFS_TRAVERSE_FRAMES 2

// Outcome of one item: go on with the next item of the current level.
#define LFS_TRAVERSE_NEXT 0

// Steps *off over the record of `prev_tag`; false when the log ends at `end`
// before another tag.
static bool lfs_traverse_log_step(lfs_off_t *off, lfs_tag_t prev_tag, lfs_off_t end) {
    if (*off + lfs_tag_disk_size(prev_tag) >= end) {
        return false;
    }
    *off += lfs_tag_disk_size(prev_tag);
    return true;
}

// A log's tag word decoded against the tag before it, which it becomes. Bit
// 31 marks the payload as flash; bits 0-30 decode the same whatever bit 31 of
// the previous tag is.
static lfs_tag_t lfs_traverse_log_tag(const uint8_t raw[4], lfs_tag_t *prev_tag) {
    *prev_tag = (lfs_get_be32(raw) ^ *prev_tag) | LFS_TAG_INVALID;
    return *prev_tag;
}

// The in-memory instructions never come from flash: a damaged image must not
// make a walk take flash bytes as a record.
static bool lfs_traverse_is_instruction(lfs_tag_t tag) {
    return lfs_tag_class(tag) == 0x100;
}

// Takes the next item of an attribute list into *tag / *buffer; false when
// the list is done.
static bool lfs_traverse_take_attr(const struct lfs_commit_entry **attrs, int *attr_count,
                                   lfs_tag_t *tag, const void **buffer, uint64_t *tally) {
    if (*attr_count <= 0) {
        return false;
    }
    *tag = (*attrs)->tag;
    *buffer = (*attrs)->buffer;
    *attrs += 1;
    *attr_count -= 1;
    if (tally) {
        *tally += 1;
    }
    return true;
}

// The next item of the level, from the log first, then from the list. 1 when
// `f->tag`/`f->buffer` hold an item, 0 when the level is done.
static int lfs_traverse_next(lfs_t *lfs, struct lfs_traverse_frame *f) {
    for (;;) {
        if (lfs_traverse_log_step(&f->off, f->prev_tag, f->dir->off)) {
            uint8_t raw[4];
            const struct lfs_log_copy *log = f->log;
            bool copied = log && log->block == f->dir->pair[0] && f->off <= log->len &&
                          log->len - f->off >= 4;
            if (copied) {
                memcpy(raw, &log->bytes[f->off], 4);
            } else {
                int err =
                    lfs_bd_read_word(lfs, &lfs->rcache, 4, f->dir->pair[0], f->off, raw);
                if (err) {
                    return err;
                }
            }

            f->tag = lfs_traverse_log_tag(raw, &f->prev_tag);
            f->loc.block = f->dir->pair[0];
            f->loc.off = f->off + 4;
            f->buffer = &f->loc;

            // a payload the copy holds goes on as memory: the same bytes,
            // without reading the flash again
            lfs_size_t payload = lfs_tag_disk_size(f->tag) - 4;
            if (copied && log->len - (f->off + 4) >= payload) {
                f->tag &= ~LFS_TAG_INVALID;
                f->buffer = &log->bytes[f->off + 4];
            }

            if (lfs_traverse_is_instruction(f->tag)) {
                continue;
            }
            f->item += 1;
            if (lfs_checks_tally(lfs)) {
                *lfs_checks_tally(lfs) += 1;
            }
            return 1;
        }

        if (lfs_traverse_take_attr(&f->attrs, &f->attr_count, &f->tag, &f->buffer,
                                   lfs_checks_tally(lfs))) {
            f->item += 1;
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
            f->fates = NULL;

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

int lfs_dir_traverse(lfs_t *lfs, struct lfs_traverse_query query) {
    const struct lfs_log_copy *log = query.log;
    struct lfs_traverse_frame stack[LFS_TRAVERSE_FRAMES];
    unsigned sp = 0;
    // the caller's level; buffer and loc are set by each item it takes
    struct lfs_traverse_frame cur = {};
    cur.dir = query.dir;
    cur.off = query.off;
    cur.prev_tag = query.prev_tag;
    cur.attrs = query.attrs;
    cur.attr_count = query.attr_count;
    cur.filter_mask = query.filter_mask;
    cur.filter_tag = query.filter_tag;
    cur.begin = query.begin;
    cur.end = query.end;
    cur.id_delta = query.id_delta;
    cur.visit = query.visit;
    cur.visit_data = query.visit_data;
    cur.log = log;
    if (log && log->fates && log->planned == query.dir &&
        log->planned_attrs == query.attrs && query.off == 0 &&
        query.prev_tag == LFS_TAG_CHAIN_START &&
        query.filter_mask == LFS_MASK_ENTRY_ATTRS_ID && query.filter_tag == 0) {
        cur.fates = log->fates;
    }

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

            // duplicate filter: the plan knows the item's fate; otherwise a
            // filter level compares it with everything after it, from the
            // same position on
            if (cur.fates) {
                uint16_t fate = cur.fates[cur.item - 1];
                if (fate == LFS_FATE_DROPPED) {
                    continue;
                }
                cur.tag =
                    (cur.tag & ~LFS_TAG_ID_BITS) | ((lfs_tag_t)fate << LFS_TAG_ID_SHIFT);
            } else if (lfs_tag_id(cur.filter_mask) != 0) {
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

// --- the one-pass plan of a compacting walk --------------------------------
//
// Creations and deletions shift ids like insertions into and removals from
// an array of entries, so the filter's question "does a later item of the
// same id, as ids then stand, supersede this one" becomes "does a later item
// of the same entry and key exist, or is the entry deleted later". The plan
// numbers entries in a first pass (counting each entry's keys) and decides
// in a second, counting down; each entry leaves with its final position.

// The items of a compacting walk, as lfs_traverse_next yields them, with
// every tag word read from the copy.
struct lfs_plan_walk {
    const struct lfs_log_copy *log;
    const lfs_mdir_t *dir;
    lfs_off_t off;
    lfs_tag_t prev_tag;
    const struct lfs_commit_entry *attrs;
    int attr_count;
    lfs_tag_t tag;
    const void *buffer;
    uint64_t *tally;  // items taken, or NULL
};

static void lfs_plan_walk_start(struct lfs_plan_walk *w, const struct lfs_log_copy *log,
                                const lfs_mdir_t *dir,
                                const struct lfs_commit_entry *attrs, int attr_count,
                                uint64_t *tally) {
    w->tally = tally;
    w->log = log;
    w->dir = dir;
    w->off = 0;
    w->prev_tag = LFS_TAG_CHAIN_START;
    w->attrs = attrs;
    w->attr_count = attr_count;
}

// 1 with an item, 0 at the end, -1 when a tag lies outside the copy.
static int lfs_plan_walk_next(struct lfs_plan_walk *w) {
    for (;;) {
        if (lfs_traverse_log_step(&w->off, w->prev_tag, w->dir->off)) {
            if (w->off > w->log->len || w->log->len - w->off < 4) {
                return -1;
            }
            w->tag = lfs_traverse_log_tag(&w->log->bytes[w->off], &w->prev_tag);
            w->buffer = NULL;
            if (lfs_traverse_is_instruction(w->tag)) {
                continue;
            }
            if (w->tally) {
                *w->tally += 1;
            }
            return 1;
        }
        return lfs_traverse_take_attr(&w->attrs, &w->attr_count, &w->tag, &w->buffer,
                                      w->tally)
                   ? 1
                   : 0;
    }
}

// Whether a filter level hands the item to its visitor (a list of user
// attributes once per element).
static bool lfs_plan_visited(lfs_tag_t tag) {
    uint16_t type = lfs_tag_type(tag);
    if (type == LFS_FROM_USERATTRS) {
        return lfs_tag_size(tag) > 0;
    }
    return type != LFS_FROM_NOOP && type != LFS_FROM_MOVE;
}

// Counts of later items per entry and key: names and struct records in
// arrays, exact types (user attributes) in an open-addressed table.
struct lfs_plan_keys {
    uint16_t *names;
    uint16_t *structs;
    uint32_t *table;  // pairs {1 + (type << 16 | entry), count}
    uint32_t mask;    // table slots - 1
};

static uint16_t *lfs_plan_key_count(struct lfs_plan_keys *k, uint16_t type,
                                    uint16_t entry, uint32_t *scratch) {
    if (!(type & 0x100)) {
        return (type & 0x700) == 0 ? &k->names[entry] : &k->structs[entry];
    }
    uint32_t key = 1 + ((uint32_t)type << 16 | entry);
    uint32_t i = (key * 2654435761u) & k->mask;
    while (k->table[2 * i] != 0 && k->table[2 * i] != key) {
        i = (i + 1) & k->mask;
    }
    k->table[2 * i] = key;
    // the count lives in a word; callers see its low half
    *scratch = 2 * i + 1;
    return NULL;
}

// Adds `delta` to the count of (type, entry); returns the new count.
static uint32_t lfs_plan_key_add(struct lfs_plan_keys *k, uint16_t type, uint16_t entry,
                                 int delta) {
    uint32_t slot = 0;
    uint16_t *c = lfs_plan_key_count(k, type, entry, &slot);
    if (c) {
        *c = (uint16_t)(*c + delta);
        return *c;
    }
    k->table[slot] += (uint32_t)delta;
    return k->table[slot];
}

// Counts, bounds and the splice check of the first pass.
struct lfs_plan_shape {
    uint32_t items;
    uint32_t exact;  // items with exact-type keys, list elements included
    uint32_t last_visited;
    uint32_t max_id;
    uint32_t creates;
    uint32_t deletes;
};

static int lfs_plan_measure(struct lfs_plan_walk *w, struct lfs_plan_shape *sh) {
    memset(sh, 0, sizeof(*sh));
    int res;
    while ((res = lfs_plan_walk_next(w)) > 0) {
        sh->items += 1;
        lfs_tag_t tag = w->tag;
        uint16_t type = lfs_tag_type(tag);
        if (lfs_tag_class(tag) < LFS_TYPE_SPLICE) {
            sh->max_id = lfs_max(sh->max_id, lfs_tag_id(tag));
            if (type == LFS_FROM_USERATTRS) {
                sh->exact += lfs_tag_size(tag);
            } else if ((type & 0x100) && lfs_plan_visited(tag)) {
                sh->exact += 1;
            }
        } else if (lfs_tag_class(tag) == LFS_TYPE_SPLICE) {
            // ids that move by more than one per record are left to the
            // comparing filter
            if (type != LFS_TYPE_CREATE && type != LFS_TYPE_DELETE) {
                return -1;
            }
            sh->max_id = lfs_max(sh->max_id, lfs_tag_id(tag));
            sh->creates += type == LFS_TYPE_CREATE;
            sh->deletes += type == LFS_TYPE_DELETE;
        }
        if (lfs_plan_visited(tag)) {
            sh->last_visited = sh->items;
        }
    }
    return res;
}

// Carves `size` bytes (4-aligned) out of [*at, end); NULL when they do not fit.
static void *lfs_plan_take(uint8_t **at, uint8_t *end, size_t size) {
    size = (size + 3) & ~(size_t)3;
    if ((size_t)(end - *at) < size) {
        return NULL;
    }
    void *p = *at;
    *at += size;
    return p;
}

void lfs_log_plan(lfs_t *lfs, struct lfs_log_copy *log, const lfs_mdir_t *source,
                  const struct lfs_commit_entry *attrs, int attr_count) {
    log->planned = NULL;
    log->planned_attrs = NULL;
    log->fates = NULL;
    if (!lfs_checks_one_pass(lfs) || log->len == 0 || log->block != source->pair[0]) {
        return;
    }

    struct lfs_plan_walk w;
    struct lfs_plan_shape sh;
    lfs_plan_walk_start(&w, log, source, attrs, attr_count, lfs_checks_tally(lfs));
    // every id, moved by every creation, stays inside the 10-bit field
    if (lfs_plan_measure(&w, &sh) < 0 || sh.max_id + sh.creates >= LFS_NO_ID ||
        sh.items >= LFS_FATE_DROPPED) {
        return;
    }

    // entries: one per id the log can name (deletions may move ids down
    // onto higher ones), then one per creation
    uint32_t width = sh.max_id + 1 + sh.deletes;
    uint32_t entries = width + sh.creates;
    if (entries >= LFS_FATE_DROPPED) {
        return;
    }
    uint32_t slots = 1;
    while (slots < 2 * sh.exact) {
        slots <<= 1;
    }
    uint8_t *base = (uint8_t *)lfs->cfg->compact_buffer;
    uint8_t *at = base + lfs_alignup(log->len, 4);
    uint8_t *end = base + lfs->cfg->compact_buffer_size;
    uint16_t *fates = (uint16_t *)lfs_plan_take(&at, end, 2 * sh.items);
    uint16_t *slot = (uint16_t *)lfs_plan_take(&at, end, 2 * entries);
    uint16_t *final = (uint16_t *)lfs_plan_take(&at, end, 2 * entries);
    struct lfs_plan_keys k;
    k.names = (uint16_t *)lfs_plan_take(&at, end, 2 * entries);
    k.structs = (uint16_t *)lfs_plan_take(&at, end, 2 * entries);
    k.table = (uint32_t *)lfs_plan_take(&at, end, 8 * (size_t)slots);
    k.mask = slots - 1;
    if (!fates || !slot || !final || !k.names || !k.structs || !k.table) {
        return;
    }
    memset(final, 0, 2 * entries);
    memset(k.names, 0, 2 * entries);
    memset(k.structs, 0, 2 * entries);
    memset(k.table, 0, 8 * (size_t)slots);

    // first pass: the entry of every item, and the keys each entry is given
    uint32_t len = width;
    uint32_t next_entry = width;
    for (uint32_t i = 0; i < width; i++) {
        slot[i] = (uint16_t)i;
    }
    lfs_plan_walk_start(&w, log, source, attrs, attr_count, lfs_checks_tally(lfs));
    for (uint32_t n = 0; lfs_plan_walk_next(&w) > 0; n++) {
        lfs_tag_t tag = w.tag;
        uint16_t type = lfs_tag_type(tag);
        uint16_t id = lfs_tag_id(tag);
        if (type == LFS_TYPE_CREATE) {
            memmove(&slot[id + 1], &slot[id], 2 * (len - id));
            slot[id] = (uint16_t)next_entry++;
            len += 1;
        } else if (type == LFS_TYPE_DELETE) {
            final[slot[id]] = LFS_FATE_DROPPED;
            memmove(&slot[id], &slot[id + 1], 2 * (len - id - 1));
            len -= 1;
        }
        if (lfs_tag_class(tag) >= LFS_TYPE_SPLICE) {
            fates[n] = LFS_FATE_DROPPED;
            continue;
        }
        uint16_t entry = slot[id];
        fates[n] = entry;
        if (type == LFS_FROM_USERATTRS) {
            const struct lfs_attr *a = (const struct lfs_attr *)w.buffer;
            for (lfs_size_t i = 0; i < lfs_tag_size(tag); i++) {
                lfs_plan_key_add(&k, (uint16_t)(LFS_TYPE_USERATTR + a[i].type), entry, 1);
            }
        } else if (lfs_plan_visited(tag)) {
            lfs_plan_key_add(&k, type, entry, 1);
        }
    }
    for (uint32_t i = 0; i < len; i++) {
        final[slot[i]] = (uint16_t)i;
    }

    // second pass: an item stays when its entry lives on, no later item of
    // its entry has its key, and it is no deletion record with items after it
    lfs_plan_walk_start(&w, log, source, attrs, attr_count, lfs_checks_tally(lfs));
    for (uint32_t n = 0; lfs_plan_walk_next(&w) > 0; n++) {
        lfs_tag_t tag = w.tag;
        if (lfs_tag_class(tag) >= LFS_TYPE_SPLICE) {
            continue;
        }
        uint16_t type = lfs_tag_type(tag);
        uint16_t entry = fates[n];
        uint32_t later;
        if (type == LFS_FROM_USERATTRS) {
            const struct lfs_attr *a = (const struct lfs_attr *)w.buffer;
            for (lfs_size_t i = 0; i < lfs_tag_size(tag); i++) {
                lfs_plan_key_add(&k, (uint16_t)(LFS_TYPE_USERATTR + a[i].type), entry,
                                 -1);
            }
            // no item ever has the list's own key
            later = 0;
        } else if (lfs_plan_visited(tag)) {
            later = lfs_plan_key_add(&k, type, entry, -1);
        } else {
            // a move has an exact type no visited item has; a no-op is
            // skipped whatever its fate
            later = (type & 0x100) ? 0 : lfs_plan_key_add(&k, type, entry, 0);
        }
        bool dropped = final[entry] == LFS_FATE_DROPPED || later > 0 ||
                       (lfs_tag_is_delete(tag) && n + 1 < sh.last_visited);
        fates[n] = dropped ? LFS_FATE_DROPPED : final[entry];
    }

    log->planned = source;
    log->planned_attrs = attrs;
    log->fates = fates;
}
