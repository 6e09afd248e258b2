// The on-disk format in one place: the layout of a metadata block, the tag
// word with its fields and masks, every record's size and byte offsets, and
// one encode/decode pair per record. Pure definitions; no device access.
//
// A metadata block (offsets from the block start):
//
//   0      4                                     commit end (prog_size aligned)
//   | rev  | tag | payload | tag | payload | ... | crc tag | crc | padding |
//   | ...further commits, each starting where the previous one ended...    |
//   | bytes after the last accepted commit: ignored                         |
//
//   rev      32-bit little-endian revision count; the newer block of a pair
//            has the larger one (compared as a signed difference)
//   tag      32-bit big-endian, stored as (tag & LFS_TAG_CHAIN_MASK) ^ the
//            previous tag; LFS_TAG_CHAIN_START before the first tag of a block
//   crc tag  type LFS_TYPE_CRC + reset bit, id LFS_NO_ID, size 4 + padding;
//            after it the chain value flips bit 31 when the reset bit is 1
//   crc      little-endian lfs_crc from LFS_CRC_INIT over the commit up to and
//            including the crc tag word; padding is covered by no CRC and
//            split over several CRC attributes above LFS_CRC_PAD_MAX bytes
//
// Tag word (host order after decoding):
//
//   [31] invalid bit  [30..28 class | 27..20 chunk] type  [19..10] id  [9..0] size
//
// Payloads, every word little-endian unsigned 32-bit:
//
//   record                   tag type            offset width field
//   superblock name          SUPERBLOCK, id 0    0      8     LFS_SUPERBLOCK_MAGIC
//   superblock record        INLINESTRUCT, id 0  0      4     version
//                                                4      4     block_size
//                                                8      4     block_count
//                                                12     4     name_max
//                                                16     4     file_max
//                                                20     4     attr_max
//   directory struct (pair)  DIRSTRUCT           0      4     pair[0]
//                                                4      4     pair[1]
//   tail (pair)              SOFTTAIL/HARDTAIL   0      4     pair[0]
//                                                4      4     pair[1]
//   inline content           INLINESTRUCT        0      size  the file's bytes
//   skip-list reference      CTZSTRUCT           0      4     head block
//                                                4      4     file size
//   global-state delta       MOVESTATE           0      4     tag
//                                                4      4     pair[0]
//                                                8      4     pair[1]
//   CRC attribute            CRC                 0      4     crc
//                                                4      size-4 padding
//   skip-list pointers       (data block n >= 1) 4*k    4     block of n - 2^k,
//                                                             k = 0 .. ctz(n)
//
// In memory the global state's tag also carries the orphan count in its size
// field; bit 31 is set exactly when that count is not 0. A stored delta has
// size 0 there; a pending move is LFS_TYPE_DELETE with the moved entry's id.
#ifndef LFS_FORMAT_H
#define LFS_FORMAT_H

#include "lfs.h"
#include "lfs_readout.h"
#include "lfs_util.h"

// --- sizes and limits ----------------------------------------------------

#define LFS_TAG_BYTES 4      // a tag word
#define LFS_REV_BYTES 4      // the revision count at offset 0
#define LFS_CRC_BYTES 4      // the CRC value after a CRC tag
#define LFS_PAIR_BYTES 8     // directory struct and tails
#define LFS_CTZ_BYTES 8      // skip-list reference
#define LFS_GSTATE_BYTES 12  // global-state delta
#define LFS_SUPERBLOCK_BYTES 24
#define LFS_MAGIC_BYTES 8
#define LFS_CTZ_PTR_BYTES 4  // one skip-list pointer

// Room a commit keeps at the end of its block for the closing CRC tag and
// value.
#define LFS_COMMIT_CRC_RESERVE (LFS_TAG_BYTES + LFS_CRC_BYTES)

// Initial value of every CRC over the log.
#define LFS_CRC_INIT 0xffffffffu

// Bytes one CRC attribute spans after its tag word (CRC value and padding);
// also the largest inline file.
#define LFS_CRC_PAD_MAX 0x3fe
#define LFS_INLINE_MAX 0x3fe

