// Unpack restores a file's time from its 4-byte `t`, the values that equal an
// all-zero or all-one buffer like any other; a file without `t` keeps the
// time of its writing, and so does one whose `t` has another width, which is
// damage: one line naming it, status 1, the content still unpacked.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "image_builder.h"
#include "run_tool.h"

using iwtest::ImageBuilder;
using iwtest::run_tool;
using iwtest::TempDir;

namespace {

struct StoredTime {
    const char *name;
    std::string bytes;  // the stored `t`, little-endian
    int64_t expected;   // the restored modification time; -1: not set
    bool damaged;       // the width is wrong: one damage line
};

void set_raw_time(const std::string &path, const std::string &bytes) {
    EXPECT_EQ(lfs_setattr(&fs_instance, path.c_str(), 0x74, bytes.data(),
                          (lfs_size_t)bytes.size()),
              0)
        << path;
}

}  // namespace

TEST(UnpackTimes, EveryStoredLengthAndValueOfTheTimeIsRestored) {
    const StoredTime cases[] = {
        {"all-zero", std::string(4, '\0'), 0, false},
        {"all-one", std::string(4, '\xff'), 0xffffffffLL, false},
        {"two-bytes", std::string("\x34\x12", 2), -1, true},
        {"empty", std::string(), -1, true},
        {"eight-bytes", std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8), -1, true},
        {"ordinary", std::string("\x00\xf1\x53\x65", 4), 1700000000, false},
        {"no-time", std::string(), -1, false},
    };
    TempDir dir;
    {
        ImageBuilder image;
        for (const StoredTime &c : cases) {
            image.file(c.name, c.name);
            if (c.expected >= 0 || c.damaged) {
                set_raw_time(c.name, c.bytes);
            }
        }
        image.save(dir / "t.img");
    }
    auto run = run_tool({"-u", "out", "t.img"}, dir.path());
    EXPECT_EQ(run.status, 1) << run.err;
    std::string damage;  // in the directory's order
    for (const char *name : {"eight-bytes", "empty", "two-bytes"}) {
        const StoredTime *c = nullptr;
        for (const StoredTime &each : cases) {
            c = std::string(each.name) == name ? &each : c;
        }
        damage += std::string("damage: /") + name + ": time attribute 't' is " +
                  std::to_string(c->bytes.size()) + " bytes (expected 4)\n";
    }
    EXPECT_EQ(run.err, damage);
    for (const StoredTime &c : cases) {
        std::string path = dir / (std::string("out/") + c.name);
        EXPECT_EQ(iwtest::read_file(path), c.name);
        if (c.expected >= 0) {
            EXPECT_EQ(iwtest::mtime_of(path), c.expected) << c.name;
        } else {
            EXPECT_GT(iwtest::mtime_of(path), 1700000000) << c.name;
        }
    }
}

// Directories get their stored time after their content is written, so the
// unpacked tree shows the times list shows; an empty one too, and a --path
// subtree's top. A time shorter than 4 bytes is damage (reported, status 1)
// and not restored; a missing one is not restored either.
TEST(UnpackTimes, DirectoriesGetTheirStoredTimeAfterTheirContent) {
    struct Dir {
        const char *path;
        std::string bytes;  // the stored `t`
        int64_t expected;   // -1: left at the time of unpacking
    };
    const Dir dirs[] = {
        {"/a", std::string("\x10\x27\x00\x00", 4), 10000},
        {"/a/b", std::string("\x20\x4e\x00\x00", 4), 20000},
        {"/a/b/empty", std::string("\x30\x75\x00\x00", 4), 30000},
        {"/short", std::string("\x05\x00", 2), -1},
        {"/none", std::string(), -1},
    };
    TempDir dir;
    {
        ImageBuilder image;
        for (const Dir &d : dirs) {
            image.mkdir(d.path);
            if (!d.bytes.empty()) {
                set_raw_time(d.path, d.bytes);
            }
        }
        // Files written into them after their times were stored.
        image.file("/a/b/f", "f");
        image.file("/short/g", "g");
        image.save(dir / "t.img");
    }
    for (const char *path_option : {"", "/a"}) {
        std::string out = std::string("out") + (*path_option ? "-path" : "");
        std::vector<std::string> args = {"-u", out, "t.img"};
        if (*path_option) {
            args.insert(args.end(), {"--path", path_option});
        }
        auto run = run_tool(args, dir.path());
        if (*path_option) {
            ASSERT_EQ(run.status, 0) << run.err;
            EXPECT_EQ(run.err, "");
        } else {
            ASSERT_EQ(run.status, 1) << run.err;
            EXPECT_EQ(run.err,
                      "damage: /short: time attribute 't' is 2 bytes (expected 4)\n");
        }
        for (const Dir &d : dirs) {
            if (*path_option && std::string(d.path).rfind("/a", 0) != 0) {
                continue;
            }
            int64_t mtime = iwtest::mtime_of(dir / (out + d.path));
            if (d.expected >= 0) {
                EXPECT_EQ(mtime, d.expected) << out << d.path;
            } else {
                EXPECT_GT(mtime, 1700000000) << out << d.path;
            }
        }
    }
}
