// What the tool says, line for line: the option it blames, the path and the
// reason of every failure, the one line of an image that is too small with
// the -s to give, -q for every action, and the options an action refuses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "run_tool.h"

using iwtest::lines_of;
using iwtest::read_file;
using iwtest::run_tool;
using iwtest::TempDir;
using iwtest::tool_lines;

namespace {

// Second stderr line after an unknown option or argument, and after a value given to an option
// that takes none. Later refusals, such as a missing size or an option the action does not use,
// are expected without it.
const char kHint[] = "Try 'imagewright --help'.";
// The numbers follow from the setup: 64K in blocks of 4096 bytes is 16 blocks, 2 used is 2/16 =
// 12.5%, and the other 14 are 14 * 4096 = 57344 bytes, or 56 KiB. Another packed file or another
// default block size changes this line.
const char kSummary[] =
    "1 file, 0 directories, 3 bytes; 2 of 16 blocks used (12.5%), 57344 bytes (56 KiB) "
    "free";
// The C library's text for ENOENT, expected after the path. The cases join it through std::string
// because two character arrays cannot be added.
const char kNotFound[] = "No such file or directory";

// Fixes the clock the tool sees through SOURCE_DATE_EPOCH, the usual variable for reproducible
// output, so that images built at different moments can be compared byte for byte, as eq.img and
// good.img are.
iwtest::RunOptions at_epoch() {
    iwtest::RunOptions options;
    options.env["SOURCE_DATE_EPOCH"] = "1000";
    return options;
}

// One run and all it must print. `err` is compared with the complete stderr, so a stray warning
// fails the case.
struct Case {
    std::vector<std::string> args;
    int status;
    std::vector<std::string> err;
    std::vector<std::string> out;  // the tool's lines, the core's own left out
};

// src/a.txt (3 bytes) packed as good.img, and copies to add to and remove
// from; big/f does not fit in 512 KiB.
class Messages : public ::testing::Test {
  protected:
    // Runs before each test on a new fixture, so a test may change or spoil its images without
    // touching another test. A failed assertion here makes gtest skip the test body.
    void SetUp() override {
        for (const char *sub : {"src", "more", "big"}) {
            iwtest::make_dirs(dir_ / sub);
        }
        iwtest::write_file(dir_ / "src/a.txt", "abc");
        // 100 seconds after the epoch, which a listing shows as 00:01:40.
        iwtest::set_mtime(dir_ / "src/a.txt", 100);
        iwtest::write_file(dir_ / "more/b.txt", "b");
        iwtest::set_mtime(dir_ / "more/b.txt", 100);
        // 600000 bytes exceed the 524288 of a 512K image and need 147 blocks of 4096 bytes.
        iwtest::write_file(dir_ / "big/f", std::string(600000, 'f'));
        // The three images start out the same. The adding and removing cases work on copies, so
        // good.img stays what the other cases expect.
        for (const char *image : {"good.img", "add.img", "rm.img"}) {
            auto made = run_tool({"-c", "src", "-s", "64K", "-q", image}, dir_.path(),
                                 at_epoch());
            ASSERT_EQ(made.status, 0) << made.err;
        }
    }

    // Runs the cases in order in the one directory, so files made by a case are there for later
    // ones. Mismatches do not stop the loop; `shown` is the command line that identifies the
    // failing case.
    void expect_cases(const std::vector<Case> &cases) {
        for (const Case &c : cases) {
            std::string shown;
            for (const std::string &a : c.args) {
                shown += a + " ";
            }
            auto run = run_tool(c.args, dir_.path(), at_epoch());
            EXPECT_EQ(run.status, c.status) << shown << run.err;
            EXPECT_EQ(lines_of(run.err), c.err) << shown;
            EXPECT_EQ(tool_lines(run.out), c.out) << shown;
        }
    }