// Splitting a pair: an upper part of its ids stays together only with fewer
// than LFS_SPLIT_IDS_MAX ids and at most block_size - LFS_SPLIT_MARGIN bytes
// (room for the header and tail the new pair also needs).
#define LFS_SPLIT_IDS_MAX 0xff
#define LFS_SPLIT_MARGIN 36

// The 8 name bytes of the superblock entry, 0x6c 0x69 ... 0x73.
extern const uint8_t LFS_SUPERBLOCK_MAGIC[LFS_MAGIC_BYTES];

// --- tag word ------------------------------------------------------------

#define LFS_TAG_INVALID 0x80000000u       // bit 31: set = not a valid tag
#define LFS_TAG_CHAIN_MASK 0x7fffffffu    // the bits a stored tag XOR-chains
#define LFS_TAG_TYPE_BITS 0x7ff00000u     // the 11-bit type field
#define LFS_TAG_CLASS_BITS 0x70000000u    // the type's 3-bit class
#define LFS_TAG_CHUNK_BITS 0x0ff00000u    // the type's 8-bit chunk
#define LFS_TAG_ID_BITS 0x000ffc00u       // the 10-bit id field
#define LFS_TAG_TYPE_ID_BITS 0x7ffffc00u  // type and id together
#define LFS_TAG_SIZE_BITS 0x000003ffu     // the 10-bit size field
#define LFS_TAG_TYPE_SHIFT 20
#define LFS_TAG_ID_SHIFT 10

// The id of an attribute of the pair itself (tails, global state, CRC) and
// "no entry" in memory.
#define LFS_NO_ID 0x3ff
// A tag's size that marks the attribute deleted (it then has no payload).
#define LFS_SIZE_DELETED 0x3ff

// Bit 31 of the in-memory global state: orphans may exist.
#define LFS_GSTATE_ORPHANS 0x80000000u

// First chain value of a block, and the state of a fresh tag search.
#define LFS_TAG_CHAIN_START 0xffffffffu

static inline constexpr lfs_tag_t lfs_mktag(uint32_t type, uint32_t id, uint32_t size) {
    return (type << LFS_TAG_TYPE_SHIFT) | (id << LFS_TAG_ID_SHIFT) | size;
}

static inline bool lfs_tag_is_valid(lfs_tag_t tag) {
    return !(tag & LFS_TAG_INVALID);
}

static inline bool lfs_tag_is_delete(lfs_tag_t tag) {
    return ((int32_t)(tag << 22) >> 22) == -1;
}

static inline uint16_t lfs_tag_class(lfs_tag_t tag) {
    return (uint16_t)((tag & LFS_TAG_CLASS_BITS) >> LFS_TAG_TYPE_SHIFT);
}

static inline uint16_t lfs_tag_type(lfs_tag_t tag) {
    return (uint16_t)((tag & LFS_TAG_TYPE_BITS) >> LFS_TAG_TYPE_SHIFT);
}

static inline uint8_t lfs_tag_chunk(lfs_tag_t tag) {
    return (uint8_t)((tag & LFS_TAG_CHUNK_BITS) >> LFS_TAG_TYPE_SHIFT);
}

static inline int8_t lfs_tag_splice(lfs_tag_t tag) {
    return (int8_t)lfs_tag_chunk(tag);
}

static inline uint16_t lfs_tag_id(lfs_tag_t tag) {
    return (uint16_t)((tag & LFS_TAG_ID_BITS) >> LFS_TAG_ID_SHIFT);
}

static inline lfs_size_t lfs_tag_size(lfs_tag_t tag) {
    return tag & LFS_TAG_SIZE_BITS;
}

// Bytes the tag and its payload occupy; a deleted attribute occupies 4.
static inline lfs_size_t lfs_tag_disk_size(lfs_tag_t tag) {
    return LFS_TAG_BYTES +
           ((tag + (lfs_tag_is_delete(tag) ? 1u : 0u)) & LFS_TAG_SIZE_BITS);
}

