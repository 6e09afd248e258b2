// The fetch cache: a ring of records in the caller's buffer, oldest first,
// each the result of one scan of a pair keyed on the change counters of its
// two blocks. A record is valid while neither counter moved: the flash of
// both blocks is then what the scan read, so the scan would find the same.
//
//   buffer: | changes, rewrites, floors, slots | rec | tags.. | rec | ... |
//                                                ^tail              head^
// A block's slot leads to the newest record of a pair holding it; evicting
// or killing a record clears the slots that lead to it.
#include "lfs_fetch_cache.h"

#include <inttypes.h>
#include <stdlib.h>

static_assert(LFS_NAME_MAX < 256, "a kept name length fits a byte");
static_assert(sizeof(struct lfs_fcache_rec) % 4 == 0, "records stay word aligned");
static_assert(sizeof(struct lfs_fcache_rec) + 16 <= LFS_FETCH_CACHE_MIN(0),
              "the smallest cache holds one record");

void lfs_fetch_cache_init(lfs_t *lfs) {
    struct lfs_fetch_cache *fc = &lfs->fcache;
    memset(fc, 0, sizeof(*fc));
    lfs_bd_changes_attach(lfs, NULL);
    if (!lfs->cfg->fetch_cache_buffer) {
        return;
    }
    lfs_block_t n = lfs->cfg->block_count;
    lfs_size_t counters = 16 * n;
    // three words per block for the device's counters, one for the slots
    uint32_t *words = (uint32_t *)lfs->cfg->fetch_cache_buffer;
    memset(words, 0, counters);
    lfs_bd_changes_attach(lfs, words);
    fc->slots = words + 3 * (size_t)n;
    fc->area = (uint8_t *)lfs->cfg->fetch_cache_buffer + counters;
    fc->cap = lfs_aligndown(lfs->cfg->fetch_cache_size - counters, 4);
}

// --- the ring ---------------------------------------------------------------

static struct lfs_fcache_rec *lfs_fcache_at(struct lfs_fetch_cache *fc, lfs_size_t off) {
    return (struct lfs_fcache_rec *)(void *)(fc->area + off);
}

static uint8_t *lfs_fcache_prefix(struct lfs_fcache_rec *rec) {
    return (uint8_t *)(void *)(rec + 1);
}

static uint32_t *lfs_fcache_tags(struct lfs_fcache_rec *rec) {
    bool prefix = (rec->flags & LFS_FCACHE_HAS_PREFIX) != 0;
    return (uint32_t *)(void *)(lfs_fcache_prefix(rec) +
                                (prefix ? LFS_FCACHE_PREFIX : 0));
}

static lfs_size_t lfs_fcache_off(struct lfs_fetch_cache *fc,
                                 const struct lfs_fcache_rec *rec) {
    return (lfs_size_t)((const uint8_t *)rec - fc->area);
}

// Takes a record out of the index and marks it dead.
static void lfs_fcache_unlink(struct lfs_fetch_cache *fc, struct lfs_fcache_rec *rec) {
    for (int i = 0; i < 2; i++) {
        lfs_block_t b = rec->blocks[i];
        if (b != LFS_BLOCK_NULL && fc->slots[b] == lfs_fcache_off(fc, rec) + 1) {
            fc->slots[b] = 0;
        }
    }
    rec->blocks[0] = LFS_BLOCK_NULL;
    rec->blocks[1] = LFS_BLOCK_NULL;
}

// Makes a finished record the one its blocks lead to.
static void lfs_fcache_link(struct lfs_fetch_cache *fc, struct lfs_fcache_rec *rec) {
    fc->slots[rec->blocks[0]] = lfs_fcache_off(fc, rec) + 1;
    fc->slots[rec->blocks[1]] = lfs_fcache_off(fc, rec) + 1;
}

// Drops the oldest record.
static void lfs_fcache_evict(struct lfs_fetch_cache *fc) {
    lfs_fcache_unlink(fc, lfs_fcache_at(fc, fc->tail));
    fc->tail += lfs_fcache_at(fc, fc->tail)->size;
    fc->count -= 1;
    if (fc->count == 0) {
        fc->head = fc->tail = fc->wrap = 0;
    } else if (fc->wrap && fc->tail == fc->wrap) {
        fc->tail = 0;
        fc->wrap = 0;
    }
}

