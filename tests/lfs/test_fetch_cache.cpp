// The fetch cache: what lfs_init accepts of its buffer, that a tiny cache
// still gives the right answers, and its cost pinned by counters: creating
// and listing a directory of 2,000 entries must not rescan unchanged pairs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "emu_bd.h"
#include "fs_tree.h"
#include "lfs_fetch_cache.h"
#include "lfs_fixture.h"

using iwtest::EmuBd;
using iwtest::EmuGeometry;

namespace {

struct InitCase {
    const char *what;
    lfs_size_t size;  // relative to LFS_FETCH_CACHE_MIN
    size_t misalign;
    int expect;
};

TEST(FetchCacheInit, BufferMustHoldTheCountersAndOnePairAligned) {
    const InitCase cases[] = {
        {"minimum", 0, 0, 0},
        {"one byte short", (lfs_size_t)-1, 0, LFS_ERR_INVAL},
        {"not word aligned", 64, 2, LFS_ERR_INVAL},
    };
    for (const InitCase &c : cases) {
        EmuBd bd;
        iwtest::WordStorage words(LFS_FETCH_CACHE_MIN(bd.cfg.block_count) / 4 + 32);
        bd.cfg.fetch_cache_buffer = words.at(c.misalign);
        bd.cfg.fetch_cache_size = LFS_FETCH_CACHE_MIN(bd.cfg.block_count) + c.size;
        iwtest::expect_format_result(bd.cfg, c.expect, "fetch_cache_buffer", c.what);
    }
}

TEST(FetchCacheInit, NoBufferMeansOffWhateverTheSize) {
    EmuBd bd;
    bd.cfg.fetch_cache_size = 12;
    lfs_t lfs{};
    ASSERT_EQ(lfs_format(&lfs, &bd.cfg), 0);
    ASSERT_EQ(lfs_mount(&lfs, &bd.cfg), 0);
    EXPECT_EQ(iwtest::write_file(&lfs, "a", "x"), 0);
    EXPECT_EQ(lfs.fcache.hits, 0u);
    EXPECT_GT(lfs.fcache.scans, 0u);
    lfs_unmount(&lfs);
}

// The smallest cache holds one pair and no more than two of its names, so
// that most records are incomplete and evicted at once: the tree stays right.
TEST(FetchCacheInit, SmallestCacheGivesTheSameTree) {
    EmuGeometry g;
    g.fetch_cache_size = LFS_FETCH_CACHE_MIN(g.block_count);
    g.fetch_cache_shadow = true;
    iwtest::Mounted m(g);
    ASSERT_TRUE(m.mounted);
    for (int i = 0; i < 30; i++) {
        std::string dir = "d" + std::to_string(i % 3);
        int err = lfs_mkdir(&m.lfs, dir.c_str());
        ASSERT_TRUE(err == 0 || err == LFS_ERR_EXIST);
        ASSERT_EQ(iwtest::write_file(&m.lfs, (dir + "/f" + std::to_string(i)).c_str(),
                                     std::string(i * 7, 'a' + i % 26)),
                  0);
    }
    m.remount();
    for (int i = 0; i < 30; i++) {
        std::string path = "d" + std::to_string(i % 3) + "/f" + std::to_string(i);
        EXPECT_EQ(iwtest::read_file(&m.lfs, path.c_str()),
                  std::string(i * 7, 'a' + i % 26));
    }
}

// --- cost -------------------------------------------------------------------

struct Cost {
    uint64_t scans = 0, scan_bytes = 0, hits = 0, resumes = 0;
};

Cost cost_since(const lfs_t &lfs, const Cost &before) {
    Cost c;
    c.scans = lfs.fcache.scans - before.scans;
    c.scan_bytes = lfs.fcache.scan_bytes - before.scan_bytes;
    c.hits = lfs.fcache.hits - before.hits;
    c.resumes = lfs.fcache.resumes - before.resumes;
    return c;
}

Cost now(const lfs_t &lfs) {
    Cost c;
    c.scans = lfs.fcache.scans;
    c.scan_bytes = lfs.fcache.scan_bytes;
    c.hits = lfs.fcache.hits;
    c.resumes = lfs.fcache.resumes;
    return c;
}

// Creates `n` empty files in /big, then lists it; the cost of each step.
void create_and_list(iwtest::Mounted &m, int n, Cost *create, Cost *list) {
    ASSERT_EQ(lfs_mkdir(&m.lfs, "big"), 0);
    Cost start = now(m.lfs);
    for (int i = 0; i < n; i++) {
        char name[32];
        snprintf(name, sizeof(name), "big/entry-%05d", (i * 7919) % n);
        lfs_file_t f;
        ASSERT_EQ(lfs_file_open(&m.lfs, &f, name, LFS_O_WRONLY | LFS_O_CREAT), 0);
        ASSERT_EQ(lfs_file_close(&m.lfs, &f), 0);
    }
    *create = cost_since(m.lfs, start);

    start = now(m.lfs);
    lfs_dir_t d;
    ASSERT_EQ(lfs_dir_open(&m.lfs, &d, "big"), 0);
    lfs_info info;
    int entries = 0, r;
    while ((r = lfs_dir_read(&m.lfs, &d, &info)) > 0) {
        entries++;
    }
    ASSERT_EQ(r, 0);
    ASSERT_EQ(lfs_dir_close(&m.lfs, &d), 0);
    EXPECT_EQ(entries, n + 2);
    *list = cost_since(m.lfs, start);
}

// Bounds a return to rescanning unchanged pairs would break: listing scans
// each pair of the directory at most once, creating scans about one pair per
// commit, not every pair before the one that takes the name.
TEST(FetchCacheCost, CreatingAndListingTwoThousandEntries) {
    const int n = 2000;
    EmuGeometry g = iwtest::tool_geometry(4096, 512);
    Cost create_plain, list_plain, create_cached, list_cached;
    {
        iwtest::Mounted m(g);
        ASSERT_TRUE(m.mounted);
        ASSERT_NO_FATAL_FAILURE(create_and_list(m, n, &create_plain, &list_plain));
    }
    g.fetch_cache_size = LFS_FETCH_CACHE_MIN(g.block_count) + (512 << 10);
    {
        iwtest::Mounted m(g);
        ASSERT_TRUE(m.mounted);
        ASSERT_NO_FATAL_FAILURE(create_and_list(m, n, &create_cached, &list_cached));
    }
    printf("create: %llu scans, %llu bytes without the cache; %llu, %llu with it\n",
           (unsigned long long)create_plain.scans,
           (unsigned long long)create_plain.scan_bytes,
           (unsigned long long)create_cached.scans,
           (unsigned long long)create_cached.scan_bytes);
    printf("with the cache: create %llu hits, %llu resumed scans; list %llu hits\n",
           (unsigned long long)create_cached.hits,
           (unsigned long long)create_cached.resumes,
           (unsigned long long)list_cached.hits);
    printf("list: %llu scans, %llu bytes without the cache; %llu, %llu with it\n",
           (unsigned long long)list_plain.scans,
           (unsigned long long)list_plain.scan_bytes,
           (unsigned long long)list_cached.scans,
           (unsigned long long)list_cached.scan_bytes);

    // measured: 74 scans and 150 KB of log for creating (without the cache
    // 15,072 and 22.6 MB), 3 and 4 KB for listing (33 and 40 KB)
    const uint64_t kListScans = 12, kListBytes = 16 << 10;
    const uint64_t kCreateScans = 300, kCreateBytes = 600 << 10;
    EXPECT_LE(list_cached.scans, kListScans);
    EXPECT_LE(list_cached.scan_bytes, kListBytes);
    EXPECT_LE(create_cached.scans, kCreateScans);
    EXPECT_LE(create_cached.scan_bytes, kCreateBytes);
    // the bounds tell the two apart
    EXPECT_GT(list_plain.scans, kListScans);
    EXPECT_GT(list_plain.scan_bytes, kListBytes);
    EXPECT_GT(create_plain.scans, kCreateScans);
    EXPECT_GT(create_plain.scan_bytes, kCreateBytes);
}

}  // namespace
