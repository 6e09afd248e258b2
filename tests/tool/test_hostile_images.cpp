// List and unpack on hand-made damaged images: stored sizes the device cannot
// hold, skip-lists that revisit a block, short time attributes, duplicate
// names and root times past the signed range. Each damage is one error line
// naming the entry and status 1; the rest of the image is still handled.
#include <gtest/gtest.h>

#include <array>
#include <functional>

#include "image_builder.h"
#include "run_tool.h"

using iwtest::file_exists;
using iwtest::ImageBuilder;
using iwtest::lines_of;
using iwtest::read_file;
using iwtest::run_tool;
using iwtest::TempDir;

namespace {

constexpr uint32_t kBlocks = 16;
constexpr int32_t kBlockSize = 1024;  // a 16 KiB image

struct DamagedImage {
    const char *name;
    // Adds the damaged entry (called "bad" in the root) to the image.
    std::function<void(ImageBuilder &)> damage;
    // Whether list sees the damage; unpack always refuses the entry.
    bool list_sees_it;
};

// A small image holding one good file and the damaged entry, named in the
// directory's order so that the damage under test is the only one.
void build(const DamagedImage &c, const std::string &path) {
    ImageBuilder image(kBlocks, kBlockSize);
    image.file("a.txt", "ok");
    c.damage(image);
    image.save(path);
}

// Exactly one line in `err`, and it holds `text`.
testing::AssertionResult one_line_naming(const std::string &err,
                                         const std::string &text) {
    auto errors = lines_of(err);
    if (errors.size() != 1 || errors[0].find(text) == std::string::npos) {
        return testing::AssertionFailure() << "want one line with " << text << ", got:\n"
                                           << err;
    }
    return testing::AssertionSuccess();
}

}  // namespace

TEST(HostileImages, StoredSizesTheImageCannotHoldAreRefused) {
    const DamagedImage cases[] = {
        {"size 4 GiB - 1 on a block pointing at itself",
         [](ImageBuilder &image) {
             image.point_block_at(15, 15);
             image.raw_ctz_file("/", "bad", 15, 0xffffffffu);
         },
         true},
        {"size 2 GiB on two blocks pointing at each other",
         [](ImageBuilder &image) {
             image.point_block_at(14, 15);
             image.point_block_at(15, 14);
             image.raw_ctz_file("/", "bad", 15, 0x80000000u);
         },
         true},
        {"size one byte more than the device",
         [](ImageBuilder &image) {
             image.point_block_at(15, 15);
             image.raw_ctz_file("/", "bad", 15, kBlocks * kBlockSize + 1);
         },
         true},
        {"size over the image's file-size limit",
         [](ImageBuilder &image) {
             image.superblock_limits(1000, 1022);
             image.point_block_at(15, 14);
             image.raw_ctz_file("/", "bad", 15, 1500);
         },
         true},
        {"skip-list that visits a block twice",
         [](ImageBuilder &image) {
             image.point_block_at(15, 15);
             image.raw_ctz_file("/", "bad", 15, 3 * kBlockSize);
         },
         false},
    };
    iwtest::RunOptions quick;
    quick.timeout_seconds = 60;
    for (const DamagedImage &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        build(c, dir / "d.img");

        auto list = run_tool({"-l", "d.img", "-b", "1024"}, dir.path(), quick);
        EXPECT_NE(list.out.find("2\t/a.txt\n"), std::string::npos) << list.out;
        if (c.list_sees_it) {
            EXPECT_EQ(list.status, 1);
            EXPECT_TRUE(one_line_naming(list.err, "damage: /bad: "));
        } else {
            EXPECT_EQ(list.status, 0) << list.err;
        }

        auto unpack = run_tool({"-u", "out", "d.img", "-b", "1024"}, dir.path(), quick);
        EXPECT_FALSE(unpack.timed_out);
        EXPECT_EQ(unpack.status, 1);
        EXPECT_FALSE(file_exists(dir / "out/bad"));
        EXPECT_EQ(read_file(dir / "out/a.txt"), "ok");
        EXPECT_TRUE(one_line_naming(unpack.err, "damage: /bad: "));
    }
}

TEST(HostileImages, ShortTimesAreLeftOutAndMarked) {
    const struct {
        const char *name;
        std::function<void(ImageBuilder &)> damage;
        const char *line;      // the listing line of "/bad"
        const char *creation;  // the listing's last line
    } cases[] = {
        {"attribute limit 1 on the image",
         [](ImageBuilder &image) {
             image.file("bad", "x");
             image.time4("bad", 1600000000);
             image.time4("a.txt", 1600000000);
             image.root_time8(1234567890);
             image.superblock_limits(0x7fffffff, 1);
         },
         "1\t/bad\n", ""},
        {"2-byte times",
         [](ImageBuilder &image) {
             image.file("bad", "x");
             uint8_t two[2] = {1, 2};
             EXPECT_EQ(lfs_setattr(&fs_instance, "bad", 0x74, two, 2), 0);
             EXPECT_EQ(lfs_setattr(&fs_instance, "/", 0x74, two, 2), 0);
         },
         "1\t/bad\n", ""},
        {"a 4-byte root time is whole",
         [](ImageBuilder &image) {
             image.mkdir("bad");
             uint8_t three[3] = {1, 2, 3};
             EXPECT_EQ(lfs_setattr(&fs_instance, "bad", 0x74, three, 3), 0);
             image.time4("/", 0);
         },
         "<dir>\t/bad\n", "Creation time:\tThu Jan  1 00:00:00 1970\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        {
            ImageBuilder image(kBlocks, kBlockSize);
            image.file("a.txt", "ok");
            c.damage(image);
            image.save(dir / "t.img");
        }
        // Twice: what is printed must not change from run to run.
        for (int run_number = 0; run_number < 2; run_number++) {
            auto list = run_tool({"-l", "t.img", "-b", "1024"}, dir.path());
            EXPECT_EQ(list.status, 1);
            auto lines = lines_of(list.out);
            EXPECT_NE(list.out.find(c.line), std::string::npos) << list.out;
            EXPECT_EQ(list.out.find("Creation time:"),
                      std::string(c.creation).empty()
                          ? std::string::npos
                          : list.out.size() - std::strlen(c.creation))
                << list.out;
            EXPECT_NE(list.err.find("damage: /bad: time attribute 't' is "),
                      std::string::npos)
                << list.err;
        }
    }
}