// Room for a new record of `size` bytes (at most `cap`) at the head, made by
// dropping the oldest records as needed.
static struct lfs_fcache_rec *lfs_fcache_alloc(struct lfs_fetch_cache *fc,
                                               lfs_size_t size) {
    for (;;) {
        if (fc->count == 0) {
            fc->head = fc->tail = fc->wrap = 0;
        }
        if (!fc->wrap) {
            // records in [tail, head): free above head, then below tail
            if (fc->cap - fc->head >= size) {
                break;
            }
            fc->wrap = fc->head;
            fc->head = 0;
            continue;
        }
        // records in [tail, wrap) and [0, head): free in [head, tail)
        if (fc->tail - fc->head >= size) {
            break;
        }
        lfs_fcache_evict(fc);
    }
    struct lfs_fcache_rec *rec = lfs_fcache_at(fc, fc->head);
    rec->size = size;
    fc->head += size;
    fc->count += 1;
    return rec;
}

// Gives back the unused end of the newest record.
static void lfs_fcache_shrink(struct lfs_fetch_cache *fc, struct lfs_fcache_rec *rec,
                              lfs_size_t size) {
    fc->head -= rec->size - size;
    rec->size = size;
}

static bool lfs_fcache_current(lfs_t *lfs, const struct lfs_fcache_rec *rec) {
    return rec->stamp_used == lfs->bd_changes.changes[rec->view.pair[0]] &&
           rec->stamp_other == lfs->bd_changes.changes[rec->view.pair[1]];
}

// Only programs at or past the end of the cached log changed the used block,
// and nothing changed the other one: the log can only have grown.
static bool lfs_fcache_grown(lfs_t *lfs, const struct lfs_fcache_rec *rec) {
    return rec->rewrite_used == lfs->bd_changes.rewrites[rec->view.pair[0]] &&
           rec->stamp_other == lfs->bd_changes.changes[rec->view.pair[1]];
}

static void lfs_fcache_stamp(lfs_t *lfs, struct lfs_fcache_rec *rec) {
    struct lfs_fetch_cache *fc = &lfs->fcache;
    struct lfs_bd_changes *bdc = &lfs->bd_changes;
    lfs_block_t used = rec->view.pair[0];
    rec->stamp_used = bdc->changes[used];
    rec->rewrite_used = bdc->rewrites[used];
    rec->stamp_other = bdc->changes[rec->view.pair[1]];
    bdc->floors[used] = lfs_max(bdc->floors[used], rec->view.off);
    lfs_fcache_link(fc, rec);
}

// The record of the pair given as `blocks` (either order), current or not.
static struct lfs_fcache_rec *lfs_fcache_find(lfs_t *lfs, const lfs_block_t blocks[2]) {
    struct lfs_fetch_cache *fc = &lfs->fcache;
    for (int i = 0; i < 2; i++) {
        uint32_t slot = fc->slots[blocks[i]];
        if (slot == 0) {
            continue;
        }
        struct lfs_fcache_rec *rec = lfs_fcache_at(fc, slot - 1);
        if ((rec->blocks[0] == blocks[0] && rec->blocks[1] == blocks[1]) ||
            (rec->blocks[0] == blocks[1] && rec->blocks[1] == blocks[0])) {
            return rec;
        }
    }
    return NULL;
}

// --- recording a scan --------------------------------------------------------

// The tags a replay needs: names, directory links and splices.
static bool lfs_fcache_kept(lfs_tag_t tag) {
    return lfs_tag_class(tag) == LFS_TYPE_NAME || lfs_tag_class(tag) == LFS_TYPE_SPLICE ||
           lfs_tag_type(tag) == LFS_TYPE_DIRSTRUCT;
}

// Queries whose matches are all among the kept tags (or that match nothing).
static bool lfs_fcache_answerable(lfs_tag_t mask, lfs_tag_t wanted,
                                  lfs_fetch_match_cb cb) {
    const lfs_tag_t cls = LFS_TAG_CLASS_BITS;
    const lfs_tag_t type = LFS_TAG_TYPE_BITS;
    if (!cb || (mask & wanted & LFS_TAG_INVALID)) {
        return true;
    }
    if ((mask & cls) == cls && (wanted & cls) == lfs_mktag(LFS_TYPE_NAME, 0, 0)) {
        return true;
    }
    return (mask & type) == type &&
           (wanted & type) == lfs_mktag(LFS_TYPE_DIRSTRUCT, 0, 0);
}

void lfs_fetch_rec_start(struct lfs_fetch_rec *r, const lfs_block_t blocks[2],
                         const uint32_t revs[2], const bool rev_ok[2], int first) {
    struct lfs_fcache_rec *rec = r->rec;
    rec->flags = 0;
    for (int i = 0; i < 2; i++) {
        rec->blocks[i] = blocks[i];
        rec->revs[i] = revs[i];
        if (rev_ok[i]) {
            rec->flags |= i == 0 ? LFS_FCACHE_REV_OK0 : LFS_FCACHE_REV_OK1;
        }
    }
    rec->first = (uint8_t)first;
    lfs_fetch_rec_restart(r);
}

