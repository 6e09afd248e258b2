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
