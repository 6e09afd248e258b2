// Wear: how evenly 20,000 small rewrites of one file spread their erases over
// a 128-block device with metadata relocation on (block_cycles 10) and off
// (-1), and what happens when blocks wear out after 500 erases: the file
// system keeps working while usable free blocks remain, then refuses with
// LFS_ERR_NOSPC without losing what was committed.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "emu_bd.h"
#include "fs_tree.h"

using iwtest::EmuBd;
using iwtest::EmuGeometry;
using iwtest::Tree;

namespace {

struct WearFigures {
    uint32_t max = 0;
    double mean = 0;
    uint32_t blocks_used = 0;
};

WearFigures figures(const EmuBd &bd) {
    WearFigures f;
    uint64_t sum = 0;
    for (uint32_t c : bd.erase_count) {
        f.max = std::max(f.max, c);
        sum += c;
        f.blocks_used += c > 0;
    }
    f.mean = (double)sum / (double)bd.erase_count.size();
    return f;
}

// Replaces the whole content of `path`; 0 or the first error, with the call
// that failed in `*stage`.
int rewrite(lfs_t *lfs, const char *path, const std::string &content,
            const char **stage = nullptr) {
    const char *where = "open";
    lfs_file_t f;
    int err = lfs_file_open(lfs, &f, path, LFS_O_WRONLY | LFS_O_CREAT | LFS_O_TRUNC);
    if (!err) {
        int32_t n = lfs_file_write(lfs, &f, content.data(), (lfs_size_t)content.size());
        err = lfs_file_close(lfs, &f);
        where = "close";
        if (n != (int32_t)content.size()) {
            err = n < 0 ? n : LFS_ERR_CORRUPT;
            where = "write";
        }
    }
    if (stage) {
        *stage = where;
    }
    return err;
}

std::string read_all(lfs_t *lfs, const char *path) {
    Tree t;
    if (iwtest::snapshot_tree(lfs, &t) != "" || !t.count(path)) {
        return "<unreadable>";
    }
    return t[path].data;
}

// 20,000 rewrites of a 24-byte file: "" or what failed; figures on success.
std::string run_rewrites(int32_t block_cycles, WearFigures *out) {
    EmuGeometry g;  // 128 blocks of 512 bytes
    g.block_cycles = block_cycles;
    EmuBd bd(g);
    lfs_t lfs;
    if (lfs_format(&lfs, &bd.cfg) || lfs_mount(&lfs, &bd.cfg)) {
        return "format or mount failed";
    }
    std::string last;
    for (uint32_t i = 0; i < 20000; i++) {
        last = iwtest::pattern(i, 24);
        int err = rewrite(&lfs, "/wear", last);
        if (err) {
            lfs_unmount(&lfs);
            return "rewrite " + std::to_string(i) + " gave " + std::to_string(err);
        }
    }
    lfs_unmount(&lfs);
    if (lfs_mount(&lfs, &bd.cfg)) {
        return "remount failed";
    }
    std::string got = read_all(&lfs, "/wear");
    lfs_unmount(&lfs);
    if (got != last) {
        return "the file does not hold its last content after remount";
    }
    *out = figures(bd);
    return "";
}

TEST(Wear, RelocationKeepsHighestEraseCountUnderAThirdOfUnlevelled) {
    WearFigures levelled, unlevelled;
    std::string p1, p2;
    {
        iwtest::QuietStdout quiet;
        p1 = run_rewrites(10, &levelled);
        p2 = run_rewrites(-1, &unlevelled);
    }
    ASSERT_EQ(p1, "") << "block_cycles 10";
    ASSERT_EQ(p2, "") << "block_cycles -1";
    printf("wear, 20000 rewrites, block_cycles 10: max %u, mean %.2f, blocks used %u\n",
           levelled.max, levelled.mean, levelled.blocks_used);
    printf("wear, 20000 rewrites, block_cycles -1: max %u, mean %.2f, blocks used %u\n",
           unlevelled.max, unlevelled.mean, unlevelled.blocks_used);
    RecordProperty("levelled_max", (int)levelled.max);
    RecordProperty("levelled_mean", std::to_string(levelled.mean));
    RecordProperty("levelled_blocks_used", (int)levelled.blocks_used);
    RecordProperty("unlevelled_max", (int)unlevelled.max);
    RecordProperty("unlevelled_mean", std::to_string(unlevelled.mean));
    RecordProperty("unlevelled_blocks_used", (int)unlevelled.blocks_used);
    EXPECT_LE(3 * levelled.max, unlevelled.max);
    EXPECT_GT(levelled.blocks_used, unlevelled.blocks_used);
}

// Blocks fail after 500 erases. A 400-byte file (one data block) is
// rewritten until the file system refuses; a file and a directory written at
// the start must survive, and so must the rewritten file's last content.
TEST(Wear, WornOutDeviceEndsInNospcWithCommittedDataIntact) {
    EmuGeometry g;
    g.block_cycles = 10;
    EmuBd bd(g);
    bd.wear_limit = 500;
    lfs_t lfs;
    ASSERT_EQ(lfs_format(&lfs, &bd.cfg), 0);
    ASSERT_EQ(lfs_mount(&lfs, &bd.cfg), 0);
    ASSERT_EQ(lfs_mkdir(&lfs, "/kd"), 0);
    ASSERT_EQ(rewrite(&lfs, "/kd/keep", iwtest::pattern(1, 1500)), 0);

    std::string last;
    int err = 0;
    uint32_t i = 0, refusals = 0;
    const char *stage = "";
    // The allocator finds blocks freed since its window was filled only on
    // its next pass, so a refusal is retried once on a fresh mount: the run
    // ends when even that first rewrite is refused.
    bool fresh = false;
    {
        iwtest::QuietStdout quiet;
        for (; i < 200000; i++) {
            std::string next = iwtest::pattern(10 + i, 400);
            err = rewrite(&lfs, "/rw", next, &stage);
            if (err && err == LFS_ERR_NOSPC && !fresh) {
                refusals++;
                lfs_unmount(&lfs);
                err = lfs_mount(&lfs, &bd.cfg);
                if (err) {
                    break;
                }
                fresh = true;
                continue;
            }
            if (err) {
                break;
            }
            fresh = false;
            last = next;
        }
    }
    ASSERT_EQ(err, LFS_ERR_NOSPC) << "after " << i << " rewrites (in " << stage << ")";
    ASSERT_FALSE(last.empty());

    lfs_unmount(&lfs);
    ASSERT_EQ(lfs_mount(&lfs, &bd.cfg), 0);
    Tree got;
    ASSERT_EQ(iwtest::snapshot_tree(&lfs, &got), "");
    EXPECT_EQ(got["/kd/keep"].data, iwtest::pattern(1, 1500));
    EXPECT_EQ(got["/rw"].data, last);

    // Refused only once no usable free block was left.
    int terr = 0;
    std::set<lfs_block_t> in_use;
    for (const auto &kv : iwtest::traverse_blocks(&lfs, &terr)) {
        in_use.insert(kv.first);
    }
    ASSERT_EQ(terr, 0);
    uint32_t worn = 0, free_usable = 0;
    for (lfs_block_t b = 0; b < g.block_count; b++) {
        worn += bd.worn(b);
        if (!in_use.count(b) && !bd.worn(b)) {
            free_usable++;
            printf("usable free block %u: %u erases\n", b, bd.erase_count[b]);
        }
    }
    lfs_unmount(&lfs);
    WearFigures f = figures(bd);
    printf(
        "wear-out at 500 erases: %u rewrites, %u refusals retried after a remount, final"
        " LFS_ERR_NOSPC in %s; %u of %u blocks worn, %zu in use, %u usable free blocks"
        " left, mean erase count %.1f\n",
        i, refusals, stage, worn, g.block_count, in_use.size(), free_usable, f.mean);
    RecordProperty("rewrites_before_nospc", (int)i);
    RecordProperty("worn_blocks", (int)worn);
    // A rewrite can need two blocks (its data block and a new block for the
    // metadata pair it commits to), so one usable block may be left over.
    EXPECT_LE(free_usable, 1u);
}

}  // namespace
