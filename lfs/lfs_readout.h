// Read-only inspection of an image: the metadata log of any block as it lies
// on the flash (commits, CRC results, tags), pairs and the metadata list, the
// superblock wherever it lives, skip-lists, the global state. Nothing here
// writes to the device.
//
// Two kinds of calls. Those taking a `const struct lfs_config *` need no
// instance and no mount: only the configuration's read callback, block_size,
// block_count and a caller's scratch buffer of block_size bytes (4-byte
// aligned), into which each block looked at is read from offset 0 in a few
// calls of whole read units, only as far as the call needs. They work on images that do
// not mount (finding the block size, searching for the superblock) and equally beside a
// mounted instance (pass lfs->cfg). Those taking an `lfs_t *` work on a mounted instance
// through its caches.
//
// Every call returns 0 (or a count, or 1 for "found") on success and a
// negative LFS_ERR_* code or a device callback's error on failure.
#ifndef LFS_INSPECT_H
#define LFS_INSPECT_H

#include "lfs.h"

#ifdef __cplusplus
extern "C" {
#endif

// --- tag fields ------------------------------------------------------------

// A tag word in host order: [31] invalid, [30..20] type, [19..10] id,
// [9..0] size (0x3ff: the attribute is deleted and has no payload).
static inline uint16_t lfs_inspect_tag_type(lfs_tag_t tag) {
    return (uint16_t)((tag >> 20) & 0x7ff);
}
static inline uint16_t lfs_inspect_tag_id(lfs_tag_t tag) {
    return (uint16_t)((tag >> 10) & 0x3ff);
}
static inline lfs_size_t lfs_inspect_tag_size(lfs_tag_t tag) {
    return tag & 0x3ff;
}
static inline bool lfs_inspect_tag_is_delete(lfs_tag_t tag) {
    return (tag & 0x3ff) == 0x3ff;
}

// The id of attributes of the pair itself (tails, global state, CRC).
#define LFS_INSPECT_NO_ID 0x3ff

// --- records ----------------------------------------------------------------

// The superblock record, in host order.
typedef struct lfs_superblock {
    uint32_t version;
    lfs_size_t block_size;
    lfs_size_t block_count;
    lfs_size_t name_max;
    lfs_size_t file_max;
    lfs_size_t attr_max;
} lfs_superblock_t;

// A global state (the XOR of deltas, or one pair's delta) in plain fields.
struct lfs_inspect_gstate {
    bool orphans;          // orphans may exist
    uint8_t orphan_count;  // in a mounted instance's state; 0 in stored deltas
    bool move_pending;     // entry move_id of move_pair awaits deletion
    uint16_t move_id;
    lfs_block_t move_pair[2];
};

// --- one metadata block -------------------------------------------------------

// How a commit ended.
enum lfs_inspect_commit_state {
    LFS_INSPECT_COMMIT_VALID = 0,    // its CRC attribute holds the CRC computed
    LFS_INSPECT_COMMIT_BAD_CRC = 1,  // a CRC attribute with another value
    LFS_INSPECT_COMMIT_CUT = 2,      // attributes but no CRC attribute before an
                                     // invalid tag or the end of the block
};

// Why the scan of a block stopped after its last accepted commit.
enum lfs_inspect_end {
    LFS_INSPECT_END_CLEAN = 0,       // the next word decodes invalid: appendable
    LFS_INSPECT_END_BAD_CRC = 1,     // the next commit's CRC does not hold
    LFS_INSPECT_END_CUT = 2,         // the next commit is cut off (torn write)
    LFS_INSPECT_END_FULL = 3,        // no room for another word in the block
    LFS_INSPECT_END_UNREADABLE = 4,  // the device reported the next bytes corrupt
};

// One commit of a block: from `off` (its first tag; 4 for the first commit,
// whose CRC also covers the revision) over `size` bytes, to the end of its
// last CRC attribute or, when it failed, to where the scan stopped. A
// commit closed by several CRC attributes shows as one record per attribute.
struct lfs_inspect_commit {
    uint32_t index;  // 0 for the block's first commit
    lfs_off_t off;
    lfs_size_t size;
    int state;              // enum lfs_inspect_commit_state
    uint32_t crc_stored;    // the CRC attribute's value (0 when cut)
    uint32_t crc_computed;  // over the commit as read
    lfs_size_t tags;        // attributes before its CRC attribute
};

// One attribute of an accepted commit, as written (ids are those of the
// commit that wrote it, not renumbered by later creations and deletions).
struct lfs_inspect_tag {
    lfs_tag_t tag;  // decoded, host order, valid bit clear
    uint16_t type;
    uint16_t id;
    lfs_size_t size;  // payload bytes: 0 for a deleted attribute
    lfs_block_t block;
    lfs_off_t off;           // of the tag word; the payload follows it
    uint32_t commit;         // index of its commit
    const uint8_t *payload;  // in the scratch buffer, during the callback
};

// What a scan reports as it goes; either callback may be NULL. A non-zero
// return stops the scan, which then returns that value.
struct lfs_inspect_visitor {
    int (*commit)(void *data, const struct lfs_inspect_commit *commit);
    int (*tag)(void *data, const struct lfs_inspect_tag *tag);
    void *data;
};

// A block's log and the state its accepted commits leave.
struct lfs_inspect_block {
    lfs_block_t block;
    uint32_t rev;
    uint32_t commits;   // accepted
    lfs_off_t end;      // end of the last accepted commit; 0 when none
    int end_state;      // enum lfs_inspect_end
    lfs_off_t stop;     // where the scan stopped reading
    bool rest_uniform;  // bytes [end or 4, block_size) all equal rest_byte
    uint8_t rest_byte;  //   (an erased rest reads as one value)
    uint32_t log_crc;   // CRC of bytes [0, end): tells copies apart
    uint16_t count;     // entries
    bool has_tail;
    bool split;  // the tail is hard: the directory goes on there
    lfs_block_t tail[2];
    bool has_superblock;  // an entry names the magic and has its record
    uint16_t superblock_id;
    lfs_superblock_t superblock;
    bool has_gdelta;
    lfs_gstate_t gdelta;  // as stored; lfs_inspect_gstate_decode reads it
};

// Reads `block` into `buffer` and scans its log, calling `visitor`
// (may be NULL) for every commit met, accepted or not, then for every
// attribute of the accepted commits (CRC attributes aside). 0 or an error;
// LFS_ERR_INVAL for a block outside the device. A read that reports
// LFS_ERR_CORRUPT ends the log there (LFS_INSPECT_END_UNREADABLE).
int lfs_inspect_block_scan(const struct lfs_config *cfg, lfs_block_t block, void *buffer,
                           const struct lfs_inspect_visitor *visitor,
                           struct lfs_inspect_block *out);

// --- pairs and the metadata list -------------------------------------------

// Both blocks of a pair and which one a fetch reads: `current` is the index
// (0 or 1) of the block with the newer revision that holds an accepted
// commit, else of its partner when that one does, else -1.
struct lfs_inspect_pair {
    lfs_block_t pair[2];
    struct lfs_inspect_block blocks[2];
    int current;
};

// Scans both blocks of `pair` (no visitor: scan the current block again for
// its commits and tags). LFS_ERR_INVAL when a block lies outside the device.
int lfs_inspect_pair_scan(const struct lfs_config *cfg, const lfs_block_t pair[2],
                          void *buffer, struct lfs_inspect_pair *out);

// Why a walk of the metadata list ended early.
enum lfs_inspect_walk_fault {
    LFS_INSPECT_WALK_OK = 0,
    LFS_INSPECT_WALK_LOOP = 1,        // the list comes back to a pair
    LFS_INSPECT_WALK_OUTSIDE = 2,     // a tail names a block outside the device
    LFS_INSPECT_WALK_UNREADABLE = 3,  // a pair with no accepted commit
};

// The walk of the metadata list from {0, 1}, following every tail. Also
// collects what a mount collects: the XOR of the deltas, and the last pair
// holding a superblock entry (the root) with its record.
struct lfs_inspect_walk {
    lfs_block_t next[2];  // the pair the next step scans (the bad tail after a
                          // fault of kind OUTSIDE)
    lfs_size_t steps;     // pairs given so far
    int fault;            // enum lfs_inspect_walk_fault
    lfs_gstate_t gstate;  // XOR of the stored deltas so far
    bool has_root;
    lfs_block_t root[2];
    lfs_superblock_t superblock;
    // loop detection (teleporting tortoise): not for callers
    lfs_block_t mark[2];
    lfs_size_t mark_steps;
    lfs_size_t mark_span;
};

void lfs_inspect_walk_start(struct lfs_inspect_walk *walk);

// One step: 1 with the next pair scanned into `out`, 0 at the end of the list,
// LFS_ERR_CORRUPT with walk->fault set when the list loops, leaves the device
// or meets a pair with no accepted commit (that pair is given first, with
// current -1; the step after it fails). A list never takes more steps than
// the device has pairs.
int lfs_inspect_walk_next(const struct lfs_config *cfg, struct lfs_inspect_walk *walk,
                          void *buffer, struct lfs_inspect_pair *out);

// The superblock as a mount finds it: walks the whole list. 1 with the root
// pair and its record in `walk`, 0 when no pair on the list holds one, or
// LFS_ERR_CORRUPT as the walk fails (walk->has_root tells whether one was
// met before).
int lfs_inspect_superblock_find(const struct lfs_config *cfg, void *buffer,
                                struct lfs_inspect_walk *walk);

// The fields of a stored global state (a delta, or a walk's XOR).
void lfs_inspect_gstate_decode(const lfs_gstate_t *stored,
                               struct lfs_inspect_gstate *out);

// --- finding an image's geometry -----------------------------------------------

// What a probe finds.
struct lfs_inspect_probe {
    uint32_t rev;
    lfs_superblock_t superblock;
    uint32_t commits;
    lfs_block_t pair[2];  // where: the block probed (and LFS_BLOCK_NULL), or
                          // the pair a geometry probe found it in
    // the block's state also when it holds no superblock: an expanded
    // superblock pair has no entries and a hard tail
    uint16_t count;
    bool has_tail;
    bool split;
    lfs_block_t tail[2];
};

// Whether `block` of a device of cfg->block_size blocks (a candidate size)
// holds an accepted commit with the superblock entry: 1 with its record in
// `out`, 0 when not (`out` then still tells the block's revision, commits,
// entries and tail), or a device error. Reading more than the real block
// size is harmless: the scan stops at the end of the log, and reads only
// as far as the log goes.
int lfs_inspect_probe_block(const struct lfs_config *cfg, lfs_block_t block, void *buffer,
                            struct lfs_inspect_probe *out);

// Whether cfg->block_size is the block size of the image: 1 when the
// superblock pair {0, 1} holds the superblock entry, or, once it expanded
// and holds only a hard tail, the pair that tail names does, and the record
// names this block size; 0 when not; or a device error. `out` gets the
// record of the newer block and the pair holding it.
int lfs_inspect_probe_geometry(const struct lfs_config *cfg, void *buffer,
                               struct lfs_inspect_probe *out);

// --- skip-lists -------------------------------------------------------------

// Why a skip-list walk failed (with LFS_ERR_CORRUPT).
enum lfs_inspect_ctz_fault {
    LFS_INSPECT_CTZ_OK = 0,
    LFS_INSPECT_CTZ_OUTSIDE = 1,   // a block outside the device
    LFS_INSPECT_CTZ_LOOP = 2,      // a block met twice
    LFS_INSPECT_CTZ_TOO_LONG = 3,  // more blocks than the device holds
};

// Calls `cb` with the blocks of the skip-list {head, size}, from the head
// (highest index) down to index 0, each with its index; a non-zero return
// stops the walk and is returned. 0, or LFS_ERR_CORRUPT with *fault set. The
// pointers are read read_size bytes at a time into `buffer` (at least
// read_size bytes). `seen`, when given, is a caller's bitmap of
// (block_count + 31) / 32 words, cleared here, that finds a repeated block;
// without it a repeat is not told from a long list.
int lfs_inspect_ctz_blocks(const struct lfs_config *cfg, lfs_block_t head,
                           lfs_size_t size, void *buffer, uint32_t *seen,
                           int (*cb)(void *data, lfs_size_t index, lfs_block_t block),
                           void *data, int *fault);

// Data blocks of a skip-list of `size` bytes on blocks of cfg->block_size:
// what a file of that size takes once it no longer fits inline.
lfs_size_t lfs_inspect_ctz_count(const struct lfs_config *cfg, lfs_size_t size);

// The magic the superblock entry names, LFS_INSPECT_MAGIC_BYTES bytes, at
// LFS_INSPECT_MAGIC_OFFSET in the first commit of a superblock block: what a
// search of raw bytes for images looks for before it probes.
#define LFS_INSPECT_MAGIC_BYTES 8
#define LFS_INSPECT_MAGIC_OFFSET 8
const uint8_t *lfs_inspect_magic(void);

// --- a mounted instance -----------------------------------------------------

// Fetches `pair` into `dir` as the core reads it (newest block with an
// accepted commit): 0, LFS_ERR_CORRUPT when neither block has one.
int lfs_inspect_fetch(lfs_t *lfs, lfs_mdir_t *dir, const lfs_block_t pair[2]);

// What lfs_inspect_pair_scan of `pair` would find, told from the fetch
// cache without reading the device: 1 when the pair's blocks are unchanged
// since the instance last fetched it and the scan would find one block of a
// strictly newer revision than the other, holding accepted commits and
// ending LFS_INSPECT_END_CLEAN; 0 when the cache cannot tell (none kept,
// changed since, or any other state: scan the pair then).
int lfs_inspect_pair_clean(lfs_t *lfs, const lfs_block_t pair[2]);

// How lfs_inspect_get matches a type.
enum lfs_inspect_match {
    LFS_INSPECT_MATCH_TYPE = 0,   // exactly `type`
    LFS_INSPECT_MATCH_CLASS = 1,  // any type of `type`'s class (e.g. 0x200:
                                  // directory, inline or skip-list struct)
    LFS_INSPECT_MATCH_NAME = 2,   // a listed entry name (file or directory;
                                  // never the superblock's)
};

// The newest attribute of entry `id` in the fetched `dir` matching `type`:
// its tag (type, id, full size) with min(size, stored) payload bytes in
// `buffer`, LFS_ERR_NOENT when there is none, or an error.
lfs_stag_t lfs_inspect_get(lfs_t *lfs, const lfs_mdir_t *dir, int match, uint16_t type,
                           uint16_t id, void *buffer, lfs_size_t size);

// Resolves `path` from the root: the entry's tag with *dir the pair holding
// it and *id its id; for the root itself a directory tag of id
// LFS_INSPECT_NO_ID, *dir then not fetched (its tail is the root pair).
// LFS_ERR_NOENT, LFS_ERR_NOTDIR or an error.
lfs_stag_t lfs_inspect_find(lfs_t *lfs, lfs_mdir_t *dir, const char *path, uint16_t *id);

// Searches the directory whose first pair is `head`, over its split pairs,
// for the entry `name` (`len` bytes): its tag or LFS_ERR_NOENT, *dir the pair
// searched last, *id the entry's id there.
lfs_stag_t lfs_inspect_find_name(lfs_t *lfs, lfs_mdir_t *dir, const lfs_block_t head[2],
                                 const char *name, lfs_size_t len, uint16_t *id);

// The mounted instance's global state.
void lfs_inspect_mounted_gstate(const lfs_t *lfs, struct lfs_inspect_gstate *out);

// The root pair the mount found.
void lfs_inspect_root(const lfs_t *lfs, lfs_block_t root[2]);

// The superblock record of the mounted root: 0 or an error.
int lfs_inspect_superblock(lfs_t *lfs, lfs_superblock_t *out);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif
