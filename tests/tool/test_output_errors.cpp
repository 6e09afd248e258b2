// Standard output that cannot be written: every action, and the version
// text, end with status 1 and one line on standard error instead of
// passing for success with nothing printed.
#include <gtest/gtest.h>

#include "image_builder.h"
#include "run_tool.h"

using iwtest::ImageBuilder;
using iwtest::run_tool;
using iwtest::TempDir;

TEST(OutputErrors, FullStandardOutputIsAFailure) {
    TempDir dir;
    {
        ImageBuilder image;
        image.file("a.txt", "a");
        image.root_time8(1);
        image.save(dir / "s.img");
    }
    iwtest::make_dirs(dir / "src");
    iwtest::write_file(dir / "src/f", "f");
    const std::vector<std::string> commands[] = {
        {"-l", "s.img"},
        {"-u", "out", "s.img"},
        {"-c", "src", "-s", "65536", "new.img"},
        {"--version"},
    };
    iwtest::RunOptions full;
    full.stdout_path = "/dev/full";
    for (const auto &args : commands) {
        auto run = run_tool(args, dir.path(), full);
        EXPECT_EQ(run.status, 1) << args[0];
        auto lines = iwtest::tool_lines(run.err);
        ASSERT_EQ(lines.size(), 1u) << args[0] << ": " << run.err;
        // The reason is known when the last flush is what failed.
        EXPECT_EQ(lines[0].rfind("error: can't write standard output", 0), 0u)
            << lines[0];
    }
}
