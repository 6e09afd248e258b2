// Shared steps of info, check and the JSON listing. The read-only mount swaps
// the device's program and erase callbacks for ones that fail after the
// mount, so a repair or commit the core might attempt cannot reach the image.
#include "read/examine.h"

#include <cstdio>

#include "cli/options.h"
#include "image/flash.h"
#include "image/fs_lifecycle.h"

namespace {

// Returned by the refusing callbacks: the image is not to be changed.
constexpr int refused_write = LFS_ERR_INVAL;

int refuse_prog(const lfs_config *, lfs_block_t, lfs_off_t, const void *, lfs_size_t) {
    return refused_write;
}

int refuse_erase(const lfs_config *, lfs_block_t) {
    return refused_write;
}

int mark_in_use(void *data, lfs_block_t block) {
    auto *use = static_cast<BlockUse *>(data);
    if (block < use->in_use.size()) {
        use->in_use[block] = true;
    }
    return 0;
}

// The metadata list as the core walks it, pair by pair.
int walk_metadata_list(lfs_t *lfs, BlockUse *use) {
    std::vector<uint32_t> scratch(lfs->cfg->block_size / 4 + 1);
    lfs_inspect_walk walk;
    lfs_inspect_walk_start(&walk);
    lfs_inspect_pair pair;
    int res;
    while ((res = lfs_inspect_walk_next(lfs->cfg, &walk, scratch.data(), &pair)) == 1) {
        use->pairs.emplace_back(pair.pair[0], pair.pair[1]);
        for (lfs_block_t block : pair.pair) {
            if (block < use->metadata.size()) {
                use->metadata[block] = true;
            }
        }
    }
    return res;
}

int add_data_block(void *data, lfs_size_t, lfs_block_t block) {
    static_cast<std::vector<lfs_block_t> *>(data)->push_back(block);
    return 0;
}

}  // namespace

bool load_and_mount_read_only() {
    // Geometry: the block size is -b as given (default 4096). Detection from
    // the superblock plugs in here, before the image is mounted.
    if (!load_and_mount_image()) {
        return false;
    }
    // lfs_mount itself only reads; the instance keeps a pointer to fs_config.
    fs_config.prog = refuse_prog;
    fs_config.erase = refuse_erase;
    return true;
}

bool read_superblock(lfs_t *lfs, lfs_superblock_t *superblock) {
    return lfs_inspect_superblock(lfs, superblock) == 0;
}

int file_data_blocks(lfs_t *lfs, lfs_block_t head, lfs_size_t size,
                     std::vector<lfs_block_t> *blocks) {
    std::vector<uint32_t> scratch(lfs->cfg->read_size / 4 + 2);
    int fault;
    return lfs_inspect_ctz_blocks(lfs->cfg, head, size, scratch.data(), nullptr,
                                  add_data_block, blocks, &fault);
}

StoredTime root_creation_time(lfs_t *lfs) {
    StoredTime time;
    uint8_t buffer[time_attr_root_width];
    int32_t width = lfs_getattr(lfs, "/", time_attr_modified, buffer, sizeof(buffer));
    if (width >= 0) {
        time.width = (lfs_size_t)width;
        time.value = time_attr_decode(buffer, sizeof(buffer));
    }
    return time;
}

BlockUse survey_block_use(lfs_t *lfs) {
    BlockUse use;
    lfs_size_t count = lfs->cfg->block_count;
    use.in_use.assign(count, false);
    use.metadata.assign(count, false);
    int err = lfs_fs_traverse(lfs, mark_in_use, &use);
    int list_err = walk_metadata_list(lfs, &use);
    use.size = lfs_fs_size(lfs);
    use.error = err != 0 ? err : list_err != 0 ? list_err : use.size < 0 ? use.size : 0;
    return use;
}
