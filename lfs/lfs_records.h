// On-disk records: the tag word and its accessors, block pairs, the skip-list
// reference, the superblock record and the global state, with their
// little-endian codecs. Pure functions; no device access.
//
// Tag word (stored big-endian, XOR-chained with the previous tag):
//   [31] valid bit (0 = valid) [30..20] type [19..10] id [9..0] size
#ifndef LFS_RECORDS_H
#define LFS_RECORDS_H

#include "lfs.h"
#include "lfs_util.h"

// The 8 name bytes of the superblock entry, 0x6c 0x69 ... 0x73.
extern const uint8_t LFS_SUPERBLOCK_MAGIC[8];

static inline lfs_tag_t lfs_mktag(uint32_t type, uint32_t id, uint32_t size) {
    return (type << 20) | (id << 10) | size;
}

static inline bool lfs_tag_is_valid(lfs_tag_t tag) {
    return !(tag & 0x80000000);
}

static inline bool lfs_tag_is_delete(lfs_tag_t tag) {
    return ((int32_t)(tag << 22) >> 22) == -1;
}

static inline uint16_t lfs_tag_class(lfs_tag_t tag) {
    return (uint16_t)((tag & 0x70000000) >> 20);
}

static inline uint16_t lfs_tag_type(lfs_tag_t tag) {
    return (uint16_t)((tag & 0x7ff00000) >> 20);
}

static inline uint8_t lfs_tag_chunk(lfs_tag_t tag) {
    return (uint8_t)((tag & 0x0ff00000) >> 20);
}

static inline int8_t lfs_tag_splice(lfs_tag_t tag) {
    return (int8_t)lfs_tag_chunk(tag);
}

static inline uint16_t lfs_tag_id(lfs_tag_t tag) {
    return (uint16_t)((tag & 0x000ffc00) >> 10);
}

static inline lfs_size_t lfs_tag_size(lfs_tag_t tag) {
    return tag & 0x000003ff;
}

// Bytes the tag and its payload occupy; a deleted attribute occupies 4.
static inline lfs_size_t lfs_tag_disk_size(lfs_tag_t tag) {
    return 4 + ((tag + (lfs_tag_is_delete(tag) ? 1u : 0u)) & 0x3ff);
}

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

// In-place codecs: convert a record held in memory between host order and
// the little-endian words of the disk.
void lfs_pair_fromle32(lfs_block_t pair[2]);
void lfs_pair_tole32(lfs_block_t pair[2]);
void lfs_ctz_fromle32(struct lfs_ctz *ctz);
void lfs_ctz_tole32(struct lfs_ctz *ctz);
void lfs_superblock_fromle32(lfs_superblock_t *superblock);
void lfs_superblock_tole32(lfs_superblock_t *superblock);
void lfs_gstate_fromle32(lfs_gstate_t *gstate);
void lfs_gstate_tole32(lfs_gstate_t *gstate);

// Global state: XOR of the deltas of all pairs. tag bits 0-9 hold the orphan
// count in memory; bit 31 is set exactly when it is not 0.
void lfs_gstate_xor(lfs_gstate_t *a, const lfs_gstate_t *b);
bool lfs_gstate_is_zero(const lfs_gstate_t *a);
bool lfs_gstate_has_orphans(const lfs_gstate_t *a);
uint8_t lfs_gstate_orphan_count(const lfs_gstate_t *a);
bool lfs_gstate_has_move(const lfs_gstate_t *a);
bool lfs_gstate_has_move_here(const lfs_gstate_t *a, const lfs_block_t pair[2]);

#endif
