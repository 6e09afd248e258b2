// Skip-lists of file data on the emulated flash: position mapping against a
// block-by-block layout, the jumps of a search, appending to full, partial and
// empty content, walking a list, bad blocks while appending, and damaged
// pointers that must end a walk instead of reading elsewhere.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "emu_bd.h"
#include "lfs_alloc.h"

namespace {

using iwtest::EmuBd;
using iwtest::EmuGeometry;

uint32_t ctz(uint32_t n) {
    return (uint32_t)__builtin_ctz(n);
}

uint8_t pattern(lfs_off_t pos) {
    return (uint8_t)(pos * 7 + pos / 251);
}

// Data bytes held by blocks 0 to n - 1 of a list, laid out one by one.
lfs_size_t capacity(uint32_t n, lfs_size_t block_size = 512) {
    lfs_size_t bytes = 0;
    for (uint32_t i = 0; i < n; i++) {
        bytes += i == 0 ? block_size : block_size - 4 * (ctz(i) + 1);
    }
    return bytes;
}

// Every device read, in order; installed in front of the emulated read.
struct ReadLog {
    std::vector<std::pair<lfs_block_t, lfs_off_t>> reads;
    int (*inner)(const lfs_config *, lfs_block_t, lfs_off_t, void *, lfs_size_t);
};
ReadLog *g_read_log = nullptr;

int logging_read(const lfs_config *c, lfs_block_t block, lfs_off_t off, void *buffer,
                 lfs_size_t size) {
    g_read_log->reads.push_back({block, off});
    return g_read_log->inner(c, block, off, buffer, size);
}

EmuGeometry ctz_geometry() {
    EmuGeometry g;
    g.read_size = 4;
    g.prog_size = 4;
    g.cache_size = 16;
    g.block_size = 512;
    g.block_count = 256;
    g.lookahead_size = 32;  // one window covers the whole device
    return g;
}

// An instance on the emulated flash with the allocator placed as on an empty
// device, and a file-style program cache of its own.
class CtzTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(0, lfs_init(&lfs, &bd.cfg));
        memset(lfs.lookahead.bitmap, 0, bd.cfg.lookahead_size);
        lfs.lookahead.start = 0;
        lfs.lookahead.size = lfs_min(8 * bd.cfg.lookahead_size, bd.cfg.block_count);
        lfs.lookahead.next = 0;
        lfs_alloc_ack(&lfs);
        fbuf.assign(bd.cfg.cache_size, 0xff);
        fcache = {LFS_BLOCK_NULL, 0, 0, fbuf.data()};
    }
    void TearDown() override {
        g_read_log = nullptr;
        lfs_deinit(&lfs);
    }

    // Writes `size` pattern bytes as a file would, appending a block whenever
    // the last one is full; blocks[i] is the block of index i. Checks the
    // pointer count of every appended block.
    void write_chain(lfs_size_t size, std::vector<lfs_block_t> *blocks) {
        blocks->clear();
        lfs_block_t head = 0;
        lfs_off_t off = 0;
        for (lfs_off_t pos = 0; pos < size;) {
            if (pos == 0 || off == bd.cfg.block_size) {
                lfs_block_t nblock;
                lfs_off_t noff;
                ASSERT_EQ(0, lfs_ctz_extend(&lfs, &fcache, &lfs.rcache, head, pos,
                                            &nblock, &noff));
                uint32_t index = (uint32_t)blocks->size();
                ASSERT_EQ(index == 0 ? 0u : 4 * (ctz(index) + 1), noff)
                    << "index " << index;
                blocks->push_back(nblock);
                head = nblock;
                off = noff;
            }
            uint8_t chunk[512];
            lfs_size_t n = lfs_min(size - pos, bd.cfg.block_size - off);
            for (lfs_size_t i = 0; i < n; i++) {
                chunk[i] = pattern(pos + i);
            }
            ASSERT_EQ(0,
                      lfs_bd_prog(&lfs, &fcache, &lfs.rcache, true, head, off, chunk, n));
            pos += n;
            off += n;
        }
        ASSERT_EQ(0, lfs_bd_flush(&lfs, &fcache, &lfs.rcache, true));
    }

    void log_reads() {
        log.inner = bd.cfg.read;
        log.reads.clear();
        g_read_log = &log;
        bd.cfg.read = logging_read;
    }

    EmuBd bd{ctz_geometry()};
    lfs_t lfs{};
    std::vector<uint8_t> fbuf;
    lfs_cache_t fcache{};
    ReadLog log{};
};

