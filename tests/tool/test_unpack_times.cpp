// Unpack restores a file's time from whatever `t` it stores, as lfs_getattr
// would read it into 4 bytes: shorter records zero-extended, longer ones cut,
// and the values that equal an all-zero or all-one buffer restored like any
// other; a file without `t` keeps the time of its writing.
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
        {"all-zero", std::string(4, '\0'), 0},
        {"all-one", std::string(4, '\xff'), 0xffffffffLL},
        {"two-bytes", std::string("\x34\x12", 2), 0x1234},
        {"empty", std::string(), 0},
        {"eight-bytes", std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8), 0x04030201},
        {"ordinary", std::string("\x00\xf1\x53\x65", 4), 1700000000},
        {"no-time", std::string(), -1},
    };
    TempDir dir;
    {
        ImageBuilder image;
        for (const StoredTime &c : cases) {
            image.file(c.name, c.name);
            if (c.expected >= 0) {
                set_raw_time(c.name, c.bytes);
            }
        }
        image.save(dir / "t.img");
    }
    auto run = run_tool({"-u", "out", "t.img"}, dir.path());
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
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
