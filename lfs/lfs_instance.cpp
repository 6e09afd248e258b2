// Instance set-up and release: every configuration check of lfs_init in the
// order they are reported, the three buffers the instance may own, the cache
// reset helpers, the open-handle list, and the assertion reports.
#include "lfs_instance.h"

#include <stdlib.h>

#include "lfs_fetch_cache.h"

void lfs_assert_fail(const char *expr, int line, const char *func) {
    lfs_report_refusal(expr, line, func);
    // diagnostics already printed must not die in the stdout buffer
    fflush(stdout);
    abort();
}

void lfs_report_refusal(const char *expr, int line, const char *func) {
    fprintf(stderr, "%s:%d: %s: Assertion `%s' failed.\n", LFS_SOURCE_PATH, line, func,
            expr);
    fflush(stderr);
}

// A refused configuration is reported like an assertion, then everything
// allocated so far is released and the caller gets LFS_ERR_INVAL.
#define LFS_INIT_REQUIRE_AS(ok, text)                         \
    do {                                                      \
        if (!(ok)) {                                          \
            lfs_report_refusal((text), __LINE__, "lfs_init"); \
            lfs_deinit(lfs);                                  \
            return LFS_ERR_INVAL;                             \
        }                                                     \
    } while (0)
#define LFS_INIT_REQUIRE(test) LFS_INIT_REQUIRE_AS(test, #test)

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
    // lfs_deinit may run from any refusal below: no buffer is owned yet
    lfs->rcache.buffer = NULL;
    lfs->pcache.buffer = NULL;
    lfs->lookahead.bitmap = NULL;
    memset(&lfs->fcache, 0, sizeof(lfs->fcache));
    lfs_name_hint_drop(lfs);

    LFS_INIT_REQUIRE(lfs->cfg->read_size != 0);
    LFS_INIT_REQUIRE(lfs->cfg->prog_size != 0);
    LFS_INIT_REQUIRE(lfs->cfg->cache_size != 0);

    LFS_INIT_REQUIRE(lfs->cfg->cache_size % lfs->cfg->read_size == 0);
    LFS_INIT_REQUIRE(lfs->cfg->cache_size % lfs->cfg->prog_size == 0);
    LFS_INIT_REQUIRE(lfs->cfg->block_size % lfs->cfg->cache_size == 0);

    LFS_INIT_REQUIRE_AS(lfs_init_skiplist_fits(lfs->cfg->block_size),
                        "4*lfs_npw2(0xffffffff / (lfs->cfg->block_size-2*4)) <= "
                        "lfs->cfg->block_size");

    LFS_INIT_REQUIRE(lfs->cfg->block_cycles != 0);

    lfs->rcache.buffer =
        (uint8_t *)lfs_init_buffer(lfs->cfg->read_buffer, lfs->cfg->cache_size);
    lfs->pcache.buffer =
        (uint8_t *)lfs_init_buffer(lfs->cfg->prog_buffer, lfs->cfg->cache_size);
    LFS_INIT_ALLOCATED(lfs->rcache.buffer && lfs->pcache.buffer);
    lfs_init_cache(lfs, &lfs->rcache);
    lfs_init_cache(lfs, &lfs->pcache);

    // the bitmap is accessed as 32-bit words
    LFS_INIT_REQUIRE(lfs->cfg->lookahead_size > 0);
    LFS_INIT_REQUIRE(lfs->cfg->lookahead_size % 8 == 0 &&
                     (uintptr_t)lfs->cfg->lookahead_buffer % 4 == 0);

    lfs->lookahead.bitmap =
        (uint32_t *)lfs_init_buffer(lfs->cfg->lookahead_buffer, lfs->cfg->lookahead_size);
    LFS_INIT_ALLOCATED(lfs->lookahead.bitmap);
    // the window itself is set up by format and mount
    lfs->lookahead.start = 0;
    lfs->lookahead.size = 0;
    lfs->lookahead.next = 0;
    lfs->lookahead.budget = 0;

    LFS_INIT_REQUIRE(lfs->cfg->name_max <= 32);
    lfs->name_max = lfs->cfg->name_max ? lfs->cfg->name_max : LFS_NAME_MAX;

    LFS_INIT_REQUIRE(lfs->cfg->file_max <= 2147483647);
    lfs->file_max = lfs->cfg->file_max ? lfs->cfg->file_max : LFS_FILE_MAX;

    LFS_INIT_REQUIRE(lfs->cfg->attr_max <= 1022);
    lfs->attr_max = lfs->cfg->attr_max ? lfs->cfg->attr_max : LFS_ATTR_MAX;

    // applied where commits are sized; not copied into the instance
    LFS_INIT_REQUIRE(lfs->cfg->metadata_max <= lfs->cfg->block_size);

    // the optional fetch cache: a change counter per block, then one pair
    LFS_INIT_REQUIRE_AS(lfs_init_fetch_cache_fits(lfs->cfg),
                        "!lfs->cfg->fetch_cache_buffer || "
                        "(lfs->cfg->fetch_cache_size >= "
                        "LFS_FETCH_CACHE_MIN(lfs->cfg->block_count) && "
                        "(uintptr_t)lfs->cfg->fetch_cache_buffer % 4 == 0)");
    lfs_fetch_cache_init(lfs);

    // the optional compaction buffer holds any log of one block
    LFS_INIT_REQUIRE(!lfs->cfg->compact_buffer ||
                     (lfs->cfg->compact_buffer_size >= lfs->cfg->block_size &&
                      (uintptr_t)lfs->cfg->compact_buffer % 4 == 0));

    lfs->root[0] = LFS_BLOCK_NULL;
    lfs->root[1] = LFS_BLOCK_NULL;
    lfs->mlist = NULL;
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

void lfs_mlist_append(lfs_t *lfs, struct lfs_mlist *node) {
    node->next = lfs->mlist;
    lfs->mlist = node;
}

void lfs_mlist_remove(lfs_t *lfs, struct lfs_mlist *node) {
    for (struct lfs_mlist **p = &lfs->mlist; *p; p = &(*p)->next) {
        if (*p == node) {
            *p = (*p)->next;
            return;
        }
    }
}