// Match masks of lookups (lfs_dir_get, fetch): which fields must be equal.
static constexpr lfs_tag_t LFS_MASK_TYPE = lfs_mktag(0x7ff, 0, 0);
static constexpr lfs_tag_t LFS_MASK_TYPE_ID = lfs_mktag(0x7ff, LFS_NO_ID, 0);
static constexpr lfs_tag_t LFS_MASK_CLASS_ID = lfs_mktag(0x700, LFS_NO_ID, 0);
static constexpr lfs_tag_t LFS_MASK_TYPE_SIZE = lfs_mktag(0x7ff, 0, LFS_SIZE_DELETED);
// Class and id, without type bit 0x080: the superblock's name type 0x0ff
// never matches a stored entry name (0x001, 0x002).
static constexpr lfs_tag_t LFS_MASK_LISTED_NAME_ID = lfs_mktag(0x780, LFS_NO_ID, 0);
static constexpr lfs_tag_t LFS_MASK_LISTED_NAME = lfs_mktag(0x780, 0, 0);
// Type bit 0x400 and id: with filter tag 0, the entry attributes (classes
// below LFS_TYPE_SPLICE) of one id.
static constexpr lfs_tag_t LFS_MASK_ENTRY_ATTRS_ID = lfs_mktag(0x400, LFS_NO_ID, 0);
// Type bits 0x600 and id: the tail class and above.
static constexpr lfs_tag_t LFS_MASK_TAIL_CLASSES_ID = lfs_mktag(0x600, LFS_NO_ID, 0);
// Type bit 0x100: set in the classes that match on their exact type
// (user attributes, the in-memory instructions, CRC, global state).
static constexpr lfs_tag_t LFS_MASK_EXACT_TYPE_BIT = lfs_mktag(0x100, 0, 0);

// In-memory instructions to the commit machinery (class 0x100); never on disk.
enum lfs_from {
    LFS_FROM_NOOP = 0x000,
    LFS_FROM_MOVE = 0x101,
    LFS_FROM_USERATTRS = 0x102,
};

// --- records and their codecs --------------------------------------------

// The superblock record lfs_superblock_t (what a mount checks against its
// configuration) is public, in lfs_readout.h.

// A block pair: directory struct, soft and hard tails.
static inline void lfs_pair_encode(uint8_t out[LFS_PAIR_BYTES],
                                   const lfs_block_t pair[2]) {
    lfs_put_le32(&out[0], pair[0]);
    lfs_put_le32(&out[4], pair[1]);
}

static inline void lfs_pair_decode(lfs_block_t pair[2],
                                   const uint8_t in[LFS_PAIR_BYTES]) {
    pair[0] = lfs_get_le32(&in[0]);
    pair[1] = lfs_get_le32(&in[4]);
}

// The skip-list reference {head, size}.
static inline void lfs_ctz_encode(uint8_t out[LFS_CTZ_BYTES], const struct lfs_ctz *ctz) {
    lfs_put_le32(&out[0], ctz->head);
    lfs_put_le32(&out[4], ctz->size);
}

static inline void lfs_ctz_decode(struct lfs_ctz *ctz, const uint8_t in[LFS_CTZ_BYTES]) {
    ctz->head = lfs_get_le32(&in[0]);
    ctz->size = lfs_get_le32(&in[4]);
}

// The global-state delta {tag, pair}.
static inline void lfs_gstate_encode(uint8_t out[LFS_GSTATE_BYTES],
                                     const lfs_gstate_t *g) {
    lfs_put_le32(&out[0], g->tag);
    lfs_pair_encode(&out[4], g->pair);
}

static inline void lfs_gstate_decode(lfs_gstate_t *g,
                                     const uint8_t in[LFS_GSTATE_BYTES]) {
    g->tag = lfs_get_le32(&in[0]);
    lfs_pair_decode(g->pair, &in[4]);
}

void lfs_superblock_encode(uint8_t out[LFS_SUPERBLOCK_BYTES], const lfs_superblock_t *sb);
void lfs_superblock_decode(lfs_superblock_t *sb, const uint8_t in[LFS_SUPERBLOCK_BYTES]);

#endif
