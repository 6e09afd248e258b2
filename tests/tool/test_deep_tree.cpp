// A tree deeper than the open-files limit: unpack holds a bounded number of
// host directories open and reaches the others again by name, never through
// a link. 300 levels with 64 descriptors shows the bound (the core's path
// lookups make much deeper trees slow to build here).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "image_builder.h"
#include "run_tool.h"

using iwtest::ImageBuilder;
using iwtest::read_file;
using iwtest::run_tool;
using iwtest::TempDir;

TEST(DeepTree, LevelsFarBeyondTheOpenFilesLimitUnpack) {
    constexpr int kLevels = 300;
    TempDir dir;
    std::string path;
    {
        ImageBuilder image(2 * kLevels + 64, 512);
        for (int level = 0; level < kLevels; level++) {
            path += level == 0 ? "a" : "/a";
            image.mkdir(path);
            // Every 25th level holds a file after its subdirectory, so
            // the walk must come back to levels it no longer holds open.
            if (level % 25 == 0) {
                image.file(path + "/z", std::to_string(level));
            }
        }
        image.file(path + "/leaf", "leaf");
        image.save(dir / "deep.img");
    }
    iwtest::RunOptions limited;
    limited.open_files_limit = 64;
    limited.timeout_seconds = 120;
    auto run = run_tool({"-u", "out", "deep.img", "-b", "512"}, dir.path(), limited);
    EXPECT_EQ(run.status, 0) << run.err.substr(0, 500);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(read_file(dir / ("out/" + path + "/leaf")), "leaf");
    std::string level_path = dir / "out";
    for (int level = 0; level < kLevels; level++) {
        level_path += "/a";
        if (level % 25 == 0) {
            EXPECT_EQ(read_file(level_path + "/z"), std::to_string(level)) << level;
        }
    }
}
