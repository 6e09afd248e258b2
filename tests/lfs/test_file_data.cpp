// File data: contents of every size class read back after a remount (inline,
// moved into a block, one block, many blocks), piecewise writes, zero fill
// after a seek past the end, overwrites in the middle, the file_max limit,
// bad blocks while writing and at the final flush, running out of space,
// and inline content stored with a larger cache than the one mounted now.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "fs_tree.h"
#include "lfs.h"
#include "lfs_fixture.h"

using iwtest::EmuGeometry;
using iwtest::Mounted;
using iwtest::pattern;
using iwtest::small_geometry;
using iwtest::small_geometry_of;
using iwtest::write_file;

namespace {

// Whole-file reads here take up to 1000 bytes a call unless a test says
// otherwise.
std::string read_file(lfs_t *lfs, const char *path, size_t chunk = 1000) {
    return iwtest::read_file(lfs, path, chunk);
}

// --- sizes -----------------------------------------------------------------

// Size of one whole block of the geometry in use.
const lfs_size_t kOneBlock = 0xffffffff;

struct SizeCase {
    const char *name;
    bool tool;            // the tool's geometry, else the small one
    lfs_size_t size;      // bytes, or kOneBlock
    int32_t data_blocks;  // blocks the content adds to lfs_fs_size; -1: many
};

class FileSizes : public ::testing::TestWithParam<SizeCase> {};

TEST_P(FileSizes, ContentReadsBackAfterRemountAndUsesTheExpectedBlocks) {
    const SizeCase &c = GetParam();
    // room for 1 MiB of data in both geometries
    EmuGeometry g = c.tool ? iwtest::tool_geometry(4096, 512) : small_geometry_of(4096);
    Mounted m(g);
    lfs_size_t size = c.size == kOneBlock ? g.block_size : c.size;
    int32_t before = lfs_fs_size(&m.lfs);
    ASSERT_GE(before, 0);

    std::string data = pattern(size, size);
    ASSERT_EQ(write_file(&m.lfs, "f", data), 0);
    m.remount();

    lfs_info info;
    ASSERT_EQ(lfs_stat(&m.lfs, "f", &info), 0);
    EXPECT_EQ(info.size, size);
    EXPECT_EQ(read_file(&m.lfs, "f"), data);
    int32_t after = lfs_fs_size(&m.lfs);
    if (c.data_blocks >= 0) {
        EXPECT_EQ(after - before, c.data_blocks);
    } else {
        EXPECT_GT(after - before, (int32_t)(size / g.block_size));
    }
}

INSTANTIATE_TEST_SUITE_P(Core, FileSizes,
                         ::testing::Values(SizeCase{"ToolEmpty", true, 0, 0},
                                           SizeCase{"SmallEmpty", false, 0, 0},
                                           SizeCase{"ToolOneByte", true, 1, 0},
                                           SizeCase{"SmallOneByte", false, 1, 0},
                                           SizeCase{"Tool64StaysInline", true, 64, 0},
                                           SizeCase{"Small64StaysInline", false, 64, 0},
                                           SizeCase{"Tool65MovesToOneBlock", true, 65, 1},
                                           SizeCase{"Small65MovesToOneBlock", false, 65,
                                                    1},
                                           SizeCase{"ToolOneBlock", true, kOneBlock, 1},
                                           SizeCase{"SmallOneBlock", false, kOneBlock, 1},
                                           SizeCase{"ToolOneMiB", true, 1u << 20, -1},
                                           SizeCase{"SmallOneMiB", false, 1u << 20, -1}),
                         [](const ::testing::TestParamInfo<SizeCase> &i) {
                             return std::string(i.param.name);
                         });

TEST(FileData, ReadingAtTheEndReturnsZeroAndAShortReadStopsThere) {
    Mounted m(small_geometry());
    ASSERT_EQ(write_file(&m.lfs, "f", pattern(1, 700)), 0);
    lfs_file_t f;
    ASSERT_EQ(lfs_file_open(&m.lfs, &f, "f", LFS_O_RDONLY), 0);
    std::vector<char> buf(1000);
    EXPECT_EQ(lfs_file_read(&m.lfs, &f, buf.data(), 1000), 700);
    EXPECT_EQ(lfs_file_tell(&m.lfs, &f), 700);
    EXPECT_EQ(lfs_file_read(&m.lfs, &f, buf.data(), 1000), 0);
    EXPECT_EQ(std::string(buf.data(), 700), pattern(1, 700));
    EXPECT_EQ(lfs_file_close(&m.lfs, &f), 0);
}

// --- how data arrives --------------------------------------------------------

TEST(FileData, OneBytePerCallEqualsOneLargeWrite) {
    for (bool tool : {true, false}) {
        Mounted m(tool ? iwtest::tool_geometry() : small_geometry());
        lfs_size_t bs = m.bd->geometry.block_size;
        std::string data = pattern(7, 3 * bs + 100);

        lfs_file_t f;
        ASSERT_EQ(lfs_file_open(&m.lfs, &f, "bytes", LFS_O_WRONLY | LFS_O_CREAT), 0);
        for (char c : data) {
            ASSERT_EQ(lfs_file_write(&m.lfs, &f, &c, 1), 1);
        }
        ASSERT_EQ(lfs_file_close(&m.lfs, &f), 0);
        ASSERT_EQ(write_file(&m.lfs, "whole", data), 0);
        m.remount();

        EXPECT_EQ(read_file(&m.lfs, "bytes", 1), data);
        EXPECT_EQ(read_file(&m.lfs, "whole", 1), data);
        EXPECT_EQ(read_file(&m.lfs, "bytes", 333), data);
    }
}

// A gap left by a seek past the end reads as zeros, inline or across a block
// boundary of a skip-list.
TEST(FileData, SeekPastTheEndThenWriteFillsTheGapWithZeros) {
    struct Case {
        lfs_size_t first, gap_end, tail;
    } cases[] = {{10, 40, 5}, {10, 100, 5}, {600, 1500, 30}, {0, 2000, 1}};
    for (const Case &c : cases) {
        Mounted m(small_geometry());
        std::string head = pattern(2, c.first), tail = pattern(3, c.tail);
        lfs_file_t f;
        ASSERT_EQ(lfs_file_open(&m.lfs, &f, "g", LFS_O_RDWR | LFS_O_CREAT), 0);
        ASSERT_EQ(lfs_file_write(&m.lfs, &f, head.data(), c.first), (int32_t)c.first);
        ASSERT_EQ(lfs_file_seek(&m.lfs, &f, (int32_t)c.gap_end, LFS_SEEK_SET),
                  (int32_t)c.gap_end);
        char byte;
        EXPECT_EQ(lfs_file_read(&m.lfs, &f, &byte, 1), 0);  // nothing there yet
        ASSERT_EQ(lfs_file_write(&m.lfs, &f, tail.data(), c.tail), (int32_t)c.tail);
        EXPECT_EQ(lfs_file_size(&m.lfs, &f), (int32_t)(c.gap_end + c.tail));
        ASSERT_EQ(lfs_file_close(&m.lfs, &f), 0);
        m.remount();
        std::string want = head + std::string(c.gap_end - c.first, '\0') + tail;
        EXPECT_EQ(read_file(&m.lfs, "g"), want) << c.first << " " << c.gap_end;
    }
}

TEST(FileData, OverwriteInTheMiddleKeepsTheSizeAndTheTail) {
    struct Case {
        lfs_size_t size, at, len;
    } cases[] = {
        {60, 10, 5},      // inline
        {1500, 520, 50},  // inside the second block
        {1500, 500, 40},  // across the first block boundary
        {1500, 0, 1},     // the very first byte
        {1500, 1499, 1},  // the very last byte
    };
    for (const Case &c : cases) {
        Mounted m(small_geometry());
        std::string data = pattern(4, c.size);
        ASSERT_EQ(write_file(&m.lfs, "o", data), 0);
        std::string patch(c.len, 'X');

        lfs_file_t f;
        ASSERT_EQ(lfs_file_open(&m.lfs, &f, "o", LFS_O_RDWR), 0);
        ASSERT_EQ(lfs_file_seek(&m.lfs, &f, (int32_t)c.at, LFS_SEEK_SET), (int32_t)c.at);
        ASSERT_EQ(lfs_file_write(&m.lfs, &f, patch.data(), c.len), (int32_t)c.len);
        data.replace(c.at, c.len, patch);
        // a read on the same handle sees the write before any commit
        ASSERT_EQ(lfs_file_seek(&m.lfs, &f, 0, LFS_SEEK_SET), 0);
        std::vector<char> buf(c.size + 10);
        EXPECT_EQ(lfs_file_read(&m.lfs, &f, buf.data(), (lfs_size_t)buf.size()),
                  (int32_t)c.size);
        EXPECT_EQ(std::string(buf.data(), c.size), data);
        ASSERT_EQ(lfs_file_close(&m.lfs, &f), 0);

        m.remount();
        EXPECT_EQ(read_file(&m.lfs, "o"), data) << c.size << " " << c.at;
        // the old blocks are free again: only one copy of the content remains
        EXPECT_EQ(iwtest::check_blocks(&m.lfs, 0, true), "");
    }
}

TEST(FileData, AppendWritesAtTheEndEvenAfterASeekToTheStart) {
    for (lfs_size_t size : {20u, 900u}) {
        Mounted m(small_geometry());
        std::string data = pattern(5, size);
        ASSERT_EQ(write_file(&m.lfs, "a", data), 0);
        lfs_file_t f;
        ASSERT_EQ(lfs_file_open(&m.lfs, &f, "a", LFS_O_WRONLY | LFS_O_APPEND), 0);
        ASSERT_EQ(lfs_file_write(&m.lfs, &f, "xyz", 3), 3);
        ASSERT_EQ(lfs_file_seek(&m.lfs, &f, 0, LFS_SEEK_SET), 0);
        ASSERT_EQ(lfs_file_write(&m.lfs, &f, "pq", 2), 2);
        ASSERT_EQ(lfs_file_close(&m.lfs, &f), 0);
        EXPECT_EQ(read_file(&m.lfs, "a"), data + "xyzpq");
    }
}

// --- limits and failures --------------------------------------------------

TEST(FileData, WritePastFileMaxIsFbigAndWritesNothing) {
    Mounted m(small_geometry(), [](lfs_config &c) { c.file_max = 1000; });
    ASSERT_TRUE(m.mounted);

    lfs_file_t f;
    ASSERT_EQ(lfs_file_open(&m.lfs, &f, "m", LFS_O_RDWR | LFS_O_CREAT), 0);
    std::string data = pattern(6, 999);
    ASSERT_EQ(lfs_file_write(&m.lfs, &f, data.data(), 999), 999);
    EXPECT_EQ(lfs_file_write(&m.lfs, &f, "ab", 2), LFS_ERR_FBIG);
    EXPECT_EQ(lfs_file_size(&m.lfs, &f), 999);
    EXPECT_EQ(lfs_file_tell(&m.lfs, &f), 999);
    // a size whose sum with the position would wrap is refused too
    EXPECT_EQ(lfs_file_write(&m.lfs, &f, "ab", 0xfffffff0u), LFS_ERR_FBIG);
    ASSERT_EQ(lfs_file_write(&m.lfs, &f, "a", 1), 1);  // ends exactly at file_max
    EXPECT_EQ(lfs_file_write(&m.lfs, &f, "b", 1), LFS_ERR_FBIG);
    ASSERT_EQ(lfs_file_close(&m.lfs, &f), 0);
    ASSERT_NO_FATAL_FAILURE(m.remount());

    EXPECT_EQ(read_file(&m.lfs, "m"), data + "a");
    ASSERT_EQ(m.unmount(), 0);
}

// Every third block fails to erase and to program: the writes move to good
// blocks, say which blocks they left, and the content reads back intact.
TEST(FileData, BadBlocksDuringALargeWriteAreLeftBehind) {
    Mounted m(small_geometry_of(256));
    std::set<lfs_block_t> bad;
    for (lfs_block_t b = 2; b < 256; b += 3) {
        bad.insert(b);
    }
    m.bd->bad_prog = bad;
    m.bd->bad_erase = bad;
    std::string data = pattern(8, 40 * 512);

    testing::internal::CaptureStdout();
    int err = write_file(&m.lfs, "big", data);
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_EQ(err, 0);

    EXPECT_NE(out.find("debug: Bad block at 0x"), std::string::npos) << out;
    size_t at = 0, lines = 0;
    while ((at = out.find("Bad block at 0x", at)) != std::string::npos) {
        lfs_block_t b = (lfs_block_t)strtoul(out.c_str() + at + 15, nullptr, 16);
        EXPECT_TRUE(bad.count(b)) << "reported a good block " << b;
        at += 15;
        lines++;
    }
    EXPECT_GT(lines, 0u);

    m.remount();
    EXPECT_EQ(read_file(&m.lfs, "big"), data);
    int terr = 0;
    for (const auto &kv : iwtest::traverse_blocks(&m.lfs, &terr)) {
        EXPECT_FALSE(bad.count(kv.first)) << "bad block " << kv.first << " in use";
    }
    EXPECT_EQ(terr, 0);
}

// The block under the write cursor goes bad after it took some data: the
// next program into it fails and its bytes move to a fresh block.
TEST(FileData, BlockGoingBadWhileBeingWrittenIsRelocated) {
    Mounted m(small_geometry());
    std::string data = pattern(9, 3 * 512);
    lfs_file_t f;
    ASSERT_EQ(lfs_file_open(&m.lfs, &f, "r", LFS_O_WRONLY | LFS_O_CREAT), 0);
    ASSERT_EQ(lfs_file_write(&m.lfs, &f, data.data(), 700), 700);
    ASSERT_TRUE(f.flags & LFS_F_WRITING);
    lfs_block_t victim = f.block;
    m.bd->bad_prog.insert(victim);
    ASSERT_EQ(
        lfs_file_write(&m.lfs, &f, data.data() + 700, (lfs_size_t)data.size() - 700),
        (int32_t)data.size() - 700);
    EXPECT_NE(f.block, victim);
    ASSERT_EQ(lfs_file_close(&m.lfs, &f), 0);

    m.remount();
    EXPECT_EQ(read_file(&m.lfs, "r"), data);
    int terr = 0;
    EXPECT_FALSE(iwtest::traverse_blocks(&m.lfs, &terr).count(victim));
}

// The last bytes reach the device only at close; that program fails.
TEST(FileData, BadBlockAtTheFinalFlushMovesTheContentAndSaysSo) {
    for (bool tool : {true, false}) {
        Mounted m(tool ? iwtest::tool_geometry() : small_geometry());
        lfs_size_t bs = m.bd->geometry.block_size;
        std::string data = pattern(10, bs + 10);
        ASSERT_EQ(write_file(&m.lfs, "t", data), 0);

        lfs_file_t f;
        ASSERT_EQ(lfs_file_open(&m.lfs, &f, "t", LFS_O_WRONLY | LFS_O_APPEND), 0);
        ASSERT_EQ(lfs_file_write(&m.lfs, &f, "tail", 4), 4);
        // the copy of the partial last block waits in the handle's cache
        lfs_block_t victim = f.block;
        uint64_t progs = m.bd->progs;
        m.bd->bad_prog.insert(victim);

        testing::internal::CaptureStdout();
        int err = lfs_file_close(&m.lfs, &f);
        std::string out = testing::internal::GetCapturedStdout();
        ASSERT_EQ(err, 0);
        EXPECT_GT(m.bd->progs, progs);

        char line[64];
        snprintf(line, sizeof(line), "debug: Bad block at 0x%x\n", (unsigned)victim);
        EXPECT_NE(out.find(line), std::string::npos) << out;
        EXPECT_EQ(out.find("lfs/lfs:"), 0u) << out;

        m.remount();
        EXPECT_EQ(read_file(&m.lfs, "t"), data + "tail");
        int terr = 0;
        EXPECT_FALSE(iwtest::traverse_blocks(&m.lfs, &terr).count(victim));
    }
}

// Running out of blocks fails the write; the committed file stays as it
// was, even for a truncating handle, and the image stays usable.
TEST(FileData, NoSpaceLeavesTheCommittedFileUnchanged) {
    const int cases[] = {LFS_O_RDWR, LFS_O_WRONLY | LFS_O_TRUNC,
                         LFS_O_WRONLY | LFS_O_APPEND};
    for (int flags : cases) {
        Mounted m(small_geometry_of(24));
        std::string keep = pattern(11, 2000);
        ASSERT_EQ(write_file(&m.lfs, "keep", keep), 0);

        lfs_file_t f;
        ASSERT_EQ(lfs_file_open(&m.lfs, &f, "keep", flags), 0);
        std::string chunk = pattern(12, 512);
        int32_t res = 0;
        testing::internal::CaptureStdout();
        for (int i = 0; i < 64 && res >= 0; i++) {
            res = lfs_file_write(&m.lfs, &f, chunk.data(), (lfs_size_t)chunk.size());
        }
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(res, LFS_ERR_NOSPC) << flags;
        EXPECT_NE(out.find("error: No more free space"), std::string::npos);
        uint64_t progs = m.bd->progs;
        EXPECT_EQ(lfs_file_sync(&m.lfs, &f), 0);  // errored: nothing to commit
        EXPECT_EQ(lfs_file_close(&m.lfs, &f), 0);
        EXPECT_EQ(m.bd->progs, progs);

        m.remount();
        EXPECT_EQ(read_file(&m.lfs, "keep"), keep) << flags;
        ASSERT_EQ(write_file(&m.lfs, "next", "still works"), 0);
        EXPECT_EQ(read_file(&m.lfs, "next"), "still works");
    }
}

// --- inline content stored with a larger cache ----------------------------

// Block 1024 so that an eighth of a block (128) does not cap the inline
// limit: with cache 128 a 100-byte file is stored inline; mounted again with
// cache 64, its content is longer than the handle's cache.
class WiderInline : public ::testing::Test, public Mounted {
  protected:
    WiderInline() : Mounted(NoDevice()) {}
    void SetUp() override {
        EmuGeometry g = small_geometry_of(64);
        g.block_size = 1024;
        g.cache_size = 128;
        ASSERT_NO_FATAL_FAILURE(format_and_mount(g));
        ASSERT_EQ(write_file(&lfs, "w", data), 0);
        blocks = lfs_fs_size(&lfs);
        ASSERT_EQ(unmount(), 0);
        bd->cfg.cache_size = 64;
        ASSERT_EQ(lfs_mount(&lfs, &bd->cfg), 0);
        mounted = true;
        ASSERT_EQ(lfs_fs_size(&lfs), blocks);  // inline: no data block
    }
    std::string data = pattern(13, 100);
    int32_t blocks = 0;
};

TEST_F(WiderInline, ReadsWhole) {
    EXPECT_EQ(read_file(&lfs, "w", 7), data);
}

TEST_F(WiderInline, WriteBeforeTheEndCopiesTheTailFromTheRecord) {
    for (lfs_size_t at : {0u, 10u, 99u}) {
        lfs_file_t f;
        ASSERT_EQ(lfs_file_open(&lfs, &f, "w", LFS_O_RDWR), 0);
        char first;
        ASSERT_EQ(lfs_file_read(&lfs, &f, &first, 1), 1);  // a read before the write
        ASSERT_EQ(lfs_file_seek(&lfs, &f, (int32_t)at, LFS_SEEK_SET), (int32_t)at);
        ASSERT_EQ(lfs_file_write(&lfs, &f, "#", 1), 1);
        ASSERT_EQ(lfs_file_close(&lfs, &f), 0) << at;
        data[at] = '#';
        EXPECT_EQ(read_file(&lfs, "w"), data) << at;
    }
    EXPECT_EQ(lfs_fs_size(&lfs), blocks + 1);  // moved into one block
}

// Committing the record from a 64-byte cache could not hold 100 bytes: a
// dirty handle without a write moves the content into a block at sync.
TEST_F(WiderInline, DirtyHandleWithoutWriteKeepsTheWholeContent) {
    uint8_t stamp[4] = {1, 2, 3, 4};
    lfs_attr attr = {'t', stamp, sizeof(stamp)};
    lfs_file_config cfg = {nullptr, &attr, 1};
    lfs_file_t f;
    ASSERT_EQ(lfs_file_opencfg(&lfs, &f, "w", LFS_O_WRONLY, &cfg), 0);
    ASSERT_EQ(lfs_file_close(&lfs, &f), 0);
    EXPECT_EQ(read_file(&lfs, "w"), data);
    uint8_t got[4] = {};
    EXPECT_EQ(lfs_getattr(&lfs, "w", 't', got, 4), 4);
    EXPECT_EQ(memcmp(got, stamp, 4), 0);
}

// A commit to the pair moves other open handles' long inline content into
// blocks; a handle in the middle of reading it reads on unharmed.
TEST_F(WiderInline, ReaderKeepsItsContentWhenAnotherCommitMovesIt) {
    lfs_file_t f;
    ASSERT_EQ(lfs_file_open(&lfs, &f, "w", LFS_O_RDONLY), 0);
    char buf[100];
    // past the first program unit, so a lost program cache would show
    ASSERT_EQ(lfs_file_read(&lfs, &f, buf, 40), 40);
    ASSERT_EQ(write_file(&lfs, "other", "x"), 0);  // commits to the same pair
    EXPECT_FALSE(f.flags & LFS_F_INLINE);
    ASSERT_EQ(lfs_file_read(&lfs, &f, buf + 40, 60), 60);
    EXPECT_EQ(std::string(buf, 100), data);
    ASSERT_EQ(lfs_file_close(&lfs, &f), 0);
    EXPECT_EQ(read_file(&lfs, "w"), data);
    EXPECT_EQ(read_file(&lfs, "other"), "x");
}

TEST_F(WiderInline, TruncateKeepsThePrefix) {
    lfs_file_t f;
    ASSERT_EQ(lfs_file_open(&lfs, &f, "w", LFS_O_RDWR), 0);
    ASSERT_EQ(lfs_file_truncate(&lfs, &f, 80), 0);
    ASSERT_EQ(lfs_file_close(&lfs, &f), 0);
    EXPECT_EQ(read_file(&lfs, "w"), data.substr(0, 80));
}

// ---- small caches -----------------------------------------------------------

// Read, program and cache 8 (read 1 when `read1`), lookahead 8.
EmuGeometry small_cache_geometry(lfs_size_t block_size, bool read1) {
    EmuGeometry g;
    g.read_size = read1 ? 1 : 8;
    g.prog_size = 8;
    g.cache_size = 8;
    g.lookahead_size = 8;
    g.block_size = block_size;
    g.block_count = block_size >= 4096 ? 64 : 256;
    return g;
}

// One byte overwritten inside a file: the rest of the old content is copied
// into the new blocks at close, past block boundaries and while the
// allocator rescans, and must come back byte for byte.
TEST(SmallCache, OverwriteInsideFileKeepsEveryOtherByte) {
    struct Geo {
        lfs_size_t block_size;
        bool read1;
    };
    const Geo geos[] = {
        {104, false}, {256, false}, {512, false}, {512, true}, {4096, false}};
    const lfs_size_t sizes[] = {20, 500, 2000, 9000};
    const double places[] = {0.0, 0.005, 0.3, 0.5, 0.9, 1.0};
    for (const Geo &geo : geos) {
        for (lfs_size_t size : sizes) {
            if (geo.block_size == 104 && size > 2000) {
                continue;  // more than the small device holds twice
            }
            for (double place : places) {
                lfs_off_t at = (lfs_off_t)((size - 1) * place);
                Mounted m(small_cache_geometry(geo.block_size, geo.read1));
                ASSERT_TRUE(m.mounted);
                std::string model = pattern(size + at, size);
                ASSERT_EQ(write_file(&m.lfs, "/f", model), 0);

                lfs_file_t f;
                ASSERT_EQ(lfs_file_open(&m.lfs, &f, "/f", LFS_O_RDWR), 0);
                ASSERT_EQ(lfs_file_seek(&m.lfs, &f, (int32_t)at, LFS_SEEK_SET),
                          (int32_t)at);
                const char x = (char)~model[at];
                ASSERT_EQ(lfs_file_write(&m.lfs, &f, &x, 1), 1);
                ASSERT_EQ(lfs_file_close(&m.lfs, &f), 0);
                model[at] = x;

                m.remount();
                std::string got = iwtest::read_file(&m.lfs, "/f", 100);
                ASSERT_EQ(got.size(), model.size());
                size_t bad = 0;
                while (bad < got.size() && got[bad] == model[bad]) {
                    bad++;
                }
                EXPECT_EQ(bad, got.size())
                    << "block " << geo.block_size << (geo.read1 ? " read 1" : "")
                    << ", size " << size << ", byte " << at
                    << " overwritten: first wrong byte";
            }
        }
    }
}

// A handle flushed while its file is still inline, then grown past the inline
// limit, names the inline content until the next flush. The allocator's walk
// must pass over that (it owns no block): the growing writes need new blocks,
// and everything written must be committed.
TEST(SmallCache, InlineHandleFlushedThenGrownKeepsItsData) {
    enum Flush { kSeek, kRead, kTruncate, kSync };
    const char *const names[] = {"seek", "read", "truncate", "sync"};
    for (Flush how : {kSeek, kRead, kTruncate, kSync}) {
        Mounted m(small_cache_geometry(512, false));
        ASSERT_TRUE(m.mounted);
        lfs_file_t f;
        ASSERT_EQ(lfs_file_open(&m.lfs, &f, "/f", LFS_O_RDWR | LFS_O_CREAT), 0);
        std::string model = pattern(7, 6);
        ASSERT_EQ(lfs_file_write(&m.lfs, &f, model.data(), 6), 6);
        char buf[4];
        switch (how) {
            case kSeek:
                ASSERT_EQ(lfs_file_seek(&m.lfs, &f, 0, LFS_SEEK_SET), 0);
                break;
            case kRead:
                ASSERT_EQ(lfs_file_seek(&m.lfs, &f, 2, LFS_SEEK_SET), 2);
                ASSERT_EQ(lfs_file_read(&m.lfs, &f, buf, 4), 4);
                break;
            case kTruncate:
                ASSERT_EQ(lfs_file_truncate(&m.lfs, &f, 4), 0);
                model.resize(4);
                break;
            case kSync:
                ASSERT_EQ(lfs_file_sync(&m.lfs, &f), 0);
                break;
        }
        ASSERT_EQ(lfs_file_seek(&m.lfs, &f, 0, LFS_SEEK_END), (int32_t)model.size());
        std::string more = pattern(8, 1010);
        for (size_t i = 0; i < more.size(); i += 101) {
            ASSERT_EQ(lfs_file_write(&m.lfs, &f, more.data() + i, 101), 101)
                << names[how] << ", write at " << i;
            EXPECT_GT(lfs_fs_size(&m.lfs), 0) << names[how];
        }
        model += more;
        ASSERT_EQ(lfs_file_close(&m.lfs, &f), 0) << names[how];
        m.remount();
        EXPECT_EQ(iwtest::read_file(&m.lfs, "/f"), model) << names[how];
    }
}

}  // namespace
