// The create action end to end through the built binary: what reaches the
// image (content, `t`/`c` times and their widths), the host walk (ignored
// names, links, special files, empty directories, exclusions), list files,
// and every failure reported with status 1 and no image written.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <filesystem>

#include "actions/pack.h"
#include "actions/pack_plan.h"
#include "actions/pack_readers.h"
#include "image_builder.h"
#include "read/time_attr.h"
#include "run_tool.h"

using iwtest::ImageReader;
using iwtest::lines_of;
using iwtest::read_file;
using iwtest::run_tool;
using iwtest::set_mtime;
using iwtest::TempDir;
using iwtest::write_file;

namespace {

constexpr uint8_t t_attr = time_attr_modified;
constexpr uint8_t c_attr = time_attr_created;

// Writes a host file below `dir`, making its parent directories first. The time is set last
// because writing the content would replace it. Adding a file also changes the time of its
// directory, so a test that needs a fixed directory time must set it after its last put().
void put(const TempDir &dir, const std::string &relative, const std::string &content,
         int64_t mtime) {
    std::string path = dir / relative;
    iwtest::make_dirs(path.substr(0, path.rfind('/')));
    write_file(path, content);
    set_mtime(path, mtime);
}

// Both time attributes of `path`: their common value and stored width.
void expect_times(ImageReader &image, const std::string &path, uint64_t value,
                  int32_t width) {
    // Starts at 0 so that a failed read shows up as a wrong value as well as a wrong width, unless
    // the expected value is itself 0.
    uint64_t t = 0, c = 0;
    EXPECT_EQ(image.attr(path, t_attr, &t), width) << path;
    EXPECT_EQ(image.attr(path, c_attr, &c), width) << path;
    EXPECT_EQ(t, value) << path;
    EXPECT_EQ(c, value) << path;
}

// "the files need N blocks of B bytes (...); the image has M (...)": N, M.
std::pair<uint32_t, uint32_t> needed_blocks_of(const std::string &err) {
    const std::string key = "the files need ";
    size_t at = err.find(key);
    // {0, 0} stands for "no such message"; callers assert on the first number before they use it.
    if (at == std::string::npos) {
        return {0, 0};
    }
    // std::stoul stops at the first character that is no digit, so "the files need 80 blocks"
    // gives 80.
    uint32_t need = (uint32_t)std::stoul(err.substr(at + key.size()));
    // The search starts at the first match, so both numbers come from the same message or a later
    // part of it. The 14 below is the length of "the image has ".
    size_t has = err.find("the image has ", at);
    uint32_t image =
        has == std::string::npos ? 0 : (uint32_t)std::stoul(err.substr(has + 14));
    return {need, image};
}

// A global, because the hook it serves is a plain function pointer and can't carry a captured
// value. The test sets it before it installs refusing_opendir.
std::string refused_dir;
// Stands in for pack_opendir. The path must match refused_dir exactly, trailing slash included.
// Other directories are really opened, so the walk past the refused one is a true walk.
DIR *refusing_opendir(int dir_fd, const std::string &path) {
    if (refused_dir == path) {
        errno = EACCES;
        return nullptr;
    }
    // fdopendir takes over the descriptor it is given and closedir closes it. Working on a
    // duplicate leaves dir_fd open for the caller.
    return fdopendir(dup(dir_fd));
}

std::string refused_file;
// Stands in for pack_open_file and fails one file the way open() does, with -1 and errno set. A
// permission bit would not do, since root may read the file regardless.
int refusing_open(HostPathOpener &opener, const std::string &host_path) {
    if (host_path == refused_file) {
        errno = EACCES;
        return -1;
    }
    return opener.open(host_path, O_RDONLY);
}

// Grows the file `grown_file` to `grown_content` as it is opened for packing.
std::string grown_file;
std::string grown_content;
// The walk has already seen the file with its old size when this hook runs, so the rewrite puts
// the growth exactly between the walk and the read.
int growing_open(HostPathOpener &opener, const std::string &host_path) {
    if (host_path == grown_file) {
        write_file(grown_file, grown_content);
    }
    return opener.open(host_path, O_RDONLY);
}

// Takes its argument by value, so the sort works on a copy and the caller's list keeps its order.
std::vector<std::string> sorted(std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    return names;
}

// Pins the creation time for one run. Tests that compare whole images need it, because the root
// stores that time and the clock may tick between two runs.
iwtest::RunOptions epoch(const std::string &seconds) {
    iwtest::RunOptions options;
    options.env["SOURCE_DATE_EPOCH"] = seconds;
    return options;
}

}  // namespace

TEST(Create, NestedTreeCarriesContentAndTheTimeOfTheLastFileAdded) {
    TempDir dir;
    put(dir, "src/a/b/f1", "first", 1000);
    put(dir, "src/a/f2", std::string(10000, 'x'), 2000);
    put(dir, "src/top", "top", 3000);
    // The clock is read on both sides of the run, and the root's time must fall between the two
    // readings. This holds however slow the run is, where a comparison with a single "now" would
    // not.
    int64_t before = (int64_t)time(nullptr);
    auto run = run_tool({"-c", "src", "-s", "262144", "img"}, dir.path());
    int64_t after = (int64_t)time(nullptr);
    ASSERT_EQ(run.status, 0) << run.err;
    auto out = lines_of(run.out);
    ASSERT_EQ(out.size(), 4u) << run.out;
    EXPECT_EQ(out[0], "/a/b/f1");
    EXPECT_EQ(out[1], "/a/f2");
    EXPECT_EQ(out[2], "/top");
    // 5 + 10000 + 3 is 10008 bytes, and 10008 / 1024 is 9.77, shown as 9.8. The two directories
    // are /a and /a/b; the root is not counted. What follows the semicolon depends on block use
    // and is left open.
    EXPECT_EQ(out[3].rfind("3 files, 2 directories, 10008 bytes (9.8 KiB); ", 0), 0u)
        << out[3];
    EXPECT_EQ(run.err, "");

    ImageReader image(dir / "img");
    ASSERT_TRUE(image.mounted());
    EXPECT_EQ(image.content("/a/b/f1"), "first");
    EXPECT_EQ(image.content("/a/f2"), std::string(10000, 'x'));
    EXPECT_EQ(image.content("/top"), "top");
    expect_times(image, "/a/b/f1", 1000, 4);
    expect_times(image, "/a/f2", 2000, 4);
    expect_times(image, "/top", 3000, 4);
    // Each directory keeps the time of the last file added beneath it.
    expect_times(image, "/a/b", 1000, 4);
    // /a is given 1000 while /a/b/f1 goes in and then 2000 with /a/f2, so the later file replaces
    // the earlier time.
    expect_times(image, "/a", 2000, 4);
    // The root ends with the creation time in 8 bytes.
    uint64_t t = 0, c = 0;
    // The return value is the stored width: 8 bytes for the root against 4 for entries below it. A
    // reader of the image must handle both.
    EXPECT_EQ(image.attr("/", t_attr, &t), 8);
    EXPECT_EQ(image.attr("/", c_attr, &c), 8);
    EXPECT_EQ(t, c);
    EXPECT_GE((int64_t)t, before);
    EXPECT_LE((int64_t)t, after);
}

