// The unpack action end to end: bytes, times and progress lines, the
// destination's normalisation and creation, and the guarantees that hold for
// damaged or hostile images and prepared destinations: nothing is written
// outside the destination and every failure gives status 1.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "image_builder.h"
#include "run_tool.h"

using iwtest::file_exists;
using iwtest::ImageBuilder;
using iwtest::lines_of;
using iwtest::read_file;
using iwtest::run_tool;
using iwtest::TempDir;
using iwtest::write_file;

namespace {

// Every path below `root`, relative to it, sorted.
std::vector<std::string> tree_of(const std::string &root) {
    std::vector<std::string> paths;
    // Links to directories are not followed by default, so a planted link appears as one name and
    // nothing behind it is counted.
    for (auto &entry : std::filesystem::recursive_directory_iterator(root)) {
        paths.push_back(entry.path().lexically_relative(root).string());
    }
    // The iterator gives no fixed order; sorting lets the tests compare with a literal list.
    std::sort(paths.begin(), paths.end());
    return paths;
}

// A small image: two files at the top, one two levels down, an empty file
// and an empty directory; times on the files.
void build_sample(const std::string &path) {
    ImageBuilder image;
    image.file("a.txt", "alpha\n");
    image.time4("a.txt", 1600000000);
    image.mkdir("docs");
    image.mkdir("docs/sub");
    // 70000 bytes take more than 17 blocks of 4096, so this file exercises content spread over
    // many blocks.
    image.file("docs/sub/deep.bin", std::string(70000, 'd'));
    // 2147483649, just above the largest signed 32-bit value of 2147483647. Treated as signed, it
    // would come back as a date before 1970.
    image.time4("docs/sub/deep.bin", 0x80000001u);
    image.file("docs/empty", "");
    image.time4("docs/empty", 12345);
    image.mkdir("hollow");
    // Deliberately given no time4, so that unpack meets a file with no stored time.
    image.file("notime", "no time");
    image.save(path);
}

}  // namespace

