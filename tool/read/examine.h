// What the inspecting actions (info, check, JSON listing) share: which
// options fit which action, a mount whose device refuses every write, and the
// image-wide facts read through the core (superblock, root time, block use).
#ifndef IW_EXAMINE_H
#define IW_EXAMINE_H

#include <cstdint>
#include <string>
#include <vector>

#include "lfs.h"
#include "lfs_readout.h"
#include "read/time_attr.h"

// Loads the image file and mounts it; from then on the device refuses every
// program and erase, so nothing the core does can change the RAM flash. False
// after the one line on what failed.
bool load_and_mount_read_only(bool metadata_only = false);

// The superblock record of the mounted root, in host order; false when the
// entry cannot be read.
bool read_superblock(lfs_t *lfs, lfs_superblock_t *superblock);

// A stored attribute's full width and its first 8 bytes, zero-extended,
// little-endian; width 0 when the entry has none.
// The root's `t`: the image's creation time.
StoredTime root_creation_time(lfs_t *lfs);

// How the core's own walks see the blocks: in_use from lfs_fs_traverse (each
// block once), metadata from the walk of the metadata list, size from
// lfs_fs_size. An error of a walk is kept in `error` (0 when all succeeded).
struct BlockUse {
    std::vector<bool> in_use;
    std::vector<bool> metadata;
    std::vector<std::pair<lfs_block_t, lfs_block_t>>
        pairs;  // the metadata list, in order
    int32_t size = 0;
    int error = 0;
};

BlockUse survey_block_use(lfs_t *lfs);

// The blocks of the skip-list {head, size}, head first (each index once):
// 0, LFS_ERR_CORRUPT when the list leaves the device or is longer than it,
// or a device error.
int file_data_blocks(lfs_t *lfs, lfs_block_t head, lfs_size_t size,
                     std::vector<lfs_block_t> *blocks);

#endif
