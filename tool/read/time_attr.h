// The time attributes the tool keeps on entries: `t` (modification time) and
// `c` (creation time), seconds little-endian; 4 bytes on every entry, and the
// root's `t` may hold 8 (the image's creation time).
#ifndef IW_TIME_ATTR_H
#define IW_TIME_ATTR_H

#include <cstddef>
#include <cstdint>

#include "lfs.h"
#include "lfs_readout.h"

constexpr uint8_t time_attr_modified = 't';
constexpr uint8_t time_attr_created = 'c';
constexpr lfs_size_t time_attr_width = 4;       // an entry's time
constexpr lfs_size_t time_attr_root_width = 8;  // the widest the root's may be

// A time attribute as stored: not present and width 0 when there is none.
struct StoredTime {
    lfs_size_t width = 0;
    uint64_t value = 0;
    bool present = false;
};

// The `width` bytes (at most 8) stored for `seconds`: its low bytes.
void time_attr_encode(uint64_t seconds, uint8_t *out, size_t width);

// The little-endian value of the first `width` bytes (at most 8).
uint64_t time_attr_decode(const uint8_t *bytes, size_t width);

// The attribute `type` of entry `id` in the fetched pair `m`, read as wide as
// the root's may be (a shorter one reads zero-filled).
StoredTime time_attr_get(lfs_t *lfs, const lfs_mdir_t &m, uint16_t id, uint8_t type);

#endif
