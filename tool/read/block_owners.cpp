// Block ownership during a walk: see block_owners.h. The metadata list is
// walked with the core's inspection scans, which stop at loops and blocks
// outside the device, so a damaged list only marks what it reaches.
#include "read/block_owners.h"

#include "lfs_readout.h"
#include "read/name_text.h"

// Two tables with one slot per device block say who holds it: a metadata flag, and an index into
// files_ for data. The constructor flags the metadata list, enter adds the pairs of each directory
// met, and claim tests a file's blocks against both tables before recording them. A directory must
// be entered before its files are claimed, because claim names the owner through dirs_.current().
BlockOwners::BlockOwners(lfs_t *lfs)
    : block_count_(lfs->cfg->block_count),
      metadata_(lfs->cfg->block_count, false),
      data_owner_(lfs->cfg->block_count, no_owner) {
    // Rounded up to whole 32-bit words: a block of 4098 bytes needs 1025.
    std::vector<uint32_t> buffer((lfs->cfg->block_size + 3) / 4);
    lfs_inspect_walk walk;
    lfs_inspect_walk_start(&walk);
    lfs_inspect_pair pair;
    while (lfs_inspect_walk_next(lfs->cfg, &walk, buffer.data(), &pair) == 1) {
        for (lfs_block_t block : pair.pair) {
            if (block < block_count_) {
                metadata_[block] = true;
            }
        }
    }
}

bool BlockOwners::is_metadata(lfs_block_t block) const {
    return block < block_count_ && metadata_[block];
}

void BlockOwners::enter(const std::string &path, const std::vector<BlockPair> &chain) {
    size_t id = dirs_.enter(path);
    for (const BlockPair &pair : chain) {
        // emplace keeps the first directory recorded for a pair; a later one naming the same pair
        // does not replace it.
        dir_pairs_.emplace(pair_key(pair), id);
        for (lfs_block_t block : {pair.first, pair.second}) {
            if (block < block_count_) {
                metadata_[block] = true;
            }
        }
    }
}

bool BlockOwners::claim(const TreeEntry &e, const std::vector<lfs_block_t> &blocks,
                        DamageList *problems) {
    bool ok = true;
    files_.push_back(FileRef{dirs_.current(), e.name});
    for (lfs_block_t block : blocks) {
        std::string other;
        // Both tables are indexed unchecked here, so the blocks must lie below block_count_.
        if (metadata_[block]) {
            other = "a metadata pair";
        } else if (data_owner_[block] != no_owner) {
            const FileRef &file = files_[data_owner_[block]];
            other = "file " + name_text(dirs_.path(file.dir) + "/" + file.name);
        }
        if (!other.empty()) {
            problems->push_back(path_damage(
                DamageKind::block_shared, e.path,
                "data block " + std::to_string(block) + " is also used by " + other,
                block));
            ok = false;
            // The first owner keeps the block.
            continue;
        }
        data_owner_[block] = (uint32_t)(files_.size() - 1);
    }
    return ok;
}
