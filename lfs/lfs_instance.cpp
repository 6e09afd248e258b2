// Instance set-up and release: every configuration check of lfs_init in the
// order they are reported, the three buffers the instance may own, the cache
// reset helpers, the open-handle list, and the assertion reports.
#include "lfs_instance.h"

#include <stdarg.h>
#include <stdlib.h>

#include "lfs_fetch_cache.h"

void lfs_assert_fail(const char *expr, int line, const char *func) {
    lfs_report_refusal(expr, line, func);
    abort();
}

// Longest diagnostic line handed to a sink; longer ones are cut.
#define LFS_DIAG_LINE_MAX 256

void lfs_diag(const lfs_t *lfs, int level, int line, const char *fmt, ...) {
    const struct lfs_config *cfg = lfs->cfg;
    if (!cfg || !cfg->diag) {
        return;
    }
    const char *name = level == LFS_DIAG_DEBUG  ? "debug"
                       : level == LFS_DIAG_WARN ? "warn"
                                                : "error";
    char text[LFS_DIAG_LINE_MAX];
    int n = snprintf(text, sizeof(text), "%s:%d:%s: ", LFS_SOURCE_PATH, line, name);
    if (n > 0 && (size_t)n < sizeof(text)) {
        va_list args;
        va_start(args, fmt);
        vsnprintf(text + n, sizeof(text) - (size_t)n, fmt, args);
        va_end(args);
    }
    cfg->diag(cfg->diag_context, level, text);
}

void lfs_report_refusal(const char *expr, int line, const char *func) {
    fprintf(stderr, "%s:%d: %s: Assertion `%s' failed.\n", LFS_SOURCE_PATH, line, func,
            expr);
    fflush(stderr);
}

// The largest skip-list pointer array must fit in one block. A block of at
// most 8 bytes cannot pass: the bound would divide by zero or wrap.
static bool lfs_init_skiplist_fits(lfs_size_t block_size) {
    if (block_size <= 2 * 4) {
        return false;
    }
    return 4 * lfs_npw2(0xffffffff / (block_size - 2 * 4)) <= block_size;
}

// The fetch cache buffer, when given, is word aligned and holds the counters
// and one record (computed wide: the counters of a huge device may not fit).
static bool lfs_init_fetch_cache_fits(const struct lfs_config *cfg) {
    if (!cfg->fetch_cache_buffer) {
        return true;
    }
    uint64_t need = 16 * (uint64_t)cfg->block_count + LFS_FETCH_CACHE_MIN(0);
    return cfg->fetch_cache_size >= need && (uintptr_t)cfg->fetch_cache_buffer % 4 == 0;
}

// One rule of lfs_config_check: `ok` is what the configuration must meet,
// `text` how a refusal names it.
#define LFS_CONFIG_RULE(id, ok, text)                             \
    do {                                                          \
        if (!(ok)) {                                              \
            return lfs_config_refuse((id), (text), rule, reason); \
        }                                                         \
    } while (0)
#define LFS_CONFIG_RULE_AS_TEXT(id, test) LFS_CONFIG_RULE(id, test, #test)

static int lfs_config_refuse(int id, const char *text, int *rule, const char **reason) {
    if (rule) {
        *rule = id;
    }
    if (reason) {
        *reason = text;
    }
    return LFS_ERR_INVAL;
}

