// The CRC-32 of every commit (reflected polynomial 0xedb88320, continued from
// the caller's value, no final inversion). The format fixes the values only:
// by default eight 256-entry tables (8 KiB, built at compile time) take 8 bytes
// a step; LFS_CRC_SMALL keeps the 64-byte 16-entry table for small targets;
// LFS_CRC_LIBDEFLATE hands runs long enough to gain to libdeflate, whose
// register is this one inverted before and after.
#include "lfs_bd.h"
#include "lfs_util.h"

#ifdef LFS_CRC_LIBDEFLATE
#include <libdeflate.h>
#endif

#ifdef LFS_CRC_SMALL

uint32_t lfs_crc(uint32_t crc, const void *buffer, size_t size) {
    LFS_COUNT(crc_bytes, size);
    LFS_COUNT(crc_calls, 1);
    // entry n: the nibble n shifted right through four steps of 0xedb88320
    static const uint32_t rtable[16] = {
        0x00000000, 0x1db71064, 0x3b6e20c8, 0x26d930ac, 0x76dc4190, 0x6b6b51f4,
        0x4db26158, 0x5005713c, 0xedb88320, 0xf00f9344, 0xd6d6a3e8, 0xcb61b38c,
        0x9b64c2b0, 0x86d3d2d4, 0xa00ae278, 0xbdbdf21c,
    };
    const uint8_t *data = (const uint8_t *)buffer;
    for (size_t i = 0; i < size; i++) {
        crc = rtable[(crc ^ data[i]) & 0xf] ^ (crc >> 4);
        crc = rtable[(crc ^ (data[i] >> 4)) & 0xf] ^ (crc >> 4);
    }
    return crc;
}

#else

namespace {

// slice[0][n]: the byte n shifted right through eight steps of the polynomial;
// slice[k][n]: slice[k-1][n] advanced by one more zero byte, so one lookup per
// byte position k of an 8-byte step gives that byte's share of the result.
struct lfs_crc_slices {
    uint32_t slice[8][256];
};

constexpr lfs_crc_slices lfs_crc_make_slices() {
    lfs_crc_slices t{};
    for (uint32_t n = 0; n < 256; n++) {
        uint32_t c = n;
        for (int bit = 0; bit < 8; bit++) {
            c = (c >> 1) ^ (0xedb88320 & (0u - (c & 1)));
        }
        t.slice[0][n] = c;
    }
    for (int k = 1; k < 8; k++) {
        for (int n = 0; n < 256; n++) {
            uint32_t prev = t.slice[k - 1][n];
            t.slice[k][n] = (prev >> 8) ^ t.slice[0][prev & 0xff];
        }
    }
    return t;
}

constexpr lfs_crc_slices lfs_crc_tables = lfs_crc_make_slices();

// Little-endian word at p whatever the host's byte order or p's alignment.
inline uint32_t lfs_crc_word(const uint8_t *p) {
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 |
           (uint32_t)p[3] << 24;
}

// The share of the four bytes of `w` when `later` more bytes follow them.
inline uint32_t lfs_crc_four(uint32_t w, int later) {
    const uint32_t(*t)[256] = lfs_crc_tables.slice;
    return t[later + 3][w & 0xff] ^ t[later + 2][(w >> 8) & 0xff] ^
           t[later + 1][(w >> 16) & 0xff] ^ t[later][w >> 24];
}

}  // namespace

uint32_t lfs_crc(uint32_t crc, const void *buffer, size_t size) {
    LFS_COUNT(crc_bytes, size);
    LFS_COUNT(crc_calls, 1);
#ifdef LFS_CRC_LIBDEFLATE
    // measured: below 32 bytes the call costs more than the tables
    if (size >= 32) {
        return ~libdeflate_crc32(~crc, buffer, size);
    }
#endif
    const uint8_t *data = (const uint8_t *)buffer;
    for (; size >= 8; data += 8, size -= 8) {
        crc = lfs_crc_four(crc ^ lfs_crc_word(data), 4) ^
              lfs_crc_four(lfs_crc_word(data + 4), 0);
    }
    // tags are 4 bytes: one step instead of four
    if (size >= 4) {
        crc = lfs_crc_four(crc ^ lfs_crc_word(data), 0);
        data += 4;
        size -= 4;
    }
    for (; size > 0; data++, size--) {
        crc = lfs_crc_tables.slice[0][(crc ^ *data) & 0xff] ^ (crc >> 8);
    }
    return crc;
}

#endif