// Of two entries of one name, the one the name leads to (the one every
// lookup, on the device too, reads) is kept; the other is refused.
TEST(HostileImages, DuplicateNamesAreNeverMerged) {
    TempDir dir;
    {
        ImageBuilder image;
        image.file("a", "first");
        image.mkdir("d");
        image.file("d/x", "x");
        // a directory of its own for the second "d": e's pair, its entry gone
        image.mkdir("e");
        image.file("e/y", "y");
        lfs_block_t e[2] = {0, 0};
        image.pair_of("e", e);
        lfs_mdir_t root;
        const char *path = "e";
        lfs_stag_t tag = lfs_dir_find(&fs_instance, &root, &path, nullptr);
        ASSERT_GE(tag, 0);
        lfs_commit_entry gone[] = {
            {lfs_mktag(LFS_TYPE_DELETE, lfs_tag_id((lfs_tag_t)tag), 0), nullptr}};
        ASSERT_EQ(lfs_dir_commit(&fs_instance, &root, gone, 1), 0);
        image.raw_file("/", "a", "second");
        image.raw_dir("/", "d", e);
        image.save(dir / "dup.img");
    }
    // the entries lookups do not reach, and the kept "a" out of the order
    const std::string damage =
        "damage: /a: name comes twice in its directory\n"
        "damage: /d: name comes twice in its directory\n"
        "damage: /a: name breaks the directory's order (after 'd')\n";
    auto list = run_tool({"-l", "dup.img"}, dir.path());
    EXPECT_EQ(list.status, 1);
    EXPECT_EQ(list.err, damage);
    // Both "d" lines are there, the contents once: those of the "d" kept.
    EXPECT_EQ(list.out, "5\t/a\n<dir>\t/d\n6\t/a\n<dir>\t/d\n1\t/d/y\n") << list.out;

    auto unpack = run_tool({"-u", "out", "dup.img"}, dir.path());
    EXPECT_EQ(unpack.status, 1);
    EXPECT_EQ(unpack.err, damage);
    EXPECT_EQ(read_file(dir / "out/a"), "second");
    EXPECT_EQ(read_file(dir / "out/d/y"), "y");
    EXPECT_FALSE(file_exists(dir / "out/d/x"));
    // The notice for "out", then /a and /d/y once each.
    EXPECT_EQ(std::count(unpack.out.begin(), unpack.out.end(), '\n'), 3) << unpack.out;
}

TEST(HostileImages, RootTimesPastTheSignedRangePrintUnsigned) {
    const struct {
        uint64_t seconds;
        const char *printed;
    } cases[] = {
        {1ull << 63, "9223372036854775808"},
        {~0ull, "18446744073709551615"},
        {0x8000000000000001ull, "9223372036854775809"},
    };
    for (const auto &c : cases) {
        TempDir dir;
        {
            ImageBuilder image(4);
            image.root_time8(c.seconds);
            image.save(dir / "t.img");
        }
        auto run = run_tool({"-l", "t.img"}, dir.path());
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out, std::string("Creation time:\t") + c.printed + "\n");
    }
}

// Directories whose entries all name one next directory, level after level:
// walked as often as they are named, 24 levels would take 2^24 walks. Each
// pair is walked once, so every reading action ends at once.
TEST(HostileImages, DirectoriesSharingPairsAreWalkedOnce) {
    constexpr int levels = 24;
    TempDir dir;
    {
        ImageBuilder image(128, 1024);
        std::vector<std::array<lfs_block_t, 2>> pairs(levels);
        for (int i = 0; i < levels; i++) {
            std::string name = "d" + std::string(1, (char)('a' + i));
            image.mkdir(name);
            image.pair_of(name, pairs[i].data());
        }
        for (int i = 0; i + 1 < levels; i++) {
            std::string name = "/d" + std::string(1, (char)('a' + i));
            image.raw_dir(name, "p", pairs[i + 1].data());
            image.raw_dir(name, "q", pairs[i + 1].data());
        }
        image.save(dir / "dag.img");
    }
    iwtest::RunOptions quick;
    quick.timeout_seconds = 60;
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"-l", "dag.img"},
          std::vector<std::string>{"-u", "out", "dag.img"},
          std::vector<std::string>{"--check", "dag.img"}}) {
        SCOPED_TRACE(args[0]);
        auto run = run_tool(args, dir.path(), quick);
        EXPECT_FALSE(run.timed_out);
        EXPECT_EQ(run.status, 1);
        // every directory named more than once: one line per extra name
        std::string text = args[0] == "--check" ? run.out : run.err;
        size_t shared = 0;
        for (const std::string &line : lines_of(text)) {
            shared += line.find("; not walked again") != std::string::npos ? 1 : 0;
        }
        EXPECT_EQ(shared, (size_t)(2 * (levels - 1))) << text.substr(0, 2000);
    }
}