void lfs_fetch_rec_restart(struct lfs_fetch_rec *r) {
    r->ntags = r->committed = 0;
    r->seed_fold = 0;
    r->commits = 0;
    r->all = true;
    r->overflow = r->committed_overflow = false;
    r->clean_end = false;
    r->crc_whole = true;
}

// Out of room for every tag: keeps only those a replay needs, in place.
static void lfs_fetch_rec_keep_only(struct lfs_fetch_rec *r) {
    uint32_t *tags = lfs_fcache_tags(r->rec);
    uint32_t n = 0, committed = 0;
    for (uint32_t i = 0; i < r->ntags; i++) {
        if (lfs_fcache_kept(tags[2 * i])) {
            tags[2 * n] = tags[2 * i];
            tags[2 * n + 1] = tags[2 * i + 1];
            n += 1;
            committed += i < r->committed ? 1 : 0;
        }
    }
    r->ntags = n;
    r->committed = committed;
    r->all = false;
}

void lfs_fetch_rec_tag(struct lfs_fetch_rec *r, lfs_tag_t tag, lfs_off_t off) {
    if (r->ntags == r->max_tags && r->all) {
        lfs_fetch_rec_keep_only(r);
    }
    if (!r->all && !lfs_fcache_kept(tag)) {
        return;
    }
    if (r->ntags == r->max_tags) {
        r->overflow = true;
        return;
    }
    uint32_t *tags = lfs_fcache_tags(r->rec);
    tags[2 * r->ntags] = tag;
    tags[2 * r->ntags + 1] = off;
    r->ntags += 1;
}

void lfs_fetch_rec_commit(struct lfs_fetch_rec *r, lfs_tag_t tag, lfs_off_t off,
                          uint32_t crc) {
    if (r->all) {
        lfs_fetch_rec_tag(r, tag, off);
    }
    uint8_t crc_le[4];
    lfs_put_le32(crc_le, crc);
    r->seed_fold = lfs_crc(r->seed_fold, crc_le, sizeof(crc_le));
    r->crc_whole =
        r->crc_whole && lfs_tag_disk_size(tag) >= LFS_TAG_BYTES + LFS_CRC_BYTES;
    r->commits += 1;
    r->committed = r->ntags;
    r->committed_overflow = r->overflow;
}

// --- answering from a record ---------------------------------------------------

// The scan folds each commit CRC into the seed. The CRC is linear, so
// folding them into `seed` is folding as many zero bytes into `seed`, then
// adding the fold of the CRCs from 0.
static void lfs_fcache_fold_seed(lfs_t *lfs, const struct lfs_fcache_rec *rec) {
    lfs->seed = lfs_crc_zeros(lfs->seed, 4 * (uint64_t)rec->commits) ^ rec->seed_fold;
}

// Offers the recorded tags to the callback as the scan did; the best match
// as the scan's last matching CRC would have left it.
static int lfs_fcache_replay(lfs_t *lfs, const struct lfs_fcache_rec *rec, lfs_tag_t mask,
                             lfs_tag_t wanted, lfs_fetch_match_cb cb, void *data,
                             lfs_tag_t *best) {
    *best = LFS_TAG_CHAIN_START;
    if (!cb || (mask & wanted & LFS_TAG_INVALID)) {
        return 0;
    }
    const uint32_t *tags = lfs_fcache_tags((struct lfs_fcache_rec *)rec);
    for (uint32_t i = 0; i < rec->ntags; i++) {
        lfs_tag_t tag = tags[2 * i];
        if (lfs_tag_class(tag) == LFS_TYPE_SPLICE) {
            lfs_fetch_best_splice(best, tag);
        }
        if ((tag & mask) == (wanted & mask)) {
            const struct lfs_disk_loc loc = {rec->view.pair[0], tags[2 * i + 1] + 4};
            lfs->fcache.name_cmps += cb == lfs_dir_find_match_cb ? 1 : 0;
            int res = cb(data, tag, &loc);
            if (res < 0) {
                return res;
            }
            lfs_fetch_best_match(best, tag, res);
        }
    }
    return 0;
}

// --- the name that sorts last ------------------------------------------------

// The tags a name lookup (lfs_dir_find) is offered.
static bool lfs_fcache_offered_name(lfs_tag_t tag) {
    return (tag & LFS_MASK_LISTED_NAME) ==
           (lfs_mktag(LFS_TYPE_NAME, 0, 0) & LFS_MASK_LISTED_NAME);
}

static bool lfs_fcache_name_query(lfs_tag_t mask, lfs_tag_t wanted,
                                  lfs_fetch_match_cb cb) {
    return cb == lfs_dir_find_match_cb && mask == LFS_MASK_LISTED_NAME &&
           lfs_fcache_offered_name(wanted);
}

