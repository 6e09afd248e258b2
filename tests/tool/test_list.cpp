// The list action on images built through the core: the exact line formats
// and order, stored times including the edges of the 4-byte and 8-byte
// values, images that do not mount, and damaged directories that must end
// the listing with status 1 instead of escaping or recursing forever.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <ctime>

#include "image_builder.h"
#include "lfs_fixture.h"
#include "read/time_text.h"
#include "run_tool.h"

using iwtest::ImageBuilder;
using iwtest::run_tool;
using iwtest::TempDir;

// The names are created partly out of order, while the output follows name order with each
// directory's content directly below it: docs, notime, readme.txt, then empty.bin.
TEST(List, SmallTreeExactOutput) {
    TempDir dir;
    {
        ImageBuilder image;
        image.mkdir("docs");
        // A stored zero is a real time and prints as 1970, unlike a missing `t`, which prints no
        // time column.
        image.time4("docs", 0);  // the epoch
        image.file("docs/readme.txt", "hello world");
        // This is 2147483648, one more than a signed 32-bit value can hold. Read as signed it
        // would print a date in 1901.
        image.time4("docs/readme.txt", 0x80000000u);  // top bit set: after 2038
        image.mkdir("docs/notime");                   // no `t`
        image.file("empty.bin", "");
        image.time4("empty.bin", 1700000000u);
        image.file("zz.txt", "z");  // no `t`
        image.root_time8(1234567890);
        image.save(dir / "t.img");
    }
    auto run = run_tool({"-l", "t.img"}, dir.path());
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    // The expected times are in UTC: 1234567890 is 23:31:30 on 13 February 2009. Entries without a
    // time end right after the path, with no trailing tab.
    EXPECT_EQ(run.out,
              "<dir>\t/docs\tThu Jan  1 00:00:00 1970\n"
              "<dir>\t/docs/notime\n"
              "11\t/docs/readme.txt\tTue Jan 19 03:14:08 2038\n"
              "0\t/empty.bin\tTue Nov 14 22:13:20 2023\n"
              "1\t/zz.txt\n"
              "Creation time:\tFri Feb 13 23:31:30 2009\n");
}

// The root directory gets no line of its own. Only its time is shown, and only when one is stored.
TEST(List, EmptyImagePrintsOnlyTheCreationTime) {
    TempDir dir;
    {
        // Two blocks are just enough for the root's metadata pair, so this is also the smallest
        // image that can mount.
        ImageBuilder image(2);
        image.root_time8(0);
        image.save(dir / "empty.img");
    }
    {
        ImageBuilder image(2);
        image.save(dir / "bare.img");  // root without `t`
    }
    auto run = run_tool({"-l", "empty.img"}, dir.path());
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "Creation time:\tThu Jan  1 00:00:00 1970\n");
    run = run_tool({"-l", "bare.img"}, dir.path());
    EXPECT_EQ(run.status, 0);
    // Without a stored root time even the closing line is left out, so the output is empty yet the
    // run succeeds.
    EXPECT_EQ(run.out, "");
}

TEST(List, FourByteRootTimeIsZeroExtended) {
    TempDir dir;
    {
        ImageBuilder image(4);
        // The largest 4-byte value, 4294967295, falls in 2106. Sign extension would turn it into
        // -1, the last second of 1969.
        image.time4("/", 0xffffffffu);
        image.save(dir / "t.img");
    }
    auto run = run_tool({"-l", "t.img"}, dir.path());
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "Creation time:\tSun Feb  7 06:28:15 2106\n");
}

TEST(List, TimeTheLibraryCannotConvertPrintsRawSeconds) {
    TempDir dir;
    {
        ImageBuilder image(4);
        // The largest signed 64-bit value lies some 292 billion years ahead, more than the int
        // year of struct tm can hold. The conversion fails and the number itself is printed, still
        // with status 0.
        image.root_time8(0x7fffffffffffffffull);
        image.save(dir / "t.img");
    }
    auto run = run_tool({"-l", "t.img"}, dir.path());
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "Creation time:\t9223372036854775807\n");
}

// Each directory line must come before its content, and a whole subtree before the next sibling.
TEST(List, DeepTreeIsDepthFirstPreOrder) {
    TempDir dir;
    std::string expected;
    {
        ImageBuilder image;
        std::string path;
        for (int level = 0; level < 20; level++) {
            // The path grows by one component per turn, /d0 then /d0/d1, so each parent exists
            // before its child is made. The expected lines are collected in the same order.
            path += "/d" + std::to_string(level);
            image.mkdir(path);
            expected += "<dir>\t" + path + "\n";
        }
        image.file(path + "/leaf", "abc");
        expected += "3\t" + path + "/leaf\n";
        // Sorts after d0, so it must appear only once all 20 levels and the leaf have been
        // printed.
        image.file("/top", "12345");
        expected += "5\t/top\n";
        image.save(dir / "deep.img");
    }
    auto run = run_tool({"-l", "deep.img"}, dir.path());
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, expected);
}

