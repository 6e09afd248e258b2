// Instance set-up: which configurations lfs_init accepts, how it names the
// first broken rule of a refused one, the buffers it owns, the state it
// leaves, and the form of assertion reports.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "emu_bd.h"
#include "lfs_instance.h"

// Heap accounting, so the tests can tell what lfs_init allocates and frees.
// The sanitizer build asks AddressSanitizer's allocator; a glibc build puts a
// malloc in front of glibc's own that logs the blocks allocated while a
// HeapWatch is alive, until they are freed.
#if defined(__SANITIZE_ADDRESS__)
// (its public interface; the header is not installed with every compiler)
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);
extern "C" size_t __sanitizer_get_allocated_size(const volatile void *p);
// Defined in the two builds that can measure the heap; the tests that look at block sizes depend
// on it.
#define IW_HEAP_ACCOUNTING 1
namespace {
// The user-written constructor makes the type non-trivial, so a `watch` variable that is never
// read draws no unused-variable warning.
struct HeapWatch {
    HeapWatch() {}  // nothing to switch on here
};
// Counts the whole process, not just lfs_init, so a test must take its two readings with no other
// allocation between them.
long long heap_bytes() {
    return (long long)__sanitizer_get_current_allocated_bytes();
}
long long heap_block_size(void *p) {
    return (long long)__sanitizer_get_allocated_size(p);
}
}  // namespace
#elif defined(__GLIBC__)
// glibc's own entry points. The replacements below go through these, since calling malloc from
// within malloc would recurse.
extern "C" void *__libc_malloc(size_t n);
extern "C" void *__libc_calloc(size_t n, size_t size);
extern "C" void *__libc_realloc(void *p, size_t n);
extern "C" void __libc_free(void *p);
#define IW_HEAP_ACCOUNTING 1
namespace {
// One logged allocation: its address and the size the caller asked for. A null p marks a free
// slot.
struct LoggedBlock {
    void *p;
    size_t n;
};
// A fixed array, because a container that grew here would call malloc while malloc is being
// logged.
LoggedBlock g_log[64];  // live blocks allocated under a HeapWatch
bool g_watching = false;
// Sum of n over the used slots of g_log; log_alloc and log_free change both together.
long long g_logged_bytes = 0;

// Puts the block in the first free slot. Failed allocations and those made outside a HeapWatch are
// left out, so gtest's own strings do not disturb the count.
void log_alloc(void *p, size_t n) {
    if (!g_watching || !p) {
        return;
    }
    for (LoggedBlock &b : g_log) {
        if (!b.p) {
            b = {p, n};
            g_logged_bytes += (long long)n;
            return;
        }
    }
    abort();  // more live blocks than a test of the instance can make
}

// Does not look at g_watching: a block logged under one HeapWatch is taken off whenever it is
// freed, even after that watch has ended. Addresses that were never logged, and null, change
// nothing.
void log_free(void *p) {
    for (LoggedBlock &b : g_log) {
        if (p && b.p == p) {
            g_logged_bytes -= (long long)b.n;
            b = {nullptr, 0};
            return;
        }
    }
}

// Switches logging on for its scope. Watches do not nest: the end of an inner one would switch
// logging off for the outer one too.
struct HeapWatch {
    HeapWatch() { g_watching = true; }
    ~HeapWatch() { g_watching = false; }
};
long long heap_bytes() {
    return g_logged_bytes;
}
// Requested size of a logged block, or -1 when the address is not in the log, which no expected
// size can match.
long long heap_block_size(void *p) {
    for (const LoggedBlock &b : g_log) {
        if (p && b.p == p) {
            return (long long)b.n;
        }
    }
    return -1;
}
}  // namespace