// A directory the device expects (logs/) exists in the image even when
// empty, with its own time, and comes back from unpack with it.
TEST(Create, EmptyDirectoriesArePackedWithTheirOwnTimes) {
    TempDir dir;
    iwtest::make_dirs(dir / "src/empty/deeper");
    iwtest::make_dirs(dir / "src/logs");
    put(dir, "src/full/one", "1", 5);
    put(dir, "src/only_ignored/.DS_Store", "x", 5);
    // The times are set after the whole tree is made. Creating an entry updates its parent's
    // modification time, so an earlier set_mtime could be undone by a later put() or make_dirs().
    set_mtime(dir / "src/empty/deeper", 7000);
    set_mtime(dir / "src/logs", 8000);
    set_mtime(dir / "src/only_ignored", 9000);
    auto run = run_tool({"-c", "src", "-s", "65536", "img"}, dir.path());
    ASSERT_EQ(run.status, 0) << run.err;
    {
        // The inner block limits the reader's life to these checks, so it is gone before the tool
        // is run on the image again.
        ImageReader image(dir / "img");
        EXPECT_EQ(image.names("/"),
                  std::vector<std::string>({"empty", "full", "logs", "only_ignored"}));
        EXPECT_EQ(image.names("/empty"), std::vector<std::string>({"deeper"}));
        EXPECT_TRUE(image.names("/logs").empty());
        expect_times(image, "/empty/deeper", 7000, 4);
        // A parent takes the time of what was added beneath it, as for files.
        expect_times(image, "/empty", 7000, 4);
        expect_times(image, "/logs", 8000, 4);
        // Its only file is ignored, so nothing was added beneath it and it keeps its own 9000.
        // /full also got its own recent time on the host, but shows the 5 of the file in it.
        expect_times(image, "/only_ignored", 9000, 4);
        expect_times(image, "/full", 5, 4);
    }
    // The directories come back from unpack, and list shows their times.
    auto unpack = run_tool({"-u", "out", "img"}, dir.path());
    ASSERT_EQ(unpack.status, 0) << unpack.err;
    struct stat st;
    ASSERT_EQ(stat((dir / "out/logs").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    ASSERT_EQ(stat((dir / "out/empty/deeper").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    auto listed = run_tool({"-l", "img"}, dir.path());
    // 8000 seconds are 2 hours, 13 minutes and 20 seconds, so the expected text is the UTC reading
    // of the time set on src/logs above.
    EXPECT_NE(listed.out.find("<dir>\t/logs\tThu Jan  1 02:13:20 1970\n"),
              std::string::npos)
        << listed.out;
}

TEST(Create, TimesKeepOnlyTheirLow32Bits) {
    TempDir dir;
    put(dir, "src/old", "o", -1);               // before 1970
    put(dir, "src/late", "l", 4294967296 + 7);  // after 2106
    auto run = run_tool({"-c", "src", "-s", "65536", "img"}, dir.path());
    ASSERT_EQ(run.status, 0) << run.err;
    ImageReader image(dir / "img");
    // -1 reduced to 32 bits is 0xffffffff, and 4294967296 + 7 loses its 2^32 and leaves 7. Neither
    // is refused or clamped, so such a time reads back as a different date.
    expect_times(image, "/old", 0xffffffffu, 4);
    expect_times(image, "/late", 7, 4);
}

TEST(Create, IgnoredNamesAreSkippedUnlessAllFiles) {
    TempDir dir;
    put(dir, "src/.git/config", "git", 1);
    put(dir, "src/.DS_Store", "ds", 1);
    put(dir, "src/.gitignore", "gi", 1);
    put(dir, "src/sub/.gitmodules", "gm", 1);
    put(dir, "src/sub/keep", "k", 1);
    auto run = run_tool({"-c", "src", "-s", "65536", "img"}, dir.path());
    ASSERT_EQ(run.status, 0) << run.err;
    // One line for each skipped entry, giving the bare name even for the one inside sub. /.git is
    // skipped as a whole: its config file gets no line of its own.
    EXPECT_EQ(
        run.err,
        "skipping .DS_Store\nskipping .git\nskipping .gitignore\nskipping .gitmodules\n");
    {
        ImageReader image(dir / "img");
        EXPECT_EQ(image.names("/"), std::vector<std::string>({"sub"}));
        EXPECT_EQ(image.names("/sub"), std::vector<std::string>({"keep"}));
    }
    // The same tree with -a: the four names are packed, and standard error stays empty because
    // nothing was skipped.
    run = run_tool({"-c", "src", "-s", "65536", "-a", "all.img"}, dir.path());
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    ImageReader image(dir / "all.img");
    EXPECT_EQ(image.content("/.git/config"), "git");
    EXPECT_EQ(image.content("/.DS_Store"), "ds");
    EXPECT_EQ(image.content("/.gitignore"), "gi");
    EXPECT_EQ(image.content("/sub/.gitmodules"), "gm");
}

TEST(Create, SymbolicLinksToFilesArePackedOthersReportedAndSkipped) {
    TempDir dir;
    // The target lies outside src, so its bytes can reach the image only through the link.
    put(dir, "target.txt", "target bytes", 4242);
    iwtest::make_dirs(dir / "src/realdir");
    put(dir, "src/realdir/in", "in", 10);
    ASSERT_EQ(symlink((dir / "target.txt").c_str(), (dir / "src/a_file_link").c_str()),
              0);
    ASSERT_EQ(symlink("realdir", (dir / "src/b_dir_link").c_str()), 0);
    ASSERT_EQ(symlink("nowhere", (dir / "src/c_dangling").c_str()), 0);
    // A link that names itself, so resolving it ends in ELOOP instead of the ENOENT of the
    // dangling link before it.
    ASSERT_EQ(symlink("d_self", (dir / "src/d_self").c_str()), 0);
    put(dir, "src/z_after", "after", 11);
    auto run = run_tool({"-c", "src", "-s", "65536", "img"}, dir.path());
    ASSERT_EQ(run.status, 0) << run.err;
    std::string real_dir = dir.path() + "/src/realdir";
    char canonical[4096];
    // The message gives the resolved directory. The temporary directory may itself be reached
    // through a link, so the expected text has to be resolved in the same way.
    ASSERT_NE(realpath(real_dir.c_str(), canonical), nullptr);
    // The order follows the names b, c, d. The dangling link is reported by the path it points to,
    // src/nowhere, and the looping one gives two lines: the failure of realpath and the reason for
    // skipping it.
    EXPECT_EQ(run.err, "symlink src/b_dir_link points to directory " +
                           std::string(canonical) +
                           " - skipping\n"
                           "realpath src/nowhere: No such file or directory\n"
                           "realpath src/d_self: Too many levels of symbolic links\n"
                           "symlink src/d_self loops back to itself - skipping\n");
    ImageReader image(dir / "img");
    EXPECT_EQ(image.names("/"),
              std::vector<std::string>({"a_file_link", "realdir", "z_after"}));
    EXPECT_EQ(image.content("/a_file_link"), "target bytes");
    // The file appears under the link's name but with the content and the modification time of the
    // target.
    expect_times(image, "/a_file_link", 4242, 4);
    EXPECT_EQ(image.content("/z_after"), "after");
}

TEST(Create, SpecialFilesAreSkipped) {
    TempDir dir;
    iwtest::make_dirs(dir / "src");
    // Opening a FIFO for reading waits until some process opens it for writing. A walk that tried
    // to read this entry would hang, so it must be recognised by its type.
    ASSERT_EQ(mkfifo((dir / "src/pipe").c_str(), 0644), 0);
    put(dir, "src/plain", "p", 1);
    auto run = run_tool({"-c", "src", "-s", "65536", "img"}, dir.path());
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "skipping pipe\n");
    ImageReader image(dir / "img");
    EXPECT_EQ(image.names("/"), std::vector<std::string>({"plain"}));
}

TEST(Create, ListFileLineEndsAllPackTheSameImage) {
    TempDir dir;
    put(dir, "src/b/two", "2", 20);
    put(dir, "src/a", "1", 10);
    put(dir, "src/c", "3", 30);
    write_file(dir / "lf.txt", "/b/two\n/c\n/a\n");
    write_file(dir / "crlf.txt", "/b/two\r\n/c\r\n/a\r\n");
    write_file(dir / "noend.txt", "/b/two\n/c\n/a");
    for (const char *list : {"lf.txt", "crlf.txt", "noend.txt"}) {
        // All three runs share one creation time, so a difference between the images can come only
        // from how the list was read.
        auto run =
            run_tool({"-c", "src", "-T", list, "-s", "65536", std::string(list) + ".img"},
                     dir.path(), epoch("100"));
        ASSERT_EQ(run.status, 0) << list << run.err;
        EXPECT_EQ(run.err, "") << list;
    }
    std::string lf = read_file(dir / "lf.txt.img");
    EXPECT_EQ(read_file(dir / "crlf.txt.img"), lf);
    EXPECT_EQ(read_file(dir / "noend.txt.img"), lf);
    ImageReader image(dir / "lf.txt.img");
    EXPECT_EQ(image.content("/b/two"), "2");
    EXPECT_EQ(image.content("/a"), "1");
    EXPECT_EQ(image.content("/c"), "3");
    // The root's 4-byte time came from the list's last file, /a, before the
    // creation time replaced it; /b kept the time of /b/two.
    expect_times(image, "/b", 20, 4);
}

TEST(Create, EmptyListLinesNameNothing) {
    TempDir dir;
    put(dir, "src/a", "1", 10);
    put(dir, "src/after", "n", 10);
    // The empty line in the middle must not end the list: /after comes behind it and still has to
    // be packed.
    write_file(dir / "list.txt", "/a\n\n/after\n\n");
    auto run =
        run_tool({"-c", "src", "-T", "list.txt", "-s", "65536", "img"}, dir.path());
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    ImageReader image(dir / "img");
    EXPECT_EQ(image.content("/a"), "1");
    EXPECT_EQ(image.content("/after"), "n");
}

// List-file lines: blank ones and comments name nothing, a path listed in
// several spellings is packed once, and lines that cannot be packed safely
// are all reported, with their numbers, before anything is packed.
TEST(Create, ListFileLinesAreCheckedBeforePacking) {
    // `err` is the complete expected standard error. When it is empty the case must succeed, and
    // `counts` must then open the last line of standard output.
    struct Case {
        std::string list;
        std::vector<std::string> err;  // empty: packed, with `counts`
        std::string counts;
    };
    const std::string bad = "error: list file 'list.txt' line ";
    const std::string up = "a '..' component leaves the pack directory";
    const std::string nul = "a path can't hold a NUL byte";
    const std::string kept = "error: no image written; 'img' is left as it was";
    const Case cases[] = {
        {"/a\n\n# a comment\n/d/b\n\n", {}, "2 files, 1 directory, 2 bytes"},
        {"/a\r\n\r\n  \n/d/b\r\n", {}, "2 files, 1 directory, 2 bytes"},
        {"/a\n/a\n//a\n/./a\n/d/b\n/d//b\n", {}, "2 files, 1 directory, 2 bytes"},
        {"/../outside.txt\n", {bad + "1: '/../outside.txt': " + up, kept}, ""},
        {"/d/b\n/d/../a\n", {bad + "2: '/d/../a': " + up, kept}, ""},
        {std::string("/a\0b\n", 5), {bad + "1: '/a\\000b': " + nul, kept}, ""},
        {std::string("/a\n/../x\n\n/d/b\0\n/d/..\n", 22),
         {bad + "2: '/../x': " + up, bad + "4: '/d/b\\000': " + nul,
          bad + "5: '/d/..': " + up, kept},
         ""},
    };
    TempDir dir;
    put(dir, "src/a", "1", 10);
    put(dir, "src/d/b", "2", 10);
    put(dir, "outside.txt", "secret", 10);
    for (const Case &c : cases) {
        write_file(dir / "list.txt", c.list);
        auto run =
            run_tool({"-c", "src", "-T", "list.txt", "-s", "65536", "img"}, dir.path());
        std::string shown = testing::PrintToString(c.list);
        EXPECT_EQ(lines_of(run.err), c.err) << shown;
        // A refused list must leave no output and no image at all, so there is nothing to open and
        // the rest of the loop is skipped.
        if (!c.err.empty()) {
            EXPECT_EQ(run.status, 1) << shown;
            EXPECT_EQ(run.out, "") << shown;
            EXPECT_FALSE(iwtest::file_exists(dir / "img")) << shown;
            continue;
        }
        ASSERT_EQ(run.status, 0) << shown;
        auto out = lines_of(run.out);
        ASSERT_FALSE(out.empty());
        // The duplicates in the third list count once: six lines name only /a and /d/b, hence 2
        // files of 1 byte each. The "; " closes the comparison, so "2 bytes" can't match a longer
        // figure.
        EXPECT_EQ(out.back().rfind(c.counts + "; ", 0), 0u) << shown << out.back();
        {
            ImageReader image(dir / "img");
            EXPECT_EQ(image.content("/a"), "1") << shown;
            EXPECT_EQ(image.content("/d/b"), "2") << shown;
        }
        // Removes the image of a successful case. If it stayed, the next refused case would find a
        // file where it expects none.
        ASSERT_EQ(unlink((dir / "img").c_str()), 0);
    }
    // A list read from standard input is named so.
    write_file(dir / "list.txt", "/a\n/../outside.txt\n");
    // Standard input is fed from the same file. The message then speaks of "standard input"
    // instead of the list's name, while the line number is worked out as before.
    iwtest::RunOptions from_stdin;
    from_stdin.stdin_file = "list.txt";
    auto run =
        run_tool({"-c", "src", "-T", "-", "-s", "65536", "img"}, dir.path(), from_stdin);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(lines_of(run.err),
              std::vector<std::string>(
                  {"error: standard input line 2: '/../outside.txt': " + up, kept}));
}

TEST(Create, ListFileFailures) {
    TempDir dir;
    put(dir, "src/a", "1", 10);
    iwtest::make_dirs(dir / "src/adir");
    write_file(dir / "dirline.txt", "/adir\n");
    // One character above the limit of 32. It is used for a directory, not for a file, so the
    // check has to cover each component of a listed path.
    std::string long_name(33, 'n');
    put(dir, "src/" + long_name + "/f", "f", 1);
    write_file(dir / "long.txt", "/a\n/" + long_name + "/f\n");
    write_file(dir / "missing.txt", "/a\n/no-such-file\n");
    struct Case {
        const char *list;
        std::string err_part;
    };
    const Case cases[] = {
        {"absent.txt",
         "error: can't open list file 'absent.txt': No such file or directory\n"},
        {"dirline.txt", "is not a regular file\nerror adding file /adir\n"},
        {"long.txt", "error: name in '/" + long_name +
                         "' is longer than the image's name limit of 32 bytes\n"},
        {"missing.txt",
         "error: can't open 'src/no-such-file': No such file or directory\n"
         "error adding file /no-such-file\n"},
    };
    for (const Case &c : cases) {
        auto run =
            run_tool({"-c", "src", "-T", c.list, "-s", "65536", "img"}, dir.path());
        EXPECT_EQ(run.status, 1) << c.list;
        // Only a part of standard error is compared. The "dirline" text starts in the middle of a
        // line, so the words before it are left open.
        EXPECT_NE(run.err.find(c.err_part), std::string::npos)
            << c.list << ": " << run.err;
        EXPECT_FALSE(iwtest::file_exists(dir / "img")) << c.list;
    }
}

// The core's own lines (here its note on expanding the superblock pair,
// which 150 files on 256-byte blocks bring about) go to standard error and
// only with -d; standard output never holds one.
TEST(Create, CoreLinesGoToStandardErrorOnlyWithDebug) {
    TempDir dir;
    // The many files on small blocks keep the metadata busy, and the low --block-cycles further
    // down makes the core move its pairs early. Together they bring out the note this test waits
    // for.
    for (int i = 0; i < 150; i++) {
        put(dir, "src/f" + std::to_string(i), "x", 1);
    }
    const char *const note = ":debug: Expanding superblock at rev ";
    for (bool debug : {false, true}) {
        SCOPED_TRACE(debug ? "-d 1" : "no -d");
        // pairs worn after two erases: the superblock pair expands early
        std::vector<std::string> args = {
            "-c", "src", "-s", "65536", "-b", "256", "--block-cycles", "2"};
        if (debug) {
            // The option goes in before the image name, which is appended after it in both rounds.
            args.insert(args.end(), {"-d", "1"});
        }
        args.push_back("img");
        auto run = run_tool(args, dir.path());
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out.find("lfs/lfs:"), std::string::npos) << run.out;
        size_t at = run.err.find(note);
        // Compares two truth values, so one line checks that the note is there with -d and absent
        // without it.
        EXPECT_EQ(debug, at != std::string::npos) << run.err;
        if (debug && at != std::string::npos) {
            // Checks that the line with the note begins with "lfs/lfs:". Both searches run
            // backwards from the note: one finds the prefix, the other the newline before it. If
            // the note is on the first line, rfind gives npos and adding 1 wraps to 0, the start
            // of the text.
            EXPECT_EQ(run.err.rfind("lfs/lfs:", at), run.err.rfind('\n', at) + 1);
        }
        if (!debug) {
            EXPECT_EQ(run.err.find("lfs/lfs:"), std::string::npos) << run.err;
        }
    }
}

// Packing stops at the first file that does not fit; the error names it and
// says how many blocks the files need, and no image is written.
TEST(Create, FullImageNamesTheFileAndTheSizeNeeded) {
    TempDir dir;
    put(dir, "src/a_small", "small", 1);
    put(dir, "src/big", std::string(200000, 'b'), 1);
    put(dir, "src/c_later", "c", 1);
    put(dir, "src/d_later", std::string(100000, 'd'), 1);
    // An image from before must survive the failed run, so its content is compared again after the
    // failure.
    write_file(dir / "img", "previous image");
    // 65536 bytes are 16 blocks of 4096, which is the second number in the message. The 200000
    // bytes of /big alone need about 49.
    auto run = run_tool({"-c", "src", "-s", "65536", "-d", "1", "img"}, dir.path());
    EXPECT_EQ(run.status, 1);
    // One line on what did not fit, then the one on the image (besides the
    // core's own lines, which -d shows); nothing after /big was tried.
    std::vector<std::string> lines;
    for (const std::string &line : lines_of(run.err)) {
        if (line.rfind("lfs/lfs:", 0) != 0) {
            lines.push_back(line);
        }
    }
    ASSERT_EQ(lines.size(), 2u) << run.err;
    EXPECT_EQ(lines[0].rfind("error: '/big' does not fit: the files need ", 0), 0u)
        << lines[0];
    // /c_later has a single byte and might still have fitted. Its absence shows that packing
    // stopped at /big and did not go on to look for smaller files.
    EXPECT_EQ(run.out.find("c_later"), std::string::npos);
    EXPECT_NE(run.out.find("file size: 200000\n"), std::string::npos);
    EXPECT_NE(run.out.find("data left: "), std::string::npos);
    EXPECT_EQ(read_file(dir / "img"), "previous image");
    EXPECT_NE(run.err.find("error: no image written; 'img' is left as it was\n"),
              std::string::npos);

    auto need = needed_blocks_of(run.err);
    // Checked before the number is used to size the second image; a message that was not found
    // would give 0.
    ASSERT_GT(need.first, 16u) << run.err;
    EXPECT_EQ(need.second, 16u);
    // The figure is enough: an image of that many blocks takes the tree, and
    // the core counts no more blocks in use than that.
    std::string size = std::to_string(need.first * 4096);
    // This run packs the whole tree, with the 100000 bytes of /d_later that the first run never
    // reached. It can succeed only if the figure counted the files after the failing one too.
    auto fits = run_tool({"-c", "src", "-s", size, "img"}, dir.path());
    ASSERT_EQ(fits.status, 0) << fits.err;
    ImageReader image(dir / "img");
    // The core is asked directly through fs_instance, so the reader above must still be alive. A
    // negative result is an error; it is ruled out before the cast to unsigned, where it would
    // become a huge count.
    int32_t used = lfs_fs_size(&fs_instance);
    EXPECT_GT(used, 0);
    EXPECT_LE((uint32_t)used, need.first);
    EXPECT_EQ(image.content("/big"), std::string(200000, 'b'));
}
TEST(Create, NoSpaceInASubdirectoryStopsTheWholeCreate) {
    TempDir dir;
    // The file that does not fit lies one level down. The failure must end the whole walk and not
    // just the walk of /a, or /b/small would still be printed.
    put(dir, "src/a/big", std::string(200000, 'b'), 1);
    put(dir, "src/b/small", "small", 2);
    auto run = run_tool({"-c", "src", "-s", "65536", "img"}, dir.path());
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err.rfind("error: '/a/big' does not fit: ", 0), 0u) << run.err;
    EXPECT_EQ(run.out.find("/b/small"), std::string::npos) << run.out;
    EXPECT_FALSE(iwtest::file_exists(dir / "img"));
}
TEST(Create, PageSizeChangesNoByte) {
    TempDir dir;
    put(dir, "src/x/y", std::string(5000, 'y'), 77);
    put(dir, "src/z", "z", 78);
    // Same tree, size and creation time in both runs, so -p is the only difference and equal bytes
    // prove that it has no effect on the image.
    auto a =
        run_tool({"-c", "src", "-s", "131072", "default.img"}, dir.path(), epoch("99"));
    auto b = run_tool({"-c", "src", "-s", "131072", "-p", "4096", "page.img"}, dir.path(),
                      epoch("99"));
    ASSERT_EQ(a.status, 0);
    ASSERT_EQ(b.status, 0);
    EXPECT_EQ(read_file(dir / "default.img"), read_file(dir / "page.img"));
}

TEST(Create, ImageOfPartialBlocksKeepsTheTailUntouched) {
    TempDir dir;
    put(dir, "src/f", std::string(100, 'f'), 1);
    auto run = run_tool({"-c", "src", "-s", "1000", "-b", "128", "img"}, dir.path());
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    std::string bytes = read_file(dir / "img");
    ASSERT_EQ(bytes.size(), 1000u);
    // 1000 bytes hold 7 whole blocks of 128, which end at 896. The remaining 104 bytes belong to
    // no block and must still be 0xff, the value of erased flash.
    for (size_t i = 896; i < 1000; i++)
        EXPECT_EQ((uint8_t)bytes[i], 0xff) << i;
    // 1030 bytes are 8 blocks and 6 bytes over. The file comes out at 1028, the next lower
    // multiple of 4, so a size is not always kept to the byte.
    run = run_tool({"-c", "src", "-s", "1030", "-b", "128", "odd.img"}, dir.path());
    ASSERT_EQ(run.status, 0);
    EXPECT_EQ(read_file(dir / "odd.img").size(), 1028u);
    // An image with a partial block must also be readable when the same size and block size are
    // given to list.
    auto listed = run_tool({"-l", "img", "-s", "1000", "-b", "128"}, dir.path());
    EXPECT_EQ(listed.status, 0);
    EXPECT_NE(listed.out.find("100\t/f\t"), std::string::npos) << listed.out;
}

// Every refusal before packing: one line on why, one that no image was
// written, and an existing image left byte for byte.
TEST(Create, RefusedSizesAndGeometriesLeaveTheImageAsItWas) {
    TempDir dir;
    put(dir, "src/f", "f", 1);
    struct Case {
        std::vector<std::string> args;
        std::string err_start;
    };
    // The numbers break one rule each: 4096 bytes hold a single block of the default size, 100
    // leaves 36 when divided by 64, and 64 leaves 16 when divided by 48. A block size of 64 passes
    // the multiple rule but falls below the minimum.
    const Case cases[] = {
        {{"-c", "src", "img"},
         "error: image size not specified, can't create filesystem"},
        {{"-c", "src", "-s", "4096", "img"},
         "error: image 'img' of 4096 bytes holds 1 block"},
        {{"-c", "src", "-s", "65536", "-b", "100", "img"},
         "error: block size 100 is not a multiple of --cache-size 64"},
        {{"-c", "src", "-s", "65536", "-b", "64", "img"},
         "error: block size 64 is too small"},
        {{"-c", "nowhere", "-s", "65536", "img"},
         "error: can't read directory 'nowhere': No such file or directory"},
        {{"-c", "src", "-T", "absent.txt", "-s", "65536", "img"},
         "error: can't open list file 'absent.txt': No such file or directory"},
        {{"-c", "src", "--exclude-from", "absent.txt", "-s", "65536", "img"},
         "error: can't open exclude file 'absent.txt': No such file or directory"},
        {{"-c", "src", "-s", "65536", "--read-size", "48", "img"},
         "error: --cache-size 64 is not a multiple of --read-size 48"},
    };
    for (const Case &c : cases) {
        // The round with an existing image comes first and the one without it second. The last
        // round therefore ends with no image, which the directory listing after the loops relies
        // on.
        for (bool existing : {true, false}) {
            if (existing) {
                write_file(dir / "img", "previous");
            } else {
                // The result is not checked, because the file may already be gone.
                unlink((dir / "img").c_str());
            }
            auto run = run_tool(c.args, dir.path());
            EXPECT_EQ(run.status, 1) << c.err_start;
            auto lines = iwtest::tool_lines(run.err);
            ASSERT_EQ(lines.size(), 2u) << run.err;
            EXPECT_EQ(lines[0].rfind(c.err_start, 0), 0u) << lines[0];
            EXPECT_EQ(lines[1], "error: no image written; 'img' is left as it was");
            if (existing) {
                EXPECT_EQ(read_file(dir / "img"), "previous") << c.err_start;
            } else {
                EXPECT_FALSE(iwtest::file_exists(dir / "img")) << c.err_start;
            }
            EXPECT_EQ(run.out, "") << c.err_start;
        }
    }
    // Nothing but the image may appear beside it.
    std::vector<std::string> left;
    // Listing the whole directory also catches leftovers under other names, such as a temporary
    // file that a refused run did not remove.
    for (const auto &e : std::filesystem::directory_iterator(dir.path()))
        left.push_back(e.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, std::vector<std::string>({"src"}));
}
// The host refuses one directory (injected, so it holds for root too): it is
// reported, the walk goes on, and the create fails without an image.
TEST(Create, SubdirectoryFailureIsReportedAndTheWalkGoesOn) {
    TempDir dir;
    put(dir, "src/a_locked/f", "f", 1);
    put(dir, "src/b_open", "b", 1);
    // Ends in "/" because the hook compares exactly and the walk passes a directory's path in that
    // form. The error message shows the same path without the slash.
    refused_dir = dir / "src/a_locked/";
    // The hook is a global inside this process, so the test calls action_create() directly; the
    // separate process that run_tool starts would not see it. The old value is kept to be put
    // back.
    DIR *(*default_opendir)(int, const std::string &) = pack_opendir;
    pack_opendir = refusing_opendir;
    // Starts from default settings, as the global may still hold those of an earlier test in the
    // same process.
    tool_settings = ToolSettings{};
    tool_settings.action = ToolAction::create;
    tool_settings.host_dir = dir / "src";
    tool_settings.image_path = dir / "img";
    tool_settings.image_size = 65536;
    tool_settings.image_block_size = 4096;
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    int status = action_create();
    std::string out = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    // Put back before the first check, so the tests that run later get the real function whatever
    // the checks find.
    pack_opendir = default_opendir;
    EXPECT_EQ(status, 1);
    EXPECT_EQ(err, "error: can't read directory '" + dir / "src/a_locked" +
                       "': Permission denied\nerror: no image written; '" + dir / "img" +
                       "' is left as it was\n");
    // The walk went on: the later entry was packed before the create failed.
    EXPECT_NE(out.find("/b_open\n"), std::string::npos) << out;
    EXPECT_FALSE(iwtest::file_exists(dir / "img"));
}
// Paths beyond the host's limit: a directory whose own path fits but whose
// listing path (with the trailing "/") does not, and an entry whose path does
// not fit at all. The walk goes through directory descriptors, so both pack.
TEST(Create, HostPathsPastTheHostLimitArePacked) {
    struct Case {
        size_t entry_path_length;
    };
    // Linux allows 4096 bytes for a path with its final NUL. A path of 4095 just fits but not with
    // a "/" added, and 4200 does not fit in any form.
    const Case cases[] = {{4095}, {4200}};
    for (const Case &c : cases) {
        TempDir dir;
        put(dir, "src/b_ok", "ok", 1);
        // src/ + directories of names within the image's limit, the last ones
        // of the lengths left.
        int fd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
        ASSERT_GE(fd, 0);
        std::string path = "src";
        std::string name;
        while (path.size() < c.entry_path_length) {
            // `left` is the room for the name after its slash. Names have 30 characters until at
            // most 61 are left; then one of left - 31 is followed by a last one of 30. For 4200
            // the rest shrinks to 42, giving 11, a slash and 30. A rest of 31 is used in one name.
            // So no name is empty or beyond the image's limit of 32.
            size_t left = c.entry_path_length - path.size() - 1;
            name = std::string(left > 61 ? 30 : left > 31 ? left - 31 : left, 'a');
            path += "/" + name;
            // True only for the first name. put() has already made src, so the descriptor moves
            // from the temporary directory into src before the first mkdirat.
            if (path == "src/" + name) {
                int src = openat(fd, "src", O_RDONLY | O_DIRECTORY);
                close(fd);
                fd = src;
            }
            ASSERT_EQ(mkdirat(fd, name.c_str(), 0755), 0);
            int next = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
            // The parent is closed once the child is open, so one descriptor is held however deep
            // the tree gets.
            close(fd);
            fd = next;
            ASSERT_GE(fd, 0);
        }
        int file = openat(fd, "f", O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(file, 0);
        close(file);
        close(fd);
        ASSERT_EQ(path.size(), c.entry_path_length);

        // The tree is about 135 directories deep and littlefs gives each directory a pair of
        // blocks, so some 270 blocks are needed. 2M has 512 of them.
        auto run = run_tool({"-c", "src", "-s", "2M", "img"}, dir.path());
        EXPECT_EQ(run.status, 0) << c.entry_path_length << run.err;
        EXPECT_EQ(run.err, "") << c.entry_path_length;
        auto listed = run_tool({"-l", "img"}, dir.path());
        // substr(3) cuts off "src" and leaves the path as the image knows it, with its leading
        // slash.
        EXPECT_NE(listed.out.find("\t" + path.substr(3) + "/f\t"), std::string::npos)
            << c.entry_path_length;
        EXPECT_NE(listed.out.find("\t/b_ok\t"), std::string::npos);
    }
}

// Whatever the sizes, a create that reports success holds every byte, and one
// that does not says why.
TEST(Create, NearlyFullImagesNeverLoseDataSilently) {
    TempDir dir;
    // The 31 sizes run from three empty files to 720 + 360 + 240 = 1320 bytes, more than the 1024
    // bytes of the image. The sweep thus passes from images with room to ones that can't hold the
    // tree.
    for (int n = 0; n <= 720; n += 24) {
        std::string src = "src" + std::to_string(n);
        put(dir, src + "/f", std::string((size_t)n, 'f'), 1);
        put(dir, src + "/g", std::string((size_t)n / 2, 'g'), 2);
        put(dir, src + "/h", std::string((size_t)n / 3, 'h'), 3);
        auto run = run_tool({"-c", src, "-s", "1024", "-b", "128", "img"}, dir.path());
        if (run.status == 0) {
            // The reader is told the block size, which differs from the usual 4096.
            ImageReader image(dir / "img", 128);
            EXPECT_EQ(image.content("/f"), std::string((size_t)n, 'f')) << n;
            EXPECT_EQ(image.content("/g"), std::string((size_t)n / 2, 'g')) << n;
            EXPECT_EQ(image.content("/h"), std::string((size_t)n / 3, 'h')) << n;
            expect_times(image, "/h", 3, 4);
        } else {
            EXPECT_EQ(run.status, 1) << n;
            // An image from an earlier round may still be there after a refusal, so this branch
            // looks at the message only and not at the file.
            EXPECT_FALSE(iwtest::tool_lines(run.err).empty()) << n;
        }
    }
}

TEST(Create, ExclusionPatterns) {
    struct Case {
        std::vector<std::string> patterns;
        std::vector<std::string> root;  // what stays at the top
        std::vector<std::string> www;   // and in /www
    };
    const Case cases[] = {
        {{}, {"notes.txt", "www"}, {"app.js", "app.js.map", "img", "index.html"}},
        {{"*.map"}, {"notes.txt", "www"}, {"app.js", "img", "index.html"}},
        {{"/www/*.js"}, {"notes.txt", "www"}, {"app.js.map", "img", "index.html"}},
        {{"www/img"}, {"notes.txt", "www"}, {"app.js", "app.js.map", "index.html"}},
        {{"img"}, {"notes.txt", "www"}, {"app.js", "app.js.map", "index.html"}},
        {{"*.txt", "app.*"}, {"www"}, {"img", "index.html"}},
        {{"www"}, {"notes.txt"}, {}},
        // With FNM_PATHNAME a "*" stops at "/": no top-level name matches.
        {{"/*.html"},
         {"notes.txt", "www"},
         {"app.js", "app.js.map", "img", "index.html"}},
    };
    TempDir dir;
    put(dir, "src/notes.txt", "n", 1);
    put(dir, "src/www/index.html", "i", 1);
    put(dir, "src/www/app.js", "a", 1);
    put(dir, "src/www/app.js.map", "m", 1);
    put(dir, "src/www/img/logo.png", "l", 1);
    for (const Case &c : cases) {
        std::vector<std::string> args = {"-c", "src", "-s", "65536"};
        std::string shown;
        for (const auto &p : c.patterns) {
            args.push_back("--exclude");
            args.push_back(p);
            shown += p + " ";
        }
        args.push_back("img");
        auto run = run_tool(args, dir.path());
        ASSERT_EQ(run.status, 0) << shown << run.err;
        ImageReader image(dir / "img");
        // Sorted so that the comparison does not depend on the order in which the image returns
        // its names.
        EXPECT_EQ(sorted(image.names("/")), c.root) << shown;
        // An empty list means that /www itself was excluded; there is then no such directory to
        // read.
        if (!c.www.empty()) {
            EXPECT_EQ(sorted(image.names("/www")), c.www) << shown;
        }
    }
    // The same patterns from a file, with a comment, a blank line and CRLF.
    write_file(dir / "ex.txt", "# build leftovers\r\n*.map\r\n\r\nimg\n");
    // "*.map" must work although its line ends in CRLF: a carriage return left on the pattern
    // would keep it from matching app.js.map.
    auto run = run_tool({"-c", "src", "-s", "65536", "--exclude-from", "ex.txt", "img"},
                        dir.path());
    ASSERT_EQ(run.status, 0) << run.err;
    ImageReader image(dir / "img");
    EXPECT_EQ(sorted(image.names("/www")),
              std::vector<std::string>({"app.js", "index.html"}));
}

TEST(Create, ListFromStandardInputAndExclusionsOnListLines) {
    TempDir dir;
    put(dir, "src/a", "1", 10);
    put(dir, "src/b.map", "2", 10);
    write_file(dir / "list.txt", "/a\n/b.map\n");
    iwtest::RunOptions in;
    in.stdin_file = "list.txt";
    auto run =
        run_tool({"-c", "src", "-T", "-", "--exclude", "*.map", "-s", "65536", "img"},
                 dir.path(), in);
    ASSERT_EQ(run.status, 0) << run.err;
    ImageReader image(dir / "img");
    // /b.map is named in the list and still left out: an exclusion outweighs an explicit line, and
    // the run succeeds all the same.
    EXPECT_EQ(image.names("/"), std::vector<std::string>({"a"}));
}

TEST(Create, TheImageIsNeverPackedIntoItself) {
    TempDir dir;
    put(dir, "src/a", "1", 10);
    // The image lies inside the tree being packed. The first run leaves it there, and the second
    // then meets it as an ordinary entry of src.
    auto first = run_tool({"-c", "src", "-s", "65536", "src/self.img"}, dir.path());
    ASSERT_EQ(first.status, 0) << first.err;
    auto again = run_tool({"-c", "src", "-s", "65536", "src/self.img"}, dir.path());
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.err, "skipping /self.img: it is the image being written\n");
    ImageReader image(dir / "src/self.img");
    EXPECT_EQ(image.names("/"), std::vector<std::string>({"a"}));
}

// Every name beyond the limit is reported in one pass, before anything is
// packed; a lower --name-max is the limit then.
TEST(Create, OverlongNamesAreAllReportedAndNoImageIsWritten) {
    TempDir dir;
    std::string n33(33, 'n'), n20(20, 'm');
    // Two files share the overlong directory, yet the expected text names that directory once, so
    // the report is by name and not by file.
    put(dir, "src/" + n33 + "/f", "f", 1);
    put(dir, "src/" + n33 + "/g", "g", 1);
    put(dir, "src/ok/" + n33, "x", 1);
    put(dir, "src/ok/" + n20, "y", 1);
    put(dir, "src/short", "s", 1);
    auto run = run_tool({"-c", "src", "-s", "65536", "img"}, dir.path());
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "error: name in '/" + n33 +
                           "' is longer than the image's name limit of 32 bytes\n"
                           "error: name in '/ok/" +
                           n33 +
                           "' is longer than the image's name limit of 32 bytes\n"
                           "error: no image written; 'img' is left as it was\n");
    // /short has a valid name, but even it is not printed: the names are checked before the first
    // file is packed.
    EXPECT_EQ(run.out, "");
    EXPECT_FALSE(iwtest::file_exists(dir / "img"));

    // With a limit of 16 the 20-character name, fine before, is now refused. The 33-character
    // names are excluded and give no error, which shows that excluded entries are not measured.
    auto lower = run_tool(
        {"-c", "src", "-s", "65536", "--name-max", "16", "--exclude", n33, "img"},
        dir.path());
    EXPECT_EQ(lower.status, 1);
    EXPECT_EQ(lower.err, "error: name in '/ok/" + n20 +
                             "' is longer than the image's name limit of 16 bytes\n"
                             "error: no image written; 'img' is left as it was\n");
}

