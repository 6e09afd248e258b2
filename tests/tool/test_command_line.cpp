// The command line through the built binary: the version text, parse
// failures and their statuses, the debug switch, and options that are
// accepted but change nothing.
#include <gtest/gtest.h>

#include <cctype>

#include "run_tool.h"

using iwtest::lines_of;
using iwtest::run_tool;
using iwtest::TempDir;

namespace {

// "imagewright ver. " + release "N.N.N" + "-" count + "-g" + hash.
bool is_build_version_line(const std::string &line) {
    const std::string prefix = "imagewright ver. ";
    if (line.rfind(prefix, 0) != 0) {
        return false;
    }
    size_t i = prefix.size();
    // Both lambdas advance the shared index i, so calling them in a chain walks the line once from
    // left to right. digits() needs at least one digit and takes the whole run. The cast matters
    // because std::isdigit is undefined for negative char values.
    auto digits = [&](void) {
        size_t start = i;
        while (i < line.size() && std::isdigit((unsigned char)line[i]))
            i++;
        return i > start;
    };
    // Moves i on even when the character differs. That does no harm, as the && chain below stops
    // at the first false and the function then returns without using i again.
    auto expect = [&](char c) { return i < line.size() && line[i++] == c; };
    // With "1.2.3-45-gabc" after the prefix, the calls take 1, '.', 2, '.', 3, '-', 45, '-' and
    // 'g' in turn and leave i on the 'a'. The order of the operands is the grammar.
    if (!(digits() && expect('.') && digits() && expect('.') && digits() && expect('-') &&
          digits() && expect('-') && expect('g'))) {
        return false;
    }
    size_t hash_start = i;
    while (i < line.size() && std::isalnum((unsigned char)line[i]))
        i++;
    // The hash must be there and must run to the end of the line, so a bare "-g" and a suffix such
    // as "-dirty" are both refused. Letters beyond hexadecimal are accepted.
    return i == line.size() && i > hash_start;
}

}  // namespace

TEST(CommandLine, VersionPrintsExactlyEightLinesAndExitsZero) {
    TempDir dir;
    auto run = run_tool({"--version"}, dir.path());
    EXPECT_EQ(run.status, 0);
    auto lines = lines_of(run.out);
    // An ASSERT, since the checks below index up to lines[7]; with fewer lines they would read
    // past the end of the vector.
    ASSERT_EQ(lines.size(), 8u) << run.out;
    EXPECT_TRUE(is_build_version_line(lines[0])) << lines[0];
    EXPECT_EQ(lines[1].rfind("Build configuration name: ", 0), 0u) << lines[1];
    // The name after the prefix must not be empty, whereas the extra build flags may be, so only
    // their prefix is checked.
    EXPECT_GT(lines[1].size(), std::string("Build configuration name: ").size());
    EXPECT_EQ(lines[2], "LFS ver. v2.5.1");
    EXPECT_EQ(lines[3].rfind("Extra build flags: ", 0), 0u) << lines[3];
    EXPECT_EQ(lines[4], "LFS configuration:");
    EXPECT_EQ(lines[5], "  LFS_NAME_MAX: 32");
    EXPECT_EQ(lines[6], "  LFS_FILE_MAX: 2147483647");
    EXPECT_EQ(lines[7], "  LFS_ATTR_MAX: 1022");
    EXPECT_EQ(run.out.back(), '\n');
    EXPECT_EQ(run.err, "");
}

TEST(CommandLine, HelpExitsZeroAndNamesEveryOption) {
    TempDir dir;
    auto run = run_tool({"--help"}, dir.path());
    EXPECT_EQ(run.status, 0);
    // Each text is only searched for, so the layout and order of the help can change freely. A
    // failed search prints the missing text and goes on to the next.
    for (const char *text : {"create lfs image from a directory",
                             "unpack lfs image to a directory",
                             "list files in lfs image",
                             "lfs image file",
                             "fs image size, in bytes",
                             "fs page size, in bytes",
                             "fs block size, in bytes",
                             "Debug level. 0 means no debug output.",
                             "--from-file",
                             "--all-files",
                             "<pack_dir>",
                             "<dest_dir>",
                             "<from_file>",
                             "<0-5>",
                             "<image_file>",
                             "--quiet",
                             "--exclude <pattern>",
                             "--exclude-from <file>",
                             "--erase-value",
                             "--read-size",
                             "--prog-size",
                             "--cache-size",
                             "--lookahead-size",
                             "--block-cycles",
                             "--name-max",
                             "--file-max",
                             "--attr-max",
                             "has no effect",
                             "read from the image"}) {
        EXPECT_NE(run.out.find(text), std::string::npos) << text;
    }
}

