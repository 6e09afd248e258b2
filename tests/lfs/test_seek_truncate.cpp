// Moving and resizing open files: the seek origins and their refusals, a
// seek to the current position that flushes nothing, a reader seeking
// within its cache, the size during an extending write, and truncation
// (shrinking by prefix, growing by zeros, at a block boundary, position
// kept) checked across close and reopen.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fs_tree.h"
#include "lfs.h"
#include "lfs_fixture.h"

using iwtest::EmuGeometry;
using iwtest::Mounted;
using iwtest::pattern;
using iwtest::write_file;

namespace {

// Block 128 (read/prog 16, cache 64): blocks hold 128, 124, 120, 124, ...
// data bytes, so block boundaries fall at 128, 252, 372, ...
EmuGeometry geometry_128() {
    EmuGeometry g;
    g.block_size = 128;
    g.block_count = 256;
    return g;
}

// Whole-file reads here take 100 bytes a call, less than a block.
std::string read_file(lfs_t *lfs, const char *path) {
    return iwtest::read_file(lfs, path, 100);
}

std::string read_at(lfs_t *lfs, lfs_file_t *f, lfs_size_t n) {
    std::vector<char> buf(n);
    int32_t got = lfs_file_read(lfs, f, buf.data(), n);
    return got < 0 ? "<error>" : std::string(buf.data(), (size_t)got);
}

// --- seek ----------------------------------------------------------------

TEST(Seek, OriginsMoveThePositionAndReadsFollow) {
    Mounted m(geometry_128());
    std::string data = pattern(1, 1000);
    ASSERT_EQ(write_file(&m.lfs, "s", data), 0);
    lfs_file_t f;
    ASSERT_EQ(lfs_file_open(&m.lfs, &f, "s", LFS_O_RDONLY), 0);
    struct Step {
        int32_t off;
        int whence;
        int32_t pos;
    } steps[] = {
        {300, LFS_SEEK_SET, 300}, {-50, LFS_SEEK_CUR, 260}, {-10, LFS_SEEK_END, 990},
        {0, LFS_SEEK_SET, 0},     {127, LFS_SEEK_CUR, 137}, {0, LFS_SEEK_END, 1000},
        {252, LFS_SEEK_SET, 252},
    };
    for (const Step &s : steps) {
        // each step reads 10 bytes after the seek, so CUR counts from there
        ASSERT_EQ(lfs_file_seek(&m.lfs, &f, s.off, s.whence), s.pos);
        EXPECT_EQ(lfs_file_tell(&m.lfs, &f), s.pos);
        std::string want = data.substr((size_t)s.pos, 10);
        EXPECT_EQ(read_at(&m.lfs, &f, 10), want) << s.off << " " << s.whence;
    }
    ASSERT_EQ(lfs_file_rewind(&m.lfs, &f), 0);
    EXPECT_EQ(lfs_file_tell(&m.lfs, &f), 0);
    EXPECT_EQ(read_at(&m.lfs, &f, 5), data.substr(0, 5));
    ASSERT_EQ(lfs_file_close(&m.lfs, &f), 0);
}

TEST(Seek, PositionsBelowZeroOrPastFileMaxAreInvalidAndChangeNothing) {
    Mounted m(geometry_128(), [](lfs_config &c) { c.file_max = 5000; });
    ASSERT_TRUE(m.mounted);
    ASSERT_EQ(write_file(&m.lfs, "s", pattern(2, 400)), 0);
    lfs_file_t f;
    ASSERT_EQ(lfs_file_open(&m.lfs, &f, "s", LFS_O_RDWR), 0);
    ASSERT_EQ(lfs_file_seek(&m.lfs, &f, 100, LFS_SEEK_SET), 100);
    struct Case {
        int32_t off;
        int whence;
    } cases[] = {
        {-1, LFS_SEEK_SET},        {-101, LFS_SEEK_CUR}, {-401, LFS_SEEK_END},
        {5001, LFS_SEEK_SET},      {4901, LFS_SEEK_CUR}, {4601, LFS_SEEK_END},
        {INT32_MIN, LFS_SEEK_CUR},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(lfs_file_seek(&m.lfs, &f, c.off, c.whence), LFS_ERR_INVAL)
            << c.off << " " << c.whence;
        EXPECT_EQ(lfs_file_tell(&m.lfs, &f), 100);
    }
    // the bounds themselves are allowed
    EXPECT_EQ(lfs_file_seek(&m.lfs, &f, -100, LFS_SEEK_CUR), 0);
    EXPECT_EQ(lfs_file_seek(&m.lfs, &f, 5000, LFS_SEEK_SET), 5000);
    EXPECT_EQ(lfs_file_seek(&m.lfs, &f, -400, LFS_SEEK_END), 0);
    ASSERT_EQ(lfs_file_close(&m.lfs, &f), 0);
    ASSERT_EQ(m.unmount(), 0);
}

TEST(Seek, UnknownOriginKeepsThePosition) {
    Mounted m(geometry_128());
    ASSERT_EQ(write_file(&m.lfs, "s", pattern(3, 300)), 0);
    lfs_file_t f;
    ASSERT_EQ(lfs_file_open(&m.lfs, &f, "s", LFS_O_RDONLY), 0);
    ASSERT_EQ(lfs_file_seek(&m.lfs, &f, 42, LFS_SEEK_SET), 42);
    for (int whence : {3, -1, 100}) {
        EXPECT_EQ(lfs_file_seek(&m.lfs, &f, 7, whence), 42) << whence;
    }
    EXPECT_EQ(read_at(&m.lfs, &f, 3), pattern(3, 300).substr(42, 3));
    ASSERT_EQ(lfs_file_close(&m.lfs, &f), 0);
}

// A pending write stays pending through a seek that does not move.
TEST(Seek, SeekToTheCurrentPositionFlushesNothing) {
    Mounted m(geometry_128());
    lfs_file_t f;
    ASSERT_EQ(lfs_file_open(&m.lfs, &f, "w", LFS_O_RDWR | LFS_O_CREAT), 0);
    std::string data = pattern(4, 300);
    ASSERT_EQ(lfs_file_write(&m.lfs, &f, data.data(), 300), 300);
    ASSERT_TRUE(f.flags & LFS_F_WRITING);
    uint64_t progs = m.bd->progs, reads = m.bd->reads;
    EXPECT_EQ(lfs_file_seek(&m.lfs, &f, 300, LFS_SEEK_SET), 300);
    EXPECT_EQ(lfs_file_seek(&m.lfs, &f, 0, LFS_SEEK_CUR), 300);
    EXPECT_EQ(lfs_file_seek(&m.lfs, &f, 0, LFS_SEEK_END), 300);
    EXPECT_EQ(m.bd->progs, progs);
    EXPECT_EQ(m.bd->reads, reads);
    EXPECT_TRUE(f.flags & LFS_F_WRITING);
    EXPECT_FALSE(f.flags & LFS_F_DIRTY);

    // moving ends the write
    EXPECT_EQ(lfs_file_seek(&m.lfs, &f, 10, LFS_SEEK_SET), 10);
    EXPECT_GT(m.bd->progs, progs);
    EXPECT_FALSE(f.flags & LFS_F_WRITING);
    EXPECT_TRUE(f.flags & LFS_F_DIRTY);
    ASSERT_EQ(lfs_file_close(&m.lfs, &f), 0);
    EXPECT_EQ(read_file(&m.lfs, "w"), data);
}

TEST(Seek, ReaderSeekingWithinItsCacheReadsOnWithoutDeviceReads) {
    Mounted m(geometry_128());
    std::string data = pattern(5, 600);
    ASSERT_EQ(write_file(&m.lfs, "r", data), 0);
    lfs_file_t f;
    ASSERT_EQ(lfs_file_open(&m.lfs, &f, "r", LFS_O_RDONLY), 0);
    ASSERT_EQ(lfs_file_seek(&m.lfs, &f, 260, LFS_SEEK_SET), 260);
    ASSERT_EQ(read_at(&m.lfs, &f, 1), data.substr(260, 1));  // loads the cache
    uint64_t reads = m.bd->reads;
    ASSERT_EQ(lfs_file_seek(&m.lfs, &f, 270, LFS_SEEK_SET), 270);
    EXPECT_EQ(read_at(&m.lfs, &f, 4), data.substr(270, 4));
    ASSERT_EQ(lfs_file_seek(&m.lfs, &f, 262, LFS_SEEK_SET), 262);
    EXPECT_EQ(read_at(&m.lfs, &f, 4), data.substr(262, 4));
    EXPECT_EQ(m.bd->reads, reads);
    ASSERT_EQ(lfs_file_close(&m.lfs, &f), 0);
}

// A reader that consumed its block to the end still stands on that block:
// a seek into the next block at an offset its cache happens to cover must
// not read the old block there.
TEST(Seek, ReaderAtTheEndOfABlockSeeksIntoTheNextBlockCorrectly) {
    Mounted m(geometry_128());
    std::string data = pattern(6, 600);
    ASSERT_EQ(write_file(&m.lfs, "r", data), 0);
    lfs_file_t f;
    ASSERT_EQ(lfs_file_open(&m.lfs, &f, "r", LFS_O_RDONLY), 0);
    for (int i = 0; i < 128; i++) {  // byte by byte: the cache holds 64..127
        ASSERT_EQ(read_at(&m.lfs, &f, 1), data.substr((size_t)i, 1));
    }
    ASSERT_EQ(f.off, 128u);
    // position 200 is offset 76 of block 1 (after its one pointer)
    ASSERT_EQ(lfs_file_seek(&m.lfs, &f, 200, LFS_SEEK_SET), 200);
    EXPECT_EQ(read_at(&m.lfs, &f, 8), data.substr(200, 8));
    ASSERT_EQ(lfs_file_close(&m.lfs, &f), 0);
}

TEST(Seek, SizeDuringAnExtendingWriteIsThePosition) {
    Mounted m(geometry_128());
    ASSERT_EQ(write_file(&m.lfs, "x", pattern(7, 100)), 0);
    lfs_file_t f;
    ASSERT_EQ(lfs_file_open(&m.lfs, &f, "x", LFS_O_RDWR), 0);
    EXPECT_EQ(lfs_file_size(&m.lfs, &f), 100);
    ASSERT_EQ(lfs_file_seek(&m.lfs, &f, 50, LFS_SEEK_SET), 50);
    ASSERT_EQ(lfs_file_write(&m.lfs, &f, pattern(8, 30).data(), 30), 30);
    EXPECT_EQ(lfs_file_size(&m.lfs, &f), 100);  // still inside the old content
    ASSERT_EQ(lfs_file_write(&m.lfs, &f, pattern(8, 200).data(), 200), 200);
    EXPECT_EQ(lfs_file_tell(&m.lfs, &f), 280);
    EXPECT_EQ(lfs_file_size(&m.lfs, &f), 280);
    ASSERT_EQ(lfs_file_seek(&m.lfs, &f, 0, LFS_SEEK_SET), 0);
    EXPECT_EQ(lfs_file_size(&m.lfs, &f), 280);
    ASSERT_EQ(lfs_file_close(&m.lfs, &f), 0);
    lfs_info info;
    ASSERT_EQ(lfs_stat(&m.lfs, "x", &info), 0);
    EXPECT_EQ(info.size, 280u);
}

// --- truncate --------------------------------------------------------------

struct TruncCase {
    const char *name;
    lfs_size_t size, to, pos;
};

class Truncate : public ::testing::TestWithParam<TruncCase> {};

// Truncates an open file, checks the handle, then the content after close
// and reopen: a prefix when shrinking, zeros appended when growing.
TEST_P(Truncate, ContentAfterCloseAndReopen) {
    const TruncCase &c = GetParam();
    Mounted m(geometry_128());
    int32_t empty = lfs_fs_size(&m.lfs);
    std::string data = pattern(9, c.size);
    ASSERT_EQ(write_file(&m.lfs, "t", data), 0);

    lfs_file_t f;
    ASSERT_EQ(lfs_file_open(&m.lfs, &f, "t", LFS_O_RDWR), 0);
    ASSERT_EQ(lfs_file_seek(&m.lfs, &f, (int32_t)c.pos, LFS_SEEK_SET), (int32_t)c.pos);
    ASSERT_EQ(lfs_file_truncate(&m.lfs, &f, c.to), 0);
    EXPECT_EQ(lfs_file_size(&m.lfs, &f), (int32_t)c.to);
    EXPECT_EQ(lfs_file_tell(&m.lfs, &f), (int32_t)c.pos);  // position kept
    ASSERT_EQ(lfs_file_close(&m.lfs, &f), 0);

    std::string want =
        c.to <= c.size ? data.substr(0, c.to) : data + std::string(c.to - c.size, '\0');
    m.remount();
    EXPECT_EQ(read_file(&m.lfs, "t"), want);
    if (c.to == 0) {
        EXPECT_EQ(lfs_fs_size(&m.lfs), empty);  // every block freed
    }
    EXPECT_EQ(iwtest::check_blocks(&m.lfs, 0, true), "");
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, Truncate,
    ::testing::Values(TruncCase{"ToZero", 600, 0, 0},
                      TruncCase{"InlineToZero", 40, 0, 10},
                      TruncCase{"ToTheFirstBlockBoundary", 600, 128, 0},
                      TruncCase{"ToTheSecondBlockBoundary", 600, 252, 500},
                      TruncCase{"IntoTheSecondBlock", 600, 200, 599},
                      TruncCase{"InlineShorter", 50, 20, 30},
                      TruncCase{"ToTheSameSize", 600, 600, 300},
                      TruncCase{"InlineToTheSameSize", 30, 30, 0},
                      TruncCase{"LargerAddsZeros", 300, 700, 100},
                      TruncCase{"InlineLargerStaysInline", 10, 60, 5},
                      TruncCase{"InlineLargerMovesToABlock", 10, 300, 0},
                      TruncCase{"EmptyLarger", 0, 129, 0}),
    [](const ::testing::TestParamInfo<TruncCase> &i) {
        return std::string(i.param.name);
    });

// Truncating to exactly the end of a block keeps that whole block and its
// data; lfs_fs_size still counts it.
TEST(TruncateBlock, AtABlockBoundaryKeepsTheBlockAndItsData) {
    Mounted m(geometry_128());
    int32_t empty = lfs_fs_size(&m.lfs);
    std::string data = pattern(10, 300);
    ASSERT_EQ(write_file(&m.lfs, "b", data), 0);
    EXPECT_EQ(lfs_fs_size(&m.lfs), empty + 3);

    lfs_file_t f;
    ASSERT_EQ(lfs_file_open(&m.lfs, &f, "b", LFS_O_RDWR), 0);
    ASSERT_EQ(lfs_file_truncate(&m.lfs, &f, 128), 0);
    ASSERT_EQ(lfs_file_close(&m.lfs, &f), 0);
    m.remount();
    EXPECT_EQ(lfs_fs_size(&m.lfs), empty + 1);
    EXPECT_EQ(read_file(&m.lfs, "b"), data.substr(0, 128));

    // and the file grows on from there
    ASSERT_EQ(lfs_file_open(&m.lfs, &f, "b", LFS_O_WRONLY | LFS_O_APPEND), 0);
    ASSERT_EQ(lfs_file_write(&m.lfs, &f, "more", 4), 4);
    ASSERT_EQ(lfs_file_close(&m.lfs, &f), 0);
    EXPECT_EQ(read_file(&m.lfs, "b"), data.substr(0, 128) + "more");
}

// After a shrink the old position may lie past the end: a write there fills
// the gap with zeros.
TEST(TruncateBlock, WriteAtTheKeptPositionAfterShrinkFillsZeros) {
    Mounted m(geometry_128());
    std::string data = pattern(11, 400);
    ASSERT_EQ(write_file(&m.lfs, "p", data), 0);
    lfs_file_t f;
    ASSERT_EQ(lfs_file_open(&m.lfs, &f, "p", LFS_O_RDWR), 0);
    ASSERT_EQ(lfs_file_seek(&m.lfs, &f, 300, LFS_SEEK_SET), 300);
    ASSERT_EQ(lfs_file_truncate(&m.lfs, &f, 50), 0);
    EXPECT_EQ(lfs_file_tell(&m.lfs, &f), 300);
    char b;
    EXPECT_EQ(lfs_file_read(&m.lfs, &f, &b, 1), 0);
    ASSERT_EQ(lfs_file_write(&m.lfs, &f, "end", 3), 3);
    ASSERT_EQ(lfs_file_close(&m.lfs, &f), 0);
    EXPECT_EQ(read_file(&m.lfs, "p"),
              data.substr(0, 50) + std::string(250, '\0') + "end");
}

TEST(TruncateBlock, RefusalsLeaveTheFileAlone) {
    Mounted m(geometry_128(), [](lfs_config &c) { c.file_max = 1000; });
    ASSERT_TRUE(m.mounted);
    ASSERT_EQ(write_file(&m.lfs, "r", pattern(12, 200)), 0);
    lfs_file_t f;
    ASSERT_EQ(lfs_file_open(&m.lfs, &f, "r", LFS_O_RDWR), 0);
    EXPECT_EQ(lfs_file_truncate(&m.lfs, &f, 0x80000000u), LFS_ERR_INVAL);
    EXPECT_EQ(lfs_file_size(&m.lfs, &f), 200);
    // growing past file_max fails in the write path
    EXPECT_EQ(lfs_file_truncate(&m.lfs, &f, 1001), LFS_ERR_FBIG);
    ASSERT_EQ(lfs_file_close(&m.lfs, &f), 0);
    ASSERT_EQ(m.unmount(), 0);
}

TEST(TruncateBlock, ReadOnlyHandleStopsAtTheAssertion) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            Mounted m(geometry_128());
            write_file(&m.lfs, "r", "abc");
            lfs_file_t f;
            lfs_file_open(&m.lfs, &f, "r", LFS_O_RDONLY);
            lfs_file_truncate(&m.lfs, &f, 1);
        },
        "lfs_file_rawtruncate: Assertion `\\(file->flags & LFS_O_WRONLY\\) == "
        "LFS_O_WRONLY' failed");
    EXPECT_DEATH(
        {
            Mounted m(geometry_128());
            lfs_file_t f{};
            lfs_file_seek(&m.lfs, &f, 0, LFS_SEEK_SET);
        },
        "lfs_file_seek: Assertion `lfs_mlist_isopen\\(lfs->mlist, \\(struct "
        "lfs_mlist\\*\\)file\\)' failed");
}

}  // namespace
