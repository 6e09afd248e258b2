// Images inside a larger file (a flash dump): every action with --offset on
// a file of padding, an image and trailing bytes acts on the image alone and
// leaves every byte outside it as it was; an offset past the end is one error.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <random>
#include <sstream>

#include "run_tool.h"

using iwtest::read_file;
using iwtest::run_tool;
using iwtest::TempDir;
using iwtest::ToolRun;
using iwtest::write_file;

namespace {

// Must match the -s 64K passed to each create here: expect_outside_kept and range_of rely on it to
// find where the image ends and the tail begins.
constexpr size_t image_bytes = 64 * 1024;
// Less than one 4096-byte block, so the bytes after the image never form a whole block.
constexpr size_t tail_bytes = 1000;

// Pins the time the tool sees. Without it, two runs of the same create or edit at different
// moments could store different times, and the byte-for-byte comparisons below would fail.
iwtest::RunOptions at_epoch() {
    iwtest::RunOptions options;
    options.env["SOURCE_DATE_EPOCH"] = "1700000000";
    return options;
}

// The same length and seed give the same bytes on every run, because the standard fixes the
// sequence of mt19937. SetUp uses a separate seed for the file content, the head and the tail.
std::string random_bytes(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char &c : s) {
        c = (char)(gen() & 0xff);
    }
    return s;
}

// Relative path -> content ("/" for a directory) of a host tree.
std::map<std::string, std::string> host_tree(const std::string &root) {
    std::map<std::string, std::string> tree;
    for (const auto &e : std::filesystem::recursive_directory_iterator(root)) {
        // Cutting off the root makes trees under different roots comparable. The root comes
        // without a trailing slash, so the rest keeps its leading one, as in "/sub/b.bin".
        std::string rel = e.path().string().substr(root.size());
        tree[rel] = e.is_directory() ? "/" : read_file(e.path().string());
    }
    return tree;
}

// The name ends up in the gtest test name, so it must be unique and hold only letters, digits and
// underscores.
struct Layout {
    const char *name;
    size_t offset;
};

// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of Layout.
// Without it a failure would show the struct as raw bytes.
void PrintTo(const Layout &layout, std::ostream *os) {
    *os << layout.name << " at " << layout.offset;
}

// Each test starts with two copies of one image: plain.img on its own, and dump, which holds it
// between head and tail. The tests apply the same action to both, through run and run_at, and take
// the result on plain.img as the expected one.
class Offset : public ::testing::TestWithParam<Layout> {
  protected:
    void SetUp() override {
        iwtest::make_dirs(dir / "src/sub");
        write_file(dir / "src/a.txt", "alpha\n");
        // 9000 bytes are more than two 4096-byte blocks, so reading this file back takes more than
        // one block.
        write_file(dir / "src/sub/b.bin", random_bytes(9000, 1));
        iwtest::make_dirs(dir / "more");
        write_file(dir / "more/c.txt", "gamma\n");
        ToolRun made = run("-c src -s 64K -b 4K -q plain.img");
        ASSERT_EQ(made.status, 0) << made.err;
        head = random_bytes(GetParam().offset, 2);
        tail = random_bytes(tail_bytes, 3);
        // With the offset 4099 the image covers bytes 4099 to 69634 and the dump is 4099 + 65536 +
        // 1000 = 70635 bytes long. With offset 0 the head is empty and the image comes first.
        write_file(dir / "dump", head + read_file(dir / "plain.img") + tail);
    }

    // Splits at white space with no quoting, so no argument may contain a space; "-l --json"
    // becomes two words.
    ToolRun run(const std::string &args) {
        std::vector<std::string> words;
        std::istringstream in(args);
        for (std::string w; in >> w;) {
            words.push_back(w);
        }
        return run_tool(words, dir.path(), at_epoch());
    }
    // Adds the option and the file name itself, so args must not name an image: "-l" at 4096 runs
    // as "-l --offset 4096 dump".
    ToolRun run_at(const std::string &args) {
        return run(args + " --offset " + std::to_string(GetParam().offset) + " dump");
    }
    // The dump's bytes before and after the image are those written.
    void expect_outside_kept(const std::string &file) {
        std::string now = read_file(dir / file);
        // Checked first because compare throws when its start lies past the end of the string. The
        // exact size also catches a dump that grew or was cut. A failure here leaves only this
        // helper; the calling test goes on.
        ASSERT_EQ(now.size(), head.size() + image_bytes + tail.size());
        EXPECT_TRUE(now.compare(0, head.size(), head) == 0) << "bytes before changed";
        EXPECT_TRUE(now.compare(head.size() + image_bytes, tail.size(), tail) == 0)
            << "bytes after changed";
    }
    std::string range_of(const std::string &file) {
        return read_file(dir / file).substr(head.size(), image_bytes);
    }

    TempDir dir;
    // Kept as written by SetUp, to compare with the dump after each edit.
    std::string head;
    std::string tail;
};

TEST_P(Offset, ReadingActionsSeeTheImageAlone) {
    for (const char *action : {"-l", "-i", "--check", "-l --json", "--cat /sub/b.bin"}) {
        ToolRun alone = run(std::string(action) + " plain.img");
        ToolRun inside = run_at(action);
        EXPECT_EQ(inside.status, 0) << action << ": " << inside.err;
        EXPECT_EQ(inside.err, "") << action;
        // A JSON document names the image file.
        std::string expected = alone.out;
        // Ends because the replacement does not contain the text searched for. The 11 is the
        // length of "plain.img" with its two quotes; output without that text stays as it is.
        for (size_t at; (at = expected.find("\"plain.img\"")) != std::string::npos;) {
            expected.replace(at, 11, "\"dump\"");
        }
        EXPECT_EQ(inside.out, expected) << action;
    }
    ASSERT_EQ(run("-u alone plain.img").status, 0);
    ToolRun unpacked = run_at("-u inside");
    ASSERT_EQ(unpacked.status, 0) << unpacked.err;
    EXPECT_EQ(host_tree(dir / "inside"), host_tree(dir / "alone"));
}

