// The filtering attribute traversal that every commit runs: the attributes
// of a fetched view merged with a list in memory, ids shifted and filtered,
// moves and user-attribute lists expanded. Builds on fetch and lookup.
#ifndef LFS_TRAVERSE_H
#define LFS_TRAVERSE_H

#include "lfs_fetch.h"

// One entry of an attribute list.
struct lfs_commit_entry {
    lfs_tag_t tag;
    const void *buffer;
};

// Visitor: 0 goes on, positive stops the level, negative is an error.
typedef int (*lfs_traverse_visit)(void *data, lfs_tag_t tag, const void *buffer);

// A copy of the first `len` bytes of `block` taken before a compaction
// writes anything; a walk reads the tags and payloads it covers from memory.
// len 0: nothing held. With a plan (lfs_log_plan), the compacting walk of
// `planned` with its list takes each item's fate from `fates` instead of
// comparing it with every later item.
struct lfs_log_copy {
    lfs_block_t block;
    lfs_size_t len;
    const uint8_t *bytes;
    const lfs_mdir_t *planned;
    const struct lfs_commit_entry *planned_attrs;
    const uint16_t *fates;  // per item of the walk: final id, or LFS_FATE_DROPPED
};

#define LFS_FATE_DROPPED 0xffff

// Decides in one pass, for every item of the compacting walk of `source`
// (its whole log, then `attrs`), whether the duplicate filter would drop it
// and which id it would leave with, into the buffer beyond the copy. Leaves
// no plan (the walk then compares as before) when the log is not all in the
// copy, the buffer is too small, or the log is one whose ids the decisions
// cannot follow exactly (splices other than one creation or deletion, ids
// that would leave the 10-bit field).
void lfs_log_plan(lfs_t *lfs, struct lfs_log_copy *log, const lfs_mdir_t *source,
                  const struct lfs_commit_entry *attrs, int attr_count);

// The one-pass plan and the tally of items the walks take are switched and
// kept per configuration (lfs_self_checks).

// One walk: the log of `dir` from `off` (the tag before it decoded as
// `prev_tag`), then `attrs`. Items whose type differs from `filter_tag` under
// `filter_mask` are skipped; when the mask has id bits, superseded items and
// those with ids outside [begin, end) are dropped too. Survivors, their ids
// moved by `id_delta`, go to `visit`. `log` (may be NULL) is read instead of
// the flash where it covers it; payloads taken from it reach the visitor as
// memory (valid bit clear).
struct lfs_traverse_query {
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
    const struct lfs_log_copy *log;
};

int lfs_dir_traverse(lfs_t *lfs, struct lfs_traverse_query query);
int lfs_commit_size_cb(void *size, lfs_tag_t tag, const void *buffer);

#endif