extern "C" void *malloc(size_t n) noexcept {
    void *p = __libc_malloc(n);
    log_alloc(p, n);
    return p;
}
extern "C" void *calloc(size_t n, size_t size) noexcept {
    void *p = __libc_calloc(n, size);
    // The product cannot have wrapped for a block that gets logged: calloc returns null when n *
    // size overflows, and log_alloc ignores null.
    log_alloc(p, n * size);
    return p;
}
extern "C" void *realloc(void *old, size_t n) noexcept {
    void *p = __libc_realloc(old, n);
    // When realloc fails for a non-zero size the old block stays allocated, so its entry must stay
    // too. A null result for size 0 means the old block was freed.
    if (p || n == 0) {
        // The old entry goes first, so that a block resized in place is not logged twice under one
        // address.
        log_free(old);
        log_alloc(p, n);
    }
    return p;
}
extern "C" void free(void *p) noexcept {
    log_free(p);
    __libc_free(p);
}
#else
namespace {
struct HeapWatch {
    HeapWatch() {}  // nothing to switch on here
};
// Constant, so every difference a test takes is 0 and the comparisons of held and released bytes
// hold without measuring anything.
long long heap_bytes() {
    return 0;
}
long long heap_block_size(void *) {
    return 0;
}
}  // namespace
#endif

