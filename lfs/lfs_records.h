// Operations on records held in memory: block-pair identity and the global
// state (XOR of deltas, orphan count, pending move). Pure functions; the
// layouts and codecs are in lfs_format.h.
#ifndef LFS_RECORDS_H
#define LFS_RECORDS_H

#include "lfs_format.h"

// Block pairs. Pair identity is always "shares a block" (lfs_pair_cmp == 0).
static inline bool lfs_pair_isnull(const lfs_block_t pair[2]) {
    return pair[0] == LFS_BLOCK_NULL || pair[1] == LFS_BLOCK_NULL;
}

static inline int lfs_pair_cmp(const lfs_block_t a[2], const lfs_block_t b[2]) {
    return !(a[0] == b[0] || a[1] == b[1] || a[0] == b[1] || a[1] == b[0]);
}

static inline void lfs_pair_swap(lfs_block_t pair[2]) {
    lfs_block_t t = pair[0];
    pair[0] = pair[1];
    pair[1] = t;
}

static inline bool lfs_pair_same(const lfs_block_t a[2], const lfs_block_t b[2]) {
    return (a[0] == b[0] && a[1] == b[1]) || (a[0] == b[1] && a[1] == b[0]);
}

// Global state: XOR of the deltas of all pairs. tag bits 0-9 hold the orphan
// count in memory; bit 31 is set exactly when it is not 0.
void lfs_gstate_xor(lfs_gstate_t *a, const lfs_gstate_t *b);
bool lfs_gstate_is_zero(const lfs_gstate_t *a);
bool lfs_gstate_has_orphans(const lfs_gstate_t *a);
uint8_t lfs_gstate_orphan_count(const lfs_gstate_t *a);
bool lfs_gstate_has_move(const lfs_gstate_t *a);
bool lfs_gstate_has_move_here(const lfs_gstate_t *a, const lfs_block_t pair[2]);

#endif