// Reads the name of tag `i` of the record into `buf` (LFS_NAME_MAX bytes);
// nonzero when that fails or the name is longer than any valid name.
static int lfs_fcache_read_name(lfs_t *lfs, struct lfs_fcache_rec *rec, uint32_t i,
                                uint8_t *buf, lfs_size_t *len) {
    const uint32_t *tags = lfs_fcache_tags(rec);
    *len = lfs_tag_size(tags[2 * i]);
    if (*len > LFS_NAME_MAX) {
        return LFS_ERR_CORRUPT;
    }
    return lfs_bd_read(lfs, NULL, &lfs->rcache, *len, rec->view.pair[0],
                       tags[2 * i + 1] + 4, buf, *len);
}

// Notes in rec->top_name the name among tags [from, ntags) that sorts last,
// by the order of lfs_dir_find_match_cb, if it sorts after the one noted for
// the tags before `from`. Unknown (0) when a name cannot be read or is
// longer than any valid name, or when a splice could move a replay's best
// match while every name sorts before the key (a deletion of LFS_NO_ID).
static void lfs_fcache_rank_names(lfs_t *lfs, struct lfs_fcache_rec *rec, uint32_t from) {
    uint8_t top[LFS_NAME_MAX];
    lfs_size_t top_len = 0;
    bool loaded = false;
    const uint32_t *tags = lfs_fcache_tags(rec);
    const lfs_block_t block = rec->view.pair[0];
    if (!(rec->flags & LFS_FCACHE_KEPT)) {
        rec->top_name = 0;
        return;
    }
    if (from == 0) {
        rec->top_name = LFS_FCACHE_NO_NAMES;
    }
    for (uint32_t i = from; i < rec->ntags && rec->top_name != 0; i++) {
        lfs_tag_t tag = tags[2 * i];
        if (tag == lfs_mktag(LFS_TYPE_DELETE, LFS_NO_ID, 0) ||
            i + 1 >= LFS_FCACHE_NO_NAMES) {
            rec->top_name = 0;
            break;
        }
        if (!lfs_fcache_offered_name(tag)) {
            continue;
        }
        if (rec->top_name != LFS_FCACHE_NO_NAMES) {
            if (!loaded &&
                lfs_fcache_read_name(lfs, rec, rec->top_name - 1u, top, &top_len)) {
                rec->top_name = 0;
                break;
            }
            loaded = true;
            struct lfs_find_name key = {lfs, top, top_len, false};
            const struct lfs_disk_loc loc = {block, tags[2 * i + 1] + 4};
            int res = lfs_dir_find_match_cb(&key, tag, &loc);
            if (res < 0) {
                rec->top_name = 0;
                break;
            }
            if (res != LFS_CMP_GT) {
                continue;
            }
        }
        if (lfs_fcache_read_name(lfs, rec, i, top, &top_len)) {
            rec->top_name = 0;
            break;
        }
        loaded = true;
        rec->top_name = (uint16_t)(i + 1);
    }
}

// lfs_dir_find_match_cb of the name that sorts last, from its start kept in
// the record where that decides it; -1 where it does not.
static int lfs_fcache_prefix_cmp(const struct lfs_fcache_rec *rec,
                                 const struct lfs_find_name *key) {
    if (!(rec->flags & LFS_FCACHE_HAS_PREFIX)) {
        return -1;
    }
    const uint8_t *prefix = lfs_fcache_prefix((struct lfs_fcache_rec *)rec);
    const lfs_size_t len = prefix[LFS_FCACHE_PREFIX - 1];
    const lfs_size_t n = lfs_min(key->size, len);
    int res = memcmp(prefix, key->name, lfs_min(n, LFS_FCACHE_PREFIX - 1));
    if (res != 0) {
        return res < 0 ? LFS_CMP_LT : LFS_CMP_GT;
    }
    if (n > LFS_FCACHE_PREFIX - 1) {
        return -1;
    }
    if (key->size != len) {
        return key->size < len ? LFS_CMP_LT : LFS_CMP_GT;
    }
    return LFS_CMP_EQ;
}

