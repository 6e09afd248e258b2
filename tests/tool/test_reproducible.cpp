// Reproducible images: with SOURCE_DATE_EPOCH the same tree gives the same
// bytes at any time and whatever order the host reads directories in; file
// times above it are clamped; a malformed value is refused before the image
// file is touched.
#include <dirent.h>
#include <gtest/gtest.h>

#include <cstring>

#include "run_tool.h"

using iwtest::read_file;
using iwtest::run_tool;
using iwtest::set_mtime;
using iwtest::TempDir;
using iwtest::write_file;

namespace {

// Packs trees with SOURCE_DATE_EPOCH set through the run's environment and compares whole images
// byte by byte. write_tree produces identical content in two writing orders, so the tests can vary
// the clock and the directory order separately. Two further tests pin how file times are limited
// to the epoch and how bad values are refused. The variable reaches only the runs that are handed
// these options; listing and unpacking run without it.
iwtest::RunOptions epoch(const std::string &value) {
    iwtest::RunOptions options;
    options.env["SOURCE_DATE_EPOCH"] = value;
    return options;
}

// Names of a host directory in the order the host returns them.
std::vector<std::string> host_order(const std::string &path) {
    std::vector<std::string> names;
    DIR *d = opendir(path.c_str());
    // An unreadable directory gives an empty list rather than a failure, which is enough because
    // the result only goes into a failure message.
    if (d == nullptr) {
        return names;
    }
    while (struct dirent *e = readdir(d)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
            names.push_back(e->d_name);
        }
    }
    closedir(d);
    return names;
}

// The names mix upper case, an underscore, a dot and a digit, so that sorting by bytes differs
// from sorting that ignores case.
const char *const names[] = {"alpha", "beta",  "Gamma", "delta.txt", "epsilon", "zeta",
                             "eta",   "theta", "iota",  "kappa",     "_lambda", "mu0"};

// The same files (and one subdirectory) written in the given order.
void write_tree(const std::string &root, bool reversed) {
    iwtest::make_dirs(root + "/sub");
    const size_t n = sizeof(names) / sizeof(names[0]);
    for (size_t k = 0; k < n; k++) {
        // Only the order of writing changes. With 12 names, reversed starts at index 11, "mu0",
        // and ends at 0, "alpha".
        size_t i = reversed ? n - 1 - k : k;
        std::string path = root + "/" + names[i];
        // Size and fill byte depend on the index, not on the writing order: "alpha" is 100 times
        // 'a' and "mu0" is 1200 times 'l'. Both orders thus give the same content.
        write_file(path, std::string(100 * (i + 1), (char)('a' + i)));
        set_mtime(path, 1000000 + (int64_t)i);
        std::string sub = root + "/sub/" + names[i];
        write_file(sub, names[i]);
        set_mtime(sub, 2000000 + (int64_t)i);
    }
}

}  // namespace

TEST(Reproducible, SameTreeAtAnotherTimeGivesTheSameBytes) {
    TempDir dir;
    write_tree(dir / "src", false);
    auto first = run_tool({"-c", "src", "-s", "262144", "one.img"}, dir.path(),
                          epoch("1600000000"));
    ASSERT_EQ(first.status, 0) << first.err;
    // Moves the clock on by at least a second, so a current time stored in whole seconds would
    // differ between the two images.
    sleep(1);
    auto second = run_tool({"-c", "src", "-s", "262144", "two.img"}, dir.path(),
                           epoch("1600000000"));
    ASSERT_EQ(second.status, 0) << second.err;
    // Comparing inside EXPECT_TRUE keeps a failure from printing both binary images.
    EXPECT_TRUE(read_file(dir / "one.img") == read_file(dir / "two.img"));
    for (const char *image : {"one.img", "two.img"}) {
        auto list = run_tool({"-l", image}, dir.path());
        EXPECT_EQ(list.status, 0);
        auto lines = iwtest::lines_of(list.out);
        ASSERT_FALSE(lines.empty());
        // 1600000000 seconds after 1970 in UTC: the image carries the epoch as its creation time,
        // not the time of the run.
        EXPECT_EQ(lines.back(), "Creation time:\tSun Sep 13 12:26:40 2020") << image;
    }
}

