// The fetch cache: pairs whose blocks kept their change counters since they
// were last fetched are answered from memory (their view, and the names,
// directory links and splices a scan would offer to a match callback)
// instead of being scanned again. Also the counters the block device moves.
#ifndef LFS_FETCH_CACHE_H
#define LFS_FETCH_CACHE_H

#include "lfs_fetch.h"

// Shadow mode (every hit also runs the real scan and aborts on any
// difference) and the name-range skip are switched per configuration
// (lfs_self_checks, lfs_checks_* in lfs_instance.h).

// One cached pair in the ring, followed by `ntags` {tag, offset} words in
// log order: every tag of its valid log while room allows (CRC tags
// included, so that a get can walk the list as it would walk the log),
// otherwise only the tags a replay needs. Room allowing, the start of the
// name that sorts last comes first, beside the header that a visit reads.
struct lfs_fcache_rec {
    uint32_t size;          // bytes of the record, tags included
    lfs_block_t blocks[2];  // the pair as the filling fetch was given it
    uint32_t stamp_used;    // counters of view.pair[0] (whose log is used)
    uint32_t rewrite_used;
    uint32_t stamp_other;  // change counter of view.pair[1]
    uint32_t revs[2];
    uint8_t flags;  // LFS_FCACHE_* bits
    uint8_t first;  // index in blocks of the block scanned first
    // 1 + index in the tags of the name that sorts last of those a name
    // lookup is offered; LFS_FCACHE_NO_NAMES when none is, 0 when unknown
    // (only once LFS_FCACHE_RANKED is set)
    uint16_t top_name;
    lfs_mdir_t view;
    uint32_t seed_fold;  // lfs_crc from 0 over the commit CRCs, little-endian
    uint32_t commits;    // valid commits folded into the seed
    uint32_t ntags;
};

#define LFS_FCACHE_REV_OK0 0x01u  // revs[0] was read without error
#define LFS_FCACHE_REV_OK1 0x02u
#define LFS_FCACHE_KEPT 0x04u  // every tag a replay needs is in the list
#define LFS_FCACHE_ALL 0x08u   // every tag of the valid log is in the list
// the tags come after LFS_FCACHE_PREFIX bytes: the start of the name that
// sorts last, and in the last byte its length
#define LFS_FCACHE_HAS_PREFIX 0x10u
#define LFS_FCACHE_PREFIX 16u
#define LFS_FCACHE_NO_NAMES 0xffffu
// after the tags, room allowing: the get index (struct lfs_fcache_index)
#define LFS_FCACHE_INDEX 0x20u
// the used block's log ends where an invalid tag follows a commit that
// matched its CRC, and every commit's CRC attribute holds a whole CRC
#define LFS_FCACHE_CLEAN 0x40u
// top_name covers every tag; a new record ranks its names only when a name
// lookup first asks (a reading walk never does)
#define LFS_FCACHE_RANKED 0x80u

// What a filling scan notes as it goes; reset when it moves to the other
// block, committed at each matching CRC.
struct lfs_fetch_rec {
    struct lfs_fcache_rec *rec;
    uint32_t max_tags;
    uint32_t ntags;      // tags noted in this block so far
    uint32_t committed;  // of which up to the last matching CRC
    uint32_t seed_fold;
    uint32_t commits;
    bool all;       // still noting every tag, not only the kept ones
    bool overflow;  // a tag did not fit
    bool committed_overflow;
    bool done;       // the fetch summed a valid commit up
    bool clean_end;  // this block's scan ended on an invalid tag after a CRC
    bool crc_whole;  // every CRC attribute so far holds the whole CRC
};

// Sets the cache up from the configuration (lfs_init has checked it).
void lfs_fetch_cache_init(lfs_t *lfs);

// The cache tells what is stale from the block device's change counters
// (lfs_bd_changes), which it reads and whose floors it raises.

// lfs_dir_fetch_match through the cache (which must be on).
lfs_stag_t lfs_fetch_cache_fetch(lfs_t *lfs, lfs_mdir_t *dir, const lfs_block_t pair[2],
                                 lfs_tag_t match_mask, lfs_tag_t match_tag, uint16_t *id,
                                 lfs_fetch_match_cb match_cb, void *match_data);

// --- the scan's side, in lfs_fetch.cpp ------------------------------------

// The real fetch; with `rec` it also fills the record `rec` points to.
lfs_stag_t lfs_dir_fetch_scan(lfs_t *lfs, lfs_mdir_t *dir, const lfs_block_t pair[2],
                              lfs_tag_t match_mask, lfs_tag_t match_tag, uint16_t *id,
                              lfs_fetch_match_cb match_cb, void *match_data,
                              struct lfs_fetch_rec *rec);

// The result of a fetch whose scans left `best_tag` (synthetic move applied).
lfs_stag_t lfs_fetch_finish(lfs_t *lfs, const lfs_mdir_t *dir, lfs_tag_t best_tag,
                            uint16_t *id);

// How the best match follows a splice, and a callback's answer `res` for `tag`.
void lfs_fetch_best_splice(lfs_tag_t *best, lfs_tag_t tag);
void lfs_fetch_best_match(lfs_tag_t *best, lfs_tag_t tag, int res);

// Goes on scanning the log of `dir`, a view a scan left, from dir->off; no
// callback, and the seed is left alone. 0 or a device error.
int lfs_dir_fetch_resume(lfs_t *lfs, lfs_mdir_t *dir, struct lfs_fetch_rec *rec);

// Recorder hooks of the scan.
void lfs_fetch_rec_start(struct lfs_fetch_rec *r, const lfs_block_t blocks[2],
                         const uint32_t revs[2], const bool rev_ok[2], int first);
void lfs_fetch_rec_restart(struct lfs_fetch_rec *r);
void lfs_fetch_rec_tag(struct lfs_fetch_rec *r, lfs_tag_t tag, lfs_off_t off);
void lfs_fetch_rec_commit(struct lfs_fetch_rec *r, lfs_tag_t tag, lfs_off_t off,
                          uint32_t crc);

// --- what the scan met ------------------------------------------------------

// True when the pair's record is current and shows that a scan of its two
// blocks as logs would find nothing wrong with the newer: the blocks hold
// revisions one strictly newer than the other, the fetch used the newer, and
// its log ends cleanly after commits that matched whole CRCs. False when the
// record cannot tell (none, stale, equal revisions, or any other ending).
bool lfs_fetch_cache_clean(lfs_t *lfs, const lfs_block_t pair[2]);

// --- attribute gets -------------------------------------------------------

// The get index of a record, over its tags [0, ntags - 1) (the newest, the
// end tag, is left out), as 16-bit positions with LFS_FCACHE_NONE for none:
// newest[id] the newest tag whose id field is `id` (for id < nids), older[i]
// the next older tag with the id of tag i, and splice_min[i] the smallest id
// of a creation or deletion at position i or newer (i up to ntags - 1).
#define LFS_FCACHE_NONE 0xffffu
struct lfs_fcache_index {
    const uint16_t *newest;
    const uint16_t *older;
    const uint16_t *splice_min;
    uint32_t nids;
};

// The {tag, offset} list of every tag of the valid log of `dir`, oldest
// first, when the cache holds it for exactly this view of a pair unchanged
// since: the newest entry is dir->end_tag's CRC tag. False otherwise. With
// `index`, that list's get index too, or index->newest NULL when it has none.
bool lfs_fetch_cache_log(lfs_t *lfs, const lfs_mdir_t *dir, const uint32_t **tags,
                         uint32_t *ntags, struct lfs_fcache_index *index);

#endif
