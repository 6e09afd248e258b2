// The geometry an image records for itself: block size and block count read
// from the superblock at the start of an image held in memory, so list and
// unpack need no block size from the user.
#ifndef IW_IMAGE_GEOMETRY_H
#define IW_IMAGE_GEOMETRY_H

#include <cstddef>
#include <cstdint>
#include <functional>

struct ImageGeometry {
    uint32_t block_size = 0;
    uint32_t block_count = 0;
};

// Reads the superblock of the first valid commit in block 0 or, failing
// that, in block 1 (found where the recorded block size puts it). True when
// one was found with a consistent geometry.
bool read_image_geometry(const uint8_t *image, size_t size, ImageGeometry *geometry);

// As above, over an image whose bytes `at(off, len)` brings in on demand
// (nullptr: they cannot be had), so only the bytes looked at are touched.
bool read_image_geometry(const std::function<const uint8_t *(size_t, size_t)> &at,
                         size_t size, ImageGeometry *geometry);

#endif