int lfs_config_check(const struct lfs_config *cfg, int *rule, const char **reason) {
    if (rule) {
        *rule = LFS_RULE_NONE;
    }
    if (reason) {
        *reason = "";
    }
    LFS_CONFIG_RULE(LFS_RULE_READ_SIZE, cfg->read_size != 0, "lfs->cfg->read_size != 0");
    LFS_CONFIG_RULE(LFS_RULE_PROG_SIZE, cfg->prog_size != 0, "lfs->cfg->prog_size != 0");
    LFS_CONFIG_RULE(LFS_RULE_CACHE_SIZE, cfg->cache_size != 0,
                    "lfs->cfg->cache_size != 0");
    LFS_CONFIG_RULE(LFS_RULE_CACHE_READ, cfg->cache_size % cfg->read_size == 0,
                    "lfs->cfg->cache_size % lfs->cfg->read_size == 0");
    LFS_CONFIG_RULE(LFS_RULE_CACHE_PROG, cfg->cache_size % cfg->prog_size == 0,
                    "lfs->cfg->cache_size % lfs->cfg->prog_size == 0");
    LFS_CONFIG_RULE(LFS_RULE_BLOCK_CACHE, cfg->block_size % cfg->cache_size == 0,
                    "lfs->cfg->block_size % lfs->cfg->cache_size == 0");
    LFS_CONFIG_RULE(LFS_RULE_SKIPLIST, lfs_init_skiplist_fits(cfg->block_size),
                    "4*lfs_npw2(0xffffffff / (lfs->cfg->block_size-2*4)) <= "
                    "lfs->cfg->block_size");
    LFS_CONFIG_RULE(LFS_RULE_BLOCK_CYCLES, cfg->block_cycles != 0,
                    "lfs->cfg->block_cycles != 0");
    // the bitmap is accessed as 32-bit words
    LFS_CONFIG_RULE(LFS_RULE_LOOKAHEAD_SIZE, cfg->lookahead_size > 0,
                    "lfs->cfg->lookahead_size > 0");
    LFS_CONFIG_RULE(
        LFS_RULE_LOOKAHEAD_ALIGN,
        cfg->lookahead_size % 8 == 0 && (uintptr_t)cfg->lookahead_buffer % 4 == 0,
        "lfs->cfg->lookahead_size % 8 == 0 && "
        "(uintptr_t)lfs->cfg->lookahead_buffer % 4 == 0");
    LFS_CONFIG_RULE(LFS_RULE_NAME_MAX, cfg->name_max <= 32, "lfs->cfg->name_max <= 32");
    LFS_CONFIG_RULE(LFS_RULE_FILE_MAX, cfg->file_max <= 2147483647,
                    "lfs->cfg->file_max <= 2147483647");
    LFS_CONFIG_RULE(LFS_RULE_ATTR_MAX, cfg->attr_max <= 1022,
                    "lfs->cfg->attr_max <= 1022");
    // applied where commits are sized; not copied into the instance
    LFS_CONFIG_RULE(LFS_RULE_METADATA_MAX, cfg->metadata_max <= cfg->block_size,
                    "lfs->cfg->metadata_max <= lfs->cfg->block_size");
    // the optional fetch cache: a change counter per block, then one pair
    LFS_CONFIG_RULE(LFS_RULE_FETCH_CACHE, lfs_init_fetch_cache_fits(cfg),
                    "!lfs->cfg->fetch_cache_buffer || "
                    "(lfs->cfg->fetch_cache_size >= "
                    "LFS_FETCH_CACHE_MIN(lfs->cfg->block_count) && "
                    "(uintptr_t)lfs->cfg->fetch_cache_buffer % 4 == 0)");
    // the optional compaction buffer holds any log of one block
    LFS_CONFIG_RULE(
        LFS_RULE_COMPACT_BUFFER,
        !cfg->compact_buffer || (cfg->compact_buffer_size >= cfg->block_size &&
                                 (uintptr_t)cfg->compact_buffer % 4 == 0),
        "!lfs->cfg->compact_buffer || "
        "(lfs->cfg->compact_buffer_size >= lfs->cfg->block_size && "
        "(uintptr_t)lfs->cfg->compact_buffer % 4 == 0)");
    return 0;
}

lfs_size_t lfs_inline_max(const struct lfs_config *cfg) {
    lfs_size_t metadata_max = cfg->metadata_max ? cfg->metadata_max : cfg->block_size;
    return lfs_min(LFS_INLINE_MAX, lfs_min(cfg->cache_size, metadata_max / 8));
}

// The caller's buffer when given, else `size` bytes allocated (NULL when
// none are left); lfs_deinit frees only those it did not get from the caller.
static void *lfs_init_buffer(void *given, lfs_size_t size) {
    return given ? given : malloc(size);
}

// A buffer the instance could not allocate: everything allocated so far is
// released and the caller gets LFS_ERR_NOMEM.
#define LFS_INIT_ALLOCATED(buffer) \
    do {                           \
        if (!(buffer)) {           \
            lfs_deinit(lfs);       \
            return LFS_ERR_NOMEM;  \
        }                          \
    } while (0)

// A cache holding no bytes of any block, its buffer erased.
static void lfs_init_cache(lfs_t *lfs, lfs_cache_t *cache) {
    cache->off = 0;
    cache->size = 0;
    lfs_cache_zero(lfs, cache);
}

