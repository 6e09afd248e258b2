// Block-device layer over the emulated flash: range checks, the program
// cache seen by reads, window programming and padding, read-back
// validation, device errors and comparison results.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstring>
#include <random>
#include <vector>

#include "emu_bd.h"
#include "lfs_bd.h"

namespace {

using iwtest::EmuBd;
using iwtest::EmuGeometry;
using iwtest::tool_geometry;

// An instance set up over its own emulated flash.
class BdTest : public testing::Test {
  protected:
    void start(const EmuGeometry &g) {
        bd_.reset(new EmuBd(g));
        ASSERT_EQ(lfs_init(&lfs, &bd_->cfg), 0);
        started_ = true;
    }
    void TearDown() override {
        if (started_) {
            lfs_deinit(&lfs);
        }
    }
    EmuBd &bd() { return *bd_; }
    void fill_block(lfs_block_t b, uint8_t seed) {
        for (lfs_size_t i = 0; i < bd().geometry.block_size; i++) {
            bd().block_ptr(b)[i] = (uint8_t)(seed + i);
        }
    }

    lfs_t lfs;
    std::unique_ptr<EmuBd> bd_;
    bool started_ = false;
};

TEST_F(BdTest, OutOfRangeReadIsCorruptAndDoesNotCallTheDevice) {
    start(tool_geometry(4096, 16));
    struct {
        const char *what;
        lfs_block_t block;
        lfs_off_t off;
        lfs_size_t size;
    } cases[] = {
        {"4 bytes at block_size-2", 0, 4096 - 2, 4},
        {"block block_count", 16, 0, 4},
        {"block null", LFS_BLOCK_NULL, 0, 4},
        {"offset past the block", 1, 4100, 0},
        {"range whose end wraps 32 bits", 1, 0xfffffff0u, 0x20},
    };
    uint8_t buf[64];
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(
            lfs_bd_read(&lfs, &lfs.pcache, &lfs.rcache, 64, c.block, c.off, buf, c.size),
            LFS_ERR_CORRUPT);
    }
    EXPECT_EQ(bd().reads, 0u);
    // the last bytes of the last block are inside
    EXPECT_EQ(lfs_bd_read(&lfs, NULL, &lfs.rcache, 4, 15, 4096 - 4, buf, 4), 0);
}