TEST(CtzIndex, MatchesBlockByBlockLayout) {
    for (lfs_size_t block_size : {104u, 128u, 512u, 4096u}) {
        lfs_config cfg{};
        cfg.block_size = block_size;
        lfs_t lfs{};
        lfs.cfg = &cfg;

        lfs_off_t pos = 0;
        for (uint32_t n = 0; n < 40; n++) {
            lfs_off_t pointers = n == 0 ? 0 : 4 * (ctz(n) + 1);
            for (lfs_off_t boff = pointers; boff < block_size; boff++, pos++) {
                lfs_off_t off = pos;
                int index = lfs_ctz_index(&lfs, &off);
                ASSERT_EQ((int)n, index) << "block size " << block_size << " pos " << pos;
                ASSERT_EQ(boff, off) << "block size " << block_size << " pos " << pos;
            }
        }
    }
}

TEST_F(CtzTest, FindTakesTheLongestJumpsTowardsTheTarget) {
    std::vector<lfs_block_t> blocks;
    const lfs_size_t size = capacity(99) + 10;  // last block has index 99
    write_chain(size, &blocks);
    ASSERT_EQ(100u, blocks.size());

    lfs_cache_drop(&lfs, &lfs.rcache);
    log_reads();
    lfs_block_t block;
    lfs_off_t off;
    ASSERT_EQ(0, lfs_ctz_find(&lfs, &lfs.rcache, blocks[99], size, 10, &block, &off));
    EXPECT_EQ(blocks[0], block);
    EXPECT_EQ(10u, off);

    // 99 -> 98 -> 96 -> 64 -> 0 uses pointers 0, 1, 5 and 6
    std::vector<std::pair<lfs_block_t, lfs_off_t>> expected = {
        {blocks[99], 0}, {blocks[98], 4}, {blocks[96], 20}, {blocks[64], 24}};
    EXPECT_EQ(expected, log.reads);
}

TEST_F(CtzTest, FindLocatesEveryPositionOfAChain) {
    std::vector<lfs_block_t> blocks;
    const lfs_size_t size = capacity(40) + 123;
    write_chain(size, &blocks);
    lfs_block_t head = blocks.back();

    for (lfs_off_t pos = 0; pos < size; pos++) {
        lfs_block_t block;
        lfs_off_t off;
        ASSERT_EQ(0, lfs_ctz_find(&lfs, &lfs.rcache, head, size, pos, &block, &off));
        ASSERT_EQ(pattern(pos), bd.block_ptr(block)[off]) << "pos " << pos;
    }

    // the last byte lies in the head, and an empty list has no block
    uint64_t reads = bd.reads;
    lfs_cache_drop(&lfs, &lfs.rcache);
    lfs_block_t block;
    lfs_off_t off;
    ASSERT_EQ(0, lfs_ctz_find(&lfs, &lfs.rcache, head, size, size - 1, &block, &off));
    EXPECT_EQ(head, block);
    ASSERT_EQ(0, lfs_ctz_find(&lfs, &lfs.rcache, head, 0, 0, &block, &off));
    EXPECT_EQ(LFS_BLOCK_NULL, block);
    EXPECT_EQ(0u, off);
    EXPECT_EQ(reads, bd.reads);
}

TEST_F(CtzTest, ExtendWritesThePointersOfEachNewIndex) {
    std::vector<lfs_block_t> blocks;
    write_chain(capacity(20), &blocks);  // checks 4 * (ctz(n) + 1) per append
    ASSERT_EQ(20u, blocks.size());
    for (uint32_t n = 1; n < blocks.size(); n++) {
        for (uint32_t k = 0; k <= ctz(n); k++) {
            EXPECT_EQ(blocks[n - (1u << k)],
                      lfs_get_le32(bd.block_ptr(blocks[n]) + 4 * k))
                << "block index " << n << " pointer " << k;
        }
    }
    // index 4 carries three pointers, so its data starts at 12
    EXPECT_EQ(blocks[3], lfs_get_le32(bd.block_ptr(blocks[4])));
    EXPECT_EQ(blocks[0], lfs_get_le32(bd.block_ptr(blocks[4]) + 8));
    EXPECT_EQ(pattern(capacity(4)), bd.block_ptr(blocks[4])[12]);
}

