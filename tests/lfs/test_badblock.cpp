// Bad blocks of the three kinds the emulated flash fails with (program error,
// program that silently keeps the old bytes, erase error): on data blocks and
// on the metadata pair of a non-root directory the core moves to good blocks,
// says so with a "Bad block" line and loses nothing; a bad block in the
// superblock pair ends in LFS_ERR_NOSPC on the compaction that needs it while
// everything written before still mounts and reads.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "emu_bd.h"
#include "fs_tree.h"

using iwtest::EmuBd;
using iwtest::EmuGeometry;
using iwtest::Tree;

namespace {

// Runs littlefs on an emulated flash, marks chosen blocks as failing once the filesystem is
// mounted, and then writes until those blocks are met. Each test builds a `want` tree alongside
// its writes and compares it with a snapshot, first on the same mount and then after a remount.
// The helpers return an empty string on success and a description otherwise, so loops can stop at
// the first problem and the verdict comes after stdout has been released. The captured stdout
// matters as much as the tree, since it shows that a bad block was really hit.
enum class Mode { prog_error, prog_silent, erase_error };

// The result also becomes part of the parameterized test names, where gtest accepts only letters,
// digits and underscores and needs each name to be unique.
const char *mode_name(Mode m) {
    switch (m) {
        case Mode::prog_error:
            return "ProgError";
        case Mode::prog_silent:
            return "ProgKeepsOldBytes";
        default:
            return "EraseError";
    }
}

// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of `Mode`;
// otherwise failures would not show the readable name.
void PrintTo(Mode m, std::ostream *os) {
    *os << mode_name(m);
}

// Puts the block into one of three sets, one for each kind of failure. Nothing here takes a mark
// back, so marks add up for the life of the device.
void mark_bad(EmuBd *bd, Mode m, lfs_block_t b) {
    switch (m) {
        case Mode::prog_error:
            bd->bad_prog.insert(b);
            break;
        case Mode::prog_silent:
            bd->bad_prog_silent.insert(b);
            break;
        case Mode::erase_error:
            bd->bad_erase.insert(b);
            break;
    }
}

std::string err_of(const char *what, int err) {
    return std::string(what) + " gave " + std::to_string(err);
}

// Writes `content` to `path` in chunks of `chunk` bytes, syncing every
// `sync_every` chunks. "" or the failing call.
std::string write_file(lfs_t *lfs, const std::string &path, const std::string &content,
                       size_t chunk, int sync_every) {
    lfs_file_t f;
    int err =
        lfs_file_open(lfs, &f, path.c_str(), LFS_O_WRONLY | LFS_O_CREAT | LFS_O_TRUNC);
    if (err) {
        return err_of(("open " + path).c_str(), err);
    }
    int n = 0;
    // `chunk` and `sync_every` must not be zero: the offset would never advance, or the modulo
    // would divide by zero. Empty content skips the loop and still leaves an empty file behind.
    for (size_t off = 0; off < content.size(); off += chunk) {
        // The last chunk takes what is left: 20480 bytes in chunks of 700 make 29 full writes and
        // one of 180.
        lfs_size_t len = (lfs_size_t)std::min(chunk, content.size() - off);
        int32_t w = lfs_file_write(lfs, &f, content.data() + off, len);
        // The write returns a byte count or a negative error, so this one comparison catches both
        // failures and short writes.
        if (w != (int32_t)len) {
            // littlefs keeps open files in a linked list, and `f` lives on this stack frame, so it
            // has to be closed before every return. The close result is dropped in favour of the
            // earlier error.
            lfs_file_close(lfs, &f);
            return err_of(("write " + path).c_str(), w);
        }
        if (++n % sync_every == 0 && (err = lfs_file_sync(lfs, &f)) != 0) {
            lfs_file_close(lfs, &f);
            return err_of(("sync " + path).c_str(), err);
        }
    }
    // Closing writes out what is still cached and commits the entry, so an error here means the
    // file was not stored.
    err = lfs_file_close(lfs, &f);
    return err ? err_of(("close " + path).c_str(), err) : "";
}

std::string expect_tree(lfs_t *lfs, const Tree &want,
                        const iwtest::SnapshotOptions &opt) {
    Tree got;
    std::string problem = iwtest::snapshot_tree(lfs, &got, opt);
    // The trees are compared only after a complete snapshot, so a read error is reported as itself
    // and not as a difference.
    if (problem.empty() && got != want) {
        problem = "tree differs:\n" + iwtest::tree_diff(want, got);
    }
    return problem;
}

// Repeats the comparison on state rebuilt from flash, which shows what was committed and not just
// held in memory. The block check runs only once the tree matches, because its directory count is
// taken from `want`.
std::string remount_and_expect(EmuBd *bd, lfs_t *lfs, const Tree &want,
                               const iwtest::SnapshotOptions &opt = {}) {
    lfs_unmount(lfs);
    int err = lfs_mount(lfs, &bd->cfg);
    if (err) {
        return err_of("remount", err);
    }
    std::string problem = expect_tree(lfs, want, opt);
    if (problem.empty()) {
        problem = iwtest::check_blocks(lfs, iwtest::count_dirs(want), true);
    }
    return problem.empty() ? "" : "after remount: " + problem;
}

// Collects the block numbers the filesystem refers to right now. Tests take it before and after a
// step to learn which blocks that step claimed.
std::set<lfs_block_t> blocks_in_use(lfs_t *lfs) {
    int err = 0;
    std::set<lfs_block_t> s;
    for (const auto &kv : iwtest::traverse_blocks(lfs, &err)) {
        s.insert(kv.first);
    }
    return s;
}

class BadBlocks : public ::testing::TestWithParam<Mode> {};

// A third of the free blocks go bad before a 20 KiB file is written in
// chunks, rewritten in the middle and its entry committed many times.
TEST_P(BadBlocks, DataBlocksAreReplacedAndEverythingReadsBack) {
    const Mode mode = GetParam();
    EmuGeometry g;
    // With a small positive value littlefs also moves metadata pairs for wear levelling, so such
    // moves draw on the same partly bad pool of blocks as the file data.
    g.block_cycles = 16;
    EmuBd bd(g);
    lfs_t lfs;
    ASSERT_EQ(lfs_format(&lfs, &bd.cfg), 0);
    ASSERT_EQ(lfs_mount(&lfs, &bd.cfg), 0);
    ASSERT_EQ(lfs_mkdir(&lfs, "/d"), 0);
    Tree want = iwtest::empty_tree();
    want["/d"].dir = true;

    // Taken after the mkdir, so the pair of "/d" counts as used and stays healthy. The loop starts
    // at 2 because blocks 0 and 1 are the superblock pair.
    std::set<lfs_block_t> used = blocks_in_use(&lfs), bad;
    for (lfs_block_t b = 2; b < g.block_count; b++) {
        if (!used.count(b) && b % 3 == 0) {
            mark_bad(&bd, mode, b);
            bad.insert(b);
        }
    }

    std::string content = iwtest::pattern(1, 20 * 1024);
    std::string problem;
    testing::internal::CaptureStdout();
    problem = write_file(&lfs, "/d/big", content, 700, 3);
    if (problem.empty()) {  // overwrite 3000 bytes in the middle
        lfs_file_t f;
        std::string mid = iwtest::pattern(2, 3000);
        int err = lfs_file_open(&lfs, &f, "/d/big", LFS_O_RDWR);
        if (!err && lfs_file_seek(&lfs, &f, 5000, LFS_SEEK_SET) == 5000 &&
            lfs_file_write(&lfs, &f, mid.data(), (lfs_size_t)mid.size()) == 3000) {
            err = lfs_file_close(&lfs, &f);
            // Keeps the expected bytes in step with the file: offsets 5000 to 7999 now come from
            // the second pattern.
            content.replace(5000, 3000, mid);
        } else {
            problem = "rewriting the middle failed (" + std::to_string(err) + ")";
            lfs_file_close(&lfs, &f);
        }
    }
    // Every round replaces the same attribute, so `want` ends up with the value of the last round,
    // seed 159.
    for (int i = 0; i < 60 && problem.empty(); i++) {
        std::string v = iwtest::pattern(100 + (uint32_t)i, 16);
        int err = lfs_setattr(&lfs, "/d/big", 0x20, v.data(), (lfs_size_t)v.size());
        if (err) {
            problem = err_of("setattr", err);
        }
        want["/d/big"].attrs[0x20] = v;
    }
    // The capture ends before the first ASSERT, since a failing ASSERT returns from the test and
    // would leave stdout redirected.
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_EQ(problem, "");
    // Without this the test could pass even if the allocator had never met a bad block.
    EXPECT_NE(out.find("Bad block at 0x"), std::string::npos) << out.substr(0, 2000);

    want["/d/big"].data = content;
    iwtest::SnapshotOptions opt;
    opt.attr_types = {0x20};
    EXPECT_EQ(expect_tree(&lfs, want, opt), "");
    // Reading back correctly is not enough: no block still referenced may be one of the marked
    // ones.
    for (lfs_block_t b : blocks_in_use(&lfs)) {
        EXPECT_EQ(bad.count(b), 0u) << "bad block " << b << " holds live data";
    }
    EXPECT_EQ(remount_and_expect(&bd, &lfs, want, opt), "");
    lfs_unmount(&lfs);
}

// Both blocks of a subdirectory's pair go bad; 40 files and 80 attribute
// changes are then committed to it.
TEST_P(BadBlocks, DirectoryPairMovesOffBadBlocks) {
    const Mode mode = GetParam();
    EmuGeometry g;
    g.block_cycles = -1;  // every move below is a bad-block relocation
    EmuBd bd(g);
    lfs_t lfs;
    ASSERT_EQ(lfs_format(&lfs, &bd.cfg), 0);
    ASSERT_EQ(lfs_mount(&lfs, &bd.cfg), 0);
    // The pair's block numbers are chosen by the allocator, so they are found as the difference
    // between the blocks in use before and after the mkdir.
    std::set<lfs_block_t> before = blocks_in_use(&lfs);
    ASSERT_EQ(lfs_mkdir(&lfs, "/sub"), 0);
    std::set<lfs_block_t> pair;
    for (lfs_block_t b : blocks_in_use(&lfs)) {
        if (!before.count(b)) {
            pair.insert(b);
        }
    }
    ASSERT_EQ(pair.size(), 2u);
    // The marks come after the directory exists, so its current contents are already on these
    // blocks and the trouble starts with later commits.
    for (lfs_block_t b : pair) {
        mark_bad(&bd, mode, b);
    }

    Tree want = iwtest::empty_tree();
    want["/sub"].dir = true;
    std::string problem;
    testing::internal::CaptureStdout();
    for (int i = 0; i < 40 && problem.empty(); i++) {
        std::string p = "/sub/f" + std::to_string(i);
        // Sizes run through 0 to 59: file 0 is empty, and file 5 has 65 % 60 = 5 bytes.
        std::string c = iwtest::pattern(200 + (uint32_t)i, (size_t)(i * 13) % 60);
        // Each file fits in one 64-byte chunk and the sync interval of 1000 is never reached, so
        // the close does the committing.
        problem = write_file(&lfs, p, c, 64, 1000);
        want[p].data = c;
        std::string v = iwtest::pattern(300 + (uint32_t)i, 8);
        // The same value is set twice, which adds a commit without changing the expected tree.
        for (int j = 0; j < 2 && problem.empty(); j++) {
            int err = lfs_setattr(&lfs, p.c_str(), 0x21, v.data(), (lfs_size_t)v.size());
            if (err) {
                problem = err_of("setattr", err);
            }
        }
        want[p].attrs[0x21] = v;
    }
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_EQ(problem, "");
    EXPECT_NE(out.find("Bad block at 0x"), std::string::npos) << out.substr(0, 2000);
    iwtest::SnapshotOptions opt;
    opt.attr_types = {0x21};
    EXPECT_EQ(expect_tree(&lfs, want, opt), "");
    EXPECT_EQ(remount_and_expect(&bd, &lfs, want, opt), "");
    lfs_unmount(&lfs);
}

INSTANTIATE_TEST_SUITE_P(Modes, BadBlocks,
                         ::testing::Values(Mode::prog_error, Mode::prog_silent,
                                           Mode::erase_error),
                         [](const ::testing::TestParamInfo<Mode> &info) {
                             return std::string(mode_name(info.param));
                         });

struct SuperCase {
    Mode mode;
    // Either 0 or 1, one half of the superblock pair.
    lfs_block_t block;
};

void PrintTo(const SuperCase &c, std::ostream *os) {
    *os << mode_name(c.mode) << " block " << c.block;
}

class BadSuperblock : public ::testing::TestWithParam<SuperCase> {};

// Attributes are set on "/" (the superblock pair is the root) until a
// compaction needs the bad block.
TEST_P(BadSuperblock, CompactionNeedingItGivesNospcAndNothingIsLost) {
    const SuperCase c = GetParam();
    EmuGeometry g;
    g.block_cycles = -1;  // no expansion: the superblock pair stays the root
    EmuBd bd(g);
    lfs_t lfs;
    ASSERT_EQ(lfs_format(&lfs, &bd.cfg), 0);
    ASSERT_EQ(lfs_mount(&lfs, &bd.cfg), 0);
    Tree want = iwtest::empty_tree();
    ASSERT_EQ(lfs_mkdir(&lfs, "/d"), 0);
    want["/d"].dir = true;
    ASSERT_EQ(write_file(&lfs, "/d/inner", iwtest::pattern(7, 900), 100, 4), "");
    want["/d/inner"].data = iwtest::pattern(7, 900);
    ASSERT_EQ(write_file(&lfs, "/top", iwtest::pattern(8, 40), 40, 1), "");
    want["/top"].data = iwtest::pattern(8, 40);
    // Marked only now, so the directory and both files are already committed and must survive what
    // follows.
    mark_bad(&bd, c.mode, c.block);

    int err = 0;
    int i = 0;
    testing::internal::CaptureStdout();
    // 400 is only an upper bound. If no update fails by then, `err` is still 0 and the assertion
    // after the loop reports it.
    for (; i < 400; i++) {
        std::string v = iwtest::pattern(500 + (uint32_t)i, 20);
        err = lfs_setattr(&lfs, "/", 0x22, v.data(), (lfs_size_t)v.size());
        if (err) {
            // Leaves before `want` is updated, so the tree keeps the last accepted value. If round
            // 50 fails, the value with seed 549 must be the one read back.
            break;
        }
        want["/"].attrs[0x22] = v;
    }
    std::string out = testing::internal::GetCapturedStdout();
    // The superblock pair has a fixed place and cannot move to good blocks like other pairs, so
    // the failure surfaces as an out-of-space error.
    ASSERT_EQ(err, LFS_ERR_NOSPC) << "after " << i << " attribute changes";
    EXPECT_NE(out.find("has become unwritable"), std::string::npos)
        << out.substr(0, 2000);
    printf("bad superblock block %u (%s): LFS_ERR_NOSPC after %d attribute changes\n",
           c.block, mode_name(c.mode), i);

    iwtest::SnapshotOptions opt;
    opt.attr_types = {0x22};
    opt.root_attrs_only = true;
    // Checked before the remount too, because the refused commit must not have disturbed the state
    // held in memory.
    EXPECT_EQ(expect_tree(&lfs, want, opt), "") << "on the same mount";
    EXPECT_EQ(remount_and_expect(&bd, &lfs, want, opt), "");
    lfs_unmount(&lfs);
}

// Covers each failure mode on each half of the pair, with names such as ProgError_block0.
INSTANTIATE_TEST_SUITE_P(
    Modes, BadSuperblock,
    ::testing::Values(SuperCase{Mode::prog_error, 0}, SuperCase{Mode::prog_error, 1},
                      SuperCase{Mode::prog_silent, 0}, SuperCase{Mode::prog_silent, 1},
                      SuperCase{Mode::erase_error, 0}, SuperCase{Mode::erase_error, 1}),
    [](const ::testing::TestParamInfo<SuperCase> &info) {
        return std::string(mode_name(info.param.mode)) + "_block" +
               std::to_string(info.param.block);
    });

}  // namespace
