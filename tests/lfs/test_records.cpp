// On-disk records: tag words through every accessor, pair identity, the
// little-endian layout of the record codecs, and the global-state operations.
#include <gtest/gtest.h>

#include <cstring>

#include "lfs_records.h"

namespace {

// One row holds a tag word and the value expected from every accessor; `what` labels the row in
// the failure trace.
struct TagCase {
    const char *what;
    lfs_tag_t tag;
    // Validity follows bit 31 alone: it must be clear, so the zero word is valid and 0xffffffff is
    // not. is_delete is about the size field, where 0x3ff makes it true. A tag of type
    // LFS_TYPE_DELETE with size 0 is therefore not a delete in this sense.
    bool valid, is_delete;
    // The class is the top three bits of the 11-bit type, so 0x374 falls in class 0x300 and 0x4ff
    // in class 0x400.
    uint16_t cls, type;
    uint8_t chunk;
    // The splice is the chunk byte read as a signed number: 0x01 gives 1, while 0xff gives -1.
    // That is how a create and a delete tag say by how much the entry count changes.
    int8_t splice;
    uint16_t id;
    // The size on disk includes the 4 bytes of the tag itself, so 12 becomes 16 and 0x3fe becomes
    // 0x402. Size 0x3ff stands for no data at all and gives just 4.
    lfs_size_t size, disk_size;
};

TEST(LfsTag, EveryAccessorOverATableOfTags) {
    const TagCase cases[] = {
        {"file name", lfs_mktag(LFS_TYPE_REG, 5, 12), true, false, 0x000, 0x001, 0x01, 1,
         5, 12, 16},
        {"directory name", lfs_mktag(LFS_TYPE_DIR, 0x3fe, 32), true, false, 0x000, 0x002,
         0x02, 2, 0x3fe, 32, 36},
        {"superblock name", lfs_mktag(LFS_TYPE_SUPERBLOCK, 0, 8), true, false, 0x000,
         0x0ff, 0xff, -1, 0, 8, 12},
        {"dir struct", lfs_mktag(LFS_TYPE_DIRSTRUCT, 3, 8), true, false, 0x200, 0x200,
         0x00, 0, 3, 8, 12},
        {"largest inline struct", lfs_mktag(LFS_TYPE_INLINESTRUCT, 1, 0x3fe), true, false,
         0x200, 0x201, 0x01, 1, 1, 0x3fe, 0x402},
        {"ctz struct", lfs_mktag(LFS_TYPE_CTZSTRUCT, 2, 8), true, false, 0x200, 0x202,
         0x02, 2, 2, 8, 12},
        {"user attribute t", lfs_mktag(LFS_TYPE_USERATTR + 0x74, 7, 4), true, false,
         0x300, 0x374, 0x74, 0x74, 7, 4, 8},
        {"deleted user attribute", lfs_mktag(LFS_TYPE_USERATTR + 0x63, 7, 0x3ff), true,
         true, 0x300, 0x363, 0x63, 0x63, 7, 0x3ff, 4},
        {"create", lfs_mktag(LFS_TYPE_CREATE, 4, 0), true, false, 0x400, 0x401, 0x01, 1,
         4, 0, 4},
        {"delete", lfs_mktag(LFS_TYPE_DELETE, 4, 0), true, false, 0x400, 0x4ff, 0xff, -1,
         4, 0, 4},
        {"crc with reset bit", lfs_mktag(LFS_TYPE_CRC + 1, 0x3ff, 24), true, false, 0x500,
         0x501, 0x01, 1, 0x3ff, 24, 28},
        {"hard tail", lfs_mktag(LFS_TYPE_HARDTAIL, 0x3ff, 8), true, false, 0x600, 0x601,
         0x01, 1, 0x3ff, 8, 12},
        {"move state", lfs_mktag(LFS_TYPE_MOVESTATE, 0x3ff, 12), true, false, 0x700,
         0x7ff, 0xff, -1, 0x3ff, 12, 16},
        {"valid bit set", 0x80000000u | lfs_mktag(LFS_TYPE_REG, 1, 3), false, false,
         0x000, 0x001, 0x01, 1, 1, 3, 7},
        {"erased word", 0xffffffffu, false, true, 0x700, 0x7ff, 0xff, -1, 0x3ff, 0x3ff,
         4},
        {"zero word", 0, true, false, 0x000, 0x000, 0x00, 0, 0, 0, 4},
    };
    for (const TagCase &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(lfs_tag_is_valid(c.tag), c.valid);
        EXPECT_EQ(lfs_tag_is_delete(c.tag), c.is_delete);
        EXPECT_EQ(lfs_tag_class(c.tag), c.cls);
        EXPECT_EQ(lfs_tag_type(c.tag), c.type);
        EXPECT_EQ(lfs_tag_chunk(c.tag), c.chunk);
        EXPECT_EQ(lfs_tag_splice(c.tag), c.splice);
        EXPECT_EQ(lfs_tag_id(c.tag), c.id);
        EXPECT_EQ(lfs_tag_size(c.tag), c.size);
        EXPECT_EQ(lfs_tag_disk_size(c.tag), c.disk_size);
    }
}

TEST(LfsTag, MktagPlacesFieldsInTheirBits) {
    // With every field at its maximum, the 11-bit type and the two 10-bit fields fill bits 0 to
    // 30. Bit 31 stays clear, so a tag built from fields in range comes out valid. The next three
    // lines pin the shifts one at a time: type at bit 20, id at bit 10, size at bit 0.
    EXPECT_EQ(lfs_mktag(0x7ff, 0x3ff, 0x3ff), 0x7fffffffu);
    EXPECT_EQ(lfs_mktag(0x401, 0, 0), 0x40100000u);
    EXPECT_EQ(lfs_mktag(0, 1, 0), 0x00000400u);
    EXPECT_EQ(lfs_mktag(0, 0, 1), 0x00000001u);
}

TEST(LfsPair, IdentityIsSharingABlock) {
    struct {
        lfs_block_t a[2], b[2];
        // The comparison returns 0 as soon as the pairs have one block in common, in whichever
        // position: {5,1} and {3,5} match through block 5. It is not an ordering, just a match or
        // a mismatch.
        int cmp;
        // This is the stricter test: both blocks must agree, in either order, so {0,1} equals
        // {1,0} but not {1,2}.
        bool same;
    } cases[] = {
        {{0, 1}, {0, 1}, 0, true},  {{0, 1}, {1, 0}, 0, true},
        {{0, 1}, {1, 2}, 0, false}, {{5, 1}, {3, 5}, 0, false},
        {{0, 1}, {2, 3}, 1, false}, {{7, 9}, {9, 8}, 0, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "{" << c.a[0] << "," << c.a[1] << "} {"
                                        << c.b[0] << "," << c.b[1] << "}");
        EXPECT_EQ(lfs_pair_cmp(c.a, c.b), c.cmp);
        EXPECT_EQ(lfs_pair_same(c.a, c.b), c.same);
    }

    // One null block in either position is enough to make the whole pair null.
    const lfs_block_t nulls[][2] = {{LFS_BLOCK_NULL, 1}, {1, LFS_BLOCK_NULL}};
    for (const auto &p : nulls) {
        EXPECT_TRUE(lfs_pair_isnull(p));
    }
    // The inline marker is a different reserved value from the null one, so a pair that carries it
    // must not be taken for null.
    const lfs_block_t inl[2] = {LFS_BLOCK_INLINE, 0};
    EXPECT_FALSE(lfs_pair_isnull(inl));

    lfs_block_t p[2] = {4, 9};
    lfs_pair_swap(p);
    EXPECT_EQ(p[0], 9u);
    EXPECT_EQ(p[1], 4u);
}

// Encodes `rec` and checks the bytes are the disk's little-endian words;
// decodes them back and compares with the original.
template <typename T, size_t N>
void expect_le_layout(const T &rec, void (*encode)(uint8_t *, const T *),
                      void (*decode)(T *, const uint8_t *), const uint32_t (&words)[N]) {
    // The word list has to cover the whole record. With the size equal to 4 * N there is no room
    // for padding either, which the memcmp at the end depends on.
    ASSERT_EQ(sizeof(T), 4 * N);
    uint8_t bytes[4 * N];
    // The fill value makes a byte that the encoder leaves untouched show up as a mismatch; zeros
    // could hide it, since many expected bytes are zero.
    memset(bytes, 0xa5, sizeof(bytes));
    encode(bytes, &rec);
    for (size_t i = 0; i < N; i++) {
        EXPECT_EQ(bytes[4 * i + 0], (uint8_t)words[i]) << "word " << i;
        EXPECT_EQ(bytes[4 * i + 1], (uint8_t)(words[i] >> 8)) << "word " << i;
        EXPECT_EQ(bytes[4 * i + 2], (uint8_t)(words[i] >> 16)) << "word " << i;
        EXPECT_EQ(bytes[4 * i + 3], (uint8_t)(words[i] >> 24)) << "word " << i;
    }
    T back;
    // Filled with another pattern for the same reason: a field that the decoder skips keeps 0x5a
    // bytes and fails the comparison with the original.
    memset(&back, 0x5a, sizeof(back));
    decode(&back, bytes);
    EXPECT_EQ(memcmp(&back, &rec, sizeof(T)), 0);
}

// The pair codec works on a bare array of two blocks, while expect_le_layout wants a record type
// T. This struct and the two adapters below bridge the two.
struct Pair {
    lfs_block_t p[2];
};
void pair_encode(uint8_t *out, const Pair *x) {
    lfs_pair_encode(out, x->p);
}
void pair_decode(Pair *x, const uint8_t *in) {
    lfs_pair_decode(x->p, in);
}

TEST(LfsRecords, CodecsWriteLittleEndianWordsAndRoundTrip) {
    {
        SCOPED_TRACE("superblock");
        // The expected words below are in field order, so swapping two fields in a codec fails
        // here even if encoder and decoder agree with each other.
        lfs_superblock_t sb = {LFS_DISK_VERSION, 4096, 256, 32, 2147483647, 1022};
        const uint32_t words[] = {0x00020000, 4096, 256, 32, 2147483647, 1022};
        expect_le_layout(sb, lfs_superblock_encode, lfs_superblock_decode, words);
    }
    {
        SCOPED_TRACE("pair");
        // All eight bytes differ, so any wrong byte order is visible; the first word must start
        // with 0x04 on disk.
        Pair p = {{0x01020304, 0xa0b0c0d0}};
        const uint32_t words[] = {0x01020304, 0xa0b0c0d0};
        expect_le_layout(p, pair_encode, pair_decode, words);
    }
    {
        SCOPED_TRACE("ctz");
        struct lfs_ctz ctz = {77, 123456};
        const uint32_t words[] = {77, 123456};
        expect_le_layout(ctz, lfs_ctz_encode, lfs_ctz_decode, words);
    }
    {
        SCOPED_TRACE("gstate");
        // The tag is stored like any other word: type 0x4ff shifted by 20 plus id 3 shifted by 10
        // gives 0x4ff00c00.
        lfs_gstate_t g = {lfs_mktag(LFS_TYPE_DELETE, 3, 0), {8, 9}};
        const uint32_t words[] = {0x4ff00c00, 8, 9};
        expect_le_layout(g, lfs_gstate_encode, lfs_gstate_decode, words);
    }
}

TEST(LfsGstate, OperationsReadOrphansAndMovesFromTheTag) {
    const lfs_block_t here[2] = {4, 5};
    // Shares just block 4 with `here`, and in the other position. A move is matched by a common
    // block, so this pair must still be recognised as the move's source.
    const lfs_block_t crossed[2] = {6, 4};
    const lfs_block_t elsewhere[2] = {6, 7};
    struct {
        const char *what;
        lfs_gstate_t g;
        bool zero, orphans;
        // The count is returned in 8 bits, so a tag with size field 0x105 (261) reports 5. Orphans
        // are present whenever the size field is not zero.
        uint8_t count;
        // A move is recognised by the type bits of the tag, not by the pair: {4, 5} with a zero
        // tag is no move, though the state as a whole is not zero either.
        bool move, move_here, move_crossed, move_elsewhere;
    } cases[] = {
        {"zero", {0, {0, 0}}, true, false, 0, false, false, false, false},
        {"two orphans",
         {0x80000002u, {0, 0}},
         false,
         true,
         2,
         false,
         false,
         false,
         false},
        // only bit 31: no count, and bit 31 is not part of the type class
        {"bit 31 only",
         {0x80000000u, {0, 0}},
         false,
         false,
         0,
         false,
         false,
         false,
         false},
        {"count past 8 bits",
         {0x80000105u, {0, 0}},
         false,
         true,
         5,
         false,
         false,
         false,
         false},
        {"pending move",
         {lfs_mktag(LFS_TYPE_DELETE, 3, 0), {4, 5}},
         false,
         false,
         0,
         true,
         true,
         true,
         false},
        {"move and orphan",
         {0x80000001u | lfs_mktag(LFS_TYPE_DELETE, 3, 0), {5, 4}},
         false,
         true,
         1,
         true,
         true,
         true,
         false},
        {"pair without move", {0, {4, 5}}, false, false, 0, false, false, false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(lfs_gstate_is_zero(&c.g), c.zero);
        EXPECT_EQ(lfs_gstate_has_orphans(&c.g), c.orphans);
        EXPECT_EQ(lfs_gstate_orphan_count(&c.g), c.count);
        EXPECT_EQ(lfs_gstate_has_move(&c.g), c.move);
        EXPECT_EQ(lfs_gstate_has_move_here(&c.g, here), c.move_here);
        EXPECT_EQ(lfs_gstate_has_move_here(&c.g, crossed), c.move_crossed);
        EXPECT_EQ(lfs_gstate_has_move_here(&c.g, elsewhere), c.move_elsewhere);
    }
}

TEST(LfsGstate, XorOfDeltasCancelsAndCombines) {
    lfs_gstate_t a = {0x80000001u, {3, 4}};
    const lfs_gstate_t b = {lfs_mktag(LFS_TYPE_DELETE, 2, 0), {1, 7}};
    // Global state is combined word by word with xor. The pair becomes {3 ^ 1, 4 ^ 7}, that is {2,
    // 3}, and the orphan bits and move bits of the two tags end up side by side because they do
    // not overlap.
    lfs_gstate_xor(&a, &b);
    EXPECT_EQ(a.tag, 0x80000001u ^ lfs_mktag(LFS_TYPE_DELETE, 2, 0));
    EXPECT_EQ(a.pair[0], 3u ^ 1u);
    EXPECT_EQ(a.pair[1], 4u ^ 7u);
    // Applying the same delta again takes it out, which leaves the starting value of `a`; xoring
    // that with an equal state must then give zero.
    lfs_gstate_xor(&a, &b);
    const lfs_gstate_t c = {0x80000001u, {3, 4}};
    lfs_gstate_xor(&a, &c);
    EXPECT_TRUE(lfs_gstate_is_zero(&a));
}

}  // namespace