TEST_F(CtzTest, ExtendOfEmptyContentWritesNothing) {
    uint64_t progs = bd.progs, erases = bd.erases;
    lfs_block_t block;
    lfs_off_t off = 99;
    ASSERT_EQ(0, lfs_ctz_extend(&lfs, &fcache, &lfs.rcache, 1234, 0, &block, &off));
    EXPECT_EQ(0u, block);
    EXPECT_EQ(0u, off);
    EXPECT_EQ(progs, bd.progs);
    EXPECT_EQ(erases + 1, bd.erases);  // handed out erased
    EXPECT_EQ(LFS_BLOCK_NULL, fcache.block);
}

TEST_F(CtzTest, ExtendOfPartlyFilledBlockCopiesItsUsedBytes) {
    // content size -> bytes of the last block in use, pointers included
    const std::vector<std::pair<lfs_size_t, lfs_off_t>> cases = {
        {100, 100},                // block 0, no pointers
        {capacity(1) + 100, 104},  // block 1: one pointer and 100 bytes
        {capacity(2) + 50, 58},    // block 2: two pointers and 50 bytes
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("size " + std::to_string(c.first));
        std::vector<lfs_block_t> blocks;
        write_chain(c.first, &blocks);
        lfs_block_t head = blocks.back();
        std::vector<uint8_t> before(bd.block_ptr(head), bd.block_ptr(head) + 512);

        lfs_block_t block;
        lfs_off_t off;
        ASSERT_EQ(
            0, lfs_ctz_extend(&lfs, &fcache, &lfs.rcache, head, c.first, &block, &off));
        ASSERT_EQ(0, lfs_bd_flush(&lfs, &fcache, &lfs.rcache, true));
        EXPECT_NE(head, block);
        EXPECT_EQ(c.second, off);
        EXPECT_EQ(0, memcmp(bd.block_ptr(head), bd.block_ptr(block), c.second));
        EXPECT_EQ(0, memcmp(before.data(), bd.block_ptr(head), 512));  // old block kept
        EXPECT_EQ(0xff, bd.block_ptr(block)[c.second]);
    }
}

TEST_F(CtzTest, TraverseVisitsEveryBlockLastFirstAndStopsOnRequest) {
    std::vector<lfs_block_t> blocks;
    const lfs_size_t size = capacity(39) + 7;  // blocks 0 to 39
    write_chain(size, &blocks);
    ASSERT_EQ(40u, blocks.size());

    struct Visit {
        std::vector<lfs_block_t> seen;
        size_t stop_at;
        static int cb(void *data, lfs_block_t block) {
            Visit *v = static_cast<Visit *>(data);
            v->seen.push_back(block);
            return v->seen.size() == v->stop_at ? 7 : 0;
        }
    };

    Visit all{{}, 0};
    ASSERT_EQ(0, lfs_ctz_traverse(&lfs, NULL, &lfs.rcache, blocks.back(), size, Visit::cb,
                                  &all));
    std::vector<lfs_block_t> expected(blocks.rbegin(), blocks.rend());
    EXPECT_EQ(expected, all.seen);

    Visit some{{}, 3};
    EXPECT_EQ(7, lfs_ctz_traverse(&lfs, NULL, &lfs.rcache, blocks.back(), size, Visit::cb,
                                  &some));
    EXPECT_EQ(3u, some.seen.size());

    Visit none{{}, 0};
    EXPECT_EQ(0, lfs_ctz_traverse(&lfs, NULL, &lfs.rcache, 77, 0, Visit::cb, &none));
    EXPECT_TRUE(none.seen.empty());
}

TEST_F(CtzTest, TraverseFollowsPointersStillInTheFileCache) {
    std::vector<lfs_block_t> blocks;
    const lfs_size_t size = capacity(2);  // block 1 full
    write_chain(size, &blocks);
    lfs_block_t block;
    lfs_off_t off;
    ASSERT_EQ(0,
              lfs_ctz_extend(&lfs, &fcache, &lfs.rcache, blocks[1], size, &block, &off));
    ASSERT_EQ(block, fcache.block);  // pointers queued, not programmed

    int count = 0;
    auto counter = [](void *data, lfs_block_t) {
        ++*static_cast<int *>(data);
        return 0;
    };
    EXPECT_EQ(0, lfs_ctz_traverse(&lfs, &fcache, &lfs.rcache, block, size + 1, counter,
                                  &count));
    EXPECT_EQ(3, count);
    // without the cache the new block's pointers read as erased flash
    EXPECT_EQ(LFS_ERR_CORRUPT, lfs_ctz_traverse(&lfs, NULL, &lfs.rcache, block, size + 1,
                                                counter, &count));
}