TEST(Unpack, RestoresBytesTimesAndReportsEachFile) {
    TempDir dir;
    build_sample(dir / "s.img");
    auto run = run_tool({"-u", "out", "s.img"}, dir.path());
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    // The whole output is pinned. "out" is shown as "./out/", each file has one line with its
    // size, and directories inside the image, "hollow" included, are made without a line.
    EXPECT_EQ(run.out,
              "Directory ./out/ does not exists. Try to create it.\n"
              "a.txt\t > ./out/a.txt\tsize: 6 Bytes\n"
              "docs/empty\t > ./out/docs/empty\tsize: 0 Bytes\n"
              "docs/sub/deep.bin\t > ./out/docs/sub/deep.bin\tsize: 70000 Bytes\n"
              "notime\t > ./out/notime\tsize: 7 Bytes\n");
    // The exact list also shows that no temporary file stays behind and that the empty directory
    // is created.
    EXPECT_EQ(tree_of(dir / "out"),
              std::vector<std::string>({"a.txt", "docs", "docs/empty", "docs/sub",
                                        "docs/sub/deep.bin", "hollow", "notime"}));
    // Times first: reading a file may move its access time.
    EXPECT_EQ(iwtest::mtime_of(dir / "out/a.txt"), 1600000000);
    EXPECT_EQ(iwtest::atime_of(dir / "out/a.txt"), 1600000000);
    // The 64-bit constant keeps the expected value positive.
    EXPECT_EQ(iwtest::mtime_of(dir / "out/docs/sub/deep.bin"), 0x80000001LL);
    EXPECT_EQ(iwtest::atime_of(dir / "out/docs/sub/deep.bin"), 0x80000001LL);
    EXPECT_EQ(iwtest::mtime_of(dir / "out/docs/empty"), 12345);
    EXPECT_EQ(read_file(dir / "out/a.txt"), "alpha\n");
    EXPECT_EQ(read_file(dir / "out/docs/sub/deep.bin"), std::string(70000, 'd'));
    EXPECT_EQ(read_file(dir / "out/docs/empty"), "");
    // Without a stored time the file keeps the time of its writing.
    EXPECT_GT(iwtest::mtime_of(dir / "out/notime"), 1700000000);
    struct stat st;
    ASSERT_EQ(stat((dir / "out/hollow").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
}

TEST(Unpack, OverwritesFilesAndUsesExistingDirectories) {
    TempDir dir;
    build_sample(dir / "s.img");
    iwtest::make_dirs(dir / "out/docs");
    // 30 bytes against the 6 that replace them: if the file were overwritten without being cut,
    // the old tail would remain.
    write_file(dir / "out/a.txt", "a much longer previous content");
    // A file the image knows nothing of has to survive, since unpack merges into an existing
    // directory and does not clear it.
    write_file(dir / "out/docs/unrelated", "kept");
    auto run = run_tool({"-u", "out/", "s.img"}, dir.path());
    ASSERT_EQ(run.status, 0) << run.err;
    // A destination with a "/" is taken as given, and it exists already.
    EXPECT_EQ(run.out.find("Directory "), std::string::npos);
    // Unlike plain "out", the destination "out/" gets no "./" in front.
    EXPECT_NE(run.out.find("a.txt\t > out/a.txt\tsize: 6 Bytes\n"), std::string::npos);
    EXPECT_EQ(read_file(dir / "out/a.txt"), "alpha\n");
    EXPECT_EQ(read_file(dir / "out/docs/unrelated"), "kept");
}

TEST(Unpack, DestinationWhoseParentIsMissingFails) {
    TempDir dir;
    build_sample(dir / "s.img");
    auto run = run_tool({"-u", "missing/out", "s.img"}, dir.path());
    EXPECT_EQ(run.status, 1);
    // The attempt is announced on standard output before it fails, and nothing follows because no
    // file is tried.
    EXPECT_EQ(run.out, "Directory missing/out/ does not exists. Try to create it.\n");
    EXPECT_EQ(run.err,
              "Can not create directory!!!\n"
              "error: can't create directory missing/out/: No such file or directory\n");
    // Only the last directory of the destination may be created; missing parents are not made
    // along the way.
    EXPECT_FALSE(file_exists(dir / "missing"));
}

TEST(Unpack, SubdirectoryTheHostRefusesIsSkippedAndTheRestUnpacked) {
    TempDir dir;
    build_sample(dir / "s.img");
    iwtest::make_dirs(dir / "out");
    write_file(dir / "out/docs", "a file where the image has a directory");
    auto run = run_tool({"-u", "out", "s.img"}, dir.path());
    EXPECT_EQ(run.status, 1);
    // The refused directory is reported twice in this run. The full comparison pins that count, so
    // a change in how often creation is tried shows up here.
    EXPECT_EQ(run.err,
              "Can not create directory!!!\n"
              "error: can't create directory ./out/docs/: File exists\n"
              "Can not create directory!!!\n"
              "error: can't create directory ./out/docs/: File exists\n");
    EXPECT_NE(run.out.find("Directory ./out/docs/ does not exists. Try to create it.\n"),
              std::string::npos)
        << run.out;
    // Entries beside the refused directory are still written, although the status is already bound
    // to be 1.
    EXPECT_EQ(read_file(dir / "out/a.txt"), "alpha\n");
    EXPECT_EQ(read_file(dir / "out/notime"), "no time");
    // The file in the way is left as it was, neither removed nor replaced.
    EXPECT_EQ(read_file(dir / "out/docs"), "a file where the image has a directory");
}

TEST(Unpack, ImageThatDoesNotMountFailsBeforeTouchingTheHost) {
    TempDir dir;
    build_sample(dir / "s.img");
    // As long as four blocks of 4096 bytes, but without a superblock anywhere.
    write_file(dir / "junk.img", std::string(16384, 'j'));
    struct Case {
        std::vector<std::string> args;
        std::string err_start;
    };
    // A block size given with -b that contradicts a readable image is named in the error. For the
    // junk file the message depends on -b: without it the search for a superblock fails, with it
    // the mount does.
    const Case cases[] = {
        {{"-u", "out", "s.img", "-b", "512"},
         "error: image file 's.img' has a block size of 4096, not 512"},
        {{"-u", "out", "junk.img"},
         "error: no file-system superblock found in image file "
         "'junk.img'"},
        {{"-u", "out", "junk.img", "-b", "4096"},
         "error: can't mount image file 'junk.img'"},
        {{"-u", "out", "s.img", "-b", "96"},
         "error: image file 's.img' has a block size of 4096, not 96"},
    };
    for (const Case &c : cases) {
        auto run = run_tool(c.args, dir.path());
        EXPECT_EQ(run.status, 1) << c.args[2];
        auto lines = iwtest::tool_lines(run.err);
        ASSERT_EQ(lines.size(), 1u) << run.err;
        // Only the start is compared, which leaves room for a reason after it.
        EXPECT_EQ(lines[0].rfind(c.err_start, 0), 0u) << lines[0];
        // The image has to be mounted before the destination is created, or a failed run would
        // leave an empty directory.
        EXPECT_FALSE(file_exists(dir / "out"));
    }
}

TEST(Unpack, HostileNamesNeverReachOutsideTheDestination) {
    TempDir dir;
    iwtest::make_dirs(dir / "work");
    {
        ImageBuilder image;
        image.mkdir("real");
        image.file("real/payload", "payload");
        lfs_block_t real[2];
        image.pair_of("real", real);
        image.raw_file("/", "../escaped.txt", "escaped");
        image.raw_file("/", "..", "dotdot file");
        image.raw_dir("/", "..", real);
        image.raw_dir("/", ".", real);
        image.raw_dir("/", "x/../../up", real);
        image.raw_file("/", "", "no name");
        image.raw_file("/", std::string("a\0b", 3), "nul");
        image.raw_file("real", "../../../abs", "deep escape");
        // Real entries that the hostile names resolve to inside the image
        // (".." at the root stays at the root), so only the name check stands
        // between them and a write outside.
        image.file("escaped.txt", "real escaped");
        image.file("abs", "real abs");
        image.file("fine.txt", "fine");
        image.save(dir / "work/hostile.img");
    }
    auto run = run_tool({"-u", "out", "hostile.img"}, dir / "work");
    EXPECT_EQ(run.status, 1);
    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(
        tree_of(dir.path()),
        std::vector<std::string>({"work", "work/hostile.img", "work/out", "work/out/abs",
                                  "work/out/escaped.txt", "work/out/fine.txt",
                                  "work/out/real", "work/out/real/payload"}));
    EXPECT_EQ(read_file(dir / "work/out/escaped.txt"), "real escaped");
    EXPECT_EQ(read_file(dir / "work/out/fine.txt"), "fine");
    auto errors = lines_of(run.err);
    EXPECT_EQ(errors.size(), 8u) << run.err;
    for (const auto &line : errors) {
        EXPECT_EQ(line.rfind("damage: /", 0), 0u) << line;
    }
}

TEST(Unpack, PlantedLinksInTheDestinationAreNeverFollowed) {
    TempDir dir;
    {
        ImageBuilder image;
        image.file("a.txt", "from image");
        image.time4("a.txt", 1);
        image.mkdir("docs");
        image.file("docs/readme.txt", "readme");
        image.time4("docs/readme.txt", 2);
        image.file("z.txt", "z");
        image.save(dir / "s.img");
    }
    iwtest::make_dirs(dir / "outside");
    write_file(dir / "victim.txt", "victim");
    iwtest::set_mtime(dir / "victim.txt", 1000000000);
    iwtest::make_dirs(dir / "out");
    // Both targets resolve from out/, so they point at the outside directory and the victim file
    // beside it.
    ASSERT_EQ(symlink("../outside", (dir / "out/docs").c_str()), 0);
    ASSERT_EQ(symlink("../victim.txt", (dir / "out/a.txt").c_str()), 0);
    auto run = run_tool({"-u", "out", "s.img"}, dir.path());
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(tree_of(dir / "outside").empty());
    EXPECT_EQ(read_file(dir / "victim.txt"), "victim");
    // The image stores time 1 for a.txt, so setting times through the link would show here even if
    // no byte were written.
    EXPECT_EQ(iwtest::mtime_of(dir / "victim.txt"), 1000000000);
    EXPECT_NE(run.err.find("./out/docs/ is a symbolic link"), std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("./out/a.txt is a symbolic link"), std::string::npos)
        << run.err;
    EXPECT_NE(run.out.find("Can not unpack a.txt!\n"), std::string::npos) << run.out;
    // The rest of the image is still unpacked.
    EXPECT_EQ(read_file(dir / "out/z.txt"), "z");
}

TEST(Unpack, DestinationThatIsALinkIsTheUsersChoice) {
    TempDir dir;
    build_sample(dir / "s.img");
    iwtest::make_dirs(dir / "real-out");
    // Here the destination itself is the link, and it is followed, in contrast to links found
    // below the destination, which are refused.
    ASSERT_EQ(symlink("real-out", (dir / "out").c_str()), 0);
    auto run = run_tool({"-u", "out", "s.img"}, dir.path());
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(read_file(dir / "real-out/a.txt"), "alpha\n");
}

TEST(Unpack, DirectoryLoopEndsWithStatusOne) {
    TempDir dir;
    {
        ImageBuilder image;
        image.mkdir("a");
        image.file("a/f", "f");
        // Makes "a/again" lead to the root directory of the image, so a walk without a check would
        // go on through a/again/a/again without end.
        image.raw_dir("a", "again", fs_instance.root);
        image.save(dir / "loop.img");
    }
    iwtest::RunOptions quick;
    // Bounds the run, so an endless descent is reported as a timeout.
    quick.timeout_seconds = 60;
    auto run = run_tool({"-u", "out", "loop.img"}, dir.path(), quick);
    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(run.status, 1);
    // The loop costs only the entry that causes it; the file beside it is still unpacked.
    EXPECT_EQ(read_file(dir / "out/a/f"), "f");
    EXPECT_NE(run.err.find("leads back"), std::string::npos) << run.err;
}

namespace {

// The size and a digest of `bytes`, short enough to show in a failure.
std::string content_digest(const std::string &bytes) {
    return std::to_string(bytes.size()) + ":" +
           std::to_string(std::hash<std::string>()(bytes));
}

// Every path below `root` with its kind, bytes and modification time, one
// line each, sorted: two unpacked trees are alike when these are equal.
std::string tree_picture(const std::string &root) {
    std::string picture;
    for (const std::string &path : tree_of(root)) {
        std::string full = root + "/" + path;
        struct stat st;
        EXPECT_EQ(lstat(full.c_str(), &st), 0) << full;
        picture +=
            path + (S_ISDIR(st.st_mode) ? " dir " : " file ") +
            std::to_string((long long)st.st_mtime) + " " +
            (S_ISREG(st.st_mode) ? content_digest(read_file(full)) : std::string()) +
            "\n";
    }
    return picture;
}

// Four timed directories of timed files of many sizes, one of them damaged
// (a skip-list past the end of the image) in the middle of the second.
void build_wide(const std::string &path) {
    ImageBuilder image;
    for (int d = 0; d < 4; d++) {
        std::string dir = "d" + std::to_string(d);
        image.mkdir(dir);
        for (int f = 0; f < 12; f++) {
            std::string name = dir + "/f" + std::to_string(f);
            image.file(name, std::string((size_t)(f * f * 37 + d), (char)('a' + f)));
            image.time4(name, 1000000000u + (uint32_t)(d * 100 + f));
        }
        if (d == 1) {
            image.raw_ctz_file("/" + dir, "f6x", 100000, 100);
        }
        image.time4(dir, 900000000u + (uint32_t)d);
    }
    image.save(path);
}

}  // namespace

// The same image into the same prepared destination with 1, 2 and 8 writers:
// the same files, times, lines and status, although files are written out
// of order and a host failure and an image failure sit between them.
TEST(UnpackWriters, AnyNumberOfWritersGivesTheSingleWritersResult) {
    TempDir dir;
    build_wide(dir / "w.img");
    struct Result {
        std::string jobs;
        iwtest::ToolRun run;
        std::string tree;
    };
    std::vector<Result> results;
    for (const char *jobs : {"1", "2", "8", "8", "8"}) {
        std::string out = "out" + std::to_string(results.size());
        // a directory where the image has a file: refused, the rest unpacked
        iwtest::make_dirs(dir / (out + "/d2/f5"));
        write_file(dir / (out + "/d2/f5/inside"), "kept");
        iwtest::set_mtime(dir / (out + "/d2/f5/inside"), 700000000);
        iwtest::set_mtime(dir / (out + "/d2/f5"), 700000000);
        auto run = run_tool({"-u", out, "-j", jobs, "w.img"}, dir.path());
        for (std::string *text : {&run.out, &run.err}) {
            for (size_t at; (at = text->find(out)) != std::string::npos;) {
                text->replace(at, out.size(), "OUT");
            }
        }
        results.push_back({jobs, run, tree_picture(dir / out)});
    }
    const Result &single = results[0];
    EXPECT_EQ(single.run.status, 1);
    EXPECT_NE(single.run.err.find("OUT/d2/f5 is not a regular file"), std::string::npos)
        << single.run.err;
    EXPECT_NE(
        single.run.err.find("damage: /d1/f6x: data blocks lie outside the device\n"),
        std::string::npos)
        << single.run.err;
    EXPECT_NE(single.run.out.find("Can not unpack f5!\n"), std::string::npos);
    EXPECT_NE(single.run.out.find("d3/f11\t > ./OUT/d3/f11\tsize: "), std::string::npos);
    for (const Result &r : results) {
        EXPECT_EQ(r.run.status, single.run.status) << "-j " << r.jobs;
        EXPECT_EQ(r.run.out, single.run.out) << "-j " << r.jobs;
        EXPECT_EQ(r.run.err, single.run.err) << "-j " << r.jobs;
        EXPECT_EQ(r.tree, single.tree) << "-j " << r.jobs;
    }
    // every directory keeps its stored time although its files came after it
    for (int d = 0; d < 4; d++) {
        for (size_t i = 0; i < results.size(); i++) {
            EXPECT_EQ(iwtest::mtime_of(
                          dir / ("out" + std::to_string(i) + "/d" + std::to_string(d))),
                      900000000 + d)
                << "-j " << results[i].jobs;
        }
    }
    EXPECT_EQ(iwtest::mtime_of(dir / "out2/d3/f7"), 1000000307);
    EXPECT_EQ(read_file(dir / "out2/d2/f5/inside"), "kept");
}

TEST(UnpackWriters, WriterCountIsCheckedAndTakenByUnpackOnly) {
    TempDir dir;
    build_sample(dir / "s.img");
    struct Case {
        std::vector<std::string> args;
        const char *error;
    };
    const Case cases[] = {
        {{"-l", "-j", "2", "s.img"}, "error: list does not take -j"},
        {{"-u", "out", "--jobs", "0", "s.img"}, "error: -j '0'"},
        {{"-u", "out", "-j", "65", "s.img"}, "error: -j '65'"},
        {{"-u", "out", "-j", "two", "s.img"}, "error: -j 'two'"},
    };
    for (const Case &c : cases) {
        auto run = run_tool(c.args, dir.path());
        EXPECT_NE(run.status, 0) << c.args[2];
        EXPECT_EQ(run.err.rfind(c.error, 0), 0u) << run.err;
        EXPECT_FALSE(file_exists(dir / "out"));
    }
}

// Files handed to writers hold their directory open until written: a chain
// of levels each with a file before its subdirectory stays within a small
// open-files limit, and every level still gets its time after its file.
TEST(UnpackWriters, DeepLevelsOfFilesStayWithinTheOpenFilesLimit) {
    constexpr int kLevels = 200;
    TempDir dir;
    std::string path;
    {
        ImageBuilder image(3 * kLevels + 64, 512);
        for (int level = 0; level < kLevels; level++) {
            path += level == 0 ? "a" : "/a";
            image.mkdir(path);
            image.file(path + "/0", std::to_string(level));
            image.time4(path, 1500000000u + (uint32_t)level);
        }
        image.save(dir / "deep.img");
    }
    iwtest::RunOptions limited;
    limited.open_files_limit = 64;
    limited.timeout_seconds = 120;
    auto run = run_tool({"-u", "out", "-q", "-j", "8", "deep.img", "-b", "512"},
                        dir.path(), limited);
    EXPECT_EQ(run.status, 0) << run.err.substr(0, 500);
    EXPECT_EQ(run.err, "");
    std::string level_path = dir / "out";
    for (int level = 0; level < kLevels; level++) {
        level_path += "/a";
        EXPECT_EQ(read_file(level_path + "/0"), std::to_string(level)) << level;
        EXPECT_EQ(iwtest::mtime_of(level_path), 1500000000 + level) << level;
    }
}

namespace {

// One timed directory of 170 timed files, a few of them spanning blocks,
// and a damaged one (a skip-list past the end of the image) late in it.
void build_big_directory(const std::string &path) {
    // blocks large enough that the directory is one pair, the damaged entry
    // appended last in it and in name order
    ImageBuilder image(128, 16384);
    image.mkdir("big");
    for (int f = 0; f < 170; f++) {
        char name[16];
        std::snprintf(name, sizeof(name), "big/f%03d", f);
        size_t size = f % 40 == 7 ? 20000 + (size_t)f : (size_t)(f % 3);
        image.file(name, std::string(size, (char)('a' + f % 26)));
        image.time4(name, 1100000000u + (uint32_t)f);
    }
    image.raw_ctz_file("/big", "z", 100000, 100);
    image.time4("big", 950000000u);
    image.save(path);
}

}  // namespace

// Past its first files a large directory's files are written by other
// means; into a fresh destination and into one holding a directory and a
// hard-linked file under names of the image, 1, 2 and 8 writers give the
// same files, times, lines and status.
TEST(UnpackWriters, LargeDirectoryGivesTheSingleWritersResult) {
    TempDir dir;
    build_big_directory(dir / "big.img");
    for (bool prepared : {false, true}) {
        std::vector<std::pair<std::string, iwtest::ToolRun>> runs;
        std::vector<std::string> trees;
        for (const char *jobs : {"1", "2", "8"}) {
            std::string out = std::string(prepared ? "prepared" : "fresh") + jobs;
            if (prepared) {
                iwtest::make_dirs(dir / (out + "/big/f140"));
                write_file(dir / (out + "/big/f140/inside"), "kept");
                write_file(dir / (out + "/big/f145"), "old");
                ASSERT_EQ(link((dir / (out + "/big/f145")).c_str(),
                               (dir / (out + "/keep")).c_str()),
                          0);
            }
            auto run =
                run_tool({"-u", out, "-j", jobs, "-b", "16384", "big.img"}, dir.path());
            for (std::string *text : {&run.out, &run.err}) {
                for (size_t at; (at = text->find(out)) != std::string::npos;) {
                    text->replace(at, out.size(), "OUT");
                }
            }
            EXPECT_EQ(run.status, 1) << out;
            EXPECT_NE(run.err.find("damage: /big/z: data blocks lie outside"),
                      std::string::npos)
                << run.err;
            EXPECT_EQ(iwtest::mtime_of(dir / (out + "/big")), 950000000) << out;
            EXPECT_EQ(iwtest::mtime_of(dir / (out + "/big/f169")), 1100000169) << out;
            EXPECT_EQ(read_file(dir / (out + "/big/f167")), std::string(20167, 'l'));
            EXPECT_FALSE(file_exists(dir / (out + "/big/z"))) << out;
            if (prepared) {
                EXPECT_NE(run.err.find("OUT/big/f140 is not a regular file"),
                          std::string::npos)
                    << run.err;
                EXPECT_EQ(read_file(dir / (out + "/big/f140/inside")), "kept");
                EXPECT_EQ(read_file(dir / (out + "/big/f145")), std::string(1, 'p'));
                EXPECT_EQ(read_file(dir / (out + "/keep")), "old");
            }
            runs.emplace_back(jobs, run);
            trees.push_back(tree_picture(dir / out));
        }
        for (size_t i = 1; i < runs.size(); i++) {
            EXPECT_EQ(runs[i].second.out, runs[0].second.out) << "-j " << runs[i].first;
            EXPECT_EQ(runs[i].second.err, runs[0].second.err) << "-j " << runs[i].first;
            EXPECT_EQ(trees[i], trees[0]) << "-j " << runs[i].first;
        }
    }
}