namespace {

using iwtest::EmuBd;
using iwtest::tool_geometry;

// "lfs/lfs:LINE: lfs_init: Assertion `TEXT' failed.\n" -> TEXT, or "" when the
// report does not have that form.
std::string refused_rule(const std::string &report) {
    const std::string head = "lfs/lfs:";
    const std::string mid = ": lfs_init: Assertion `";
    const std::string tail = "' failed.\n";
    if (report.compare(0, head.size(), head) != 0) {
        return "";
    }
    size_t p = head.size();
    size_t digits = 0;
    while (p < report.size() && isdigit((unsigned char)report[p])) {
        p++;
        digits++;
    }
    // At least one digit is required, so a report without a line number is rejected even if the
    // rest matches.
    if (digits == 0 || report.compare(p, mid.size(), mid) != 0) {
        return "";
    }
    p += mid.size();
    // The length test comes first: without it a short report could let the tail overlap the middle
    // part, and the subtractions of sizes would wrap.
    if (report.size() < p + tail.size() ||
        report.compare(report.size() - tail.size(), tail.size(), tail) != 0) {
        return "";
    }
    return report.substr(p, report.size() - tail.size() - p);
}

// One change to the tool's configuration and what lfs_init must make of it. The three limits are
// compared only for accepted cases, so refused ones leave them at 0.
struct InitCase {
    const char *what;
    std::function<void(lfs_config &)> change;
    const char *refused;  // rule text, or nullptr when accepted
    lfs_size_t name_max = 0, file_max = 0, attr_max = 0;  // effective, if accepted
};

// Aligned to 8, so +2 surely breaks the 4-byte rule and +4 surely keeps it. 72 bytes leave 68
// after +4, enough for the 64-byte lookahead of the tool configuration.
alignas(8) uint8_t odd_lookahead[72];

// The refused texts must match the library's expression character for character, spacing included,
// because they are compared as strings.
const char *const kSkipList =
    "4*lfs_npw2(0xffffffff / (lfs->cfg->block_size-2*4)) <= lfs->cfg->block_size";
const char *const kLookahead =
    "lfs->cfg->lookahead_size % 8 == 0 && (uintptr_t)lfs->cfg->lookahead_buffer % 4 == 0";

// Shrinks the units so that block sizes such as 96 and 104 are multiples of the cache. With the
// 64-byte cache they would break the block/cache rule before reaching the skip-list bound.
void small_units(lfs_config &c) {
    c.read_size = 8;
    c.prog_size = 8;
    c.cache_size = 8;
}

// Mostly pairs of values on either side of a limit. The last cases break two rules at once and so
// pin the checking order. Settings not changed keep the tool's values, whose effective limits are
// 32, 2147483647 and 1022.
std::vector<InitCase> init_cases() {
    return {
        {"tool configuration", [](lfs_config &) {}, nullptr, 32, 2147483647, 1022},
        {"name_max 32", [](lfs_config &c) { c.name_max = 32; }, nullptr, 32, 2147483647,
         1022},
        {"name_max 33", [](lfs_config &c) { c.name_max = 33; },
         "lfs->cfg->name_max <= 32"},
        {"name_max 7", [](lfs_config &c) { c.name_max = 7; }, nullptr, 7, 2147483647,
         1022},
        {"file_max 2147483647", [](lfs_config &c) { c.file_max = 2147483647; }, nullptr,
         32, 2147483647, 1022},
        {"file_max 2147483648", [](lfs_config &c) { c.file_max = 2147483648u; },
         "lfs->cfg->file_max <= 2147483647"},
        {"file_max 1000", [](lfs_config &c) { c.file_max = 1000; }, nullptr, 32, 1000,
         1022},
        {"attr_max 1022", [](lfs_config &c) { c.attr_max = 1022; }, nullptr, 32,
         2147483647, 1022},
        {"attr_max 1023", [](lfs_config &c) { c.attr_max = 1023; },
         "lfs->cfg->attr_max <= 1022"},
        {"metadata_max block_size", [](lfs_config &c) { c.metadata_max = 4096; }, nullptr,
         32, 2147483647, 1022},
        {"metadata_max block_size+1", [](lfs_config &c) { c.metadata_max = 4097; },
         "lfs->cfg->metadata_max <= lfs->cfg->block_size"},
        {"units 8, block 104",
         [](lfs_config &c) {
             // The smallest margin: 0xffffffff / 96 is 44739242, which needs 26 bits, and 4 * 26 =
             // 104 just fits the block.
             small_units(c);
             c.block_size = 104;
         },
         nullptr, 32, 2147483647, 1022},
        {"units 8, block 96",
         [](lfs_config &c) {
             // 0xffffffff / 88 is 48806446, still 26 bits, so 104 bytes are needed and a block of
             // 96 is too small.
             small_units(c);
             c.block_size = 96;
         },
         kSkipList},
        // a block of 8 bytes would divide by zero in the bound, 0 would wrap
        {"units 8, block 8",
         [](lfs_config &c) {
             // 8 % 8 is 0, so the block/cache rule passes and the skip-list rule is the one that
             // has to refuse.
             small_units(c);
             c.block_size = 8;
         },
         kSkipList},
        {"block 0", [](lfs_config &c) { c.block_size = 0; }, kSkipList},
        {"cache 64, block 4000", [](lfs_config &c) { c.block_size = 4000; },
         "lfs->cfg->block_size % lfs->cfg->cache_size == 0"},
        {"read_size 0", [](lfs_config &c) { c.read_size = 0; },
         "lfs->cfg->read_size != 0"},
        {"prog_size 0", [](lfs_config &c) { c.prog_size = 0; },
         "lfs->cfg->prog_size != 0"},
        {"cache_size 0", [](lfs_config &c) { c.cache_size = 0; },
         "lfs->cfg->cache_size != 0"},
        {"read_size 48", [](lfs_config &c) { c.read_size = 48; },
         "lfs->cfg->cache_size % lfs->cfg->read_size == 0"},
        {"prog_size 48", [](lfs_config &c) { c.prog_size = 48; },
         "lfs->cfg->cache_size % lfs->cfg->prog_size == 0"},
        {"block_cycles -1", [](lfs_config &c) { c.block_cycles = -1; }, nullptr, 32,
         2147483647, 1022},
        {"block_cycles 0", [](lfs_config &c) { c.block_cycles = 0; },
         "lfs->cfg->block_cycles != 0"},
        {"lookahead 0", [](lfs_config &c) { c.lookahead_size = 0; },
         "lfs->cfg->lookahead_size > 0"},
        {"lookahead 12", [](lfs_config &c) { c.lookahead_size = 12; }, kLookahead},
        {"lookahead buffer at an odd address",
         [](lfs_config &c) { c.lookahead_buffer = odd_lookahead + 2; }, kLookahead},
        {"lookahead buffer aligned",
         [](lfs_config &c) { c.lookahead_buffer = odd_lookahead + 4; }, nullptr, 32,
         2147483647, 1022},
        // several rules broken: the first in checking order is the one named
        {"read_size 0 and block_cycles 0",
         [](lfs_config &c) {
             // The zero check has to come before cache_size % read_size, which would otherwise
             // divide by zero.
             c.read_size = 0;
             c.block_cycles = 0;
         },
         "lfs->cfg->read_size != 0"},
        {"block 96 and block_cycles 0",
         [](lfs_config &c) {
             small_units(c);
             c.block_size = 96;
             c.block_cycles = 0;
         },
         kSkipList},
        {"block_cycles 0 and lookahead 12",
         [](lfs_config &c) {
             c.block_cycles = 0;
             c.lookahead_size = 12;
         },
         "lfs->cfg->block_cycles != 0"},
        {"lookahead 12 and name_max 33",
         [](lfs_config &c) {
             c.lookahead_size = 12;
             c.name_max = 33;
         },
         kLookahead},
        {"attr_max 1023 and metadata_max too big",
         [](lfs_config &c) {
             c.attr_max = 1023;
             c.metadata_max = 8192;
         },
         "lfs->cfg->attr_max <= 1022"},
    };
}

// Runs each case through lfs_init and lfs_config_check and compares the error, the rule named and
// the heap balance. A fresh EmuBd per case keeps one change from leaking into the next.
TEST(LfsInit, AcceptsOrNamesTheFirstBrokenRule) {
    for (const InitCase &tc : init_cases()) {
        SCOPED_TRACE(tc.what);
        EmuBd bd(tool_geometry());
        tc.change(bd.cfg);
        lfs_t lfs;

        testing::internal::CaptureStderr();
        // Read after the capture has started, and `held` is taken before the captured text is
        // fetched, so that the strings of the capture are not counted as the library's where the
        // whole heap is measured.
        long long before = heap_bytes();
        int err;
        {
            HeapWatch watch;
            err = lfs_init(&lfs, &bd.cfg);
        }
        long long held = heap_bytes() - before;
        std::string report = testing::internal::GetCapturedStderr();

        // the exported check decides alike, naming the same rule
        int rule = -1;
        const char *reason = nullptr;
        int checked = lfs_config_check(&bd.cfg, &rule, &reason);

        if (tc.refused) {
            EXPECT_EQ(err, LFS_ERR_INVAL);
            EXPECT_EQ(refused_rule(report), tc.refused) << report;
            EXPECT_EQ(checked, LFS_ERR_INVAL);
            EXPECT_NE(rule, LFS_RULE_NONE);
            EXPECT_STREQ(reason, tc.refused);
            // refusals after the caches were allocated must free them
            EXPECT_EQ(held, 0);
        } else {
            EXPECT_EQ(err, 0) << report;
            EXPECT_EQ(report, "");
            EXPECT_EQ(checked, 0);
            EXPECT_EQ(rule, LFS_RULE_NONE);
            EXPECT_EQ(lfs.name_max, tc.name_max);
            EXPECT_EQ(lfs.file_max, tc.file_max);
            EXPECT_EQ(lfs.attr_max, tc.attr_max);
            // A new reading, since the captured report and the checks above may have changed the
            // heap since `before`.
            long long before_deinit = heap_bytes();
            {
                HeapWatch watch;
                EXPECT_EQ(lfs_deinit(&lfs), 0);
            }
            // Deinit must give back exactly what init kept: less would be a leak.
            EXPECT_EQ(before_deinit - heap_bytes(), held);
        }
    }
}

// Checks the numeric rule codes, where the test above checks the texts.
TEST(LfsConfigCheck, NamesEachRuleByItsOwnNumberInCheckingOrder) {
    struct Case {
        void (*change)(lfs_config &);
        int rule;
    };
    const Case cases[] = {
        {[](lfs_config &c) { c.read_size = 0; }, LFS_RULE_READ_SIZE},
        {[](lfs_config &c) { c.prog_size = 0; }, LFS_RULE_PROG_SIZE},
        {[](lfs_config &c) { c.cache_size = 0; }, LFS_RULE_CACHE_SIZE},
        {[](lfs_config &c) { c.read_size = 48; }, LFS_RULE_CACHE_READ},
        {[](lfs_config &c) { c.prog_size = 48; }, LFS_RULE_CACHE_PROG},
        {[](lfs_config &c) { c.block_size = 4000; }, LFS_RULE_BLOCK_CACHE},
        {[](lfs_config &c) { small_units(c), c.block_size = 96; }, LFS_RULE_SKIPLIST},
        {[](lfs_config &c) { c.block_cycles = 0; }, LFS_RULE_BLOCK_CYCLES},
        {[](lfs_config &c) { c.lookahead_size = 0; }, LFS_RULE_LOOKAHEAD_SIZE},
        {[](lfs_config &c) { c.lookahead_size = 12; }, LFS_RULE_LOOKAHEAD_ALIGN},
        {[](lfs_config &c) { c.name_max = 33; }, LFS_RULE_NAME_MAX},
        {[](lfs_config &c) { c.file_max = 2147483648u; }, LFS_RULE_FILE_MAX},
        {[](lfs_config &c) { c.attr_max = 1023; }, LFS_RULE_ATTR_MAX},
        {[](lfs_config &c) { c.metadata_max = 4097; }, LFS_RULE_METADATA_MAX},
        {[](lfs_config &c) {
             // A buffer is given along with a size of 8, and that combination must be refused
             // under the fetch cache's own rule.
             c.fetch_cache_buffer = odd_lookahead, c.fetch_cache_size = 8;
         },
         LFS_RULE_FETCH_CACHE},
        {[](lfs_config &c) {
             c.compact_buffer = odd_lookahead, c.compact_buffer_size = 8;
         },
         LFS_RULE_COMPACT_BUFFER},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.rule);
        EmuBd bd(tool_geometry());
        tc.change(bd.cfg);
        // Starts as "no rule", so a check that refuses without setting the number fails the
        // comparison.
        int rule = LFS_RULE_NONE;
        // The reason pointer is null here: a caller may ask for the number alone.
        EXPECT_EQ(LFS_ERR_INVAL, lfs_config_check(&bd.cfg, &rule, nullptr));
        EXPECT_EQ(tc.rule, rule);
    }
}

