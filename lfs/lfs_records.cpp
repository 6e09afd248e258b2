// The superblock magic and codec, and the global-state operations.
#include "lfs_records.h"

// The name payload of the superblock entry.
const uint8_t LFS_SUPERBLOCK_MAGIC[LFS_MAGIC_BYTES] = {0x6c, 0x69, 0x74, 0x74,
                                                       0x6c, 0x65, 0x66, 0x73};

// Writes six little-endian words at offsets 0 to 20, 24 bytes in all; lfs_superblock_decode must
// read the same offsets.
void lfs_superblock_encode(uint8_t out[LFS_SUPERBLOCK_BYTES],
                           const lfs_superblock_t *sb) {
    lfs_put_le32(&out[0], sb->version);
    lfs_put_le32(&out[4], sb->block_size);
    lfs_put_le32(&out[8], sb->block_count);
    lfs_put_le32(&out[12], sb->name_max);
    lfs_put_le32(&out[16], sb->file_max);
    lfs_put_le32(&out[20], sb->attr_max);
}

void lfs_superblock_decode(lfs_superblock_t *sb, const uint8_t in[LFS_SUPERBLOCK_BYTES]) {
    sb->version = lfs_get_le32(&in[0]);
    sb->block_size = lfs_get_le32(&in[4]);
    sb->block_count = lfs_get_le32(&in[8]);
    sb->name_max = lfs_get_le32(&in[12]);
    sb->file_max = lfs_get_le32(&in[16]);
    sb->attr_max = lfs_get_le32(&in[20]);
}

// XOR makes the order of deltas irrelevant, and applying one twice cancels it: tag 5 ^ 3 ^ 3 is 5
// again.
void lfs_gstate_xor(lfs_gstate_t *a, const lfs_gstate_t *b) {
    a->tag ^= b->tag;
    a->pair[0] ^= b->pair[0];
    a->pair[1] ^= b->pair[1];
}

bool lfs_gstate_is_zero(const lfs_gstate_t *a) {
    return a->tag == 0 && a->pair[0] == 0 && a->pair[1] == 0;
}

// Tests the count bits, not bit 31, which lfs_fs_preporphans derives from them.
bool lfs_gstate_has_orphans(const lfs_gstate_t *a) {
    return lfs_tag_size(a->tag) != 0;
}

// lfs_fs_count_repair skips its decrement when this returns 0, so the count cannot drop below
// zero.
uint8_t lfs_gstate_orphan_count(const lfs_gstate_t *a) {
    return (uint8_t)lfs_tag_size(a->tag);
}

// a pending move is the only thing stored in the type field
bool lfs_gstate_has_move(const lfs_gstate_t *a) {
    return lfs_tag_class(a->tag) != 0;
}

// The move test must come first: with no move pending, lfs_fs_prep_move leaves pair {0, 0}, which
// would match any pair holding block 0, such as {0, 1}.
bool lfs_gstate_has_move_here(const lfs_gstate_t *a, const lfs_block_t pair[2]) {
    return lfs_gstate_has_move(a) && lfs_pair_cmp(a->pair, pair) == 0;
}