// True when the record shows, with one comparison, that no name offered to
// a name lookup sorts after its key: the replay would then leave no match
// and the insertion place past the last entry.
static bool lfs_fcache_all_before(lfs_t *lfs, struct lfs_fcache_rec *rec, lfs_tag_t mask,
                                  lfs_tag_t wanted, lfs_fetch_match_cb cb, void *data) {
    if (!lfs_checks_name_ranges(lfs) || !lfs_fcache_name_query(mask, wanted, cb)) {
        return false;
    }
    if (!(rec->flags & LFS_FCACHE_RANKED)) {
        // the record is current: its names read as the scan read them
        lfs_fcache_rank_names(lfs, rec, 0);
        rec->flags |= LFS_FCACHE_RANKED;
    }
    if (rec->top_name == 0) {
        return false;
    }
    if (rec->top_name == LFS_FCACHE_NO_NAMES) {
        return true;
    }
    lfs->fcache.name_cmps += 1;
    int res = lfs_fcache_prefix_cmp(rec, (const struct lfs_find_name *)data);
    if (res < 0) {
        const uint32_t *tags = lfs_fcache_tags((struct lfs_fcache_rec *)rec);
        const struct lfs_disk_loc loc = {rec->view.pair[0],
                                         tags[2 * rec->top_name - 1] + 4};
        res = cb(data, tags[2 * (rec->top_name - 1)], &loc);
    }
    return res == LFS_CMP_LT;
}

// The block that a fetch given `blocks` would scan first, from the record's
// revisions.
static lfs_block_t lfs_fcache_first(const struct lfs_fcache_rec *rec,
                                    const lfs_block_t blocks[2]) {
    int j = rec->blocks[0] == blocks[0] ? 0 : 1;
    uint32_t rev0 = rec->revs[j], rev1 = rec->revs[1 - j];
    bool ok1 = (rec->flags & (j == 0 ? LFS_FCACHE_REV_OK1 : LFS_FCACHE_REV_OK0)) != 0;
    return blocks[(ok1 && lfs_scmp(rev1, rev0) > 0) ? 1 : 0];
}

// 1 with the fetch's result in `*res` when the record answered it, 0 when
// the real scan must run (a callback error included: the scan would have
// handled it on its own terms).
static int lfs_fcache_answer(lfs_t *lfs, struct lfs_fcache_rec *rec, lfs_mdir_t *dir,
                             lfs_tag_t mask, lfs_tag_t wanted, uint16_t *id,
                             lfs_fetch_match_cb cb, void *data, lfs_stag_t *res) {
    lfs_tag_t best;
    if (lfs_fcache_all_before(lfs, rec, mask, wanted, cb, data)) {
        best = LFS_TAG_CHAIN_START;
    } else if (lfs_fcache_replay(lfs, rec, mask, wanted, cb, data, &best) < 0) {
        return 0;
    }
    *dir = rec->view;
    lfs_fcache_fold_seed(lfs, rec);
    *res = lfs_fetch_finish(lfs, dir, best, id);
    return 1;
}

// --- shadow mode ----------------------------------------------------------------

static bool lfs_mdir_equal(const lfs_mdir_t *a, const lfs_mdir_t *b) {
    return a->pair[0] == b->pair[0] && a->pair[1] == b->pair[1] && a->rev == b->rev &&
           a->off == b->off && a->end_tag == b->end_tag && a->count == b->count &&
           a->erased == b->erased && a->split == b->split && a->tail[0] == b->tail[0] &&
           a->tail[1] == b->tail[1];
}

// Runs the real scan beside a hit and stops the process on any difference.
static void lfs_fcache_check(lfs_t *lfs, const lfs_block_t blocks[2], lfs_tag_t mask,
                             lfs_tag_t wanted, bool want_id, lfs_fetch_match_cb cb,
                             void *data, const lfs_mdir_t *hit_dir, lfs_stag_t hit_res,
                             uint16_t hit_id, uint32_t seed_before) {
    struct lfs_fetch_cache saved = lfs->fcache;
    uint32_t seed_hit = lfs->seed;
    lfs->seed = seed_before;
    lfs_mdir_t real;
    uint16_t real_id = 0;
    lfs_stag_t real_res = lfs_dir_fetch_scan(lfs, &real, blocks, mask, wanted,
                                             want_id ? &real_id : NULL, cb, data, NULL);
    uint32_t seed_real = lfs->seed;
    lfs->fcache = saved;
    lfs->seed = seed_hit;
    if (real_res != hit_res || real_id != hit_id || seed_real != seed_hit ||
        (real_res >= 0 || real_res == LFS_ERR_NOENT ? !lfs_mdir_equal(&real, hit_dir)
                                                    : false)) {
        fprintf(stderr,
                "fetch cache differs from the scan of {0x%" PRIx32 ", 0x%" PRIx32
                "}: result %" PRId32 "/%" PRId32 ", id %u/%u, off %" PRIu32 "/%" PRIu32
                "\n",
                blocks[0], blocks[1], hit_res, real_res, hit_id, real_id, hit_dir->off,
                real.off);
        fflush(stderr);
        abort();
    }
}

// --- the fetch --------------------------------------------------------------------

// A real scan that leaves its result in a new record.

