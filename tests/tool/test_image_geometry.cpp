// Block size and count read from an image's superblock: list and unpack
// need no -b, a -b that disagrees is one line naming both values, and the
// reader finds the geometry in either block of the superblock pair.
#include <gtest/gtest.h>

#include "image/image_geometry.h"
#include "run_tool.h"

using iwtest::read_file;
using iwtest::run_tool;
using iwtest::TempDir;

namespace {

// An image's bytes kept in memory with the block count it was packed with, so a test can damage a
// copy and still know which geometry to expect.
struct Made {
    std::string bytes;
    uint32_t blocks;
};

// Packs a tree of one file through the tool itself. The file is one and a half blocks plus 7
// bytes, 199 for a block size of 128, so its content cannot fit in one block. Blocks of 65536
// bytes get a count of 8, a 512 KiB image, where 64 would take 4 MiB.
Made make_image(const TempDir &dir, uint32_t block_size, const std::string &name) {
    uint32_t blocks = block_size >= 65536 ? 8 : 64;
    iwtest::make_dirs(dir / "src/d");
    iwtest::write_file(dir / "src/d/f.txt", std::string(3 * block_size / 2 + 7, 'f'));
    auto run = run_tool({"-c", "src", "-b", std::to_string(block_size), "-s",
                         std::to_string(block_size * blocks), name},
                        dir.path());
    // ASSERT_EQ returns without a value, so a function that returns Made has to use EXPECT_EQ;
    // after a failed pack the caller still goes on.
    EXPECT_EQ(run.status, 0) << run.err;
    return {read_file(dir / name), blocks};
}

// The returned geometry counts only when *found is true, so callers check the flag before they
// compare any field.
ImageGeometry geometry_of(const std::string &bytes, bool *found) {
    ImageGeometry g;
    *found = read_image_geometry((const uint8_t *)bytes.data(), bytes.size(), &g);
    return g;
}

}  // namespace

TEST(ImageGeometry, ListAndUnpackReadTheBlockSizeFromTheImage) {
    for (uint32_t block_size : {128u, 512u, 4096u, 65536u}) {
        TempDir dir;
        Made made = make_image(dir, block_size, "img");
        bool found = false;
        ImageGeometry g = geometry_of(made.bytes, &found);
        ASSERT_TRUE(found) << block_size;
        EXPECT_EQ(g.block_size, block_size);
        EXPECT_EQ(g.block_count, made.blocks);

        std::string size = std::to_string(3 * block_size / 2 + 7);
        auto listed = run_tool({"-l", "img"}, dir.path());
        EXPECT_EQ(listed.status, 0) << block_size << listed.err;
        EXPECT_NE(listed.out.find(size + "\t/d/f.txt\t"), std::string::npos)
            << listed.out;
        auto unpacked = run_tool({"-u", "out", "img"}, dir.path());
        EXPECT_EQ(unpacked.status, 0) << block_size << unpacked.err;
        EXPECT_EQ(read_file(dir / "out/d/f.txt"),
                  std::string(3 * block_size / 2 + 7, 'f'));

        // The wrong value must differ from the real one: 4096 serves for 128, 512 and 65536, and
        // 512 stands in when the image itself uses 4096.
        std::string other = std::to_string(block_size == 4096 ? 512 : 4096);
        auto wrong = run_tool({"-l", "img", "-b", other}, dir.path());
        EXPECT_EQ(wrong.status, 1);
        EXPECT_EQ(wrong.err, "error: image file 'img' has a block size of " +
                                 std::to_string(block_size) + ", not " + other +
                                 " as -b gives\n");
        auto right =
            run_tool({"-l", "img", "-b", std::to_string(block_size)}, dir.path());
        EXPECT_EQ(right.status, 0) << right.err;
    }
}

// The count comes from the image too: a file longer than its file system
// (padded for a larger partition) still lists, a shorter one is refused.
TEST(ImageGeometry, BlockCountIsTheImagesOwn) {
    TempDir dir;
    Made made = make_image(dir, 512, "img");
    // Adds 8 blocks of 0xff, so the file holds 36864 bytes while its file system still covers
    // 32768.
    iwtest::write_file(dir / "padded.img", made.bytes + std::string(4096, '\xff'));
    auto padded = run_tool({"-l", "padded.img"}, dir.path());
    EXPECT_EQ(padded.status, 0) << padded.err;
    // Drops the last block: 32768 - 512 leaves 32256 bytes, the figure the message must name.
    iwtest::write_file(dir / "cut.img", made.bytes.substr(0, made.bytes.size() - 512));
    auto cut = run_tool({"-l", "cut.img"}, dir.path());
    EXPECT_EQ(cut.status, 1);
    // rfind with position 0 can match only at the start, so this pins the beginning of the message
    // and leaves its ending open.
    EXPECT_EQ(
        cut.err.rfind("error: image file 'cut.img' holds 32256 bytes, less than its "
                      "file system of 64 blocks of 512 bytes",
                      0),
        0u)
        << cut.err;
}