// Every parse failure: one line naming what is wrong, one hint, status 1,
// nothing on standard output and no action run.
TEST(CommandLine, ParseFailuresAreOneLineAndAHint) {
    // `line` is compared as a prefix of the first error line, so a case may leave out the detail
    // that follows, as after "--erase-value: value '1'".
    struct Case {
        std::vector<std::string> args;
        std::string line;
    };
    // The two size overflows differ in kind: 4294967296 is 2^32 and would wrap to 0 in 32 bits,
    // while 2G is 2147483648, just one above the limit. "4k" is refused for its lower case,
    // although the capital suffixes are accepted.
    const Case cases[] = {
        {{"-c", "src", "-l", "img"},
         "error: give exactly one of -c, -u, -l, -i, --check, -A, --remove, --cat, "
         "--scan, -m"},
        {{"-u", "out", "-l", "img"},
         "error: give exactly one of -c, -u, -l, -i, --check, -A, --remove, --cat, "
         "--scan, -m"},
        {{"img"},
         "error: give exactly one of -c, -u, -l, -i, --check, -A, --remove, --cat, "
         "--scan, -m"},
        {{"-A", "src", "--remove", "/a", "img"},
         "error: give exactly one of -c, -u, -l, -i, --check, -A, --remove, --cat, "
         "--scan, -m"},
        {{"-c", "src", "-A", "src", "img"},
         "error: give exactly one of -c, -u, -l, -i, --check, -A, --remove, --cat, "
         "--scan, -m"},
        {{"--remove"}, "error: --remove: missing a value"},
        {{"-l"}, "error: no image file given"},
        {{"-l", "img", "-s", "abc"}, "error: -s 'abc': not a size"},
        {{"-l", "img", "-s", "4294967296"},
         "error: -s '4294967296': beyond the limit of 2147483647"},
        {{"-l", "img", "-s", "2G"}, "error: -s '2G': beyond the limit of 2147483647"},
        {{"-l", "img", "-s", "-4096"}, "error: -s '-4096': not a size"},
        {{"-l", "img", "-b", "4k"}, "error: -b '4k': unknown suffix 'k'"},
        {{"-l", "img", "-b", "0"}, "error: -b '0': a block size must be positive"},
        {{"-l", "img", "-p", "x"}, "error: -p 'x': not a size"},
        {{"-l", "img", "-d", "high"}, "error: -d 'high': not an integer"},
        {{"-l", "img", "-d", "1.5"}, "error: -d '1.5': not an integer"},
        {{"-l", "img", "-s"}, "error: -s (--size): missing a value"},
        {{"-l", "img", "--no-such-option"}, "error: unknown option '--no-such-option'"},
        {{"-l", "img", "extra"}, "error: unknown argument 'extra'"},
        {{"-c"}, "error: -c (--create): missing a value"},
        {{"-l", "img", "--erase-value", "1"}, "error: --erase-value: value '1'"},
        {{"-l", "img", "--read-size", "x"}, "error: --read-size 'x': not a size"},
        {{"-l", "img", "--block-cycles", "1e3"},
         "error: --block-cycles '1e3': not an integer"},
        // An unknown option is not taken for the image file.
        {{"-c", "src", "-s", "65536", "-x"}, "error: unknown option '-x'"},
        {{"-c", "src", "-s", "65536", "-q"}, "error: no image file given"},
    };
    TempDir dir;
    // The directory must exist so that the -c cases fail on their arguments and not on an
    // unreadable source.
    iwtest::make_dirs(dir / "src");
    for (const auto &c : cases) {
        auto run = run_tool(c.args, dir.path());
        std::string shown;
        for (const auto &a : c.args)
            shown += a + " ";
        EXPECT_EQ(run.status, 1) << shown;
        auto lines = lines_of(run.err);
        ASSERT_EQ(lines.size(), 2u) << shown << run.err;
        EXPECT_EQ(lines[0].rfind(c.line, 0), 0u) << shown << lines[0];
        EXPECT_EQ(lines[1], "Try 'imagewright --help'.") << shown;
        EXPECT_EQ(run.out, "") << shown;
    }
    // No file named like an option was made.
    EXPECT_FALSE(iwtest::file_exists(dir / "-q"));
    EXPECT_FALSE(iwtest::file_exists(dir / "-x"));
}

