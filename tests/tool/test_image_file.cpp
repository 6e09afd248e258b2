// Loading the image file for list and unpack: a requested size the file
// cannot fill fails before the RAM flash is sized, and an image path that
// names a directory says so. Saving a new one: the same bytes whether its
// file was made ahead or at the end, and nothing else left behind.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "image_builder.h"
#include "run_tool.h"

using iwtest::ImageBuilder;
using iwtest::run_tool;
using iwtest::TempDir;

TEST(ImageFile, SizeLargerThanTheFileFailsBeforeSizingTheFlash) {
    TempDir dir;
    {
        ImageBuilder image(4);
        image.save(dir / "small.img");  // 16 KiB
    }
    for (const char *action : {"-l", "-u"}) {
        std::vector<std::string> args = {action};
        if (std::string(action) == "-u") {
            args.push_back("out");
        }
        args.insert(args.end(), {"-s", "2147483647", "small.img"});
        auto run = run_tool(args, dir.path());
        EXPECT_EQ(run.status, 1) << action;
        EXPECT_EQ(run.err,
                  "error: can't read 2147483647 bytes of image file 'small.img': "
                  "it holds 16384\n")
            << action;
        EXPECT_FALSE(iwtest::file_exists(dir / "out"));
    }
    // Only the children ran: none of them came near the 2 GiB it asked for.
    struct rusage usage;
    ASSERT_EQ(getrusage(RUSAGE_CHILDREN, &usage), 0);
    EXPECT_LT(usage.ru_maxrss, 512L * 1024) << "KiB";
}

TEST(ImageFile, ImagePathThatIsADirectorySaysSo) {
    TempDir dir;
    iwtest::make_dirs(dir / "img.d");
    for (const char *action : {"-l", "-u"}) {
        std::vector<std::string> args = {action};
        if (std::string(action) == "-u") {
            args.push_back("out");
        }
        args.push_back("img.d");
        auto run = run_tool(args, dir.path());
        EXPECT_EQ(run.status, 1) << action;
        EXPECT_EQ(run.err, "error: image file 'img.d' is a directory\n") << action;
    }
}

namespace {

// The names in `dir`, sorted.
std::vector<std::string> names_in(const std::string &dir) {
    std::vector<std::string> names;
    for (const auto &e : std::filesystem::directory_iterator(dir)) {
        names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

// Create fills the new file ahead while it packs (by default) or writes it
// whole at the end (-j 1): the bytes are the same either way, an old image
// is replaced whole and keeps its mode, a link leads to the file replaced,
// and a failed write leaves the old image and nothing beside it.
TEST(ImageFile, CreateSavesTheSameBytesWhicheverWayItsFileIsMade) {
    TempDir dir;
    iwtest::make_dirs(dir / "src/sub");
    iwtest::make_dirs(dir / "keep");
    iwtest::write_file(dir / "src/a.txt", std::string(10000, 'a'));
    iwtest::write_file(dir / "src/sub/b.txt", "b");
    iwtest::RunOptions epoch;
    epoch.env["SOURCE_DATE_EPOCH"] = "1000";
    auto ref = run_tool({"-q", "-c", "src", "-s", "64K", "-j", "1", "ref.img"},
                        dir.path(), epoch);
    ASSERT_EQ(ref.status, 0) << ref.err;
    const std::string want = iwtest::read_file(dir / "ref.img");
    ASSERT_EQ(want.size(), 65536u);
    const std::string old(1 << 20, 'x');
    mode_t mask = umask(0);
    umask(mask);
    const std::string target = dir / "keep/t.img";
    for (const char *jobs : {"1", "3", ""}) {
        for (bool existing : {false, true}) {
            for (bool linked : {false, true}) {
                if (linked && !existing) {
                    continue;  // a dangling link is replaced itself
                }
                std::string shown = std::string("-j '") + jobs + "' existing " +
                                    std::to_string(existing) + " linked " +
                                    std::to_string(linked);
                unlink(target.c_str());
                unlink((dir / "l.img").c_str());
                if (existing) {
                    iwtest::write_file(target, old);
                    ASSERT_EQ(chmod(target.c_str(), 0640), 0);
                }
                if (linked) {
                    ASSERT_EQ(symlink("keep/t.img", (dir / "l.img").c_str()), 0);
                }
                std::vector<std::string> args = {"-q", "-c", "src", "-s", "64K"};
                if (*jobs != '\0') {
                    args.insert(args.end(), {"-j", jobs});
                }
                args.push_back(linked ? "l.img" : "keep/t.img");
                auto run = run_tool(args, dir.path(), epoch);
                EXPECT_EQ(run.status, 0) << shown << run.err;
                EXPECT_EQ(run.err, "") << shown;
                EXPECT_TRUE(iwtest::read_file(target) == want) << shown;
                struct stat st;
                ASSERT_EQ(stat(target.c_str(), &st), 0) << shown;
                EXPECT_EQ(st.st_mode & 07777, existing ? 0640u : 0666u & ~mask) << shown;
                if (linked) {
                    EXPECT_TRUE(std::filesystem::is_symlink(dir / "l.img")) << shown;
                }
                EXPECT_EQ(names_in(dir / "keep"), std::vector<std::string>{"t.img"})
                    << shown;

                // A host that takes no more than half the image.
                iwtest::write_file(target, old);
                iwtest::RunOptions limited = epoch;
                limited.file_size_limit = 32768;
                run = run_tool(args, dir.path(), limited);
                EXPECT_EQ(run.status, 1) << shown;
                EXPECT_EQ(
                    iwtest::lines_of(run.err),
                    std::vector<std::string>({"error: can't write image file '" +
                                                  args.back() + "': File too large",
                                              "error: no image written; '" + args.back() +
                                                  "' is left as it was"}))
                    << shown;
                EXPECT_TRUE(iwtest::read_file(target) == old) << shown;
                EXPECT_EQ(names_in(dir / "keep"), std::vector<std::string>{"t.img"})
                    << shown;
            }
        }
    }
}
