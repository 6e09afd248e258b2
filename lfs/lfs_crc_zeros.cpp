// The CRC-32 register advanced over a run of zero bytes in steps that do not
// grow with the run: appending n zero bytes multiplies the register by x^(8n)
// modulo the polynomial, and x^(8n) is the product of the powers x^(2^k) for
// the bits of 8n (short runs are cheaper through lfs_crc itself). Apart
// from lfs_crc.cpp so that either way of computing the CRC can stand beside
// it.
#include "lfs_bd.h"

namespace {

constexpr uint32_t lfs_crc_poly = 0xedb88320;

// a * b modulo the polynomial, both reflected (bit 31 the coefficient of x^0).
constexpr uint32_t lfs_crc_mulmod(uint32_t a, uint32_t b) {
    uint32_t product = 0;
    for (uint32_t m = 1u << 31; m != 0; m >>= 1) {
        if (a & m) {
            product ^= b;
        }
        b = (b >> 1) ^ (lfs_crc_poly & (0u - (b & 1)));
    }
    return product;
}

// power[k]: x^(2^k) modulo the polynomial, for every bit of a 64-bit count
// of bytes (k = 3 for its lowest).
struct lfs_crc_powers {
    uint32_t power[67];
};

constexpr lfs_crc_powers lfs_crc_make_powers() {
    lfs_crc_powers t{};
    t.power[0] = 1u << 30;  // x
    for (int k = 1; k < 67; k++) {
        t.power[k] = lfs_crc_mulmod(t.power[k - 1], t.power[k - 1]);
    }
    return t;
}

constexpr lfs_crc_powers lfs_crc_power_table = lfs_crc_make_powers();

}  // namespace

uint32_t lfs_crc_zeros(uint32_t crc, uint64_t size) {
    // up to a few hundred bytes the CRC of the zeros themselves is cheaper
    // than 32 steps of a product per bit of the count
    static const uint8_t zeros[256] = {0};
    if (size <= 2 * sizeof(zeros)) {
        while (size > 0) {
            size_t n = size < sizeof(zeros) ? (size_t)size : sizeof(zeros);
            crc = lfs_crc(crc, zeros, n);
            size -= n;
        }
        return crc;
    }
    // 8 * size bits: the bits of size from power 3 on
    for (int k = 3; size != 0; k++, size >>= 1) {
        if (size & 1) {
            crc = lfs_crc_mulmod(lfs_crc_power_table.power[k], crc);
        }
    }
    return crc;
}