// An empty value means the default; sizes take 0x and K/M/G suffixes; an
// image whose name starts with "-" is given as ./-name or after "--".
TEST(CommandLine, EmptyValuesSuffixesAndDashNamedImages) {
    TempDir dir;
    iwtest::make_dirs(dir / "src");
    iwtest::write_file(dir / "src/a.txt", "abc");
    // Fixes the creation time stored in the image's root. Without it two runs in different seconds
    // would give different bytes, and the comparison below would fail now and then.
    iwtest::RunOptions fixed{{{"SOURCE_DATE_EPOCH", "1000"}}};
    auto plain = run_tool({"-c", "src", "-s", "65536", "plain.img"}, dir.path(), fixed);
    ASSERT_EQ(plain.status, 0) << plain.err;
    // Every row spells the same geometry: 64K, 64KiB and 0x10000 are 65536, and 4KiB and 0x1000
    // are 4096. The plain run gives no -b, so equal images also show that the default block size
    // is 4096.
    const std::vector<std::vector<std::string>> same = {
        {"-c", "src", "-s", "64K", "-b", "", "-p", "", "-d", "", "a.img"},
        {"-c", "src", "-s", "0x10000", "-b", "4KiB", "b.img"},
        {"-c", "src", "-s", "64KiB", "-b", "0x1000", "--", "-c.img"},
        {"-c", "src", "-s", "65536", "./-d.img"},
    };
    for (const auto &args : same) {
        auto run = run_tool(args, dir.path(), fixed);
        ASSERT_EQ(run.status, 0) << args.back() << run.err;
        // Strips the directory part: "./-d.img" becomes "-d.img". Without a slash rfind gives
        // npos, and npos + 1 wraps to 0, which keeps the whole name.
        std::string name = args.back().substr(args.back().rfind('/') + 1);
        EXPECT_EQ(iwtest::read_file(dir / name), iwtest::read_file(dir / "plain.img"))
            << name;
    }
    auto listed = run_tool({"-l", "-b", "", "-s", "", "plain.img"}, dir.path());
    EXPECT_EQ(listed.status, 0) << listed.err;
}

TEST(CommandLine, DebugAboveZeroAnnouncesItselfFirst) {
    struct Case {
        const char *level;
        bool announced;
    };
    // Levels are not limited to the 0-5 of the help text: 9 is accepted and announced, and -1 is
    // accepted but stays silent like 0.
    const Case cases[] = {
        {"0", false}, {"-1", false}, {"1", true}, {"5", true}, {"9", true}};
    TempDir dir;
    for (const Case &c : cases) {
        // The image file is missing, so the action fails right after parsing.
        auto run = run_tool({"-l", "missing.img", "-d", c.level}, dir.path());
        EXPECT_EQ(run.status, 1) << c.level;
        EXPECT_EQ(
            run.err,
            "error: can't open image file 'missing.img': No such file or directory\n")
            << c.level;
        // Standard output is compared whole, so the announcement is the only thing printed there
        // and the failing action adds nothing to it.
        EXPECT_EQ(run.out, c.announced ? "Debug output enabled\n" : "") << c.level;
    }
}

TEST(CommandLine, FromFileWithUnpackIsRefusedBeforeAnythingIsRead) {
    TempDir dir;
    // Both the list and the image are missing. As the error names neither, the conflict between -u
    // and -T was found before either was opened.
    auto run = run_tool({"-u", "out", "-T", "no-such-list", "missing.img"}, dir.path());
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "error: unpack does not take -T (it goes with create and add)\n");
    EXPECT_FALSE(iwtest::file_exists(dir / "out"));
}

TEST(CommandLine, LongAndShortFormsAreTheSameOptions) {
    TempDir dir;
    iwtest::make_dirs(dir / "src");
    iwtest::write_file(dir / "src/a.txt", "abc");
    auto shorter = run_tool({"-c", "src", "-s", "65536", "-b", "4096", "a.img"},
                            dir.path(), {{{"SOURCE_DATE_EPOCH", "1000"}}});
    auto longer =
        run_tool({"--create", "src", "--size", "65536", "--block", "4096", "b.img"},
                 dir.path(), {{{"SOURCE_DATE_EPOCH", "1000"}}});
    // Both runs must succeed before the images are compared, or the last check would say nothing
    // about the options.
    ASSERT_EQ(shorter.status, 0) << shorter.err;
    ASSERT_EQ(longer.status, 0) << longer.err;
    EXPECT_EQ(iwtest::read_file(dir / "a.img"), iwtest::read_file(dir / "b.img"));
}
