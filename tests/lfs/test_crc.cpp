// The CRC-32: the core's lfs_crc and every way of computing it (the 8 KiB
// slicing tables, the 16-entry table, and libdeflate for longer runs where
// it is found) against a bit-at-a-time reference, the polynomial's check
// value, and each other over random runs; the register advanced over zero
// bytes without reading them; and the shape of the core's calls: a fetch
// and a commit feed it whole runs.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "lfs_commit.h"
#include "lfs_util.h"
#include "pair_builder.h"

// Both variants of lfs_crc.cpp, built into this suite under their own names.
uint32_t lfs_crc_small(uint32_t crc, const void *buffer, size_t size);
uint32_t lfs_crc_sliced(uint32_t crc, const void *buffer, size_t size);
#ifdef IW_HAVE_CRC_LIBRARY
uint32_t lfs_crc_library(uint32_t crc, const void *buffer, size_t size);
#endif

namespace {
uint64_t crc_calls = 0;
}  // namespace

// This suite's lfs_crc, which every call of the core reaches in place of the
// library's own: counts the calls and computes as the core is built to.
uint32_t lfs_crc(uint32_t crc, const void *buffer, size_t size) {
    crc_calls += 1;
#ifdef LFS_CRC_SMALL
    return lfs_crc_small(crc, buffer, size);
#elif defined(IW_HAVE_CRC_LIBRARY)
    return lfs_crc_library(crc, buffer, size);
#else
    return lfs_crc_sliced(crc, buffer, size);
#endif
}