TEST(Reproducible, HostReadingOrderDoesNotChangeTheImage) {
    TempDir dir;
    write_tree(dir / "forward", false);
    write_tree(dir / "backward", true);
    // Recorded for the failure message: on most host file systems the two
    // orders differ, which is what makes this test bite.
    std::string orders;
    for (const auto &n : host_order(dir / "forward"))
        orders += n + " ";
    orders += "| ";
    for (const auto &n : host_order(dir / "backward"))
        orders += n + " ";

    // An epoch of 5 lies below every time write_tree sets, so all of them are clamped to the same
    // value and the directory order is what is left to differ.
    auto a = run_tool({"-c", "forward", "-s", "262144", "a.img"}, dir.path(), epoch("5"));
    auto b =
        run_tool({"-c", "backward", "-s", "262144", "b.img"}, dir.path(), epoch("5"));
    ASSERT_EQ(a.status, 0) << a.err;
    ASSERT_EQ(b.status, 0) << b.err;
    EXPECT_TRUE(read_file(dir / "a.img") == read_file(dir / "b.img")) << orders;
    // Bytewise order: upper case and "_" before lower case.
    auto out = iwtest::lines_of(a.out);
    ASSERT_GE(out.size(), 3u);
    // The byte values are 71 for 'G', 95 for '_' and 97 for 'a'.
    EXPECT_EQ(out[0], "/Gamma");
    EXPECT_EQ(out[1], "/_lambda");
    EXPECT_EQ(out[2], "/alpha");
    EXPECT_EQ(a.out, b.out);
}

TEST(Reproducible, FileTimesAreClampedToTheEpoch) {
    TempDir dir;
    iwtest::make_dirs(dir / "src/d");
    write_file(dir / "src/d/new", "new");
    // One file is later than the epoch of 1500000000 and one earlier, so both sides of the limit
    // are tested.
    set_mtime(dir / "src/d/new", 2000000000);
    write_file(dir / "src/old", "old");
    set_mtime(dir / "src/old", 1000000000);
    auto run =
        run_tool({"-c", "src", "-s", "65536", "img"}, dir.path(), epoch("1500000000"));
    ASSERT_EQ(run.status, 0) << run.err;

    auto list = run_tool({"-l", "img"}, dir.path());
    // "new" drops to the epoch and "old" keeps its own time. The directory's time was never set,
    // so on the host it is the present, and it is shown as the epoch too.
    EXPECT_EQ(list.out,
              "<dir>\t/d\tFri Jul 14 02:40:00 2017\n"
              "3\t/d/new\tFri Jul 14 02:40:00 2017\n"
              "3\t/old\tSun Sep  9 01:46:40 2001\n"
              "Creation time:\tFri Jul 14 02:40:00 2017\n");
    auto unpack = run_tool({"-u", "out", "img"}, dir.path());
    ASSERT_EQ(unpack.status, 0) << unpack.err;
    EXPECT_EQ(iwtest::mtime_of(dir / "out/d/new"), 1500000000);
    EXPECT_EQ(iwtest::mtime_of(dir / "out/old"), 1000000000);
}

TEST(Reproducible, MalformedEpochIsRefusedBeforeTheImageIsTouched) {
    TempDir dir;
    iwtest::make_dirs(dir / "src");
    write_file(dir / "src/f", "f");
    write_file(dir / "kept.img", "previous image");
    // Besides text and a sign, the values include trailing letters, a leading space, and a number
    // above 18446744073709551615, the largest that 64 bits can hold.
    for (const char *value : {"abc", "-5", "", "12x", " 7", "99999999999999999999"}) {
        auto fresh =
            run_tool({"-c", "src", "-s", "65536", "new.img"}, dir.path(), epoch(value));
        EXPECT_EQ(fresh.status, 1) << value;
        auto lines = iwtest::lines_of(fresh.err);
        // Exactly two lines: the first gives the cause, the second says what became of the image
        // file.
        ASSERT_EQ(lines.size(), 2u) << fresh.err;
        EXPECT_EQ(lines[0].rfind("error: SOURCE_DATE_EPOCH", 0), 0u) << lines[0];
        EXPECT_EQ(lines[1], "error: no image written; 'new.img' is left as it was");
        EXPECT_FALSE(iwtest::file_exists(dir / "new.img")) << value;

        auto existing =
            run_tool({"-c", "src", "-s", "65536", "kept.img"}, dir.path(), epoch(value));
        EXPECT_EQ(existing.status, 1) << value;
        // Opening the output for writing before checking the value would already have emptied this
        // file.
        EXPECT_EQ(read_file(dir / "kept.img"), "previous image") << value;
    }
}
