// Loading the image file for list and unpack: a requested size the file
// cannot fill fails before the RAM flash is sized, and an image path that
// names a directory says so.
#include <gtest/gtest.h>
#include <sys/resource.h>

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