// The summary's block count is the core's own count for the written image.
TEST(Create, SummaryLineAgreesWithTheCore) {
    TempDir dir;
    put(dir, "src/a/one", std::string(5000, '1'), 1);
    put(dir, "src/a/b/two", "22", 1);
    put(dir, "src/three", std::string(70, '3'), 1);
    iwtest::make_dirs(dir / "src/empty");
    auto run = run_tool({"-c", "src", "-s", "131072", "-b", "1024", "img"}, dir.path());
    ASSERT_EQ(run.status, 0) << run.err;
    auto out = lines_of(run.out);
    ASSERT_EQ(out.size(), 4u) << run.out;
    // Mounted with 1024-byte blocks, as the image was made. It must stay open for the call to
    // lfs_fs_size on the next line.
    ImageReader image(dir / "img", 1024);
    int32_t used = lfs_fs_size(&fs_instance);
    ASSERT_GT(used, 0);
    char expected[200];
    // 5000 + 2 + 70 is 5072 bytes, or 4.95 KiB, shown as 5. The directories are /a, /a/b and
    // /empty, and 131072 / 1024 gives the 128 blocks. As a block is exactly 1 KiB, the number of
    // free blocks is also the free KiB.
    std::snprintf(
        expected, sizeof(expected),
        "3 files, 3 directories, 5072 bytes (5 KiB); %d of 128 blocks used (%.1f%%), %d "
        "bytes (%d KiB) free",
        used, 100.0 * used / 128, (128 - used) * 1024, 128 - used);
    EXPECT_EQ(out[3], expected);

    auto quiet =
        run_tool({"-c", "src", "-s", "131072", "-b", "1024", "-q", "q.img"}, dir.path());
    ASSERT_EQ(quiet.status, 0) << quiet.err;
    EXPECT_EQ(quiet.out, "");
    EXPECT_EQ(quiet.err, "");
    // -q silences the names and the summary but not errors: a failing quiet run must still say
    // why.
    auto quiet_fail =
        run_tool({"-c", "nowhere", "-s", "65536", "-q", "q.img"}, dir.path());
    EXPECT_EQ(quiet_fail.status, 1);
    EXPECT_NE(quiet_fail.err, "");
}