// The second edit builds on the result of the first, so both copies must go through the same edits
// in the same order.
TEST_P(Offset, EditsChangeOnlyTheImageRange) {
    ASSERT_EQ(run("-A more -q plain.img").status, 0);
    ToolRun added = run_at("-A more -q");
    ASSERT_EQ(added.status, 0) << added.err;
    expect_outside_kept("dump");
    EXPECT_TRUE(range_of("dump") == read_file(dir / "plain.img"))
        << "the range differs from the same edit of the image alone";

    ASSERT_EQ(run("--remove /sub -q plain.img").status, 0);
    ToolRun removed = run_at("--remove /sub -q");
    ASSERT_EQ(removed.status, 0) << removed.err;
    expect_outside_kept("dump");
    EXPECT_TRUE(range_of("dump") == read_file(dir / "plain.img"));
}

TEST_P(Offset, CreateWritesIntoTheExistingFile) {
    // Makes the new image differ from the one already in the dump. With unchanged sources and a
    // fixed time, a create that wrote nothing would pass too.
    write_file(dir / "src/new.txt", "delta\n");
    ASSERT_EQ(run("-c src -s 64K -b 4K -q plain.img").status, 0);
    ToolRun made = run_at("-c src -s 64K -b 4K -q");
    ASSERT_EQ(made.status, 0) << made.err;
    expect_outside_kept("dump");
    EXPECT_TRUE(range_of("dump") == read_file(dir / "plain.img"));
}

// No bytes before the image, exactly one 4096-byte block, and 4099, which is three bytes past a
// block boundary.
INSTANTIATE_TEST_SUITE_P(Layouts, Offset,
                         ::testing::Values(Layout{"start", 0}, Layout{"one_block", 4096},
                                           Layout{"odd", 4099}),
                         [](const auto &info) { return std::string(info.param.name); });

// Offsets at or past the end, for reading, editing and creating: one error
// line, status 1, the file unchanged.
TEST(OffsetPastEnd, IsOneErrorAndChangesNothing) {
    TempDir dir;
    iwtest::make_dirs(dir / "src");
    write_file(dir / "src/a.txt", "alpha\n");
    ASSERT_EQ(run_tool({"-c", "src", "-s", "64K", "-q", "dump"}, dir.path()).status, 0);
    std::string before = read_file(dir / "dump");
    // The smallest offset that is refused: one equal to the file size already leaves no byte for
    // an image.
    std::string end = std::to_string(before.size());
    for (const std::string &offset : {end, std::string("1G")}) {
        for (std::vector<std::string> args : {std::vector<std::string>{"-l"},
                                              {"--cat", "/a.txt"},
                                              {"-A", "src"},
                                              {"--remove", "/a.txt"},
                                              {"-c", "src", "-s", "64K"}}) {
            // args is a copy made for this round, so the options appended here do not pile up.
            args.insert(args.end(), {"--offset", offset, "dump"});
            ToolRun r = run_tool(args, dir.path());
            EXPECT_EQ(r.status, 1) << args[0] << " at " << offset;
            // The message gives the offset in bytes, whichever way it was typed: 1G is 1024 * 1024
            // * 1024 = 1073741824.
            EXPECT_NE(r.err.find("error: offset " +
                                 (offset == end ? end : std::string("1073741824")) +
                                 " is past the end of image file 'dump'"),
                      std::string::npos)
                << args[0] << ": " << r.err;
            EXPECT_EQ(r.out, "") << args[0];
        }
    }
    // One comparison after all the runs is enough, since a change made by any of them would still
    // show.
    EXPECT_TRUE(read_file(dir / "dump") == before);
}

// Create into a file too short for the image keeps it; into a new file the
// image follows bytes of the erase value.
TEST(OffsetCreate, ShortFileRefusedNewFilePadded) {
    TempDir dir;
    iwtest::make_dirs(dir / "src");
    write_file(dir / "src/a.txt", "alpha\n");
    // Long enough for the 65536-byte image alone but not at offset 8192, where it would end at
    // 73728.
    write_file(dir / "short", std::string(70000, 'x'));
    ToolRun r =
        run_tool({"-c", "src", "-s", "64K", "--offset", "8K", "short"}, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("too short for an image of 65536 bytes at offset 8192"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(read_file(dir / "short"), std::string(70000, 'x'));

    for (const char *erase : {"0xff", "0x00"}) {
        std::string name = std::string("new") + erase;
        r = run_tool({"-c", "src", "-s", "64K", "--offset", "0x1003", "--erase-value",
                      erase, "-q", name},
                     dir.path());
        ASSERT_EQ(r.status, 0) << r.err;
        std::string made = read_file(dir / name);
        ASSERT_EQ(made.size(), 0x1003u + image_bytes);
        // erase[2] is the first digit after "0x", which tells 0xff from 0x00.
        EXPECT_EQ(made.substr(0, 0x1003),
                  std::string(0x1003, erase[2] == 'f' ? '\xff' : '\0'));
        // 4099 is 0x1003 in decimal, so the image is found again at the offset it was created at.
        ToolRun listed = run_tool({"-l", "--offset", "4099", name}, dir.path());
        EXPECT_EQ(listed.status, 0) << listed.err;
        EXPECT_NE(listed.out.find("/a.txt"), std::string::npos);
    }
}

}  // namespace