TEST_F(BdTest, PendingProgramBytesWinOverFlashOnlyWhenTheCacheIsPassed) {
    EmuGeometry g;  // read/prog 16, cache 64
    start(g);
    fill_block(3, 0x40);
    const uint8_t pending[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    ASSERT_EQ(lfs_bd_prog(&lfs, &lfs.pcache, &lfs.rcache, false, 3, 32, pending, 10), 0);
    ASSERT_EQ(bd().progs, 0u);

    // a read spanning flash, pending bytes and flash again
    uint8_t got[64];
    ASSERT_EQ(lfs_bd_read(&lfs, &lfs.pcache, &lfs.rcache, 64, 3, 0, got, 64), 0);
    for (lfs_off_t i = 0; i < 64; i++) {
        uint8_t want = (i >= 32 && i < 42) ? pending[i - 32] : (uint8_t)(0x40 + i);
        ASSERT_EQ(got[i], want) << "offset " << i;
    }

    // without the program cache the flash's older bytes come back
    ASSERT_EQ(lfs_bd_read(&lfs, NULL, &lfs.rcache, 64, 3, 0, got, 64), 0);
    for (lfs_off_t i = 0; i < 64; i++) {
        ASSERT_EQ(got[i], (uint8_t)(0x40 + i)) << "offset " << i;
    }

    // another block is not affected by the pending window
    fill_block(4, 0x80);
    ASSERT_EQ(lfs_bd_read(&lfs, &lfs.pcache, &lfs.rcache, 16, 4, 32, got, 10), 0);
    EXPECT_EQ(got[0], 0x80 + 32);
}

TEST_F(BdTest, FullWindowIsProgrammedWithinTheCall) {
    start(tool_geometry(4096, 16));
    std::vector<uint8_t> data(100);
    for (size_t i = 0; i < data.size(); i++) {
        data[i] = (uint8_t)(i * 7 + 1);
    }
    // exactly cache_size bytes at the start of a window
    ASSERT_EQ(lfs_bd_prog(&lfs, &lfs.pcache, &lfs.rcache, false, 2, 128, data.data(), 64),
              0);
    EXPECT_EQ(bd().progs, 1u);
    EXPECT_EQ(bd().bytes_progged, 64u);
    EXPECT_EQ(memcmp(bd().block_ptr(2) + 128, data.data(), 64), 0);
    EXPECT_EQ(lfs.pcache.block, LFS_BLOCK_NULL);
    for (int i = 0; i < 64; i++) {
        ASSERT_EQ(lfs.pcache.buffer[i], 0xff) << "byte " << i;
    }

    // 100 bytes: the first window goes out, the rest stays pending
    ASSERT_EQ(lfs_bd_prog(&lfs, &lfs.pcache, &lfs.rcache, false, 3, 0, data.data(), 100),
              0);
    EXPECT_EQ(bd().progs, 2u);
    EXPECT_EQ(lfs.pcache.block, 3u);
    EXPECT_EQ(lfs.pcache.off, 64u);
    EXPECT_EQ(lfs.pcache.size, 36u);
    EXPECT_EQ(memcmp(bd().block_ptr(3), data.data(), 64), 0);
}

TEST_F(BdTest, FlushOfTenBytesProgramsOneUnitPaddedWithFF) {
    EmuGeometry g = tool_geometry(4096, 16);
    g.erase_value = 0x00;  // so that padding is told apart from erased bytes
    start(g);
    const uint8_t ten[10] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa};
    ASSERT_EQ(lfs_bd_prog(&lfs, &lfs.pcache, &lfs.rcache, true, 5, 192, ten, 10), 0);
    ASSERT_EQ(lfs_bd_flush(&lfs, &lfs.pcache, &lfs.rcache, true), 0);

    EXPECT_EQ(bd().progs, 1u);
    EXPECT_EQ(bd().bytes_progged, 64u);
    const uint8_t *b = bd().block_ptr(5);
    EXPECT_EQ(memcmp(b + 192, ten, 10), 0);
    for (int i = 202; i < 256; i++) {
        ASSERT_EQ(b[i], 0xff) << "offset " << i;
    }
    EXPECT_EQ(b[191], 0x00);
    EXPECT_EQ(b[256], 0x00);
    EXPECT_EQ(lfs.pcache.block, LFS_BLOCK_NULL);

    // an empty cache and an inline file's cache never reach the device
    ASSERT_EQ(lfs_bd_flush(&lfs, &lfs.pcache, &lfs.rcache, true), 0);
    lfs_cache_t inl = lfs.pcache;
    inl.block = LFS_BLOCK_INLINE;
    inl.size = 10;
    ASSERT_EQ(lfs_bd_flush(&lfs, &inl, &lfs.rcache, true), 0);
    EXPECT_EQ(bd().progs, 1u);
}

// Program failures keep the window and its bytes so the caller can relocate.
TEST_F(BdTest, FailedProgramOrReadBackKeepsTheCache) {
    struct {
        const char *what;
        bool keep_old, bad_prog, validate;
        int want;
    } cases[] = {
        {"device keeps old bytes, validated", true, false, true, LFS_ERR_CORRUPT},
        {"device keeps old bytes, not validated", true, false, false, 0},
        {"device reports a bad block", false, true, false, LFS_ERR_CORRUPT},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        start(tool_geometry(4096, 16));
        const uint8_t ten[10] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0};
        // the read cache remembers the bytes that the program should leave; a
        // validation that trusted it would pass
        memcpy(bd().block_ptr(6) + 64, ten, 10);
        memset(bd().block_ptr(6) + 74, 0xff, 54);
        uint8_t tmp[10];
        ASSERT_EQ(lfs_bd_read(&lfs, NULL, &lfs.rcache, 64, 6, 64, tmp, 10), 0);
        memset(bd().block_ptr(6) + 64, 0xff, 64);

        bd().keep_old_bytes = c.keep_old;
        if (c.bad_prog) {
            bd().bad_prog.insert(6);
        }
        ASSERT_EQ(lfs_bd_prog(&lfs, &lfs.pcache, &lfs.rcache, c.validate, 6, 64, ten, 10),
                  0);
        EXPECT_EQ(lfs_bd_flush(&lfs, &lfs.pcache, &lfs.rcache, c.validate), c.want);
        if (c.want) {
            EXPECT_EQ(lfs.pcache.block, 6u);
            EXPECT_EQ(lfs.pcache.off, 64u);
            EXPECT_EQ(lfs.pcache.size, 10u);
            EXPECT_EQ(memcmp(lfs.pcache.buffer, ten, 10), 0);
        } else {
            EXPECT_EQ(lfs.pcache.block, LFS_BLOCK_NULL);
        }
        lfs_deinit(&lfs);
        started_ = false;
    }
}