TEST(Create, PartialLastBlockIsAWarning) {
    TempDir dir;
    put(dir, "src/f", "f", 1);
    auto run = run_tool({"-c", "src", "-s", "10000", "-b", "4096", "img"}, dir.path());
    ASSERT_EQ(run.status, 0) << run.err;
    // 10000 is two blocks of 4096 with 1808 bytes over, which gives the neighbours 8192 and 12288.
    // It is only a warning: the status is 0 and the file keeps the full 10000 bytes.
    EXPECT_EQ(
        run.err,
        "warning: image size 10000 is not a multiple of the block size 4096: its last "
        "1808 bytes are unused (nearest multiples: 8192 and 12288)\n");
    EXPECT_EQ(read_file(dir / "img").size(), 10000u);
}

// Measuring what a tree needs writes one block of each file and counts the
// rest: a 2 GiB sparse file against a 64 MiB image is refused quickly, in
// memory near the image's size, with the figure and why no -s can help.
TEST(Create, MeasuringAHugeFileCostsTheImageNotTheFile) {
    TempDir dir;
    iwtest::make_dirs(dir / "src");
    {
        FILE *f = std::fopen((dir / "src/huge").c_str(), "wb");
        ASSERT_NE(f, nullptr);
        // ftruncate gives the file its length without writing data, so it takes next to no disk
        // space. 2147483647 is the largest size a file in the image can have, so the refusal is
        // about space and not about the file's own limit.
        ASSERT_EQ(ftruncate(fileno(f), 2147483647LL), 0);
        std::fclose(f);
    }
    iwtest::RunOptions options;
    // Stops a run that measures the file by reading or storing it all. The tighter bound of 30
    // seconds is checked at the end.
    options.timeout_seconds = 60;
    time_t start = time(nullptr);
    auto run = run_tool({"-c", "src", "-s", "64M", "img"}, dir.path(), options);
    time_t took = time(nullptr) - start;
    EXPECT_EQ(run.status, 1);
    auto lines = lines_of(run.err);
    ASSERT_EQ(lines.size(), 2u) << run.err;
    const std::string start_text = "error: '/huge' does not fit: the files need ";
    // 2151694336 bytes are 525316 blocks of 4096, and 64 MiB are 16384. Since the need is above
    // 2147483647 bytes, the message also says that no image could be large enough.
    const std::string end_text =
        " blocks of 4096 bytes (2151694336 bytes, 2 GiB); the image has 16384 (67108864 "
        "bytes, 64 MiB); no image can be larger than 2147483647 bytes";
    EXPECT_EQ(lines[0].rfind(start_text, 0), 0u) << lines[0];
    // Guards the subtraction in the next check, which would wrap on a short line, and makes sure
    // that a number stands between the two texts.
    ASSERT_GT(lines[0].size(), start_text.size() + end_text.size());
    EXPECT_EQ(lines[0].substr(lines[0].size() - end_text.size()), end_text) << lines[0];
    // 2 GiB of content alone is more than 2^31 / 4088 blocks.
    EXPECT_GT(std::stoul(lines[0].substr(start_text.size())), 2147483647ul / 4088);
    EXPECT_EQ(lines[1], "error: no image written; 'img' is left as it was");
    EXPECT_LT(took, 30);
#if !defined(__SANITIZE_ADDRESS__)
    // The image's 64 MiB and the tool's own, not the file's 2 GiB.
    EXPECT_LT(run.peak_rss_kb, (64 + 48) * 1024L);
#endif
}