// Takes what a finished scan `r` recorded into `rec`: the view, the change
// counters, the folded seed and the committed tags; the ring keeps only those.
// Puts the start of the name that sorts last before the tags, when the
// record's room of `used` bytes so far has space for it.
static bool lfs_fcache_keep_prefix(lfs_t *lfs, struct lfs_fcache_rec *rec,
                                   lfs_size_t used) {
    if (rec->top_name == 0 || rec->top_name == LFS_FCACHE_NO_NAMES ||
        rec->size - used < LFS_FCACHE_PREFIX) {
        return false;
    }
    uint32_t *tags = lfs_fcache_tags(rec);
    uint8_t start[LFS_FCACHE_PREFIX];
    lfs_size_t len = lfs_tag_size(tags[2 * (rec->top_name - 1)]);
    lfs_size_t n = lfs_min(len, LFS_FCACHE_PREFIX - 1);
    if (lfs_bd_read(lfs, NULL, &lfs->rcache, n, rec->view.pair[0],
                    tags[2 * rec->top_name - 1] + 4, start, n)) {
        return false;
    }
    // names longer than LFS_NAME_MAX have no top_name: the length fits
    start[LFS_FCACHE_PREFIX - 1] = (uint8_t)len;
    memmove(lfs_fcache_prefix(rec) + LFS_FCACHE_PREFIX, tags, 8 * rec->ntags);
    memcpy(lfs_fcache_prefix(rec), start, sizeof(start));
    rec->flags |= LFS_FCACHE_HAS_PREFIX;
    return true;
}

// The get index's words: a count of ids, then newest, older and splice_min.
static lfs_size_t lfs_fcache_index_size(uint32_t ntags, uint32_t nids) {
    return 4 + lfs_alignup(2 * (nids + 2 * ntags), 4);
}

static uint16_t *lfs_fcache_index_at(struct lfs_fcache_rec *rec) {
    return (uint16_t *)(void *)(lfs_fcache_tags(rec) + 2 * rec->ntags);
}

// Builds the get index after the tags of a record whose `used` bytes leave
// room for it; a record without room (or too many tags for 16-bit
// positions) keeps its gets on the list walk. The new size.
static lfs_size_t lfs_fcache_build_index(struct lfs_fcache_rec *rec, lfs_size_t used) {
    const uint32_t n = rec->ntags;
    if (!(rec->flags & LFS_FCACHE_ALL) || n == 0 || n >= LFS_FCACHE_NONE) {
        return used;
    }
    const uint32_t *tags = lfs_fcache_tags(rec);
    uint32_t nids = 0;
    for (uint32_t i = 0; i + 1 < n; i++) {
        uint32_t id = lfs_tag_id(tags[2 * i]);
        if (id < LFS_NO_ID) {
            nids = lfs_max(nids, id + 1);
        }
    }
    lfs_size_t size = lfs_fcache_index_size(n, nids);
    if (rec->size - used < size) {
        return used;
    }
    uint16_t *words = lfs_fcache_index_at(rec);
    words[0] = (uint16_t)nids;
    words[1] = 0;
    uint16_t *newest = words + 2, *older = newest + nids, *splice_min = older + n;
    for (uint32_t id = 0; id < nids; id++) {
        newest[id] = LFS_FCACHE_NONE;
    }
    for (uint32_t i = 0; i + 1 < n; i++) {
        uint32_t id = lfs_tag_id(tags[2 * i]);
        older[i] = LFS_FCACHE_NONE;
        if (id < LFS_NO_ID) {
            older[i] = newest[id];
            newest[id] = (uint16_t)i;
        }
    }
    splice_min[n - 1] = LFS_FCACHE_NONE;
    for (uint32_t i = n - 1; i-- > 0;) {
        lfs_tag_t tag = tags[2 * i];
        uint16_t least = splice_min[i + 1];
        if (lfs_tag_class(tag) == LFS_TYPE_SPLICE && lfs_tag_id(tag) < least) {
            least = (uint16_t)lfs_tag_id(tag);
        }
        splice_min[i] = least;
    }
    rec->flags |= LFS_FCACHE_INDEX;
    return used + size;
}