// A metadata_max of 0 means the whole block. 4096 / 8 = 512 is below the cache of 4096; 16384 / 8
// = 2048 is cut to 1022; with metadata_max 1024 the eighth is 128.
TEST(LfsInlineMax, SmallestOfTheLimitCacheAndAnEighthOfTheMetadata) {
    struct Case {
        lfs_size_t cache_size, block_size, metadata_max, expect;
    };
    const Case cases[] = {
        {64, 4096, 0, 64},        // the cache
        {4096, 4096, 0, 512},     // an eighth of the block
        {4096, 16384, 0, 1022},   // the format's limit
        {4096, 4096, 1024, 128},  // an eighth of what commits may use
    };
    for (const Case &tc : cases) {
        lfs_config cfg{};
        cfg.cache_size = tc.cache_size;
        cfg.block_size = tc.block_size;
        cfg.metadata_max = tc.metadata_max;
        EXPECT_EQ(tc.expect, lfs_inline_max(&cfg))
            << tc.cache_size << " " << tc.block_size << " " << tc.metadata_max;
    }
}

// Ties the heap balance to the three buffers the instance points at: distinct, 64 bytes each, 192
// in total, and released again by lfs_deinit.
TEST(LfsInit, ToolConfigurationAllocatesExactlyThreeCacheSizedBuffers) {
    EmuBd bd(tool_geometry());
    lfs_t lfs;
    long long before = heap_bytes();
    {
        HeapWatch watch;
        ASSERT_EQ(lfs_init(&lfs, &bd.cfg), 0);
    }
    long long held = heap_bytes() - before;

    void *owned[3] = {lfs.rcache.buffer, lfs.pcache.buffer, lfs.lookahead.bitmap};
    for (void *p : owned) {
        ASSERT_NE(p, nullptr);
    }
    EXPECT_NE(owned[0], owned[1]);
    EXPECT_NE(owned[1], owned[2]);
    EXPECT_NE(owned[0], owned[2]);
#ifdef IW_HEAP_ACCOUNTING
    // the three buffers and nothing else stay allocated
    for (void *p : owned) {
        // A buffer that was not allocated during the watch would give -1 here in the glibc build.
        EXPECT_EQ(heap_block_size(p), 64);
    }
    EXPECT_EQ(held, 3 * 64);
#endif
    before = heap_bytes();
    {
        HeapWatch watch;
        EXPECT_EQ(lfs_deinit(&lfs), 0);
    }
    EXPECT_EQ(before - heap_bytes(), held);

#ifndef IW_HEAP_ACCOUNTING
    // Placed last, so the pointer checks still run in such a build before the test is marked as
    // skipped.
    GTEST_SKIP() << "no heap accounting in this build";
#endif
}

