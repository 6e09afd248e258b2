// The info action: its figures against the core's own count and against the
// listing of the same image on several geometries, the block map of a small
// image pinned character by character, and images it cannot read.
#include <gtest/gtest.h>

#include "examine_fixture.h"

using iwtest::field;
using iwtest::field_number;
using iwtest::ImageBuilder;
using iwtest::run_tool;
using iwtest::TempDir;

namespace {

// Figures summed from a -l listing, to be set against what -i prints for the same image.
struct ListTotals {
    long long files = 0;
    long long directories = 0;
    long long bytes = 0;
};

// Sorts the lines by how they start: the creation time is skipped, a <dir> line counts as a
// directory, and the rest count as files with their size in front. std::stoll stops at the tab
// after the size and throws when a line starts with no number, so such a line fails the test
// instead of being counted.
ListTotals totals_of_listing(const std::string &listing) {
    ListTotals t;
    for (const std::string &line : iwtest::lines_of(listing)) {
        if (line.rfind("Creation time:", 0) == 0) {
            continue;
        }
        if (line.rfind("<dir>\t", 0) == 0) {
            t.directories++;
        } else {
            t.files++;
            t.bytes += std::stoll(line);
        }
    }
    return t;
}

}  // namespace

TEST(Info, FiguresEqualTheCoreCountAndTheListing) {
    struct Geometry {
        int32_t block_size;
        uint32_t block_count;
    };
    // The images are 32 KiB, 32 KiB and 128 KiB, so the first two differ only in how the same
    // space is cut into blocks.
    for (Geometry g : {Geometry{128, 256}, Geometry{512, 64}, Geometry{4096, 32}}) {
        SCOPED_TRACE(g.block_size);
        TempDir dir;
        int32_t core_size = 0;
        int traversed = 0;
        {
            // The core counts below read the global fs_instance, so they are taken while the
            // builder is in scope and before the tool runs on the saved file.
            ImageBuilder image(g.block_count, g.block_size);
            iwtest::sample_tree(image);
            // These 12 files bring the sample tree's 4 to the 16 expected below and add 12 * 40 =
            // 480 content bytes.
            for (int i = 0; i < 12; i++) {
                image.file("docs/n" + std::to_string(i), std::string(40, 'n'));
            }
            core_size = lfs_fs_size(&fs_instance);
            ASSERT_EQ(lfs_fs_traverse(&fs_instance, iwtest::count_block, &traversed), 0);
            image.save(dir / "t.img");
        }
        std::string b = std::to_string(g.block_size);
        auto info = run_tool({"-i", "t.img", "-b", b}, dir.path());
        // A failed ASSERT leaves the whole test, remaining geometries included, as the fields
        // below need a successful run.
        ASSERT_EQ(info.status, 0) << info.err;
        EXPECT_EQ(info.err, "");
        auto list = run_tool({"-l", "t.img", "-b", b}, dir.path());
        ASSERT_EQ(list.status, 0) << list.err;
        ListTotals listed = totals_of_listing(list.out);

        long long count = g.block_count;
        EXPECT_EQ(field(info.out, "Format version"), "2.0");
        EXPECT_EQ(field(info.out, "Block size"), b + " bytes");
        EXPECT_EQ(field_number(info.out, "Block count"), count);
        EXPECT_EQ(field_number(info.out, "Blocks used"), core_size);
        EXPECT_GE(traversed,
                  core_size);  // the full walk also names directory pairs twice
        EXPECT_EQ(field_number(info.out, "Blocks free"), count - core_size);
        EXPECT_EQ(field_number(info.out, "Files"), listed.files);
        EXPECT_EQ(field_number(info.out, "Directories"), listed.directories);
        EXPECT_EQ(field_number(info.out, "Content bytes"), listed.bytes);
        // Literal counts, because the comparisons above would also pass if both actions left out
        // the same entry.
        EXPECT_EQ(listed.files, 16);
        EXPECT_EQ(listed.directories, 2);
        EXPECT_EQ(field(info.out, "Name limit"), "32 bytes");
        EXPECT_EQ(field(info.out, "File limit"), "2147483647 bytes");
        EXPECT_EQ(field(info.out, "Attribute limit"), "1022 bytes");
        EXPECT_EQ(field(info.out, "Creation time"), "Fri Feb 13 23:31:30 2009");

        // The map marks exactly the blocks the core counts.
        std::string map;
        bool in_map = false;
        for (const std::string &line : iwtest::lines_of(info.out)) {
            if (in_map) {
                // A row opens with a number padded to 8 columns and two spaces, so its map
                // characters start at index 10. substr throws on a row shorter than that.
                map += line.substr(10);
            }
            // Updated after the row is handled, so the heading itself is not appended. Nothing
            // clears it, so the map has to be the last part of the output.
            in_map = in_map || line.rfind("Block map", 0) == 0;
        }
        ASSERT_EQ(map.size(), g.block_count);
        EXPECT_EQ((int32_t)(map.size() - std::count(map.begin(), map.end(), '.')),
                  core_size);
        EXPECT_EQ(map.substr(0, 2), "SS");
    }
}