TEST_F(BdTest, DeviceErrorsPassThroughUnchanged) {
    start(tool_geometry(4096, 16));
    static int code;
    code = -5;
    lfs_config cfg = bd().cfg;
    cfg.read = [](const lfs_config *, lfs_block_t, lfs_off_t, void *, lfs_size_t) {
        return code;
    };
    cfg.erase = [](const lfs_config *, lfs_block_t) { return code; };
    cfg.sync = [](const lfs_config *) { return code; };
    lfs.cfg = &cfg;
    uint8_t buf[64];
    // through a cache load and through a bypassing read
    EXPECT_EQ(lfs_bd_read(&lfs, NULL, &lfs.rcache, 4, 0, 3, buf, 4), -5);
    // a failed load leaves nothing behind that a later read could trust
    EXPECT_EQ(lfs.rcache.block, LFS_BLOCK_NULL);
    EXPECT_EQ(lfs_bd_read(&lfs, NULL, &lfs.rcache, 64, 0, 0, buf, 64), -5);
    EXPECT_EQ(lfs_bd_cmp(&lfs, &lfs.rcache, 4, 0, 3, buf, 4), -5);
    EXPECT_EQ(lfs_bd_erase(&lfs, 1), -5);
    EXPECT_EQ(lfs_bd_sync(&lfs, &lfs.pcache, &lfs.rcache, false), -5);
    lfs.cfg = &bd().cfg;
}

TEST_F(BdTest, SyncDropsTheReadCacheFlushesAndSyncs) {
    start(tool_geometry(4096, 16));
    uint8_t buf[4];
    ASSERT_EQ(lfs_bd_read(&lfs, NULL, &lfs.rcache, 4, 1, 0, buf, 4), 0);
    ASSERT_EQ(lfs.rcache.block, 1u);
    ASSERT_EQ(lfs_bd_prog(&lfs, &lfs.pcache, &lfs.rcache, false, 2, 0, "abc", 3), 0);
    ASSERT_EQ(lfs_bd_sync(&lfs, &lfs.pcache, &lfs.rcache, false), 0);
    EXPECT_EQ(lfs.rcache.block, LFS_BLOCK_NULL);
    EXPECT_EQ(lfs.pcache.block, LFS_BLOCK_NULL);
    EXPECT_EQ(bd().progs, 1u);
    EXPECT_EQ(bd().syncs, 1u);
    EXPECT_EQ(memcmp(bd().block_ptr(2), "abc", 3), 0);

    // erasing leaves the caches alone
    ASSERT_EQ(lfs_bd_read(&lfs, NULL, &lfs.rcache, 4, 2, 0, buf, 4), 0);
    ASSERT_EQ(lfs_bd_erase(&lfs, 2), 0);
    EXPECT_EQ(bd().erases, 1u);
    EXPECT_EQ(lfs.rcache.block, 2u);
}

TEST_F(BdTest, SmallReadsShareOneCacheLoadAndLongAlignedReadsBypassIt) {
    EmuGeometry g;  // read 16, cache 64
    start(g);
    fill_block(7, 0);
    uint8_t buf[128];
    // hint 40 from offset 5: one load of [0, 48)
    ASSERT_EQ(lfs_bd_read(&lfs, NULL, &lfs.rcache, 40, 7, 5, buf, 4), 0);
    EXPECT_EQ(bd().reads, 1u);
    EXPECT_EQ(lfs.rcache.off, 0u);
    EXPECT_EQ(lfs.rcache.size, 48u);
    ASSERT_EQ(lfs_bd_read(&lfs, NULL, &lfs.rcache, 4, 7, 40, buf, 4), 0);
    EXPECT_EQ(bd().reads, 1u);
    EXPECT_EQ(buf[0], 40);

    // a hint past the cache loads at most cache_size bytes
    ASSERT_EQ(lfs_bd_read(&lfs, NULL, &lfs.rcache, 4096, 7, 100, buf, 1), 0);
    EXPECT_EQ(lfs.rcache.off, 96u);
    EXPECT_EQ(lfs.rcache.size, 64u);
    EXPECT_EQ(buf[0], 100);

    // aligned, at least hint and one read unit long: straight into the buffer
    bd().reset_counters();
    ASSERT_EQ(lfs_bd_read(&lfs, NULL, &lfs.rcache, 0, 7, 256, buf, 128), 0);
    EXPECT_EQ(bd().reads, 1u);
    EXPECT_EQ(bd().bytes_read, 128u);
    EXPECT_EQ(lfs.rcache.off, 96u);
    EXPECT_EQ(buf[127], (uint8_t)(256 + 127));
}