TEST(LfsInit, CallerBuffersAreUsedAndNeitherAllocatedNorFreed) {
    EmuBd bd(tool_geometry());
    // 64 bytes each match the tool's cache and lookahead sizes, and the alignment of 4 meets the
    // lookahead rule. A smaller buffer would be overrun, as lfs_init is given no separate length
    // for it.
    alignas(4) static uint8_t rbuf[64], pbuf[64], lbuf[64];
    bd.cfg.read_buffer = rbuf;
    bd.cfg.prog_buffer = pbuf;
    bd.cfg.lookahead_buffer = lbuf;
    lfs_t lfs;
    long long before = heap_bytes();
    {
        HeapWatch watch;
        ASSERT_EQ(lfs_init(&lfs, &bd.cfg), 0);
    }
    EXPECT_EQ(lfs.rcache.buffer, rbuf);
    EXPECT_EQ(lfs.pcache.buffer, pbuf);
    EXPECT_EQ((void *)lfs.lookahead.bitmap, (void *)lbuf);
    EXPECT_EQ(heap_bytes(), before);
    // freeing a caller's static buffer would crash or be caught here
    EXPECT_EQ(lfs_deinit(&lfs), 0);
    EXPECT_EQ(heap_bytes(), before);
}

TEST(LfsInit, LeavesEmptyFilledCachesAndNullState) {
    EmuBd bd(tool_geometry());
    lfs_t lfs;
    // Fills the record with a non-zero pattern first, so a field lfs_init forgot to set cannot
    // pass as zero or null by luck.
    memset(&lfs, 0xa5, sizeof(lfs));
    ASSERT_EQ(lfs_init(&lfs, &bd.cfg), 0);

    EXPECT_EQ(lfs.cfg, &bd.cfg);
    for (const lfs_cache_t *c : {&lfs.rcache, &lfs.pcache}) {
        EXPECT_EQ(c->block, LFS_BLOCK_NULL);
        for (lfs_size_t i = 0; i < bd.cfg.cache_size; i++) {
            ASSERT_EQ(c->buffer[i], 0xff) << "byte " << i;
        }
    }
    EXPECT_EQ(lfs.root[0], LFS_BLOCK_NULL);
    EXPECT_EQ(lfs.root[1], LFS_BLOCK_NULL);
    EXPECT_EQ(lfs.mlist, nullptr);
    EXPECT_EQ(lfs.seed, 0u);
    // The global state, its on-disk copy and the pending delta must start equal to this, as the
    // delta is combined by xor and zero changes nothing.
    const lfs_gstate_t zero = {0, {0, 0}};
    for (const lfs_gstate_t *g : {&lfs.gstate, &lfs.gstate_disk, &lfs.gstate_delta}) {
        EXPECT_EQ(memcmp(g, &zero, sizeof(zero)), 0);
    }
    lfs_deinit(&lfs);

    // the record can be set up again after release
    ASSERT_EQ(lfs_init(&lfs, &bd.cfg), 0);
    lfs_deinit(&lfs);
}

