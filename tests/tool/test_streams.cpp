// Scripts and pipes: --cat puts one file's bytes and nothing else on
// standard output; "-" as the image file reads the image from standard input
// (a redirected file or a pipe) and writes a new one to standard output.
#include <gtest/gtest.h>

#include <cstdlib>

#include "run_tool.h"

using iwtest::read_file;
using iwtest::run_tool;
using iwtest::TempDir;
using iwtest::ToolRun;
using iwtest::write_file;

namespace {

iwtest::RunOptions at_epoch() {
    iwtest::RunOptions options;
    options.env["SOURCE_DATE_EPOCH"] = "1700000000";
    return options;
}

// Every byte value, longer than one copy chunk and one block.
std::string binary_content() {
    std::string s;
    for (size_t i = 0; i < 600 * 1024; i++) {
        s.push_back((char)((i * 7 + i / 256) & 0xff));
    }
    return s;
}

class Streams : public ::testing::Test {
  protected:
    void SetUp() override {
        iwtest::make_dirs(dir / "src/sub");
        write_file(dir / "src/sub/data.bin", content);
        write_file(dir / "src/empty", "");
        ToolRun made = run_tool({"-c", "src", "-s", "1M", "-q", "plain.img"}, dir.path(),
                                at_epoch());
        ASSERT_EQ(made.status, 0) << made.err;
    }

    // Runs a shell pipeline in the test directory; its standard output.
    std::string shell(const std::string &line, int *status) {
        std::string out = dir / "shell.out";
        std::string cmd =
            "cd '" + dir.path() + "' && (" + line + ") > '" + out + "' 2>/dev/null";
        int raw = std::system(cmd.c_str());
        *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
        return read_file(out);
    }

    TempDir dir;
    std::string content = binary_content();
};

TEST_F(Streams, CatGivesExactlyTheFileBytes) {
    ToolRun r = run_tool({"--cat", "/sub/data.bin", "plain.img"}, dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out == content) << "got " << r.out.size() << " bytes";
    EXPECT_EQ(r.err, "");
    r = run_tool({"--cat", "sub//data.bin", "plain.img"}, dir.path());
    EXPECT_TRUE(r.status == 0 && r.out == content) << "path not normalised";
    r = run_tool({"--cat", "/empty", "plain.img"}, dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
}

TEST_F(Streams, CatRefusesDirectoriesAndMissingPaths) {
    struct Case {
        const char *path;
        const char *error;
    };
    for (const Case &c :
         {Case{"/sub", "error: '/sub' is a directory in the image\n"},
          Case{"/", "error: '/' is a directory in the image\n"},
          Case{"/nope", "error: '/nope' is not in the image\n"},
          Case{"/sub/data.bin/x", "error: '/sub/data.bin/x' is not in the image\n"}}) {
        ToolRun r = run_tool({"--cat", c.path, "plain.img"}, dir.path());
        EXPECT_EQ(r.status, 1) << c.path;
        EXPECT_EQ(r.out, "") << c.path;
        EXPECT_EQ(r.err, c.error);
    }
    // An image that does not mount says so on standard error only.
    write_file(dir / "junk.img", std::string(8192, 'j'));
    ToolRun r =
        run_tool({"--cat", "/sub/data.bin", "-b", "4096", "junk.img"}, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("can't mount"), std::string::npos) << r.err;
}

TEST_F(Streams, CreateToStandardOutputEqualsCreateToAFile) {
    iwtest::RunOptions options = at_epoch();
    write_file(dir / "streamed.img", "");  // standard output is opened, not made
    options.stdout_path = dir / "streamed.img";
    // Debug lines too keep off the image's bytes.
    ToolRun r = run_tool({"-c", "src", "-s", "1M", "-d", "1", "-"}, dir.path(), options);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(read_file(dir / "streamed.img") == read_file(dir / "plain.img"));
    // Progress and summary went to standard error instead.
    EXPECT_NE(r.err.find("/sub/data.bin\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("2 files, 1 directory"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Debug output enabled\n"), std::string::npos) << r.err;

    // Through a pipe, after padding for an offset.
    int status = -1;
    std::string piped = shell(std::string("SOURCE_DATE_EPOCH=1700000000 ") +
                                  IW_TOOL_PATH + " -c src -s 1M --offset 10 - | cat",
                              &status);
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(piped == std::string(10, '\xff') + read_file(dir / "plain.img"));
}

TEST_F(Streams, ReadingFromStandardInputEqualsReadingTheFile) {
    ToolRun from_file = run_tool({"-l", "plain.img"}, dir.path());
    ASSERT_EQ(from_file.status, 0);
    iwtest::RunOptions redirected;
    redirected.stdin_file = "plain.img";
    ToolRun r = run_tool({"-l", "-"}, dir.path(), redirected);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, from_file.out);

    // A pipe cannot be read at random: read whole, offset skipped.
    write_file(dir / "dump",
               std::string(777, 'p') + read_file(dir / "plain.img") + "tail");
    int status = -1;
    std::string tool = IW_TOOL_PATH;
    EXPECT_EQ(shell("cat plain.img | " + tool + " -l -", &status), from_file.out);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(shell("cat dump | " + tool + " -l --offset 777 -", &status), from_file.out);
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(shell("cat dump | " + tool + " --cat /sub/data.bin --offset 777 -",
                      &status) == content);
    EXPECT_EQ(shell("cat dump | " + tool + " -l --offset 1M -", &status), "");
    EXPECT_EQ(status, 1);

    // Editing needs a file to write back.
    r = run_tool({"--remove", "/empty", "-"}, dir.path(), redirected);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("standard input"), std::string::npos) << r.err;
}

}  // namespace