// Covers a wrong block size, refused ones and content that is no file system. Each must end in one
// error naming the image.
TEST(List, ImageThatDoesNotMountIsOneClearLineAndStatusOne) {
    TempDir dir;
    {
        ImageBuilder image(16);
        image.file("a", "a");
        image.save(dir / "good.img");
    }
    std::string garbage(65536, '\0');
    // A multiplicative hash of the index gives bytes that look random but are the same on every
    // run, so a failure can be repeated.
    for (size_t i = 0; i < garbage.size(); i++)
        garbage[i] = (char)(i * 2654435761u >> 13);
    iwtest::write_file(dir / "garbage.img", garbage);

    struct Case {
        std::vector<std::string> args;
        const char *name;
    };
    const Case cases[] = {
        {{"-l", "good.img", "-b", "512"}, "good.img"},  // mismatched block size
        {{"-l", "good.img", "-b", "100"}, "good.img"},  // refused block size
        {{"-l", "garbage.img"}, "garbage.img"},
        {{"-l", "good.img", "-b", "65536"}, "good.img"},  // fewer than two blocks
    };
    for (const Case &c : cases) {
        auto run = run_tool(c.args, dir.path());
        EXPECT_EQ(run.status, 1) << c.args.back();
        // The core may report a refused configuration first; the tool adds one line.
        auto lines = iwtest::tool_lines(run.err);
        // Must hold before lines[0] is read, since an empty list would make that access invalid.
        ASSERT_EQ(lines.size(), 1u) << c.args.back() << ": " << run.err;
        EXPECT_EQ(lines[0].rfind("error: ", 0), 0u) << lines[0];
        EXPECT_NE(lines[0].find(c.name), std::string::npos) << lines[0];
        // Nothing of the tree is printed from an instance that is not mounted.
        EXPECT_EQ(run.out.find("/a"), std::string::npos) << run.out;
    }
}