// A read that reaches a program window less than one read unit ahead cannot
// bypass the cache and must not spin on a zero-length device read.
TEST_F(BdTest, ReadUpToANearProgramWindowMakesProgress) {
    EmuGeometry g;
    g.read_size = 16;
    g.prog_size = 8;
    g.cache_size = 16;
    start(g);
    fill_block(1, 0x20);
    const uint8_t two[2] = {0xa0, 0xa1};
    ASSERT_EQ(lfs_bd_prog(&lfs, &lfs.pcache, &lfs.rcache, false, 1, 8, two, 2), 0);
    uint8_t buf[32];
    ASSERT_EQ(lfs_bd_read(&lfs, &lfs.pcache, &lfs.rcache, 0, 1, 0, buf, 32), 0);
    EXPECT_EQ(buf[7], 0x27);
    EXPECT_EQ(buf[8], 0xa0);
    EXPECT_EQ(buf[9], 0xa1);
    EXPECT_EQ(buf[10], 0x2a);
    EXPECT_EQ(buf[31], 0x3f);

    // a short read with hint 0 still loads the read unit it needs
    ASSERT_EQ(lfs_bd_read(&lfs, NULL, &lfs.rcache, 0, 1, 48, buf, 2), 0);
    EXPECT_EQ(buf[1], 0x20 + 49);
}

TEST_F(BdTest, CmpOrdersByTheFirstDifferingFlashByte) {
    start(tool_geometry(4096, 16));
    memcpy(bd().block_ptr(1) + 10, "abc", 3);
    struct {
        const char *mem;
        int want;
    } cases[] = {{"abd", LFS_CMP_LT}, {"abb", LFS_CMP_GT}, {"abc", LFS_CMP_EQ}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mem);
        EXPECT_EQ(lfs_bd_cmp(&lfs, &lfs.rcache, 3, 1, 10, c.mem, 3), c.want);
    }

    // a difference beyond the first 8-byte step is still seen
    uint8_t mem[20];
    memcpy(mem, bd().block_ptr(1) + 100, 20);
    EXPECT_EQ(lfs_bd_cmp(&lfs, &lfs.rcache, 20, 1, 100, mem, 20), LFS_CMP_EQ);
    mem[13] = (uint8_t)(mem[13] - 1);
    EXPECT_EQ(lfs_bd_cmp(&lfs, &lfs.rcache, 20, 1, 100, mem, 20), LFS_CMP_GT);
    // bytes compare as unsigned
    bd().block_ptr(1)[200] = 0x80;
    EXPECT_EQ(lfs_bd_cmp(&lfs, &lfs.rcache, 1, 1, 200, "\x7f", 1), LFS_CMP_GT);
}

// Broken internal rules of the layer stop the process with their text.
using BdDeathTest = BdTest;
TEST_F(BdDeathTest, BrokenRulesAbortWithTheirExpression) {
    start(tool_geometry(4096, 16));
    ASSERT_EQ(lfs_bd_prog(&lfs, &lfs.pcache, &lfs.rcache, false, 1, 0, "x", 1), 0);
    EXPECT_EXIT(lfs_bd_prog(&lfs, &lfs.pcache, &lfs.rcache, false, 2, 0, "y", 1),
                testing::KilledBySignal(SIGABRT),
                "lfs_bd_prog: Assertion `pcache->block == \\(\\(lfs_block_t\\)-1\\)' "
                "failed");
    EXPECT_EXIT(lfs_bd_prog(&lfs, &lfs.pcache, &lfs.rcache, false, 16, 0, "y", 1),
                testing::KilledBySignal(SIGABRT),
                "Assertion `block == \\(\\(lfs_block_t\\)-2\\) \\|\\| block < "
                "lfs->cfg->block_count' failed");
    EXPECT_EXIT(lfs_bd_prog(&lfs, &lfs.pcache, &lfs.rcache, false, 1, 4095, "yy", 2),
                testing::KilledBySignal(SIGABRT),
                "Assertion `off \\+ size <= lfs->cfg->block_size' failed");
    EXPECT_EXIT(lfs_bd_erase(&lfs, 16), testing::KilledBySignal(SIGABRT),
                "lfs_bd_erase: Assertion `block < lfs->cfg->block_count' failed");

    lfs_config cfg = bd().cfg;
    cfg.sync = [](const lfs_config *) { return 1; };
    lfs.cfg = &cfg;
    EXPECT_EXIT(lfs_bd_sync(&lfs, &lfs.pcache, &lfs.rcache, false),
                testing::KilledBySignal(SIGABRT),
                "lfs_bd_sync: Assertion `err <= 0' failed");
    lfs.cfg = &bd().cfg;
}

}  // namespace