TEST_F(CtzTest, ExtendRetriesABadBlockWithADebugMessage) {
    enum Kind { kProgFails, kProgKeepsOldBytes, kEraseFails };
    for (Kind kind : {kProgFails, kProgKeepsOldBytes, kEraseFails}) {
        SCOPED_TRACE("kind " + std::to_string(kind));
        std::vector<lfs_block_t> blocks;
        const lfs_size_t size = capacity(1) + 100;  // 104 bytes to copy: fills the cache
        write_chain(size, &blocks);
        lfs_block_t bad = (lfs.lookahead.start + lfs.lookahead.next) % bd.cfg.block_count;
        (kind == kProgFails           ? bd.bad_prog
         : kind == kProgKeepsOldBytes ? bd.bad_prog_silent
                                      : bd.bad_erase)
            .insert(bad);

        testing::internal::CaptureStdout();
        lfs_block_t block;
        lfs_off_t off;
        int err =
            lfs_ctz_extend(&lfs, &fcache, &lfs.rcache, blocks[1], size, &block, &off);
        fflush(stdout);
        std::string out = testing::internal::GetCapturedStdout();
        ASSERT_EQ(0, err);
        ASSERT_EQ(0, lfs_bd_flush(&lfs, &fcache, &lfs.rcache, true));

        char msg[64];
        snprintf(msg, sizeof(msg), ":debug: Bad block at 0x%x\n", (unsigned)bad);
        EXPECT_NE(std::string::npos, out.find(msg)) << out;
        EXPECT_NE(bad, block);
        EXPECT_EQ(104u, off);
        EXPECT_EQ(0, memcmp(bd.block_ptr(blocks[1]), bd.block_ptr(block), 104));
        bd.bad_prog.clear();
        bd.bad_prog_silent.clear();
        bd.bad_erase.clear();
    }
}

TEST_F(CtzTest, DamagedPointersEndEveryWalkWithCorrupt) {
    std::vector<lfs_block_t> blocks;
    const lfs_size_t size = capacity(8) + 100;  // blocks 0 to 8
    write_chain(size, &blocks);
    lfs_block_t head = blocks.back();
    // no walk may hand a block beyond the device to its callback
    auto ignore = [](void *, lfs_block_t block) {
        EXPECT_LT(block, 256u);
        return 0;
    };

    // a list claiming more blocks than the device holds
    EXPECT_EQ(LFS_ERR_CORRUPT,
              lfs_ctz_traverse(&lfs, NULL, &lfs.rcache, head, 0xfffffff0, ignore, NULL));
    // a head beyond the device
    EXPECT_EQ(LFS_ERR_CORRUPT,
              lfs_ctz_traverse(&lfs, NULL, &lfs.rcache, 5000, size, ignore, NULL));
    lfs_block_t block;
    lfs_off_t off;
    EXPECT_EQ(LFS_ERR_CORRUPT,
              lfs_ctz_find(&lfs, &lfs.rcache, 5000, size, size - 1, &block, &off));

    // pointer 1 of block 8 (to block 6) names a block beyond the device
    lfs_put_le32(bd.block_ptr(blocks[8]) + 4, 0x7fffffff);
    lfs_cache_drop(&lfs, &lfs.rcache);
    EXPECT_EQ(LFS_ERR_CORRUPT,
              lfs_ctz_traverse(&lfs, NULL, &lfs.rcache, head, size, ignore, NULL));
    // the search for block 6 jumps 8 -> 6 through that pointer
    EXPECT_EQ(LFS_ERR_CORRUPT,
              lfs_ctz_find(&lfs, &lfs.rcache, head, size, capacity(6), &block, &off));

    // appending to a head beyond the device is a read error, not a bad block
    testing::internal::CaptureStdout();
    int err = lfs_ctz_extend(&lfs, &fcache, &lfs.rcache, 5000, 600, &block, &off);
    fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(LFS_ERR_CORRUPT, err);
    EXPECT_EQ(std::string::npos, out.find("Bad block")) << out;
}

}  // namespace
