// The way of writing read from an image: the erase value and program unit of
// images made with each device setting are found again; add and remove into
// an image made with 16-byte programs on flash that erases to 0x00 go on
// writing 16-byte commits and 0x00 tails without being told; a setting given
// that the image contradicts is refused and leaves the image as it was.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fs_tree.h"
#include "image/write_format.h"
#include "image_commits.h"
#include "run_tool.h"

using iwtest::run_tool;
using iwtest::TempDir;

namespace {

// A tree of `files` small files in a few directories.
void make_tree(const TempDir &dir, const std::string &name, int files, int tag) {
    for (int i = 0; i < files; i++) {
        std::string path = dir / (name + "/d" + std::to_string(i % 3) + "/f" +
                                  std::to_string(tag) + "_" + std::to_string(i));
        iwtest::make_dirs(path.substr(0, path.rfind('/')));
        iwtest::write_file(
            path, iwtest::pattern((uint32_t)(tag * 100 + i), 5 + (size_t)(i * 7) % 56));
    }
}

// The write format of the image file, read through a configuration over its
// bytes.
WriteFormat format_of(const std::string &path, lfs_size_t block_size) {
    std::string bytes = iwtest::read_file(path);
    lfs_config cfg{};
    cfg.context = &bytes;
    cfg.read = [](const lfs_config *c, lfs_block_t block, lfs_off_t off, void *buffer,
                  lfs_size_t size) {
        const std::string &b = *static_cast<const std::string *>(c->context);
        std::memcpy(buffer, b.data() + (size_t)block * c->block_size + off, size);
        return 0;
    };
    cfg.block_size = block_size;
    cfg.block_count = (lfs_size_t)(bytes.size() / block_size);
    WriteFormat format;
    EXPECT_EQ(read_write_format(&cfg, &format), 0) << path;
    return format;
}

TEST(WriteFormat, ImagesOfEachDeviceSettingShowItAgain) {
    TempDir dir;
    make_tree(dir, "tree", 30, 1);
    struct Case {
        const char *prog;
        const char *cache;
        const char *erase;
        const char *block;
    };
    const Case cases[] = {
        {"16", "64", "0x00", "4096"},   {"16", "64", "0xff", "4096"},
        {"32", "64", "0xff", "512"},    {"64", "64", "0x00", "4096"},
        {"128", "128", "0xff", "4096"}, {"8", "64", "0x00", "1024"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string("prog ") + c.prog + " erase " + c.erase + " block " +
                     c.block);
        auto run = run_tool({"-c", "tree", "-s", "256K", "-b", c.block, "--prog-size",
                             c.prog, "--read-size", c.prog, "--cache-size", c.cache,
                             "--erase-value", c.erase, "-q", "img"},
                            dir.path());
        ASSERT_EQ(run.status, 0) << run.err;
        WriteFormat f = format_of(dir / "img", (lfs_size_t)std::stoul(c.block));
        EXPECT_TRUE(f.erase_known);
        EXPECT_EQ(f.erase_value, std::string(c.erase) == "0x00" ? 0x00 : 0xff);
        // thirty files' commits: the unit itself, not a multiple of it by chance
        EXPECT_EQ(f.prog_size, (lfs_size_t)std::stoul(c.prog));
    }
}

struct EditCase {
    const char *name;
    std::vector<std::string> args;  // before the image file
};

TEST(WriteFormat, AddAndRemoveWriteOnAsTheImageWasWritten) {
    const EditCase cases[] = {
        {"add", {"-A", "more"}},
        {"add from a list", {"-A", "more", "-T", "list"}},
        {"remove", {"--remove", "/d1"}},
    };
    for (const EditCase &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        make_tree(dir, "tree", 24, 1);
        make_tree(dir, "more", 12, 2);
        iwtest::write_file(dir / "list", "/d0/f2_0\n/d1/f2_1\n/d2/f2_2\n");
        auto made = run_tool({"-c", "tree", "-s", "512K", "--prog-size", "16",
                              "--erase-value", "0x00", "-q", "img"},
                             dir.path());
        ASSERT_EQ(made.status, 0) << made.err;
        auto before = iwtest::image_commits(dir / "img", 4096);
        std::vector<std::string> args = c.args;
        args.push_back("-q");
        args.push_back("img");
        auto edit = run_tool(args, dir.path());
        ASSERT_EQ(edit.status, 0) << edit.err;
        auto after = iwtest::image_commits(dir / "img", 4096);
        iwtest::expect_written_as(before, after, 16, 64, 0x00);
        auto check = run_tool({"--check", "img"}, dir.path());
        EXPECT_EQ(check.status, 0) << check.out;
    }
}

TEST(WriteFormat, GivenSettingsTheImageContradictsAreRefused) {
    TempDir dir;
    make_tree(dir, "tree", 24, 1);
    make_tree(dir, "more", 4, 2);
    auto made = run_tool({"-c", "tree", "-s", "512K", "--prog-size", "16",
                          "--erase-value", "0x00", "-q", "img"},
                         dir.path());
    ASSERT_EQ(made.status, 0) << made.err;
    struct Case {
        std::vector<std::string> options;
        const char *refusal;  // nullptr: accepted
    };
    const Case cases[] = {
        {{"--erase-value", "0xff"}, "erases to 0x00, not 0xff"},
        {{"--prog-size", "64"}, "multiples of 16 bytes, not of 64"},
        {{"--prog-size", "32", "--cache-size", "64"}, "multiples of 16 bytes, not of 32"},
        {{"--erase-value", "0x00"}, nullptr},
        {{"--prog-size", "16"}, nullptr},
        {{"--prog-size", "8", "--read-size", "8"},
         nullptr},  // a unit that divides the image's
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.options[0] + " " + c.options[1]);
        std::string image_before = iwtest::read_file(dir / "img");
        for (const char *action : {"-A", "--remove"}) {
            std::vector<std::string> args = {
                action, action == std::string("-A") ? "more" : "/d0"};
            args.insert(args.end(), c.options.begin(), c.options.end());
            args.push_back("-q");
            args.push_back("img");
            auto run = run_tool(args, dir.path());
            if (c.refusal != nullptr) {
                EXPECT_EQ(run.status, 1) << action;
                EXPECT_NE(run.err.find(c.refusal), std::string::npos)
                    << action << ": " << run.err;
                EXPECT_TRUE(iwtest::read_file(dir / "img") == image_before) << action;
            } else {
                EXPECT_EQ(run.status, action == std::string("-A") ? 0 : 0)
                    << action << run.err;
                if (std::string(action) == "--remove") {
                    // put it back for the next case
                    auto back = run_tool({"-A", "tree", "-q", "img"}, dir.path());
                    ASSERT_EQ(back.status, 0) << back.err;
                }
            }
        }
    }
}

}  // namespace
