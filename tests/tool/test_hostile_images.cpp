// List and unpack on hand-made damaged images: stored sizes the device cannot
// hold, skip-lists that revisit a block, short time attributes, duplicate
// names and root times past the signed range. Each damage is one error line
// naming the entry and status 1; the rest of the image is still handled.
#include <gtest/gtest.h>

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

// A small image holding one good file and the damaged entry.
void build(const DamagedImage &c, const std::string &path) {
    ImageBuilder image(kBlocks, kBlockSize);
    image.file("ok.txt", "ok");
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
        EXPECT_NE(list.out.find("2\t/ok.txt\n"), std::string::npos) << list.out;
        if (c.list_sees_it) {
            EXPECT_EQ(list.status, 1);
            EXPECT_TRUE(one_line_naming(list.err, "'/bad'"));
        } else {
            EXPECT_EQ(list.status, 0) << list.err;
        }

        auto unpack = run_tool({"-u", "out", "d.img", "-b", "1024"}, dir.path(), quick);
        EXPECT_FALSE(unpack.timed_out);
        EXPECT_EQ(unpack.status, 1);
        EXPECT_FALSE(file_exists(dir / "out/bad"));
        EXPECT_EQ(read_file(dir / "out/ok.txt"), "ok");
        EXPECT_TRUE(one_line_naming(unpack.err, "'/bad'"));
    }
}
