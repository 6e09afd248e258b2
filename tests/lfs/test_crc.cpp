// The CRC-32: the core's lfs_crc and both ways of computing it (the 8 KiB
// slicing tables and the 16-entry table) against a bit-at-a-time reference,
// the polynomial's check value, and each other over random runs.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "lfs_bd.h"
#include "lfs_util.h"

// Both variants of lfs_crc.cpp, built into this suite under their own names.
uint32_t lfs_crc_small(uint32_t crc, const void *buffer, size_t size);
uint32_t lfs_crc_sliced(uint32_t crc, const void *buffer, size_t size);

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
    const char *names[] = {"Core", "SmallTable", "Slices"};
    return names[info.index];
}

INSTANTIATE_TEST_SUITE_P(Methods, LfsCrc,
                         testing::Values(&lfs_crc, &lfs_crc_small, &lfs_crc_sliced),
                         method_name);

// The two methods agree with each other on longer runs too.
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
    }
}

}  // namespace