// Host files are read ahead by other threads: a file that cannot be opened
// in the middle of the tree or of a list gives the lines, in the order and
// with the status, of packing with no reader, whatever the readers' count.
TEST(Create, ReadersKeepTheLinesAndStatusOfASingleReader) {
    TempDir dir;
    std::string list;
    for (char c = 'a'; c <= 'l'; c++) {
        std::string name(1, c);
        // The sizes grow from 0 to 33000 bytes, 198000 in all, which fits in the 256 KiB image.
        // The refused file is then the only reason for a failure, and the uneven sizes let readers
        // finish out of order.
        put(dir, "src/" + name, std::string((size_t)(c - 'a') * 3000, c), 1);
        list += "/" + name + "\n";
    }
    write_file(dir / "list.txt", list);
    refused_file = dir / "src/f";
    int (*default_open)(HostPathOpener &, const std::string &) = pack_open_file;
    pack_open_file = refusing_open;
    struct Run {
        int status;
        std::string out;
        std::string err;
    };
    // Runs one create inside this process, where the open hook is in force, and returns its status
    // and both streams. The settings are rebuilt each time so that nothing carries over between
    // calls.
    auto create = [&](bool from_list, uint32_t jobs) {
        tool_settings = ToolSettings{};
        tool_settings.action = ToolAction::create;
        tool_settings.host_dir = dir / "src";
        tool_settings.list_file = from_list ? dir / "list.txt" : "";
        tool_settings.image_path = dir / "img";
        tool_settings.image_size = 256 * 1024;
        tool_settings.image_block_size = 4096;
        tool_settings.jobs = jobs;
        testing::internal::CaptureStderr();
        testing::internal::CaptureStdout();
        Run run;
        run.status = action_create();
        run.out = testing::internal::GetCapturedStdout();
        run.err = testing::internal::GetCapturedStderr();
        return run;
    };
    const std::string refused =
        "error: can't open '" + refused_file + "': Permission denied\n";
    const std::string kept =
        "error: no image written; '" + dir / "img" + "' is left as it was\n";
    for (bool from_list : {false, true}) {
        Run single = create(from_list, 1);
        EXPECT_EQ(single.status, 1);
        // The line after the refusal depends on the source: a list names the entry, "/f", while
        // the walk prints a fixed text.
        EXPECT_EQ(single.err,
                  refused +
                      (from_list ? "error adding file /f\n" : "error adding file!\n") +
                      kept);
        if (!from_list) {
            // The walk went on past the file that failed.
            EXPECT_NE(single.out.find("/e\n/f\n/g\n"), std::string::npos) << single.out;
            EXPECT_NE(single.out.find("/l\n"), std::string::npos) << single.out;
        }
        // The run with one reader is the reference. Both streams are compared whole, so a line in
        // another order counts as a failure even if the same lines are there.
        for (uint32_t jobs : {2u, 5u, 0u}) {
            Run several = create(from_list, jobs);
            EXPECT_EQ(several.status, single.status) << jobs;
            EXPECT_EQ(several.out, single.out) << jobs;
            EXPECT_EQ(several.err, single.err) << jobs;
        }
    }
    // Put back together with the settings, since both are globals that later tests in this process
    // would inherit.
    pack_open_file = default_open;
    tool_settings = ToolSettings{};
    EXPECT_FALSE(iwtest::file_exists(dir / "img"));
}

