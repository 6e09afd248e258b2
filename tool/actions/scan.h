// The scan action: every file-system image in a file such as a flash dump,
// found by its superblock at any 128-byte aligned offset, with its geometry,
// limits and whether it mounts.
#ifndef IW_SCAN_H
#define IW_SCAN_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "lfs_readout.h"

struct FoundImage {
    uint64_t offset = 0;
    lfs_superblock_t superblock = {};
    bool inside_file = false;  // all its blocks lie within the file
    bool mounts = false;
};

// Smallest and largest block size a scan looks for; offsets are searched in
// steps of the smallest.
constexpr uint32_t scan_block_min = 128;
constexpr uint32_t scan_block_max = 65536;

// The images in `bytes` (`size` bytes) from `start` on, in order of offset.
// Block 1 of an image's superblock pair, which holds the superblock too, is
// not taken for an image of its own.
std::vector<FoundImage> scan_image_bytes(const uint8_t *bytes, size_t size,
                                         uint64_t start);

int action_scan();

#endif