int lfs_init(lfs_t *lfs, const struct lfs_config *cfg) {
    lfs->cfg = cfg;
    lfs->rcache.buffer = NULL;
    lfs->pcache.buffer = NULL;
    lfs->lookahead.bitmap = NULL;
    memset(&lfs->fcache, 0, sizeof(lfs->fcache));
    lfs_name_hint_drop(lfs);

    // a refused configuration is reported like an assertion, and nothing
    // has been allocated yet
    const char *reason;
    if (lfs_config_check(cfg, NULL, &reason) != 0) {
        lfs_report_refusal(reason, __LINE__, "lfs_init");
        return LFS_ERR_INVAL;
    }

    lfs->rcache.buffer =
        (uint8_t *)lfs_init_buffer(lfs->cfg->read_buffer, lfs->cfg->cache_size);
    lfs->pcache.buffer =
        (uint8_t *)lfs_init_buffer(lfs->cfg->prog_buffer, lfs->cfg->cache_size);
    LFS_INIT_ALLOCATED(lfs->rcache.buffer && lfs->pcache.buffer);
    lfs_init_cache(lfs, &lfs->rcache);
    lfs_init_cache(lfs, &lfs->pcache);

    lfs->lookahead.bitmap =
        (uint32_t *)lfs_init_buffer(lfs->cfg->lookahead_buffer, lfs->cfg->lookahead_size);
    LFS_INIT_ALLOCATED(lfs->lookahead.bitmap);
    // the window itself is set up by format and mount
    lfs->lookahead.start = 0;
    lfs->lookahead.size = 0;
    lfs->lookahead.next = 0;
    lfs->lookahead.budget = 0;

    lfs->name_max = lfs->cfg->name_max ? lfs->cfg->name_max : LFS_NAME_MAX;
    lfs->file_max = lfs->cfg->file_max ? lfs->cfg->file_max : LFS_FILE_MAX;
    lfs->attr_max = lfs->cfg->attr_max ? lfs->cfg->attr_max : LFS_ATTR_MAX;
    lfs_fetch_cache_init(lfs);

    lfs->root[0] = LFS_BLOCK_NULL;
    lfs->root[1] = LFS_BLOCK_NULL;
    lfs->mlist = NULL;
    memset(lfs->open_buckets, 0, sizeof(lfs->open_buckets));
    lfs->seed = 0;
    memset(&lfs->gstate, 0, sizeof(lfs->gstate));
    memset(&lfs->gstate_disk, 0, sizeof(lfs->gstate_disk));
    memset(&lfs->gstate_delta, 0, sizeof(lfs->gstate_delta));
    return 0;
}

int lfs_deinit(lfs_t *lfs) {
    // only the buffers the configuration did not supply belong to us
    if (!lfs->cfg->read_buffer) {
        free(lfs->rcache.buffer);
        lfs->rcache.buffer = NULL;
    }
    if (!lfs->cfg->prog_buffer) {
        free(lfs->pcache.buffer);
        lfs->pcache.buffer = NULL;
    }
    if (!lfs->cfg->lookahead_buffer) {
        free(lfs->lookahead.bitmap);
        lfs->lookahead.bitmap = NULL;
    }
    return 0;
}

void lfs_cache_drop(lfs_t *lfs, lfs_cache_t *cache) {
    (void)lfs;
    cache->block = LFS_BLOCK_NULL;
}

void lfs_cache_zero(lfs_t *lfs, lfs_cache_t *cache) {
    // unwritten bytes of a program window go to flash as 0xff
    memset(cache->buffer, 0xff, lfs->cfg->cache_size);
    cache->block = LFS_BLOCK_NULL;
}

bool lfs_mlist_isopen(struct lfs_mlist *head, struct lfs_mlist *node) {
    for (struct lfs_mlist *p = head; p; p = p->next) {
        if (p == node) {
            return true;
        }
    }
    return false;
}

// The bucket of a handle's address: a multiplicative hash of it.
static uint8_t *lfs_mlist_bucket(lfs_t *lfs, const struct lfs_mlist *node) {
    uint64_t a = (uint64_t)(uintptr_t)node;
    return &lfs->open_buckets[(a * 0x9e3779b97f4a7c15ull) >> 56];
}

bool lfs_mlist_linked(lfs_t *lfs, struct lfs_mlist *node) {
    return *lfs_mlist_bucket(lfs, node) != 0 && lfs_mlist_isopen(lfs->mlist, node);
}

void lfs_mlist_append(lfs_t *lfs, struct lfs_mlist *node) {
    node->next = lfs->mlist;
    lfs->mlist = node;
    uint8_t *bucket = lfs_mlist_bucket(lfs, node);
    if (*bucket != UINT8_MAX) {
        *bucket += 1;
    }
}

void lfs_mlist_remove(lfs_t *lfs, struct lfs_mlist *node) {
    for (struct lfs_mlist **p = &lfs->mlist; *p; p = &(*p)->next) {
        if (*p == node) {
            *p = (*p)->next;
            uint8_t *bucket = lfs_mlist_bucket(lfs, node);
            if (*bucket != UINT8_MAX) {
                *bucket -= 1;
            }
            return;
        }
    }
}