// Both calls forget the cached block; they differ in the bytes. Drop leaves the old 0x12 in place,
// zero overwrites the whole buffer with 0xff.
TEST(LfsCache, DropKeepsBytesZeroFillsWithFF) {
    EmuBd bd(tool_geometry());
    lfs_t lfs;
    ASSERT_EQ(lfs_init(&lfs, &bd.cfg), 0);
    memset(lfs.rcache.buffer, 0x12, 64);
    lfs.rcache.block = 3;

    lfs_cache_drop(&lfs, &lfs.rcache);
    EXPECT_EQ(lfs.rcache.block, LFS_BLOCK_NULL);
    EXPECT_EQ(lfs.rcache.buffer[0], 0x12);
    EXPECT_EQ(lfs.rcache.buffer[63], 0x12);

    // Set again because the drop has already cleared it; otherwise the next check of the block
    // would prove nothing.
    lfs.rcache.block = 3;
    lfs_cache_zero(&lfs, &lfs.rcache);
    EXPECT_EQ(lfs.rcache.block, LFS_BLOCK_NULL);
    for (int i = 0; i < 64; i++) {
        ASSERT_EQ(lfs.rcache.buffer[i], 0xff) << "byte " << i;
    }
    lfs_deinit(&lfs);
}

// The list is a -> b -> c. The search follows next from the given head, so a is not found when
// starting at b, and a null head is an empty list.
TEST(LfsMlist, IsOpenFindsLinkedNodesOnly) {
    lfs_mlist a{}, b{}, c{}, stranger{};
    a.next = &b;
    b.next = &c;
    EXPECT_TRUE(lfs_mlist_isopen(&a, &a));
    EXPECT_TRUE(lfs_mlist_isopen(&a, &c));
    EXPECT_FALSE(lfs_mlist_isopen(&a, &stranger));
    EXPECT_FALSE(lfs_mlist_isopen(&b, &a));
    EXPECT_FALSE(lfs_mlist_isopen(nullptr, &a));
}