// With `rank`, tags [0, ranked) were ranked for rec->top_name already and
// the rest are ranked now; without, the first name lookup ranks them all.
static void lfs_fcache_seal(lfs_t *lfs, struct lfs_fcache_rec *rec,
                            const lfs_mdir_t *view, const struct lfs_fetch_rec *r,
                            bool rank, uint32_t ranked) {
    rec->view = *view;
    lfs_fcache_stamp(lfs, rec);
    rec->seed_fold = r->seed_fold;
    rec->commits = r->commits;
    rec->ntags = r->committed;
    rec->flags &= LFS_FCACHE_REV_OK0 | LFS_FCACHE_REV_OK1;
    if (!r->committed_overflow) {
        rec->flags |= LFS_FCACHE_KEPT | (r->all ? LFS_FCACHE_ALL : 0);
    }
    if (r->clean_end && r->crc_whole) {
        rec->flags |= LFS_FCACHE_CLEAN;
    }
    lfs_size_t size = sizeof(struct lfs_fcache_rec) + 8 * rec->ntags;
    if (rank) {
        lfs_fcache_rank_names(lfs, rec, ranked);
        rec->flags |= LFS_FCACHE_RANKED;
        if (lfs_fcache_keep_prefix(lfs, rec, size)) {
            size += LFS_FCACHE_PREFIX;
        }
    }
    size = lfs_fcache_build_index(rec, size);
    lfs_fcache_shrink(&lfs->fcache, rec, size);
}
static lfs_stag_t lfs_fcache_fill(lfs_t *lfs, lfs_mdir_t *dir,
                                  const lfs_block_t blocks[2], lfs_tag_t mask,
                                  lfs_tag_t wanted, uint16_t *id, lfs_fetch_match_cb cb,
                                  void *data) {
    struct lfs_fetch_cache *fc = &lfs->fcache;
    const lfs_size_t head = sizeof(struct lfs_fcache_rec);
    // every tag takes at least 4 bytes of the block
    lfs_size_t most = lfs_min(lfs->cfg->block_size / 4 + 1, (fc->cap - head) / 8);
    struct lfs_fetch_rec r;
    r.rec = lfs_fcache_alloc(fc, head + 8 * most);
    r.max_tags = most;
    r.done = false;
    r.rec->blocks[0] = r.rec->blocks[1] = LFS_BLOCK_NULL;

    lfs_stag_t res = lfs_dir_fetch_scan(lfs, dir, blocks, mask, wanted, id, cb, data, &r);
    struct lfs_fcache_rec *rec = r.rec;
    if (!r.done) {
        lfs_fcache_unlink(&lfs->fcache, rec);
        lfs_fcache_shrink(fc, rec, head);
        return res;
    }
    lfs_fcache_seal(lfs, rec, dir, &r, false, 0);
    return res;
}

// A record whose log only grew, brought up to date by scanning what was
// appended; it moves to the head of the ring. NULL when that fails (the
// record is gone then).
static struct lfs_fcache_rec *lfs_fcache_resume(lfs_t *lfs, struct lfs_fcache_rec *old) {
    struct lfs_fetch_cache *fc = &lfs->fcache;
    const lfs_size_t head = sizeof(struct lfs_fcache_rec);
    // the old record may be evicted, or overlapped, by the new one: its
    // header is kept here, and its tags are moved before anything is written
    struct lfs_fcache_rec saved = *old;
    const uint32_t *old_tags = lfs_fcache_tags(old);
    lfs_fcache_unlink(fc, old);
    lfs_size_t room = (fc->cap - head) / 8;
    if (saved.ntags >= room) {
        return NULL;
    }
    // every appended tag takes at least 4 bytes of what follows the log
    lfs_size_t most =
        lfs_min((lfs->cfg->block_size - saved.view.off) / 4 + 1, room - saved.ntags);
    struct lfs_fcache_rec *rec = lfs_fcache_alloc(fc, head + 8 * (saved.ntags + most));
    memmove(lfs_fcache_prefix(rec), old_tags, 8 * saved.ntags);
    lfs_size_t size = rec->size;
    *rec = saved;
    rec->size = size;
    rec->flags &= ~LFS_FCACHE_HAS_PREFIX;  // the scan appends to the plain list

    struct lfs_fetch_rec r;
    r.rec = rec;
    r.max_tags = saved.ntags + most;
    r.ntags = r.committed = saved.ntags;
    r.seed_fold = saved.seed_fold;
    r.commits = saved.commits;
    r.all = (saved.flags & LFS_FCACHE_ALL) != 0;
    r.overflow = r.committed_overflow = !(saved.flags & LFS_FCACHE_KEPT);
    r.done = true;
    r.clean_end = false;
    // what the earlier commits' CRC attributes held is known only from a clean record
    r.crc_whole = (saved.flags & LFS_FCACHE_CLEAN) != 0;
    lfs_mdir_t view = saved.view;
    if (lfs_dir_fetch_resume(lfs, &view, &r)) {
        lfs_fcache_shrink(fc, rec, head);
        return NULL;
    }
    // dropping to the kept tags renumbers the list
    bool same_list = r.all == ((saved.flags & LFS_FCACHE_ALL) != 0);
    bool ranked = (saved.flags & LFS_FCACHE_RANKED) != 0;
    lfs_fcache_seal(lfs, rec, &view, &r, ranked, same_list ? saved.ntags : 0);
    return rec;
}

