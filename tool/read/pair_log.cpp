// Reading a pair's blocks as logs, commit by commit: tags are XOR-chained
// from the revision on, and each CRC tag closes a commit whose CRC covers
// everything since the previous one.
#include "read/pair_log.h"

#include <cstring>
#include <vector>

#include "lfs_fetch.h"
#include "lfs_instance.h"

namespace {

// How one block reads as a log: clean when it holds at least one commit and
// nothing but an invalid tag follows the last one.
struct LogScan {
    bool read = false;
    uint32_t rev = 0;
    int commits = 0;
    bool clean = false;
    lfs_off_t stop = 0;       // where the reading stopped
    lfs_off_t committed = 0;  // end of the last whole commit
    bool crc_mismatch = false;
};

LogScan scan_log(const uint8_t *b, lfs_size_t block_size) {
    LogScan scan;
    scan.read = true;
    scan.rev = lfs_get_le32(b);
    uint32_t crc = lfs_crc(0xffffffff, b, 4);
    lfs_tag_t prev = 0xffffffff;
    lfs_off_t off = 4;
    while (off + 4 <= block_size) {
        lfs_tag_t tag = lfs_get_be32(b + off) ^ prev;
        if (!lfs_tag_is_valid(tag)) {
            break;
        }
        lfs_size_t disk = lfs_tag_disk_size(tag);
        if (disk > block_size - off) {
            break;
        }
        crc = lfs_crc(crc, b + off, 4);
        prev = tag;
        if (lfs_tag_class(tag) == LFS_TYPE_CRC) {
            if (disk < 8 || lfs_get_le32(b + off + 4) != crc) {
                scan.crc_mismatch = true;
                break;
            }
            scan.commits++;
            prev ^= (lfs_tag_t)(lfs_tag_chunk(tag) & 1) << 31;
            crc = 0xffffffff;
            off += disk;
            scan.committed = off;
            continue;
        }
        crc = lfs_crc(crc, b + off + 4, disk - 4);
        off += disk;
    }
    scan.stop = off;
    scan.clean = scan.commits > 0 && off == scan.committed;
    return scan;
}

bool read_block(lfs_t *lfs, lfs_block_t block, std::vector<uint8_t> *bytes) {
    lfs_size_t block_size = lfs->cfg->block_size;
    bytes->assign(block_size, 0);
    return block < lfs->cfg->block_count &&
           lfs_bd_read(lfs, NULL, &lfs->rcache, block_size, block, 0, bytes->data(),
                       block_size) == 0;
}

}  // namespace

void check_pair_logs(lfs_t *lfs, lfs_block_t a, lfs_block_t b, const std::string &place,
                     bool is_path, DamageList *out) {
    lfs_block_t blocks[2] = {a, b};
    std::vector<uint8_t> bytes[2];
    LogScan scans[2];
    for (int i = 0; i < 2; i++) {
        if (!read_block(lfs, blocks[i], &bytes[i])) {
            return;  // the fetch reports what cannot be read
        }
        scans[i] = scan_log(bytes[i].data(), lfs->cfg->block_size);
    }
    auto add = [&](DamageKind kind, const std::string &what, int64_t block) {
        Damage d = is_path ? path_damage(kind, place, what, block)
                           : place_damage(Severity::damage, kind, place, what, block);
        out->push_back(d);
    };
    std::string pair = " (pair " + pair_text(a, b) + ")";
    // the newer revision wins; a tie goes to the pair's first block
    int r = lfs_scmp(scans[1].rev, scans[0].rev) > 0;
    const LogScan &scan = scans[r];
    if (!scan.clean) {
        std::string newest = " of newest block " + std::to_string(blocks[r]);
        add(DamageKind::commit_crc,
            scan.commits == 0 ? "newest block " + std::to_string(blocks[r]) +
                                    " holds no valid commit" + pair
                              : "commit at offset " + std::to_string(scan.stop) + newest +
                                    (scan.crc_mismatch ? " does not match its CRC"
                                                       : " is cut off before its CRC") +
                                    pair,
            blocks[r]);
    }
    if (scans[0].rev == scans[1].rev && scans[0].commits > 0 && scans[1].commits > 0 &&
        (scans[0].committed != scans[1].committed ||
         std::memcmp(bytes[0].data(), bytes[1].data(), scans[0].committed) != 0)) {
        add(DamageKind::copies_disagree,
            "blocks " + std::to_string(a) + " and " + std::to_string(b) +
                " both hold revision " + std::to_string(scans[0].rev) + " and disagree" +
                pair,
            a);
    }
}

std::string metadata_tail_outside(const struct lfs_config *config) {
    lfs_t probe = {};
    if (lfs_init(&probe, config) != 0) {
        return "";
    }
    std::string found;
    lfs_block_t pair[2] = {0, 1};
    lfs_mdir_t m;
    for (lfs_block_t steps = 0; steps < config->block_count; steps++) {
        if (lfs_dir_fetch(&probe, &m, pair) != 0 || lfs_pair_isnull(m.tail)) {
            break;
        }
        if (m.tail[0] >= config->block_count || m.tail[1] >= config->block_count) {
            found = "the tail of metadata pair " + pair_text(m.pair[0], m.pair[1]) +
                    " names pair " + pair_text(m.tail[0], m.tail[1]) +
                    ", outside the device of " + std::to_string(config->block_count) +
                    " blocks";
            break;
        }
        pair[0] = m.tail[0];
        pair[1] = m.tail[1];
    }
    lfs_deinit(&probe);
    return found;
}
