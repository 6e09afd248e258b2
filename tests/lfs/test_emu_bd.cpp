// The emulated flash that the core's tests stand on: each failure it can
// inject does what the tests rely on, called through its lfs_config.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "emu_bd.h"

namespace {

using iwtest::EmuBd;
using iwtest::EmuGeometry;

// The bytes run from 0x30 to 0x3f, so none equals 0xff or 0x00: programmed data stands out from
// erased flash under both erase values used here, and a shifted copy fails the compare.
const std::vector<uint8_t> kPattern = [] {
    std::vector<uint8_t> v(16);
    for (size_t i = 0; i < v.size(); i++) {
        v[i] = (uint8_t)(0x30 + i);
    }
    return v;
}();

// Goes through the config's function pointer and hands its code back unchanged, so a test can tell
// a reported failure from a silent one.
int prog(EmuBd &bd, lfs_block_t b, lfs_off_t off = 0) {
    return bd.cfg.prog(&bd.cfg, b, off, kPattern.data(), 16);
}

// Looks at the storage itself instead of calling cfg.read, so a check does not change the read
// counters.
bool holds_pattern(EmuBd &bd, lfs_block_t b, lfs_off_t off = 0) {
    return memcmp(bd.block_ptr(b) + off, kPattern.data(), 16) == 0;
}

// Scans the whole block, which also catches bytes written outside the 16 that a test meant to
// touch.
bool all_bytes(EmuBd &bd, lfs_block_t b, uint8_t v) {
    for (lfs_size_t i = 0; i < bd.geometry.block_size; i++) {
        if (bd.block_ptr(b)[i] != v) {
            return false;
        }
    }
    return true;
}

TEST(EmuBd, ProgramsReadsErasesAndCountsThem) {
    EmuBd bd;
    ASSERT_EQ(prog(bd, 2, 32), 0);
    uint8_t buf[16];
    ASSERT_EQ(bd.cfg.read(&bd.cfg, 2, 32, buf, 16), 0);
    EXPECT_EQ(memcmp(buf, kPattern.data(), 16), 0);
    ASSERT_EQ(bd.cfg.erase(&bd.cfg, 2), 0);
    EXPECT_TRUE(all_bytes(bd, 2, 0xff));
    ASSERT_EQ(bd.cfg.sync(&bd.cfg), 0);
    EXPECT_EQ(bd.reads, 1u);
    EXPECT_EQ(bd.progs, 1u);
    EXPECT_EQ(bd.erases, 1u);
    EXPECT_EQ(bd.syncs, 1u);
    EXPECT_EQ(bd.bytes_read, 16u);
    EXPECT_EQ(bd.bytes_progged, 16u);
    EXPECT_EQ(bd.erase_count[2], 1u);
}

TEST(EmuBd, EraseValueZeroIsInitialContentAndWhatEraseLeaves) {
    EmuGeometry g;
    g.erase_value = 0x00;
    EmuBd bd(g);
    EXPECT_TRUE(all_bytes(bd, 0, 0x00));
    EXPECT_TRUE(all_bytes(bd, g.block_count - 1, 0x00));
    // The block starts out as 0x00, so without this program the check after the erase would pass
    // even if the erase did nothing.
    ASSERT_EQ(prog(bd, 1), 0);
    ASSERT_EQ(bd.cfg.erase(&bd.cfg, 1), 0);
    EXPECT_TRUE(all_bytes(bd, 1, 0x00));
}

TEST(EmuBd, PowerCutAfterNOpsDropsTheNthAndEverythingLater) {
    EmuBd bd;
    // Programs and erases share one count: two operations go through and the third is the first
    // one lost.
    bd.cut_power_after(3);
    ASSERT_EQ(prog(bd, 1), 0);
    ASSERT_EQ(bd.cfg.erase(&bd.cfg, 5), 0);  // the second op still happens
    // Written straight into the storage, so it is not counted as an operation. It marks the block
    // so that an erase which wrongly happened later would show.
    memset(bd.block_ptr(5), 0x5a, 16);
    EXPECT_TRUE(bd.powered());
    // A dropped operation still returns 0; the caller learns nothing of the loss from the result.
    EXPECT_EQ(prog(bd, 2), 0);  // third: cut
    EXPECT_FALSE(bd.powered());
    EXPECT_EQ(prog(bd, 3), 0);
    EXPECT_EQ(bd.cfg.erase(&bd.cfg, 5), 0);

    EXPECT_TRUE(holds_pattern(bd, 1));
    EXPECT_TRUE(all_bytes(bd, 2, 0xff));
    EXPECT_TRUE(all_bytes(bd, 3, 0xff));
    EXPECT_EQ(bd.block_ptr(5)[0], 0x5a);  // the dropped erase changed nothing
    // A dropped erase adds no wear either.
    EXPECT_EQ(bd.erase_count[5], 1u);

    // reads keep working while the power is off
    uint8_t buf[16];
    ASSERT_EQ(bd.cfg.read(&bd.cfg, 1, 0, buf, 16), 0);
    EXPECT_EQ(memcmp(buf, kPattern.data(), 16), 0);

    bd.restore_power();
    EXPECT_TRUE(bd.powered());
    ASSERT_EQ(prog(bd, 3), 0);
    EXPECT_TRUE(holds_pattern(bd, 3));
}

TEST(EmuBd, TornProgramWritesOnlyItsPrefix) {
    EmuBd bd;
    // The very first operation is the one cut, and 5 of its bytes land: offsets 16 to 20 get 0x30
    // to 0x34, while 21 to 31 stay 0xff.
    bd.cut_power_after(1, 5);
    ASSERT_EQ(prog(bd, 4, 16), 0);
    const uint8_t *b = bd.block_ptr(4) + 16;
    EXPECT_EQ(memcmp(b, kPattern.data(), 5), 0);
    for (int i = 5; i < 16; i++) {
        EXPECT_EQ(b[i], 0xff) << "byte " << i;
    }
    // later programs are dropped whole
    ASSERT_EQ(prog(bd, 4, 32), 0);
    EXPECT_EQ(bd.block_ptr(4)[32], 0xff);
}

TEST(EmuBd, BadBlocksFailLoudlyOrSilently) {
    EmuBd bd;
    bd.bad_prog.insert(1);
    bd.bad_prog_silent.insert(2);
    bd.bad_erase.insert(3);
    // A fresh block already reads 0xff, so an erase that took place in spite of its error would go
    // unnoticed without this fill.
    memset(bd.block_ptr(3), 0x11, bd.geometry.block_size);

    EXPECT_EQ(prog(bd, 1), LFS_ERR_CORRUPT);
    EXPECT_TRUE(all_bytes(bd, 1, 0xff));
    EXPECT_EQ(prog(bd, 2), 0);
    EXPECT_TRUE(all_bytes(bd, 2, 0xff));
    EXPECT_EQ(bd.cfg.erase(&bd.cfg, 3), LFS_ERR_CORRUPT);
    EXPECT_TRUE(all_bytes(bd, 3, 0x11));

    // other blocks work
    EXPECT_EQ(prog(bd, 4), 0);
    EXPECT_TRUE(holds_pattern(bd, 4));
    // Block 1 refuses programs but still erases: each set governs one kind of operation.
    EXPECT_EQ(bd.cfg.erase(&bd.cfg, 1), 0);
}

TEST(EmuBd, KeepOldBytesMakesEveryProgramASilentNoOp) {
    EmuBd bd;
    bd.keep_old_bytes = true;
    EXPECT_EQ(prog(bd, 0), 0);
    EXPECT_EQ(prog(bd, 7), 0);
    EXPECT_TRUE(all_bytes(bd, 0, 0xff));
    EXPECT_TRUE(all_bytes(bd, 7, 0xff));
}

TEST(EmuBd, WornBlockFailsTheErasePastItsLimitAndLaterPrograms) {
    EmuBd bd;
    // Two erases succeed and the third fails. The block counts as worn from that failed erase on,
    // not from reaching the limit.
    bd.wear_limit = 2;
    ASSERT_EQ(bd.cfg.erase(&bd.cfg, 6), 0);
    ASSERT_EQ(bd.cfg.erase(&bd.cfg, 6), 0);
    ASSERT_EQ(prog(bd, 6), 0);  // still good after its last allowed erase
    EXPECT_TRUE(holds_pattern(bd, 6));
    EXPECT_FALSE(bd.worn(6));

    EXPECT_EQ(bd.cfg.erase(&bd.cfg, 6), LFS_ERR_CORRUPT);
    EXPECT_TRUE(bd.worn(6));
    EXPECT_TRUE(holds_pattern(bd, 6));  // a failed erase changes nothing
    // Offset 16 is still erased, so the refusal comes from the wear and not from data already
    // there.
    EXPECT_EQ(prog(bd, 6, 16), LFS_ERR_CORRUPT);
    EXPECT_EQ(bd.cfg.erase(&bd.cfg, 6), LFS_ERR_CORRUPT);
    EXPECT_EQ(bd.cfg.erase(&bd.cfg, 7), 0);
}

TEST(EmuBd, CallsOutsideTheDeviceOrOffTheUnitAreTestFailures) {
    EmuBd bd;
    uint8_t buf[32];
    // The macro wants exactly one failure containing the text. The device raises it, so the inner
    // EXPECT_EQ must hold, or there would be two. block_count is the first index past the end.
    EXPECT_NONFATAL_FAILURE(
        EXPECT_EQ(bd.cfg.read(&bd.cfg, bd.geometry.block_count, 0, buf, 16),
                  LFS_ERR_INVAL),
        "bad read");
    EXPECT_NONFATAL_FAILURE(EXPECT_EQ(bd.cfg.read(&bd.cfg, 0, 8, buf, 16), LFS_ERR_INVAL),
                            "bad read");
    // The start is in range and on the unit, but 32 bytes from there pass the block end by 16.
    EXPECT_NONFATAL_FAILURE(
        EXPECT_EQ(bd.cfg.prog(&bd.cfg, 0, bd.geometry.block_size - 16, buf, 32),
                  LFS_ERR_INVAL),
        "bad prog");
    EXPECT_NONFATAL_FAILURE(EXPECT_EQ(bd.cfg.prog(&bd.cfg, 0, 0, buf, 10), LFS_ERR_INVAL),
                            "bad prog");
    EXPECT_NONFATAL_FAILURE(
        EXPECT_EQ(bd.cfg.erase(&bd.cfg, LFS_BLOCK_NULL), LFS_ERR_INVAL), "bad erase");
}

}  // namespace