// Files past what a reader reads ahead (their rest read by the packing
// thread), empty ones and many small ones make the same image whatever the
// readers' count.
TEST(Create, ReadersMakeTheSameImage) {
    TempDir dir;
    put(dir, "src/big", std::string((1 << 20) + 7, 'b'), 5);
    put(dir, "src/d/empty", "", 6);
    for (int i = 0; i < 150; i++) {
        // Sizes go from 0 to 149 * 37 = 5513 bytes, so the set holds an empty file, many that fit
        // in one block and some that need two. Each gets its own time, so a mix-up between files
        // would change the image.
        put(dir, "src/d/m/" + std::to_string(i), std::string((size_t)i * 37, 'm'), i);
    }
    auto single = run_tool({"-q", "-c", "src", "-s", "2M", "-j", "1", "one.img"},
                           dir.path(), epoch("1000"));
    ASSERT_EQ(single.status, 0) << single.err;
    const std::string want = read_file(dir / "one.img");
    for (const char *jobs : {"2", "7", "64"}) {
        auto run = run_tool({"-q", "-c", "src", "-s", "2M", "-j", jobs, "many.img"},
                            dir.path(), epoch("1000"));
        EXPECT_EQ(run.status, 0) << jobs << run.err;
        EXPECT_EQ(run.err, "") << jobs;
        // Compared with == inside EXPECT_TRUE, because EXPECT_EQ would print two images of 2 MiB
        // when they differ.
        EXPECT_TRUE(read_file(dir / "many.img") == want) << jobs;
    }
}

