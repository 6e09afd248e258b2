// Unpack into destinations an attacker prepared beforehand: FIFOs, hard and
// symbolic links to files outside, links at every level, a directory the
// host refuses to write. Unpack never blocks, never writes through what it
// finds, and nothing outside the destination changes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "image_builder.h"
#include "run_tool.h"

using iwtest::ImageBuilder;
using iwtest::read_file;
using iwtest::run_tool;
using iwtest::TempDir;
using iwtest::write_file;

namespace {

// Runs unpack against destinations that already hold obstacles, and checks both the refusal and
// that the world outside is unchanged. The first test is driven by a table: every case gets a new
// directory with the image, a victim file and an empty outside directory, then its prepare step
// runs, then the tool, then the common checks and the case's own check. The second test covers
// refusals by the host and pins the messages that name the path and the reason.
void build_image(const std::string &path) {
    ImageBuilder image;
    image.file("a.txt", "from image");
    image.time4("a.txt", 1);
    image.mkdir("docs");
    image.file("docs/readme.txt", "readme");
    image.mkdir("docs/sub");
    image.file("docs/sub/deep.txt", "deep");
    image.file("z.txt", "z");
    image.save(path);
}

struct Prepared {
    const char *name;
    // Prepares `dir`/out; `dir`/victim.txt and `dir`/outside/ exist.
    std::function<void(const TempDir &)> prepare;
    // Expected exit status. It is 0 only for the hard links, which unpack can replace; the other
    // obstacles leave an entry undone and give 1.
    int status;
    // Further checks of the destination after the run.
    std::function<void(const TempDir &, const iwtest::ToolRun &)> check;
};

// The target is stored as given and resolves from the directory that holds the link, not from the
// working directory. So "../victim.txt" suits a link in out/, while one in out/docs/ needs
// "../../victim.txt".
void link_to(const std::string &target, const std::string &at) {
    ASSERT_EQ(symlink(target.c_str(), at.c_str()), 0) << at;
}

}  // namespace