// The open check of a handle agrees with the list walk while handles come
// and go in any order, and the per-address counts never lose a linked one.
TEST(LfsMlist, LinkedAgreesWithTheWalkAsHandlesComeAndGo) {
    lfs_t lfs{};
    // Sized once and never grown, since the list links the nodes by address. The last 200 are
    // never linked and serve as negative cases.
    std::vector<lfs_mlist> nodes(700);
    // Adds up the per-address counts; the sum must equal the number of linked handles at every
    // checkpoint below.
    auto count_sum = [&lfs] {
        unsigned sum = 0;
        for (uint8_t n : lfs.open_buckets) {
            sum += n;
        }
        return sum;
    };
    // Compares the quick check with the full walk for all 700 nodes, linked or not. A failed
    // ASSERT leaves just this lambda, and the test goes on.
    auto agree = [&](const char *when) {
        for (size_t i = 0; i < nodes.size(); i++) {
            ASSERT_EQ(lfs_mlist_linked(&lfs, &nodes[i]),
                      lfs_mlist_isopen(lfs.mlist, &nodes[i]))
                << when << ", node " << i;
        }
    };
    for (size_t i = 0; i < 500; i++) {
        lfs_mlist_append(&lfs, &nodes[i]);
    }
    agree("after linking 500");
    EXPECT_EQ(count_sum(), 500u);
    // a node not on the list changes nothing when taken off
    lfs_mlist_remove(&lfs, &nodes[600]);
    EXPECT_EQ(count_sum(), 500u);
    // Takes off nodes 0, 3, ... 498, which is 167 of them, leaving 333 linked.
    for (size_t i = 0; i < 500; i += 3) {
        lfs_mlist_remove(&lfs, &nodes[i]);
    }
    agree("after unlinking every third, oldest first");
    // Runs from 499 down to 0 and meets the 167 removed nodes again. Their second removal must
    // leave the counts alone, or the sum would not end at 0.
    for (size_t i = 500; i-- > 0;) {
        lfs_mlist_remove(&lfs, &nodes[i]);
    }
    agree("after unlinking the rest, newest first");
    EXPECT_EQ(lfs.mlist, nullptr);
    EXPECT_EQ(count_sum(), 0u);
}

TEST(LfsAssertDeathTest, ReportsExpressionPathLineAndOperationThenAborts) {
    // The statement runs in a child process, so the abort does not end the test program. The
    // expected text is a regular expression, hence the escaped full stop.
    EXPECT_EXIT(lfs_assert_fail("block < lfs->cfg->block_count", 321, "lfs_bd_erase"),
                testing::KilledBySignal(SIGABRT),
                "lfs/lfs:321: lfs_bd_erase: Assertion `block < "
                "lfs->cfg->block_count' failed\\.\n");
}

// The refusal shares the form of the assertion report but returns to its caller, which is what
// lets lfs_init hand back an error. refused_rule relies on exactly this form.
TEST(LfsAssert, RefusalReportsTheSameLineWithoutStopping) {
    testing::internal::CaptureStderr();
    lfs_report_refusal("lfs->cfg->block_cycles != 0", 77, "lfs_init");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "lfs/lfs:77: lfs_init: Assertion `lfs->cfg->block_cycles != 0' failed.\n");
}

}  // namespace