// A file that grew after the walk saw it is packed as it is when read,
// with the packing thread reading what the readers did not.
TEST(Create, FileThatGrewSinceTheWalkIsPackedWhole) {
    TempDir dir;
    put(dir, "src/a", "a", 1);
    put(dir, "src/g", "short", 1);
    put(dir, "src/z", "z", 1);
    grown_file = dir / "src/g";
    // 300003 bytes against the 5 the walk saw. The "end" at the tail shows that the file was read
    // to its new end and not just to some full buffer.
    grown_content = std::string(300000, 'g') + "end";
    int (*default_open)(HostPathOpener &, const std::string &) = pack_open_file;
    pack_open_file = growing_open;
    for (uint32_t jobs : {1u, 3u}) {
        // The round before left the file at its grown size, so it is made short again; otherwise
        // the second round would test no growth.
        write_file(grown_file, "short");
        tool_settings = ToolSettings{};
        tool_settings.action = ToolAction::create;
        tool_settings.quiet = true;
        tool_settings.host_dir = dir / "src";
        tool_settings.image_path = dir / "img";
        tool_settings.image_size = 1 << 20;
        tool_settings.image_block_size = 4096;
        tool_settings.jobs = jobs;
        testing::internal::CaptureStderr();
        int status = action_create();
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(status, 0) << jobs << err;
        EXPECT_EQ(err, "") << jobs;
        ImageReader image(dir / "img", 4096);
        EXPECT_TRUE(image.content("/g") == grown_content) << jobs;
        // The file after the grown one must still come out right, so the extra bytes did not spill
        // into its data.
        EXPECT_EQ(image.content("/z"), "z") << jobs;
    }
    pack_open_file = default_open;
    tool_settings = ToolSettings{};
}