TEST(ImageGeometry, EitherBlockOfTheSuperblockPairIsEnough) {
    TempDir dir;
    Made made = make_image(dir, 1024, "img");
    bool found = false;
    std::string first_lost = made.bytes;
    // Wipes block 0 only. The other copy starts at byte 1024, and the reader has to find it
    // without being told the block size.
    std::fill(first_lost.begin(), first_lost.begin() + 1024, '\xff');
    ImageGeometry g = geometry_of(first_lost, &found);
    EXPECT_TRUE(found);
    EXPECT_EQ(g.block_size, 1024u);
    EXPECT_EQ(g.block_count, 64u);

    std::string both_lost = first_lost;
    std::fill(both_lost.begin() + 1024, both_lost.begin() + 2048, '\0');
    geometry_of(both_lost, &found);
    EXPECT_FALSE(found);
    // One flipped byte inside the first commit fails its CRC.
    std::string flipped = made.bytes;
    // The same byte is flipped in both blocks, because one intact block would still give the
    // geometry, as first_lost shows.
    flipped[1024 + 20] ^= 0x10;
    flipped[20] ^= 0x10;
    geometry_of(flipped, &found);
    EXPECT_FALSE(found);
    // Zero bytes of input must end in "not found" as well.
    geometry_of(std::string(), &found);
    EXPECT_FALSE(found);

    iwtest::write_file(dir / "lost.img", both_lost);
    auto run = run_tool({"-l", "lost.img"}, dir.path());
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err,
              "error: no file-system superblock found in image file 'lost.img'; give its "
              "block size with -b\n");
}

// Many files on small blocks wear the superblock pair until it hands the
// root on to another pair through a hard tail: blocks 0 and 1 then no longer
// hold the superblock, and the reader follows the tail at each block size.
TEST(ImageGeometry, ExpandedSuperblockPairIsFollowedToTheRoot) {
    struct Case {
        uint32_t block_size;
        uint32_t files;
        uint32_t image_size;
    };
    // (128-byte blocks split the root so early that the pair {0, 1} never
    // wears out; ListAndUnpackReadTheBlockSizeFromTheImage covers them)
    const Case cases[] = {
        {256, 150, 65536},
        {512, 500, 262144},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.block_size);
        TempDir dir;
        iwtest::make_dirs(dir / "src");
        for (uint32_t i = 0; i < c.files; i++) {
            iwtest::write_file(dir / ("src/f" + std::to_string(i)), "x");
        }
        // pairs worn after two erases, so the pair {0, 1} expands while the
        // files are packed (create's few commits per file leave it otherwise)
        auto made = run_tool(
            {"-c", "src", "-b", std::to_string(c.block_size), "-s",
             std::to_string(c.image_size), "--block-cycles", "2", "-d", "1", "img"},
            dir.path());
        ASSERT_EQ(made.status, 0) << made.err;
        ASSERT_NE(made.err.find("Expanding superblock"), std::string::npos)
            << "the superblock pair did not expand";
        bool found = false;
        ImageGeometry g = geometry_of(read_file(dir / "img"), &found);
        ASSERT_TRUE(found);
        EXPECT_EQ(g.block_size, c.block_size);
        EXPECT_EQ(g.block_count, c.image_size / c.block_size);

        auto listed = run_tool({"-l", "img"}, dir.path());
        EXPECT_EQ(listed.status, 0) << listed.err;
        EXPECT_NE(listed.out.find("/f" + std::to_string(c.files - 1) + "\t"),
                  std::string::npos)
            << listed.out;
    }
}

// Files whose inline content is as long as the superblock record, written
// into the root pair after it (in both of its blocks once the root is
// compacted), leave the superblock the one recognised.
TEST(ImageGeometry, InlineFilesTheSizeOfTheRecordDoNotHideIt) {
    TempDir dir;
    iwtest::make_dirs(dir / "src");
    for (int i = 0; i < 200; i++) {
        iwtest::write_file(dir / ("src/f" + std::to_string(i)),
                           std::string(24, (char)('a' + i % 26)));
    }
    auto made = run_tool({"-c", "src", "-b", "4096", "-s", "1048576", "img"}, dir.path());
    ASSERT_EQ(made.status, 0) << made.err;
    bool found = false;
    ImageGeometry g = geometry_of(read_file(dir / "img"), &found);
    ASSERT_TRUE(found);
    EXPECT_EQ(g.block_size, 4096u);
    EXPECT_EQ(g.block_count, 256u);
    auto listed = run_tool({"-l", "img"}, dir.path());
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_NE(listed.out.find("24\t/f199\t"), std::string::npos) << listed.out;
}