lfs_stag_t lfs_fetch_cache_fetch(lfs_t *lfs, lfs_mdir_t *dir, const lfs_block_t pair[2],
                                 lfs_tag_t match_mask, lfs_tag_t match_tag, uint16_t *id,
                                 lfs_fetch_match_cb match_cb, void *match_data) {
    // `pair` may point into `dir` itself (its tail), so copy it first
    const lfs_block_t blocks[2] = {pair[0], pair[1]};
    if (blocks[0] >= lfs->cfg->block_count || blocks[1] >= lfs->cfg->block_count) {
        return lfs_dir_fetch_scan(lfs, dir, blocks, match_mask, match_tag, id, match_cb,
                                  match_data, NULL);
    }

    struct lfs_fcache_rec *rec = lfs_fcache_find(lfs, blocks);
    if (rec && lfs_fcache_first(rec, blocks) != rec->blocks[rec->first]) {
        // equal revisions: the other order scans the other block first
        lfs_fcache_unlink(&lfs->fcache, rec);
        rec = NULL;
    }
    if (rec && !lfs_fcache_current(lfs, rec)) {
        if (lfs_fcache_grown(lfs, rec)) {
            rec = lfs_fcache_resume(lfs, rec);
        } else {
            lfs_fcache_unlink(&lfs->fcache, rec);
            rec = NULL;
        }
    }
    if (!rec) {
        return lfs_fcache_fill(lfs, dir, blocks, match_mask, match_tag, id, match_cb,
                               match_data);
    }

    lfs_stag_t res;
    uint32_t seed_before = lfs->seed;
    if (((rec->flags & LFS_FCACHE_KEPT) || !match_cb) &&
        lfs_fcache_answerable(match_mask, match_tag, match_cb) &&
        lfs_fcache_answer(lfs, rec, dir, match_mask, match_tag, id, match_cb, match_data,
                          &res)) {
        lfs->fcache.hits += 1;
        if (lfs_checks_shadow(lfs)) {
            lfs_fcache_check(lfs, blocks, match_mask, match_tag, id != NULL, match_cb,
                             match_data, dir, res, id ? *id : 0, seed_before);
        }
        return res;
    }
    return lfs_dir_fetch_scan(lfs, dir, blocks, match_mask, match_tag, id, match_cb,
                              match_data, NULL);
}

// --- what the scan met -----------------------------------------------------------

bool lfs_fetch_cache_clean(lfs_t *lfs, const lfs_block_t pair[2]) {
    if (!lfs->bd_changes.changes || pair[0] >= lfs->cfg->block_count ||
        pair[1] >= lfs->cfg->block_count) {
        return false;
    }
    const struct lfs_fcache_rec *rec = lfs_fcache_find(lfs, pair);
    const uint8_t needed = LFS_FCACHE_REV_OK0 | LFS_FCACHE_REV_OK1 | LFS_FCACHE_CLEAN;
    if (!rec || (rec->flags & needed) != needed || !lfs_fcache_current(lfs, rec)) {
        return false;
    }
    // strictly newer, so that either order of the pair names the same block
    int first = rec->first;
    return lfs_scmp(rec->revs[first], rec->revs[1 - first]) > 0 &&
           rec->view.pair[0] == rec->blocks[first];
}

// --- attribute gets -------------------------------------------------------------

bool lfs_fetch_cache_log(lfs_t *lfs, const lfs_mdir_t *dir, const uint32_t **tags,
                         uint32_t *ntags, struct lfs_fcache_index *index) {
    if (!lfs->bd_changes.changes || dir->pair[0] >= lfs->cfg->block_count ||
        dir->pair[1] >= lfs->cfg->block_count) {
        return false;
    }
    struct lfs_fcache_rec *rec = lfs_fcache_find(lfs, dir->pair);
    // the same log end on an unchanged block: the walk from it reads what
    // the scan read
    if (!rec || !(rec->flags & LFS_FCACHE_ALL) || rec->ntags == 0 ||
        rec->view.pair[0] != dir->pair[0] || rec->view.off != dir->off ||
        rec->view.end_tag != dir->end_tag || !lfs_fcache_current(lfs, rec)) {
        return false;
    }
    *tags = lfs_fcache_tags(rec);
    *ntags = rec->ntags;
    if (index) {
        index->newest = NULL;
        if (rec->flags & LFS_FCACHE_INDEX) {
            const uint16_t *words = lfs_fcache_index_at(rec);
            index->nids = words[0];
            index->newest = words + 2;
            index->older = index->newest + index->nids;
            index->splice_min = index->older + rec->ntags;
        }
    }
    return true;
}