    TempDir dir_;
};

// An argument the parser does not know must be named itself, not the valid option or file beside
// it. A near miss gets a suggestion ('--sizee' gives '--size'), and the part after '=' is left out
// of the name that is blamed.
TEST_F(Messages, TheWrongArgumentIsNeverBlamed) {
    expect_cases({
        {{"-c", "src", "-s", "1M", "--verbose", "v.img"},
         1,
         {"error: unknown option '--verbose'", kHint},
         {}},
        {{"-l", "--bogus", "good.img"},
         1,
         {"error: unknown option '--bogus'", kHint},
         {}},
        {{"-c", "src", "-x", "-s", "1M", "p.img"},
         1,
         {"error: unknown option '-x'", kHint},
         {}},
        {{"-c", "src", "--sizee", "1M", "p.img"},
         1,
         {"error: unknown option '--sizee' (did you mean '--size'?)", kHint},
         {}},
        {{"-l", "--jsn", "good.img"},
         1,
         {"error: unknown option '--jsn' (did you mean '--json'?)", kHint},
         {}},
        {{"-c", "src", "--exclud=*.o", "-s", "1M", "p.img"},
         1,
         {"error: unknown option '--exclud' (did you mean '--exclude'?)", kHint},
         {}},
        {{"-l", "--list=1", "good.img"},
         1,
         {"error: option '--list' takes no value", kHint},
         {}},
        {{"-c", "src", "-s64K", "p.img"},
         1,
         {"error: unknown option '-s64K' (a value goes after a space: '-s 64K')", kHint},
         {}},
        {{"-lz", "good.img"}, 1, {"error: unknown option '-lz'", kHint}, {}},
        {{"-l", "good.img", "extra"}, 1, {"error: unknown argument 'extra'", kHint}, {}},
    });
    // The rejected create commands named these images. Parsing has to fail before any output is
    // made.
    EXPECT_FALSE(iwtest::file_exists(dir_ / "v.img"));
    EXPECT_FALSE(iwtest::file_exists(dir_ / "p.img"));
}

// Values that look like options are values; "--name=value" is the same as
// "--name value" for every option with a value.
TEST_F(Messages, LongOptionsTakeTheirValueAfterAnEqualsSign) {
    // The value -7 starts with a dash and must still be taken as a value in both spellings. An
    // empty value in '--size=' is accepted by the parser and fails later in create, hence the 'no
    // image written' line in place of the hint.
    expect_cases({
        {{"--create=src", "--size=64K", "--block=4096", "--page=-7", "eq.img"},
         0,
         {},
         {"/a.txt", kSummary}},
        {{"-c", "src", "-s", "64K", "-p", "-7", "--block-cycles=-1", "--exclude=*.none",
          "neg.img"},
         0,
         {"warning: exclude pattern '*.none' matched nothing"},
         {"/a.txt", kSummary}},
        {{"-l", "--path=/a.txt", "good.img"},
         0,
         {},
         {"3\t/a.txt\tThu Jan  1 00:01:40 1970"}},
        {{"-c", "src", "--size=", "e.img"},
         1,
         {"error: image size not specified, can't create filesystem",
          "error: no image written; 'e.img' is left as it was"},
         {}},
    });
    // good.img was made with short options and the defaults, so equal bytes show that the '='
    // spellings reach the same settings and that the page value leaves no trace in the image.
    EXPECT_EQ(read_file(dir_ / "eq.img"), read_file(dir_ / "good.img"));
}

TEST_F(Messages, QuietLeavesOnlyErrorsForEveryAction) {
    // Taken without -q first: for list and info the output is the result itself, so -q must leave
    // it unchanged.
    auto listing = run_tool({"-l", "good.img"}, dir_.path());
    auto info = run_tool({"-i", "good.img"}, dir_.path());
    expect_cases({
        {{"-c", "src", "-s", "64K", "-q", "q.img"}, 0, {}, {}},
        {{"-u", "out", "-q", "good.img"}, 0, {}, {}},
        {{"-l", "-q", "good.img"}, 0, {}, tool_lines(listing.out)},
        {{"-i", "-q", "good.img"}, 0, {}, tool_lines(info.out)},
        {{"--check", "-q", "good.img"}, 0, {}, {}},
        {{"-A", "more", "-q", "add.img"}, 0, {}, {}},
        {{"--remove", "/a.txt", "-q", "rm.img"}, 0, {}, {}},
        {{"-u", "out2", "-q", "missing.img"},
         1,
         {std::string("error: can't open image file 'missing.img': ") + kNotFound},
         {}},
    });
    // Quiet must not mean idle: the unpack above printed nothing but did write the file.
    EXPECT_EQ(read_file(dir_ / "out/a.txt"), "abc");
    // The image is opened before the target directory is made, so a missing image leaves no empty
    // directory behind.
    EXPECT_FALSE(iwtest::file_exists(dir_ / "out2"));
}

TEST_F(Messages, FailuresNameThePathAndTheReason) {
    const std::string not_written = "error: no image written; 'n.img' is left as it was";
    // Create adds a second line that the old image is untouched; list has nothing to add. In the
    // no-dir case the file and the summary are still printed, because the tree is packed before
    // the output file is attempted.
    expect_cases({
        {{"-l", "missing.img"},
         1,
         {std::string("error: can't open image file 'missing.img': ") + kNotFound},
         {}},
        {{"-c", "nowhere", "-s", "64K", "n.img"},
         1,
         {std::string("error: can't read directory 'nowhere': ") + kNotFound,
          not_written},
         {}},
        {{"-c", "src", "-T", "absent.txt", "-s", "64K", "n.img"},
         1,
         {std::string("error: can't open list file 'absent.txt': ") + kNotFound,
          not_written},
         {}},
        {{"-c", "src", "--exclude-from", "absent.txt", "-s", "64K", "n.img"},
         1,
         {std::string("error: can't open exclude file 'absent.txt': ") + kNotFound,
          not_written},
         {}},
        {{"-c", "src", "-s", "64K", "no-dir/n.img"},
         1,
         {std::string("error: can't make a new image file in 'no-dir/': ") + kNotFound,
          "error: no image written; 'no-dir/n.img' is left as it was"},
         {"/a.txt", kSummary}},
    });
}

// One line says what did not fit, what the tree needs and what the image
// has, and gives the -s that holds it, written as the user wrote -s.
TEST_F(Messages, AnImageTooSmallGetsOneLineAndTheSizeToGive) {
    // 147 data blocks and 2 more make 149, and 149 * 4096 = 610304 bytes = 596 KiB. The text stops
    // after '-s ' so that each case can append the size in its own notation.
    const std::string need =
        "error: '/f' does not fit: the files need 149 blocks of 4096 bytes (610304 "
        "bytes, "
        "596 KiB); the image has 128 (524288 bytes, 512 KiB); use -s ";
    const std::string not_written = "error: no image written; 'o.img' is left as it was";
    // The advice keeps the user's unit: 596K, 0x95000 and 610304 are the same size. Blocks of 64K
    // need 12 * 65536 = 786432 bytes, or 768K. Creating with the advised 596K then succeeds with
    // no block free, so the advice is exact. Add cannot resize an image, so its message gives no
    // -s.
    expect_cases({
        {{"-c", "big", "-s", "512K", "o.img"}, 1, {need + "596K", not_written}, {"/f"}},
        {{"-c", "big", "-s", "0x80000", "o.img"},
         1,
         {need + "0x95000", not_written},
         {"/f"}},
        {{"-c", "big", "-s", "524288", "o.img"},
         1,
         {need + "610304", not_written},
         {"/f"}},
        {{"-c", "big", "-s", "512K", "-b", "64K", "o.img"},
         1,
         {"error: '/f' does not fit: the files need 12 blocks of 65536 bytes (786432 "
          "bytes, 768 KiB); the image has 8 (524288 bytes, 512 KiB); use -s 768K",
          not_written},
         {"/f"}},
        {{"-c", "big", "-s", "0M", "-b", "64K", "o.img"},
         1,
         {"error: image size not specified, can't create filesystem", not_written},
         {}},
        {{"-c", "big", "-s", "596K", "o.img"},
         0,
         {},
         {"/f",
          "1 file, 0 directories, 600000 bytes (585.9 KiB); 149 of 149 blocks used "
          "(100.0%), 0 bytes free"}},
        {{"-A", "big", "good.img"},
         1,
         {"error: '/f' does not fit in the image of 16 blocks of 4096 bytes (65536 "
          "bytes, "
          "64 KiB)",
          "error: no image written; 'good.img' is left as it was"},
         {"/f"}},
    });
}

TEST_F(Messages, OptionsAnActionDoesNotUseAreRefused) {
    // The message repeats the option as typed (-T stays -T) and lists the actions that accept it.
    // Add with -s has its own reason instead, as the size is fixed when the image is created.
    expect_cases({
        {{"-l", "--exclude", "*.jpg", "good.img"},
         1,
         {"error: list does not take --exclude (it goes with create and add)"},
         {}},
        {{"-l", "-T", "list", "good.img"},
         1,
         {"error: list does not take -T (it goes with create and add)"},
         {}},
        {{"-i", "--name-max", "8", "good.img"},
         1,
         {"error: info does not take --name-max (it goes with create)"},
         {}},
        {{"-u", "out", "-a", "good.img"},
         1,
         {"error: unpack does not take -a (it goes with create and add)"},
         {}},
        {{"-l", "--erase-value", "0x00", "good.img"},
         1,
         {"error: list does not take --erase-value (it goes with create, add, remove and "
          "mount)"},
         {}},
        {{"--check", "--path", "/a.txt", "good.img"},
         1,
         {"error: check does not take --path (it goes with unpack and list)"},
         {}},
        {{"-u", "out", "--json", "good.img"},
         1,
         {"error: unpack does not take --json (it goes with list, info, check and scan)"},
         {}},
        {{"-A", "more", "-s", "1M", "add.img"},
         1,
         {"error: add does not take -s (the image keeps its size)"},
         {}},
        {{"--remove", "/a.txt", "--exclude-from", "x", "rm.img"},
         1,
         {"error: remove does not take --exclude-from (it goes with create and add)"},
         {}},
    });
    // The refused unpack commands named this directory; the refusal must come before it is made.
    EXPECT_FALSE(iwtest::file_exists(dir_ / "out"));
}

}  // namespace