// The subdirectories at the top of the tree are walked on several threads:
// the lines they give (on both streams), the status and the image are those
// of one walk, in name order.
TEST(Create, WalkInPartsSaysWhatOneWalkSays) {
    TempDir dir;
    put(dir, "src/a/.git/x", "x", 1);
    put(dir, "src/a/f", "af", 2);
    put(dir, "src/b/g", "bg", 3);
    put(dir, "src/c/f", "cf", 4);
    put(dir, "src/c/gone", "gone", 5);
    put(dir, "src/e/sub/.DS_Store", "ds", 6);
    put(dir, "src/e/sub/h", "h", 7);
    put(dir, "src/top", "t", 8);
    iwtest::make_dirs(dir / "src/d");
    // The link is resolved from src/a, so "../b" is src/b, a directory that is itself a part of
    // the walk.
    ASSERT_EQ(symlink("../b", (dir / "src/a/link").c_str()), 0);
    ASSERT_EQ(symlink("nowhere", (dir / "src/b/dangle").c_str()), 0);
    ASSERT_EQ(symlink("nowhere", (dir / "src/c_dangle").c_str()), 0);
    // "gone" matches /c/gone and "absent" matches nothing. The warning about the second can be
    // given only when every part of the walk is known to have had no match.
    std::vector<std::string> args = {"-d",     "1",  "--exclude", "gone", "--exclude",
                                     "absent", "-c", "src",       "-s",   "256K"};
    // Appends the number of jobs and the image to a copy of the shared arguments, so the runs
    // differ in these two alone. The fixed time makes their images comparable.
    auto run_with = [&](const char *jobs, const char *image) {
        std::vector<std::string> a = args;
        a.insert(a.end(), {"-j", jobs, image});
        return run_tool(a, dir.path(), epoch("1000"));
    };
    auto single = run_with("1", "one.img");
    ASSERT_EQ(single.status, 0) << single.err;
    auto lines = iwtest::tool_lines(single.err);
    // The lines come in name order over the whole tree. src/c_dangle is an entry of the top
    // directory, yet its line stands between those from b and e, so the output of the parts must
    // be merged with that of the top level. The unmatched pattern comes last.
    const std::vector<std::string> want = {
        "skipping .git",
        "symlink src/a/link points to directory " +
            std::filesystem::canonical(dir / "src/b").string() + " - skipping",
        "realpath src/b/nowhere: No such file or directory",
        "realpath src/nowhere: No such file or directory",
        "skipping .DS_Store",
        "warning: exclude pattern 'absent' matched nothing",
    };
    EXPECT_EQ(lines, want);
    EXPECT_NE(single.out.find("excluded /c/gone\n"), std::string::npos) << single.out;
    // Each run is held against the single walk on status, both streams and image, so a part that
    // printed its lines as soon as it had them would show up as a changed order.
    for (const char *jobs : {"2", "8"}) {
        auto run = run_with(jobs, "many.img");
        EXPECT_EQ(run.status, single.status) << jobs;
        EXPECT_EQ(run.out, single.out) << jobs;
        EXPECT_EQ(run.err, single.err) << jobs;
        EXPECT_TRUE(read_file(dir / "many.img") == read_file(dir / "one.img")) << jobs;
    }
}
