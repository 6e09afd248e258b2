// On-disk records that are not inline in lfs_records.h: the superblock magic,
// the in-place little-endian codecs of pairs, skip-list references, the
// superblock record and the global state, and the global-state operations.
#include "lfs_records.h"

// The name payload of the superblock entry.
const uint8_t LFS_SUPERBLOCK_MAGIC[8] = {0x6c, 0x69, 0x74, 0x74, 0x6c, 0x65, 0x66, 0x73};

void lfs_pair_fromle32(lfs_block_t pair[2]) {
    pair[0] = lfs_fromle32(pair[0]);
    pair[1] = lfs_fromle32(pair[1]);
}

void lfs_pair_tole32(lfs_block_t pair[2]) {
    pair[0] = lfs_tole32(pair[0]);
    pair[1] = lfs_tole32(pair[1]);
}

void lfs_ctz_fromle32(struct lfs_ctz *ctz) {
    ctz->head = lfs_fromle32(ctz->head);
    ctz->size = lfs_fromle32(ctz->size);
}

void lfs_ctz_tole32(struct lfs_ctz *ctz) {
    ctz->head = lfs_tole32(ctz->head);
    ctz->size = lfs_tole32(ctz->size);
}

void lfs_superblock_fromle32(lfs_superblock_t *superblock) {
    superblock->version = lfs_fromle32(superblock->version);
    superblock->block_size = lfs_fromle32(superblock->block_size);
    superblock->block_count = lfs_fromle32(superblock->block_count);
    superblock->name_max = lfs_fromle32(superblock->name_max);
    superblock->file_max = lfs_fromle32(superblock->file_max);
    superblock->attr_max = lfs_fromle32(superblock->attr_max);
}

void lfs_superblock_tole32(lfs_superblock_t *superblock) {
    superblock->version = lfs_tole32(superblock->version);
    superblock->block_size = lfs_tole32(superblock->block_size);
    superblock->block_count = lfs_tole32(superblock->block_count);
    superblock->name_max = lfs_tole32(superblock->name_max);
    superblock->file_max = lfs_tole32(superblock->file_max);
    superblock->attr_max = lfs_tole32(superblock->attr_max);
}

void lfs_gstate_fromle32(lfs_gstate_t *gstate) {
    gstate->tag = lfs_fromle32(gstate->tag);
    gstate->pair[0] = lfs_fromle32(gstate->pair[0]);
    gstate->pair[1] = lfs_fromle32(gstate->pair[1]);
}

void lfs_gstate_tole32(lfs_gstate_t *gstate) {
    gstate->tag = lfs_tole32(gstate->tag);
    gstate->pair[0] = lfs_tole32(gstate->pair[0]);
    gstate->pair[1] = lfs_tole32(gstate->pair[1]);
}

void lfs_gstate_xor(lfs_gstate_t *a, const lfs_gstate_t *b) {
    a->tag ^= b->tag;
    a->pair[0] ^= b->pair[0];
    a->pair[1] ^= b->pair[1];
}

bool lfs_gstate_is_zero(const lfs_gstate_t *a) {
    return a->tag == 0 && a->pair[0] == 0 && a->pair[1] == 0;
}

bool lfs_gstate_has_orphans(const lfs_gstate_t *a) {
    return lfs_tag_size(a->tag) != 0;
}

uint8_t lfs_gstate_orphan_count(const lfs_gstate_t *a) {
    return (uint8_t)lfs_tag_size(a->tag);
}

// a pending move is the only thing stored in the type field
bool lfs_gstate_has_move(const lfs_gstate_t *a) {
    return lfs_tag_class(a->tag) != 0;
}

bool lfs_gstate_has_move_here(const lfs_gstate_t *a, const lfs_block_t pair[2]) {
    return lfs_gstate_has_move(a) && lfs_pair_cmp(a->pair, pair) == 0;
}
