// Reading a pair's blocks as logs through the core's inspection scans: the
// newest block by revision must end cleanly after whole commits, and two
// blocks of one revision must hold the same log.
#include "read/pair_log.h"

#include <vector>

#include "lfs_readout.h"

namespace {

// A scratch block for the scans, 4-byte aligned.
std::vector<uint32_t> scratch_block(const struct lfs_config *config) {
    return std::vector<uint32_t>((config->block_size + 3) / 4);
}

// Revisions compare as sequence numbers that wrap: true when a is newer.
bool newer_revision(uint32_t a, uint32_t b) {
    return (int32_t)(a - b) > 0;
}

bool ends_cleanly(const lfs_inspect_block &b) {
    return b.commits > 0 &&
           (b.end_state == LFS_INSPECT_END_CLEAN || b.end_state == LFS_INSPECT_END_FULL);
}

}  // namespace

void check_pair_logs(lfs_t *lfs, lfs_block_t a, lfs_block_t b, const std::string &place,
                     bool is_path, DamageList *out) {
    const lfs_block_t pair[2] = {a, b};
    if (lfs_inspect_pair_clean(lfs, pair) == 1) {
        return;  // the fetch met a clean end of the newer block's log
    }
    std::vector<uint32_t> buffer = scratch_block(lfs->cfg);
    lfs_inspect_pair scan;
    if (lfs_inspect_pair_scan(lfs->cfg, pair, buffer.data(), &scan) != 0) {
        return;  // the fetch reports what cannot be read
    }
    auto add = [&](DamageKind kind, const std::string &what, int64_t block) {
        out->push_back(is_path
                           ? path_damage(kind, place, what, block)
                           : place_damage(Severity::damage, kind, place, what, block));
    };
    std::string named = " (pair " + pair_text(a, b) + ")";
    const lfs_inspect_block *blocks = scan.blocks;
    // the newer revision wins; a tie goes to the pair's first block
    int r = newer_revision(blocks[1].rev, blocks[0].rev) ? 1 : 0;
    const lfs_inspect_block &newest = blocks[r];
    if (!ends_cleanly(newest)) {
        std::string block = std::to_string(pair[r]);
        add(DamageKind::commit_crc,
            newest.commits == 0
                ? "newest block " + block + " holds no valid commit" + named
                : "commit at offset " + std::to_string(newest.end) + " of newest block " +
                      block +
                      (newest.end_state == LFS_INSPECT_END_BAD_CRC
                           ? " does not match its CRC"
                           : " is cut off before its CRC") +
                      named,
            pair[r]);
    }
    if (blocks[0].rev == blocks[1].rev && blocks[0].commits > 0 &&
        blocks[1].commits > 0 &&
        (blocks[0].end != blocks[1].end || blocks[0].log_crc != blocks[1].log_crc)) {
        add(DamageKind::copies_disagree,
            "blocks " + std::to_string(a) + " and " + std::to_string(b) +
                " both hold revision " + std::to_string(blocks[0].rev) + " and disagree" +
                named,
            a);
    }
}

std::string metadata_tail_outside(const struct lfs_config *config) {
    std::vector<uint32_t> buffer = scratch_block(config);
    lfs_inspect_walk walk;
    lfs_inspect_walk_start(&walk);
    lfs_inspect_pair pair;
    lfs_block_t last[2] = {0, 1};
    int res;
    while ((res = lfs_inspect_walk_next(config, &walk, buffer.data(), &pair)) == 1) {
        last[0] = pair.pair[0];
        last[1] = pair.pair[1];
    }
    if (res != LFS_ERR_CORRUPT || walk.fault != LFS_INSPECT_WALK_OUTSIDE) {
        return "";
    }
    return "the tail of metadata pair " + pair_text(last[0], last[1]) + " names pair " +
           pair_text(walk.next[0], walk.next[1]) + ", outside the device of " +
           std::to_string(config->block_count) + " blocks";
}