TEST(PreparedDestination, NothingOutsideChangesAndNothingBlocks) {
    const Prepared cases[] = {
        {"FIFO where the image has a file",
         [](const TempDir &dir) {
             // Opening a FIFO for writing normally waits for a reader, and none ever comes here. A
             // tool that opened it plainly would hang until the timeout.
             ASSERT_EQ(mkfifo((dir / "out/a.txt").c_str(), 0644), 0);
         },
         1,
         [](const TempDir &dir, const iwtest::ToolRun &run) {
             struct stat st;
             // lstat looks at the name itself, so this shows that the FIFO was neither removed nor
             // replaced.
             ASSERT_EQ(lstat((dir / "out/a.txt").c_str(), &st), 0);
             EXPECT_TRUE(S_ISFIFO(st.st_mode));
             EXPECT_NE(run.err.find("./out/a.txt is not a regular file"),
                       std::string::npos)
                 << run.err;
             EXPECT_NE(run.out.find("Can not unpack a.txt!\n"), std::string::npos);
         }},
        {"FIFO two levels down",
         [](const TempDir &dir) {
             iwtest::make_dirs(dir / "out/docs/sub");
             ASSERT_EQ(mkfifo((dir / "out/docs/sub/deep.txt").c_str(), 0644), 0);
         },
         1, [](const TempDir &, const iwtest::ToolRun &) {}},
        {"hard links to a file outside, at two levels",
         [](const TempDir &dir) {
             iwtest::make_dirs(dir / "out/docs");
             // A hard link is the victim's own inode under another name, so truncating or writing
             // it in place would change the victim. Status 0 is still expected, which means the
             // name must be given a new file.
             ASSERT_EQ(link((dir / "victim.txt").c_str(), (dir / "out/a.txt").c_str()),
                       0);
             ASSERT_EQ(link((dir / "victim.txt").c_str(),
                            (dir / "out/docs/readme.txt").c_str()),
                       0);
         },
         0,
         [](const TempDir &dir, const iwtest::ToolRun &) {
             EXPECT_EQ(read_file(dir / "out/a.txt"), "from image");
             // The time stored in the image, 1, lands on the new file, while the victim must keep
             // 1000000000. One shared inode could not satisfy both checks.
             EXPECT_EQ(iwtest::mtime_of(dir / "out/a.txt"), 1);
             EXPECT_EQ(read_file(dir / "out/docs/readme.txt"), "readme");
             // No replacement file is left behind.
             EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "out"),
                                     std::filesystem::directory_iterator()),
                       3);
         }},
        {"symbolic link to a file outside, at the top",
         [](const TempDir &dir) { link_to("../victim.txt", dir / "out/a.txt"); }, 1,
         [](const TempDir &dir, const iwtest::ToolRun &run) {
             EXPECT_NE(run.err.find("./out/a.txt is a symbolic link"), std::string::npos)
                 << run.err;
             EXPECT_EQ(read_file(dir / "out/docs/readme.txt"), "readme");
         }},
        {"symbolic link to a directory outside, one level down",
         [](const TempDir &dir) { link_to("../outside", dir / "out/docs"); }, 1,
         [](const TempDir &, const iwtest::ToolRun &run) {
             EXPECT_NE(run.err.find("./out/docs/ is a symbolic link"), std::string::npos)
                 << run.err;
         }},
        {"symbolic links two and three levels down",
         [](const TempDir &dir) {
             // Here docs is a real directory, so the links are met only after unpack has gone down
             // into it.
             iwtest::make_dirs(dir / "out/docs");
             link_to("../../victim.txt", dir / "out/docs/readme.txt");
             link_to("../../outside", dir / "out/docs/sub");
         },
         1,
         [](const TempDir &dir, const iwtest::ToolRun &) {
             EXPECT_EQ(read_file(dir / "out/a.txt"), "from image");
         }},
    };
    iwtest::RunOptions quick;
    // Turns a blocked run into a failed check instead of a test that never ends.
    quick.timeout_seconds = 20;
    for (const Prepared &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        build_image(dir / "s.img");
        write_file(dir / "victim.txt", "victim");
        // A fixed time far in the past makes even a rewrite with the same bytes, or a time set
        // through a link, visible. Making a hard link to the file later does not alter its
        // modification time.
        iwtest::set_mtime(dir / "victim.txt", 1000000000);
        iwtest::make_dirs(dir / "outside");
        // The prepare steps rely on out/ existing, and they must run before the tool does.
        iwtest::make_dirs(dir / "out");
        c.prepare(dir);
        auto run = run_tool({"-u", "out", "s.img"}, dir.path(), quick);
        EXPECT_FALSE(run.timed_out);
        EXPECT_EQ(run.status, c.status) << run.err;
        EXPECT_EQ(read_file(dir / "victim.txt"), "victim");
        EXPECT_EQ(iwtest::mtime_of(dir / "victim.txt"), 1000000000);
        EXPECT_TRUE(std::filesystem::is_empty(dir / "outside"));
        // The rest of the image is still unpacked.
        EXPECT_EQ(read_file(dir / "out/z.txt"), "z");
        // Runs last because it is specific to the case; the checks above hold for every case
        // whatever its status.
        c.check(dir, run);
    }
}

// A file or directory the host refuses: the old lines stay, and one line on
// standard error names the host path and the system's reason.
TEST(PreparedDestination, HostRefusalsNameThePathAndTheReason) {
    TempDir dir;
    build_image(dir / "s.img");

    // No room for any byte of a file.
    iwtest::RunOptions no_room;
    // With a limit of zero even the first byte is refused, and the system reports "File too
    // large". The file can be created but not filled.
    no_room.file_size_limit = 0;
    auto run = run_tool({"-u", "out", "s.img"}, dir.path(), no_room);
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.out.find("Can not unpack a.txt!\n"), std::string::npos) << run.out;
    EXPECT_NE(run.err.find("error: can't write ./out/a.txt: File too large\n"),
              std::string::npos)
        << run.err;

    // A file where the image has a directory.
    iwtest::make_dirs(dir / "out2");
    // A plain file already holds the name, so creating the directory fails with "File exists".
    write_file(dir / "out2/docs", "in the way");
    run = run_tool({"-u", "out2", "s.img"}, dir.path());
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("Can not create directory!!!\n"
                           "error: can't create directory ./out2/docs/: File exists\n"),
              std::string::npos)
        << run.err;

    // A directory without write permission; the superuser is not refused.
    if (geteuid() != 0) {
        iwtest::make_dirs(dir / "ro");
        // Mode 0555 still lets the directory be read and entered; only making new names in it is
        // refused. That hits the file a.txt and the directory docs alike, so both are looked for
        // below.
        ASSERT_EQ(chmod((dir / "ro").c_str(), 0555), 0);
        run = run_tool({"-u", "ro", "s.img"}, dir.path());
        EXPECT_EQ(run.status, 1);
        EXPECT_NE(run.err.find("./ro/a.txt: Permission denied\n"), std::string::npos)
            << run.err;
        EXPECT_NE(run.err.find("./ro/docs/: Permission denied\n"), std::string::npos)
            << run.err;
    }
}