namespace {

using CrcFn = uint32_t (*)(uint32_t, const void *, size_t);

// Bit-at-a-time CRC-32 without final inversion, for comparison.
uint32_t crc_bitwise(uint32_t crc, const uint8_t *p, size_t n) {
    for (size_t i = 0; i < n; i++) {
        crc ^= p[i];
        for (int k = 0; k < 8; k++) {
            crc = (crc >> 1) ^ ((crc & 1) ? 0xedb88320u : 0);
        }
    }
    return crc;
}

class LfsCrc : public testing::TestWithParam<CrcFn> {};

TEST_P(LfsCrc, CheckValueAndZeroResidue) {
    CrcFn crc_fn = GetParam();
    const char digits[] = "123456789";
    uint32_t crc = crc_fn(0xffffffff, digits, 9);
    EXPECT_EQ(crc, ~0xcbf43926u);

    uint8_t le[4];
    lfs_put_le32(le, crc);
    EXPECT_EQ(crc_fn(crc, le, 4), 0u);

    // continuing in pieces equals one pass
    EXPECT_EQ(crc_fn(crc_fn(0xffffffff, digits, 4), digits + 4, 5), crc);
}

// Random runs of every length 0..4096 at random start values and offsets
// (alignment), each also split in two at a random point.
TEST_P(LfsCrc, MatchesBitwiseOverRandomRuns) {
    CrcFn crc_fn = GetParam();
    std::mt19937 rng(2026);
    std::vector<uint8_t> data(4096 + 8);
    for (auto &b : data) {
        b = (uint8_t)rng();
    }
    for (size_t n = 0; n <= 4096; n++) {
        uint32_t start = (uint32_t)rng();
        const uint8_t *p = data.data() + rng() % 8;
        uint32_t want = crc_bitwise(start, p, n);
        ASSERT_EQ(crc_fn(start, p, n), want) << "length " << n;
        size_t cut = n == 0 ? 0 : rng() % n;
        ASSERT_EQ(crc_fn(crc_fn(start, p, cut), p + cut, n - cut), want)
            << "length " << n << " cut at " << cut;
    }
}

std::string method_name(const testing::TestParamInfo<CrcFn> &info) {
    const char *names[] = {"Core", "SmallTable", "Slices", "Library"};
    return names[info.index];
}

INSTANTIATE_TEST_SUITE_P(Methods, LfsCrc,
                         testing::Values(&lfs_crc, &lfs_crc_small, &lfs_crc_sliced
#ifdef IW_HAVE_CRC_LIBRARY
                                         ,
                                         &lfs_crc_library
#endif
                                         ),
                         method_name);

// The register over zero bytes, against lfs_crc over the bytes: every length
// up to a few windows, then random ones to 1 MiB, at random start values;
// and, for lengths no buffer could hold, two steps equal one.
TEST(LfsCrcZeros, AdvancesAsOverTheBytes) {
    std::mt19937_64 rng(99);
    const std::vector<uint8_t> zeros(1 << 20, 0);
    for (size_t n = 0; n < 1200; n++) {
        uint32_t start = (uint32_t)rng();
        ASSERT_EQ(lfs_crc_zeros(start, n), crc_bitwise(start, zeros.data(), n))
            << "length " << n;
    }
    for (int round = 0; round < 40; round++) {
        uint32_t start = (uint32_t)rng();
        size_t n = rng() % zeros.size();
        ASSERT_EQ(lfs_crc_zeros(start, n), lfs_crc_sliced(start, zeros.data(), n))
            << "length " << n;
    }
    for (int round = 0; round < 40; round++) {
        uint32_t start = (uint32_t)rng();
        uint64_t a = rng() >> 2, b = rng() >> 2;
        EXPECT_EQ(lfs_crc_zeros(lfs_crc_zeros(start, a), b), lfs_crc_zeros(start, a + b))
            << a << " + " << b;
    }
}

// The methods agree with each other on longer runs too.
TEST(LfsCrcMethods, AgreeOnLongRuns) {
    std::mt19937 rng(17);
    std::vector<uint8_t> data(1 << 16);
    for (auto &b : data) {
        b = (uint8_t)rng();
    }
    for (int round = 0; round < 8; round++) {
        uint32_t start = (uint32_t)rng();
        size_t n = data.size() - rng() % 4096;
        EXPECT_EQ(lfs_crc_small(start, data.data(), n),
                  lfs_crc_sliced(start, data.data(), n));
#ifdef IW_HAVE_CRC_LIBRARY
        EXPECT_EQ(lfs_crc_library(start, data.data(), n),
                  lfs_crc_sliced(start, data.data(), n));
#endif
    }
}

// --- call shape ------------------------------------------------------------

// A log of `commits` commits of `attrs` user attributes with 8-byte payloads
// each, in block 2 of a device with 64-byte caches; the first payload of each
// commit in memory, the rest copied from the flash of block 3 (as a
// compaction copies). Gives the calls its writing made, and its end.
struct CallShape {
    uint64_t write_calls = 0;
    lfs_off_t end = 0;
};

void write_log(lfs_t *lfs, int commits, int attrs, CallShape *shape) {
    uint8_t payload[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    lfs_commit src = {3, 0, 0xffffffff, 0xffffffff, 0, lfs->cfg->block_size - 8};
    ASSERT_EQ(lfs_bd_erase(lfs, 3), 0);
    ASSERT_EQ(lfs_commit_prog(lfs, &src, "\0\0\0\0", 4), 0);
    lfs_off_t src_off = src.off + 4;
    ASSERT_EQ(lfs_commit_attr(lfs, &src, lfs_mktag(LFS_TYPE_USERATTR, 0, 8), payload), 0);
    ASSERT_EQ(lfs_commit_crc(lfs, &src), 0);

    ASSERT_EQ(lfs_bd_erase(lfs, 2), 0);
    lfs_cache_drop(lfs, &lfs->rcache);
    crc_calls = 0;
    lfs_off_t off = 0;
    lfs_tag_t prev = 0xffffffff;
    for (int c = 0; c < commits; c++) {
        lfs_commit commit = {2, off, prev, 0xffffffff, off, lfs->cfg->block_size - 8};
        if (c == 0) {
            ASSERT_EQ(lfs_commit_prog(lfs, &commit, "\1\0\0\0", 4), 0);
        }
        for (int i = 0; i < attrs; i++) {
            lfs_tag_t tag = lfs_mktag(LFS_TYPE_USERATTR + (uint32_t)(i % 200), 0, 8);
            const lfs_disk_loc loc = {3, src_off};
            ASSERT_EQ(i == 0 ? lfs_commit_attr(lfs, &commit, tag, payload)
                             : lfs_commit_attr(lfs, &commit, tag | 0x80000000, &loc),
                      0);
        }
        ASSERT_EQ(lfs_commit_crc(lfs, &commit), 0);
        off = commit.off;
        prev = commit.prev_tag;
    }
    shape->write_calls = crc_calls;
    shape->end = off;
}

// Tag at a time, a commit of n attributes costs 2n calls to write and as
// many to read back and to fetch. Whole runs cost about one call per 64-byte
// window (two where an attribute crosses a window's end while writing), plus
// a few per commit: its revision or first bytes, its close, the seed.
TEST(CrcCallShape, CommitAndFetchFeedWholeRunsNotTags) {
    const struct {
        int commits;
        int attrs;
    } cases[] = {{1, 40}, {3, 12}, {8, 1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.commits << " commits of " << c.attrs);
        iwtest::EmuGeometry g;
        g.block_size = 4096;
        iwtest::TestFs fs(g);
        ASSERT_EQ(fs.init_err, 0);
        lfs_t *lfs = &fs.lfs;
        CallShape shape;
        ASSERT_NO_FATAL_FAILURE(write_log(lfs, c.commits, c.attrs, &shape));

        const uint64_t windows = (shape.end + 63) / 64;
        const uint64_t commits = (uint64_t)c.commits;
        EXPECT_LE(shape.write_calls, 3 * windows + 4 * commits);

        // the fetch reads the log as the device holds it and accepts all of it
        lfs_mdir_t dir;
        const lfs_block_t pair[2] = {2, 4};
        crc_calls = 0;
        ASSERT_EQ(lfs_dir_fetch(lfs, &dir, pair), 0);
        EXPECT_EQ(dir.pair[0], 2u);
        EXPECT_EQ(dir.off, shape.end);
        EXPECT_LE(crc_calls, windows + 3 * commits + 1);
    }
}

}  // namespace