TEST(List, DamagedNamesAreListedButNeverDescendedInto) {
    TempDir dir;
    {
        ImageBuilder image;
        image.mkdir("real");
        image.file("real/inside.txt", "x");
        lfs_block_t real[2];
        image.pair_of("real", real);
        image.raw_dir("/", "..", real);
        image.raw_dir("/", ".", real);
        image.raw_dir("/", "a/b", real);
        image.raw_dir("/", std::string("nu\0l", 4), real);
        image.raw_file("/", "", "empty name");
        image.raw_file("/", std::string(200, 'L'), "long");  // past any name buffer
        image.file("ok.txt", "ok");
        image.save(dir / "hostile.img");
    }
    auto run = run_tool({"-l", "hostile.img"}, dir.path());
    EXPECT_EQ(run.status, 1);
    EXPECT_FALSE(run.timed_out);
    // The real directory is listed once with its content; the damaged entries
    // each get a line of their own and one error line, nothing below them.
    size_t count = 0;
    for (size_t at = run.out.find("inside.txt"); at != std::string::npos;
         at = run.out.find("inside.txt", at + 1)) {
        count++;
    }
    EXPECT_EQ(count, 1u) << run.out;
    EXPECT_NE(run.out.find("<dir>\t/..\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("<dir>\t/a/b\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("2\t/ok.txt\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("4\t/" + std::string(200, 'L') + "\n"), std::string::npos)
        << run.out;
    auto errors = iwtest::lines_of(run.err);
    EXPECT_EQ(errors.size(), 6u) << run.err;
    for (const auto &line : errors) {
        EXPECT_EQ(line.rfind("damage: /", 0), 0u) << line;
    }
}

// Two entries close a loop: one deep in the tree points to its grandparent, the other sits in the
// root and points to the root itself.
TEST(List, DirectoryLeadingBackToAnAncestorEndsWithStatusOne) {
    TempDir dir;
    {
        ImageBuilder image;
        image.mkdir("a");
        image.mkdir("a/b");
        lfs_block_t a[2];
        image.pair_of("a", a);
        image.raw_dir("a/b", "up", a);
        // The root pair is read from the file system instance that the builder is working on, so
        // this must happen while the builder is alive.
        image.raw_dir("/", "root", fs_instance.root);
        image.file("z.txt", "z");
        image.save(dir / "loop.img");
    }
    iwtest::RunOptions quick;
    // Turns an endless walk into a reported timeout instead of a test run that never finishes.
    quick.timeout_seconds = 60;
    auto run = run_tool({"-l", "loop.img"}, dir.path(), quick);
    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(run.status, 1);
    // The looping entry is still printed once, and z.txt shows that the walk goes on with the
    // siblings afterwards.
    EXPECT_NE(run.out.find("<dir>\t/a/b/up\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("1\t/z.txt\n"), std::string::npos) << run.out;
    // One line for a/b/up and one for root. Following either would add more.
    EXPECT_EQ(iwtest::lines_of(run.err).size(), 2u) << run.err;
    EXPECT_NE(run.err.find("leads back"), std::string::npos) << run.err;
}

// Here the loop is not in the tree of names but in the linked list that littlefs threads through
// its metadata pairs, which is walked without looking at names.
TEST(List, LoopingMetadataListDoesNotHang) {
    TempDir dir;
    {
        ImageBuilder image;
        image.mkdir("a");
        lfs_block_t a[2];
        image.pair_of("a", a);
        // A tail from the directory back to the root pair closes the list.
        lfs_mdir_t m;
        // Loads the pair's current state into m, which the commit needs in order to append the new
        // tail to it.
        ASSERT_EQ(lfs_dir_fetch(&fs_instance, &m, a), 0);
        ASSERT_EQ(
            iwtest::commit_tail(&fs_instance, &m, LFS_TYPE_SOFTTAIL, fs_instance.root),
            0);
        image.save(dir / "cycle.img");
    }
    iwtest::RunOptions quick;
    quick.timeout_seconds = 60;
    auto run = run_tool({"-l", "cycle.img"}, dir.path(), quick);
    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(run.status, 1);
    // The loop is reported once, not once per turn around it.
    EXPECT_EQ(iwtest::lines_of(run.err).size(), 1u) << run.err;
}

// The printed time against the C library's own formatting of the same
// broken-down time, which is what the listing printed before it was written
// by hand: a table of edges, then a sweep across the whole range.
namespace {

std::string library_time_text(uint64_t seconds) {
    static const char weekdays[7][4] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char months[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char text[64];
    struct tm tm;
    time_t t = (time_t)seconds;
    if (seconds > (uint64_t)INT64_MAX || gmtime_r(&t, &tm) == nullptr) {
        std::snprintf(text, sizeof(text), "%" PRIu64 "\n", seconds);
        return text;
    }
    std::snprintf(text, sizeof(text), "%.3s %.3s%3d %.2d:%.2d:%.2d %lld\n",
                  weekdays[tm.tm_wday], months[tm.tm_mon], tm.tm_mday, tm.tm_hour,
                  tm.tm_min, tm.tm_sec, (long long)tm.tm_year + 1900);
    return text;
}

}  // namespace

TEST(TimeText, EdgesPrintAsBefore) {
    struct Case {
        uint64_t seconds;
        const char *text;
    };
    const Case cases[] = {
        {0, "Thu Jan  1 00:00:00 1970\n"},
        {59, "Thu Jan  1 00:00:59 1970\n"},
        {951782400, "Tue Feb 29 00:00:00 2000\n"},    // leap day of a century
        {1709251199, "Thu Feb 29 23:59:59 2024\n"},   // last second of a leap day
        {4107542400, "Mon Mar  1 00:00:00 2100\n"},   // 2100 is no leap year
        {0x7fffffffu, "Tue Jan 19 03:14:07 2038\n"},  // the last signed 32-bit second
        {0xffffffffu, "Sun Feb  7 06:28:15 2106\n"},  // the last 4-byte time
        {253402300799, "Fri Dec 31 23:59:59 9999\n"},
        {253402300800, "Sat Jan  1 00:00:00 10000\n"},   // five-digit year, whole
        {(uint64_t)INT64_MAX, "9223372036854775807\n"},  // beyond the library's years
        {UINT64_MAX, "18446744073709551615\n"},  // a negative 8-byte time, as stored
    };
    for (const Case &c : cases) {
        EXPECT_EQ(time_text(c.seconds), c.text) << c.seconds;
        EXPECT_EQ(library_time_text(c.seconds), c.text) << c.seconds;
    }
}

TEST(TimeText, SweepMatchesTheLibraryFormatting) {
    std::string appended = "x";
    uint64_t state = 88172645463325252ull;
    for (int i = 0; i < 200000; i++) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        // mostly plausible times, some up to the largest year the library takes
        uint64_t seconds = i % 4 == 0 ? state >> 8 : state % 8000000000ull;
        ASSERT_EQ(time_text(seconds), library_time_text(seconds)) << seconds;
    }
    append_time_text(appended, 86400);
    EXPECT_EQ(appended, "xFri Jan  2 00:00:00 1970\n");
}

TEST(TimeText, CacheGivesEachValueItsOwnText) {
    // repeats, a change back, and a value the library cannot convert
    const uint64_t values[] = {0, 0, 86400, 0, UINT64_MAX, UINT64_MAX, 86400};
    TimeTextCache cache;
    std::string cached = "x", direct = "x";
    for (uint64_t v : values) {
        cache.append(cached, v);
        append_time_text(direct, v);
        EXPECT_EQ(cached, direct) << v;
    }
}