TEST(Info, BlockMapOfASmallImage) {
    TempDir dir;
    {
        ImageBuilder image(24, 512);
        image.mkdir("d");
        // Two blocks would hold only 512 + 508 = 1020 of these 1200 bytes, hence three.
        image.file("d/f", std::string(1200, 'f'));
        // With two blocks here the total is 2 + 2 + 3 + 2 = 9 blocks, which is 9 * 512 = 4608
        // bytes and 9 / 24 = 37.5%.
        image.file("g", std::string(600, 'g'));
        image.save(dir / "small.img");
    }
    auto run = run_tool({"-i", "small.img", "-b", "512"}, dir.path());
    ASSERT_EQ(run.status, 0) << run.err;
    // Root pair, the pair of d, three blocks of d/f (512 + 508 + 504 bytes
    // hold 1200) and two of g, placed where the mount-seeded allocator began.
    std::string expected =
        "Format version:     2.0\n"
        "Block size:         512 bytes\n"
        "Block count:        24 (12288 bytes, 12 KiB)\n"
        "Blocks used:        9 (4608 bytes, 4.5 KiB, 37.5%)\n"
        "Blocks free:        15 (7680 bytes, 7.5 KiB, 62.5%)\n"
        "Name limit:         32 bytes\n"
        "File limit:         2147483647 bytes\n"
        "Attribute limit:    1022 bytes\n"
        "Creation time:      none\n"
        "Files:              2\n"
        "Directories:        1\n"
        "Content bytes:      1800 (1.8 KiB)\n"
        "Block map (S superblock pair, m other metadata, d file data, . free):\n"
        "       0  SS..........mmddddd.....\n";
    // The output is compared whole, so a change in padding, rounding or line order fails here too.
    EXPECT_EQ(run.out, expected);
}

TEST(Info, ImagesItCannotReadAreOneLineAndStatusOne) {
    TempDir dir;
    std::string garbage(65536, '\0');
    // A fixed formula gives the same bytes on every run. The cast keeps the low 8 bits of the
    // shifted product: i = 1 gives 2654435761 >> 13 = 324027, stored as 0xbb.
    for (size_t i = 0; i < garbage.size(); i++)
        garbage[i] = (char)(i * 2654435761u >> 13);
    iwtest::write_file(dir / "garbage.img", garbage);
    for (const auto &args :
         std::vector<std::vector<std::string>>{{"-i", "garbage.img"},
                                               {"-i", "missing.img"},
                                               {"-i", "garbage.img", "-b", "1000"}}) {
        auto run = run_tool(args, dir.path());
        EXPECT_EQ(run.status, 1) << args[1];
        EXPECT_EQ(iwtest::tool_lines(run.err).size(), 1u) << run.err;
        EXPECT_EQ(iwtest::tool_lines(run.out).size(), 0u) << run.out;
    }
}
