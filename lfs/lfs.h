// Public interface of the flash file-system core: the records a caller owns
// (instance, handles, configuration), the constants of the on-disk format and
// the operations. Internal layers are declared in the other headers of lfs/.
#ifndef LFS_H
#define LFS_H

#include <stdbool.h>
#include <stdint.h>

// C linkage, so that C programs (C99 and later) link against the core too.
#ifdef __cplusplus
extern "C" {
#endif

#define LFS_VERSION_TEXT "v2.5.1"

// basic types
typedef uint32_t lfs_size_t;
typedef uint32_t lfs_off_t;
typedef uint32_t lfs_block_t;
typedef uint32_t lfs_tag_t;
typedef int32_t lfs_stag_t;

#define LFS_NAME_MAX 32
#define LFS_FILE_MAX 2147483647
#define LFS_ATTR_MAX 1022
#define LFS_DISK_VERSION 0x00020000

#define LFS_BLOCK_NULL ((lfs_block_t)-1)
#define LFS_BLOCK_INLINE ((lfs_block_t)-2)

// Error codes: 0 or a non-negative result on success, one of these on failure.
enum lfs_error {
    LFS_ERR_OK = 0,
    LFS_ERR_NOENT = -2,
    LFS_ERR_NOMEM = -12,
    LFS_ERR_EXIST = -17,
    LFS_ERR_NOTDIR = -20,
    LFS_ERR_ISDIR = -21,
    LFS_ERR_INVAL = -22,
    LFS_ERR_FBIG = -27,
    LFS_ERR_NOSPC = -28,
    LFS_ERR_NAMETOOLONG = -36,
    LFS_ERR_NOTEMPTY = -39,
    LFS_ERR_NOATTR = -61,
    LFS_ERR_CORRUPT = -84,
};

// Attribute types (11-bit type field of a tag).
enum lfs_type {
    LFS_TYPE_NAME = 0x000,
    LFS_TYPE_REG = 0x001,
    LFS_TYPE_DIR = 0x002,
    LFS_TYPE_SUPERBLOCK = 0x0ff,

    LFS_TYPE_STRUCT = 0x200,
    LFS_TYPE_DIRSTRUCT = 0x200,
    LFS_TYPE_INLINESTRUCT = 0x201,
    LFS_TYPE_CTZSTRUCT = 0x202,

    LFS_TYPE_USERATTR = 0x300,

    LFS_TYPE_SPLICE = 0x400,
    LFS_TYPE_CREATE = 0x401,
    LFS_TYPE_DELETE = 0x4ff,

    LFS_TYPE_CRC = 0x500,

    LFS_TYPE_TAIL = 0x600,
    LFS_TYPE_SOFTTAIL = 0x600,
    LFS_TYPE_HARDTAIL = 0x601,

    LFS_TYPE_GLOBALS = 0x700,
    LFS_TYPE_MOVESTATE = 0x7ff,
};

// Open flags and the handle's internal state flags.
enum lfs_open_flags {
    LFS_O_RDONLY = 0x1,
    LFS_O_WRONLY = 0x2,
    LFS_O_RDWR = 0x3,
    LFS_O_CREAT = 0x0100,
    LFS_O_EXCL = 0x0200,
    LFS_O_TRUNC = 0x0400,
    LFS_O_APPEND = 0x0800,

    LFS_F_DIRTY = 0x010000,
    LFS_F_WRITING = 0x020000,
    LFS_F_READING = 0x040000,
    LFS_F_ERRED = 0x080000,
    LFS_F_INLINE = 0x100000,
};

enum lfs_whence_flags {
    LFS_SEEK_SET = 0,
    LFS_SEEK_CUR = 1,
    LFS_SEEK_END = 2,
};

// Checks and tallies of the core's own work, for tests and benchmarks: a
// caller's record that a configuration may point at (lfs_config.checks),
// read and counted into while an instance uses that configuration. All
// zero is the normal behaviour.
struct lfs_self_checks {
    bool fetch_cache_shadow;     // check every fetch-cache answer against a real
                                 // scan, aborting on a difference (always on in
                                 // a build with LFS_FETCH_CACHE_SHADOW)
    bool no_fetch_cache_shadow;  // leave the answers unchecked even in a
                                 // build that checks them by default
    bool no_name_ranges;         // offer a name lookup every name of a cached
                                 // pair, even where none can sort after its key
    bool no_one_pass;            // keep every compaction on the filter that
                                 // compares each record with all later ones
    uint64_t traverse_items;     // items the compaction walks and plans took
};

// Levels of the core's diagnostic lines (see lfs_config.diag).
enum lfs_diag_level {
    LFS_DIAG_ERROR = 0,
    LFS_DIAG_WARN = 1,
    LFS_DIAG_DEBUG = 2,
};

struct lfs_config {
    void *context;
    int (*read)(const struct lfs_config *c, lfs_block_t block, lfs_off_t off,
                void *buffer, lfs_size_t size);
    int (*prog)(const struct lfs_config *c, lfs_block_t block, lfs_off_t off,
                const void *buffer, lfs_size_t size);
    int (*erase)(const struct lfs_config *c, lfs_block_t block);
    int (*sync)(const struct lfs_config *c);
    lfs_size_t read_size;
    lfs_size_t prog_size;
    lfs_size_t block_size;
    lfs_size_t block_count;
    int32_t block_cycles;
    lfs_size_t cache_size;
    lfs_size_t lookahead_size;
    void *read_buffer;
    void *prog_buffer;
    void *lookahead_buffer;
    lfs_size_t name_max;
    lfs_size_t file_max;
    lfs_size_t attr_max;
    lfs_size_t metadata_max;

    // Optional fetch cache: a caller-owned buffer of fetch_cache_size bytes,
    // 4-byte aligned, that lets a fetch of a pair not programmed or erased
    // since its last fetch skip the scan of its log, attribute gets on it
    // skip the walk of its log, and a lookup skip it with one comparison
    // when all its names sort before the one sought. NULL (and any size)
    // turns it off. Otherwise lfs_init requires fetch_cache_size >=
    // LFS_FETCH_CACHE_MIN(block_count), or refuses the configuration with
    // LFS_ERR_INVAL: 16 bytes of change counters and index per block, then
    // room for at least one pair. Every byte beyond holds more pairs (a pair
    // costs about 100 bytes plus 12 per tag in its log and 2 per entry, so
    // that a get goes straight to the tags of its entry; where that does
    // not fit, 8 per tag, and gets walk the list of them; where that does
    // not fit either, 8 per name, directory link and creation or deletion,
    // and gets walk the log); the oldest is dropped first. The buffer must stay
    // valid while the instance is in use; lfs_init clears it, so it may be
    // reused by the next format or mount. The cache sees every change made
    // through the core: a device changed behind the core's back while
    // mounted must not be given one.
    void *fetch_cache_buffer;
    lfs_size_t fetch_cache_size;

    // Optional compaction buffer: a caller-owned buffer of
    // compact_buffer_size bytes, 4-byte aligned, into which a compaction
    // reads the log it copies in one device read, instead of word by word
    // through the read cache. The rest of the buffer holds the tables that
    // decide in one pass which records survive (2 bytes per record of the
    // log, 8 per id it names and per deletion, up to 16 per user attribute);
    // a compaction whose tables do not fit compares each record with every
    // later one, as without a buffer. Four times block_size covers the logs
    // of ordinary use. NULL
    // (and any size) turns it off; otherwise lfs_init requires
    // compact_buffer_size >= block_size and the alignment, or refuses the
    // configuration with LFS_ERR_INVAL. Programs and erases, and so the
    // image written, are the same either way. The buffer must stay valid
    // while the instance is in use.
    void *compact_buffer;
    lfs_size_t compact_buffer_size;

    // Optional diagnostic sink. The core's diagnostic lines (damage it met
    // and worked around, refusals of a mount, notes on relocations and
    // repairs) are handed to it one call each, as
    // "lfs/lfs:LINE:LEVEL: message" without a newline (LEVEL "error",
    // "warn" or "debug", `level` the matching lfs_diag_level), with
    // diag_context as given. NULL: the lines are dropped. The core itself
    // never writes to standard output; only a broken internal rule or a
    // refused configuration is reported on standard error.
    void (*diag)(void *diag_context, int level, const char *line);
    void *diag_context;

    // Optional self-checks (struct lfs_self_checks); NULL: none.
    struct lfs_self_checks *checks;
};

// Smallest fetch_cache_size that lfs_init accepts for `block_count` blocks.
#define LFS_FETCH_CACHE_MIN(block_count) (16 * (lfs_size_t)(block_count) + 96)

// The rules a configuration must meet, in the order lfs_config_check (and
// lfs_init, which calls it) tests them.
enum lfs_config_rule {
    LFS_RULE_NONE = 0,
    LFS_RULE_READ_SIZE,        // read_size != 0
    LFS_RULE_PROG_SIZE,        // prog_size != 0
    LFS_RULE_CACHE_SIZE,       // cache_size != 0
    LFS_RULE_CACHE_READ,       // cache_size a multiple of read_size
    LFS_RULE_CACHE_PROG,       // cache_size a multiple of prog_size
    LFS_RULE_BLOCK_CACHE,      // block_size a multiple of cache_size
    LFS_RULE_SKIPLIST,         // the block holds a skip-list's largest pointer
                               // array (block_size at least 104)
    LFS_RULE_BLOCK_CYCLES,     // block_cycles != 0
    LFS_RULE_LOOKAHEAD_SIZE,   // lookahead_size > 0
    LFS_RULE_LOOKAHEAD_ALIGN,  // lookahead_size a multiple of 8, its buffer
                               // 4-byte aligned
    LFS_RULE_NAME_MAX,         // name_max <= LFS_NAME_MAX
    LFS_RULE_FILE_MAX,         // file_max <= LFS_FILE_MAX
    LFS_RULE_ATTR_MAX,         // attr_max <= LFS_ATTR_MAX
    LFS_RULE_METADATA_MAX,     // metadata_max <= block_size
    LFS_RULE_FETCH_CACHE,      // see fetch_cache_buffer
    LFS_RULE_COMPACT_BUFFER,   // see compact_buffer
};

// Checks a configuration as lfs_init does, without touching an instance or
// the device: 0 when it is accepted, else LFS_ERR_INVAL with the first
// broken rule in *rule and the text a refusal reports (the rule as an
// expression) in *reason; either pointer may be NULL. block_count and the
// callbacks are not checked.
int lfs_config_check(const struct lfs_config *cfg, int *rule, const char **reason);

// The largest file a configuration stores inline, in its directory's
// metadata instead of data blocks: min(1022, cache_size, (metadata_max, or
// block_size when 0) / 8). A file grows out of its metadata once it is
// larger.
lfs_size_t lfs_inline_max(const struct lfs_config *cfg);

struct lfs_info {
    uint8_t type;  // LFS_TYPE_REG or LFS_TYPE_DIR
    lfs_size_t size;
    char name[LFS_NAME_MAX + 1];
};

struct lfs_attr {
    uint8_t type;
    void *buffer;
    lfs_size_t size;
};

struct lfs_file_config {
    void *buffer;
    struct lfs_attr *attrs;
    lfs_size_t attr_count;
};

// One cache over the block device: `size` valid bytes of `block` from `off`.
typedef struct lfs_cache {
    lfs_block_t block;
    lfs_off_t off;
    lfs_size_t size;
    uint8_t *buffer;
} lfs_cache_t;

// In-memory view of one metadata pair.
typedef struct lfs_mdir {
    lfs_block_t pair[2];
    uint32_t rev;
    lfs_off_t off;
    lfs_tag_t end_tag;
    uint16_t count;
    bool erased;
    bool split;
    lfs_block_t tail[2];
} lfs_mdir_t;

// Node at the start of every open handle, linked into lfs_t.mlist.
struct lfs_mlist {
    struct lfs_mlist *next;
    uint16_t id;
    uint8_t type;
    lfs_mdir_t m;
};

typedef struct lfs_dir {
    struct lfs_mlist *next;
    uint16_t id;
    uint8_t type;
    lfs_mdir_t m;

    lfs_off_t pos;
    lfs_block_t head[2];
} lfs_dir_t;

// A file's content reference: last block of the skip-list and length.
struct lfs_ctz {
    lfs_block_t head;
    lfs_size_t size;
};

typedef struct lfs_file {
    struct lfs_mlist *next;
    uint16_t id;
    uint8_t type;
    lfs_mdir_t m;

    struct lfs_ctz ctz;
    uint32_t flags;
    lfs_off_t pos;
    lfs_block_t block;
    lfs_off_t off;
    lfs_cache_t cache;

    const struct lfs_file_config *cfg;
} lfs_file_t;

typedef struct lfs_gstate {
    uint32_t tag;
    lfs_block_t pair[2];
} lfs_gstate_t;

// Allocator window: `size` positions from block `start`, one bit each.
struct lfs_lookahead {
    lfs_block_t start;
    lfs_block_t size;
    lfs_block_t next;
    lfs_block_t budget;
    uint32_t *bitmap;
};

// Per-block change counters the block device keeps (lfs_bd.h), in the
// first words of the fetch cache's buffer; all NULL without a fetch cache.
struct lfs_bd_changes {
    uint32_t *changes;   // per block: moved by every program and erase
    uint32_t *rewrites;  // per block: moved by erases and programs below floors
    uint32_t *floors;    // per block: a program below it is a rewrite (the end
                         // of the longest log the fetch cache took from it)
};

// State of the optional fetch cache (lfs_fetch_cache.h); all zero when off.
struct lfs_fetch_cache {
    uint32_t *slots;  // per block: 1 + ring offset of a record of it, or 0
    uint8_t *area;    // ring of cached pairs, oldest first
    lfs_size_t cap;
    lfs_size_t head;
    lfs_size_t tail;
    lfs_size_t wrap;      // end of the records above `head` while wrapped
    lfs_size_t count;     // records in the ring, dead ones included
    uint32_t scans;       // log scans run by fetches
    uint32_t scan_bytes;  // bytes of log that those scans checksummed
    uint32_t hits;        // fetches answered from the cache
    uint32_t resumes;     // scans of only what commits appended to a cached log
    uint32_t get_tags;    // tags that attribute gets read from the flash
    uint32_t name_cmps;   // names that hits compared with a name lookup's key
    uint32_t index_gets;  // attribute gets answered through a pair's get index
};

// What the last name lookup that found no entry learnt (lfs_lookup.cpp):
// every name in the pairs of the directory whose first pair is `head` that
// come before `last` sorts before `bound`, so the search for a name after
// `bound` starts at `last`. A name goes into the first pair holding a name
// that sorts after it, so it stays true until a pair is made, relocated or
// unlinked, which drops the hint.
struct lfs_name_hint {
    bool valid;
    lfs_block_t head[2];
    lfs_block_t last[2];
    lfs_size_t bound_size;
    uint8_t bound[LFS_NAME_MAX];
};

#define LFS_OPEN_BUCKETS 256

typedef struct lfs {
    lfs_cache_t rcache;
    lfs_cache_t pcache;

    lfs_block_t root[2];
    struct lfs_mlist *mlist;
    uint32_t seed;

    lfs_gstate_t gstate;
    lfs_gstate_t gstate_disk;
    lfs_gstate_t gstate_delta;

    struct lfs_lookahead lookahead;

    const struct lfs_config *cfg;
    lfs_size_t name_max;
    lfs_size_t file_max;
    lfs_size_t attr_max;

    struct lfs_fetch_cache fcache;

    struct lfs_name_hint name_hint;
    struct lfs_bd_changes bd_changes;

    // handles on mlist per bucket of their address (255: too many to
    // count, never decremented): an empty bucket proves a handle is not open
    uint8_t open_buckets[LFS_OPEN_BUCKETS];
} lfs_t;

// file system
int lfs_format(lfs_t *lfs, const struct lfs_config *config);
int lfs_mount(lfs_t *lfs, const struct lfs_config *config);
int lfs_unmount(lfs_t *lfs);

// entries
int lfs_remove(lfs_t *lfs, const char *path);
int lfs_rename(lfs_t *lfs, const char *oldpath, const char *newpath);
int lfs_stat(lfs_t *lfs, const char *path, struct lfs_info *info);
int32_t lfs_getattr(lfs_t *lfs, const char *path, uint8_t type, void *buffer,
                    lfs_size_t size);
int lfs_setattr(lfs_t *lfs, const char *path, uint8_t type, const void *buffer,
                lfs_size_t size);
int lfs_removeattr(lfs_t *lfs, const char *path, uint8_t type);

// files
int lfs_file_open(lfs_t *lfs, lfs_file_t *file, const char *path, int flags);
int lfs_file_opencfg(lfs_t *lfs, lfs_file_t *file, const char *path, int flags,
                     const struct lfs_file_config *config);
int lfs_file_close(lfs_t *lfs, lfs_file_t *file);
int lfs_file_sync(lfs_t *lfs, lfs_file_t *file);
int32_t lfs_file_read(lfs_t *lfs, lfs_file_t *file, void *buffer, lfs_size_t size);
int32_t lfs_file_write(lfs_t *lfs, lfs_file_t *file, const void *buffer, lfs_size_t size);
int32_t lfs_file_seek(lfs_t *lfs, lfs_file_t *file, int32_t off, int whence);
int lfs_file_truncate(lfs_t *lfs, lfs_file_t *file, lfs_off_t size);
int32_t lfs_file_tell(lfs_t *lfs, lfs_file_t *file);
int lfs_file_rewind(lfs_t *lfs, lfs_file_t *file);
int32_t lfs_file_size(lfs_t *lfs, lfs_file_t *file);
// lfs_setattr of the open file's entry, committed now on its own (not with
// the handle's next sync), to the entry the handle holds: no lookup is made.
// 0, or LFS_ERR_NOSPC (nothing written) when `size` exceeds the attribute
// limit, LFS_ERR_NOENT when the entry was removed since the file was opened,
// or a commit's error.
int lfs_file_setattr(lfs_t *lfs, lfs_file_t *file, uint8_t type, const void *buffer,
                     lfs_size_t size);

// directories
int lfs_mkdir(lfs_t *lfs, const char *path);
int lfs_dir_open(lfs_t *lfs, lfs_dir_t *dir, const char *path);
int lfs_dir_close(lfs_t *lfs, lfs_dir_t *dir);
int lfs_dir_read(lfs_t *lfs, lfs_dir_t *dir, struct lfs_info *info);
int lfs_dir_seek(lfs_t *lfs, lfs_dir_t *dir, lfs_off_t off);
int32_t lfs_dir_tell(lfs_t *lfs, lfs_dir_t *dir);
int lfs_dir_rewind(lfs_t *lfs, lfs_dir_t *dir);

// Operations on entries of an open directory. `name` is one entry of the
// directory open in `dir`, no path: without "/", not empty, "." or "..".
// The entry is the one lfs_dir_read returned last through `dir` when it
// still has that name (checked against the pair the handle holds, so no
// search is made), otherwise the one a path ending in `name` finds, searched
// from the directory's first pair; nothing is looked up from the root. An
// entry removed or renamed since it was read is searched for by its name,
// so it is found under no other name: LFS_ERR_NOENT. Only damage stores two
// entries of one name in a directory; the one just read is then the one
// used. lfs_dir_getattr and lfs_dir_setattr also take "." on a handle open
// on the root, for the root itself (whose attributes live on its own first
// pair, not in a parent's entry); "." on any other directory, and everywhere
// else, is no single entry. Errors common to all: LFS_ERR_INVAL for a name
// that is no single entry, LFS_ERR_NOENT for a name the directory does not
// hold (except where said), LFS_ERR_CORRUPT and device errors as they come.

// lfs_getattr of the entry `name`: the stored attribute's full length, or
// LFS_ERR_NOATTR when it has none.
int32_t lfs_dir_getattr(lfs_t *lfs, lfs_dir_t *dir, const char *name, uint8_t type,
                        void *buffer, lfs_size_t size);
// lfs_setattr of the entry `name`: 0, or LFS_ERR_NOSPC (nothing written)
// when `size` exceeds the attribute limit, or a commit's error.
int lfs_dir_setattr(lfs_t *lfs, lfs_dir_t *dir, const char *name, uint8_t type,
                    const void *buffer, lfs_size_t size);
// lfs_dir_setattr of every one of `count` attributes of the entry `name`,
// in this order and in one commit: 0, or LFS_ERR_NOSPC (nothing written)
// when one size exceeds the attribute limit, LFS_ERR_INVAL for more than
// LFS_ATTR_MAX attributes, or the commit's error.
int lfs_dir_setattrs(lfs_t *lfs, lfs_dir_t *dir, const char *name,
                     const struct lfs_attr *attrs, lfs_size_t count);
// lfs_mkdir of the directory `name` in `dir`, the `count` user attributes
// `attrs` stored in the commit that names it: 0, LFS_ERR_EXIST when the
// directory holds `name`, LFS_ERR_NAMETOOLONG, LFS_ERR_NOSPC (nothing
// written) when an attribute exceeds the attribute limit, LFS_ERR_INVAL for
// more than LFS_ATTR_MAX attributes, or a commit's error.
int lfs_dir_mkdir(lfs_t *lfs, lfs_dir_t *dir, const char *name,
                  const struct lfs_attr *attrs, lfs_size_t count);
// lfs_file_open / lfs_file_opencfg of the file `name`, with the same flags
// and errors (LFS_O_CREAT creates a missing one in the directory, where a
// path ending in `name` would: LFS_ERR_NAMETOOLONG, LFS_ERR_EXIST,
// LFS_ERR_ISDIR as there); on an error `file` is not open.
int lfs_dir_file_open(lfs_t *lfs, lfs_dir_t *dir, lfs_file_t *file, const char *name,
                      int flags);
int lfs_dir_file_opencfg(lfs_t *lfs, lfs_dir_t *dir, lfs_file_t *file, const char *name,
                         int flags, const struct lfs_file_config *config);
// lfs_dir_open of the directory `name` into `child` (a handle not open):
// 0, or LFS_ERR_NOTDIR when the entry is a file; on an error `child` is not
// open.
int lfs_dir_dir_open(lfs_t *lfs, lfs_dir_t *dir, lfs_dir_t *child, const char *name);

// whole file system
int32_t lfs_fs_size(lfs_t *lfs);
int lfs_fs_traverse(lfs_t *lfs, int (*cb)(void *data, lfs_block_t block), void *data);

// Cost counters: only in builds with LFS_COUNTERS defined (the normal build
// has none of this). Process-wide, never reset by the core; benchmarks and
// cost tests read them to count work instead of timing it.
#ifdef LFS_COUNTERS
struct lfs_counters {
    uint64_t crc_bytes;    // bytes fed to lfs_crc
    uint64_t crc_calls;    // calls of lfs_crc
    uint64_t fetch_scans;  // logs of one block scanned by a fetch
    uint64_t lookups;      // paths looked up from the root
    uint64_t commits;      // commits closed (compactions included)
};
extern struct lfs_counters lfs_counters;

// Bytes of metadata on the mounted image: the accepted log of the current
// block of every pair on the tail chain. Leaves lfs_counters as it was.
uint64_t lfs_counters_metadata_bytes(lfs_t *lfs);
#endif

#ifdef __cplusplus
}  // extern "C"
#endif

#endif
