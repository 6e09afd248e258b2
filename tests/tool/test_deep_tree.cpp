// Trees deeper than the host can name by path. Unpack holds a bounded number
// of host directories open and reaches the others again by name, never
// through a link. The walks of list, unpack, check and info keep their
// state on an explicit stack with one path buffer: a chain thousands of
// levels deep, whose paths pass any path limit, is walked whole on a small
// stack and in memory that per-level path copies would overrun.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "image_builder.h"
#include "run_tool.h"

using iwtest::ImageBuilder;
using iwtest::read_file;
using iwtest::run_tool;
using iwtest::TempDir;

TEST(DeepTree, LevelsFarBeyondTheOpenFilesLimitUnpack) {
    constexpr int kLevels = 300;
    TempDir dir;
    std::string path;
    {
        ImageBuilder image(2 * kLevels + 64, 512);
        for (int level = 0; level < kLevels; level++) {
            path += level == 0 ? "a" : "/a";
            image.mkdir(path);
            // Every 25th level holds a file after its subdirectory, so
            // the walk must come back to levels it no longer holds open.
            if (level % 25 == 0) {
                image.file(path + "/z", std::to_string(level));
            }
        }
        image.file(path + "/leaf", "leaf");
        image.save(dir / "deep.img");
    }
    iwtest::RunOptions limited;
    limited.open_files_limit = 64;
    limited.timeout_seconds = 120;
    auto run = run_tool({"-u", "out", "deep.img", "-b", "512"}, dir.path(), limited);
    EXPECT_EQ(run.status, 0) << run.err.substr(0, 500);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(read_file(dir / ("out/" + path + "/leaf")), "leaf");
    std::string level_path = dir / "out";
    for (int level = 0; level < kLevels; level++) {
        level_path += "/a";
        if (level % 25 == 0) {
            EXPECT_EQ(read_file(level_path + "/z"), std::to_string(level)) << level;
        }
    }
}

namespace {

// A chain of directories "level" 2,500 deep (15,000 characters of path at
// the bottom) on 128-byte blocks; every 250th level holds a file "z" after
// its subdirectory, and the bottom one a file "leaf" of several blocks.
constexpr int kChainLevels = 2500;
constexpr int kFileEvery = 250;
const char kLevelName[] = "level";

// Where the unpacked chains go: thousands of host directories are removed
// at once from memory, slowly from a busy disk.
std::string host_tree_base() {
    if (access("/dev/shm", W_OK) == 0) {
        return "/dev/shm";
    }
    const char *base = std::getenv("TMPDIR");
    return base != nullptr && *base ? base : "/tmp";
}

std::string level_file(int level) {
    return "z at level " + std::to_string(level);
}

std::string leaf_content() {
    std::string content;
    for (int i = 0; i < 100; i++) {
        content += "leaf line " + std::to_string(i) + "\n";
    }
    return content;
}

std::string chain_path(int levels) {
    std::string path;
    for (int level = 0; level < levels; level++) {
        path += std::string("/") + kLevelName;
    }
    return path;
}

bool holds_file(int level) {
    return level % kFileEvery == 0;
}

class DeepChain : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir();
        save_chain("deep.img", false);
        save_chain("loop.img", true);
        ImageBuilder(8192, 128).save(*dir_ / "empty.img");
    }
    // The chain; with `loop` its bottom also holds an entry "back" that
    // leads to the top level, as only damage makes.
    static void save_chain(const std::string &name, bool loop) {
        ImageBuilder image(8192, 128);
        std::string path;
        for (int level = 0; level < kChainLevels; level++) {
            path += std::string("/") + kLevelName;
            image.mkdir(path);
            if (holds_file(level)) {
                image.file(path + "/z", level_file(level));
            }
        }
        image.file(path + "/leaf", leaf_content());
        if (loop) {
            lfs_block_t top[2];
            image.pair_of(chain_path(1), top);
            image.raw_dir(path, "back", top);
        }
        image.save(*dir_ / name);
    }

    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }

    // A stack on which a walk recursing per level would overflow, and the
    // memory the same image's empty twin takes.
    static iwtest::ToolRun run(const std::vector<std::string> &args,
                               const std::string &cwd = dir_->path()) {
        iwtest::RunOptions options;
        options.stack_limit = 256 * 1024;
        options.timeout_seconds = 120;
        return run_tool(args, cwd, options);
    }

    // Runs `action` on the chain, first on its empty twin (in `empty_cwd`),
    // and expects a peak memory within a few MiB of the twin's: copies of
    // the path per level would take ~55 MiB here. The kernel counts the test
    // process's own size at the fork into a run's peak, so both runs start
    // while the test holds no big output, and under the sanitizer (whose
    // processes are huge) the peak is not compared.
    static iwtest::ToolRun run_measured(const std::vector<std::string> &action,
                                        const std::string &cwd,
                                        const std::string &empty_cwd) {
        std::vector<std::string> args = action;
        for (std::string &a : args) {
            size_t at = a.rfind("deep.img");
            if (at != std::string::npos && at + 8 == a.size()) {
                a.replace(at, 8, "empty.img");
            }
        }
#if defined(__GLIBC__)
        malloc_trim(0);  // what earlier tests freed leaves the test's size
#endif
        long empty_peak = run(args, empty_cwd).peak_rss_kb;
        iwtest::ToolRun deep = run(action, cwd);
#if defined(__SANITIZE_ADDRESS__)
        (void)empty_peak;
#else
        EXPECT_LT(deep.peak_rss_kb, empty_peak + 6 * 1024)
            << "empty image: " << empty_peak << " KB";
#endif
        return deep;
    }

    static iwtest::ToolRun run_measured(const std::vector<std::string> &action) {
        return run_measured(action, dir_->path(), dir_->path());
    }

    static TempDir *dir_;
};

TempDir *DeepChain::dir_ = nullptr;

// The lines list prints for the chain below `from` levels: every directory
// on the way down, the leaf, then the files met on the way back up.
std::string expected_listing(int from) {
    std::string text;
    std::string path = chain_path(from);
    for (int level = from; level < kChainLevels; level++) {
        path += std::string("/") + kLevelName;
        text += "<dir>\t" + path + "\n";
    }
    text += std::to_string(leaf_content().size()) + "\t" + path + "/leaf\n";
    for (int level = kChainLevels - 1; level >= from; level--) {
        if (holds_file(level)) {
            text += std::to_string(level_file(level).size()) + "\t" +
                    chain_path(level + 1) + "/z\n";
        }
    }
    return text;
}

// Reads the file `name` in the directory open as `fd`.
std::string read_at(int fd, const char *name) {
    int file = openat(fd, name, O_RDONLY | O_NOFOLLOW);
    if (file < 0) {
        return "(missing)";
    }
    std::string content;
    char buffer[4096];
    ssize_t n;
    while ((n = read(file, buffer, sizeof(buffer))) > 0) {
        content.append(buffer, (size_t)n);
    }
    close(file);
    return content;
}

// The names in the directory open as `fd`.
std::vector<std::string> names_at(int fd) {
    std::vector<std::string> names;
    DIR *listing = fdopendir(dup(fd));
    for (struct dirent *e; listing != nullptr && (e = readdir(listing)) != nullptr;) {
        std::string name = e->d_name;
        if (name != "." && name != "..") {
            names.push_back(name);
        }
    }
    if (listing != nullptr) {
        closedir(listing);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Follows the unpacked chain below `host_dir` through descriptors: each
// level from `from` holds exactly its subdirectory and its file, with their
// bytes; the levels above it only their subdirectory.
void expect_unpacked_chain(const std::string &host_dir, int from) {
    int fd = open(host_dir.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0) << host_dir;
    for (int level = 0; level < kChainLevels; level++) {
        int next = openat(fd, kLevelName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
        close(fd);
        ASSERT_GE(next, 0) << "level " << level;
        fd = next;
        if (level < from) {
            ASSERT_EQ(names_at(fd), std::vector<std::string>{kLevelName}) << level;
            continue;
        }
        std::vector<std::string> expected;
        if (level + 1 < kChainLevels) {
            expected.push_back(kLevelName);
        } else {
            expected.push_back("leaf");
        }
        if (holds_file(level)) {
            expected.push_back("z");
            EXPECT_EQ(read_at(fd, "z"), level_file(level)) << "level " << level;
        }
        std::sort(expected.begin(), expected.end());
        ASSERT_EQ(names_at(fd), expected) << "level " << level;
    }
    EXPECT_EQ(read_at(fd, "leaf"), leaf_content());
    close(fd);
}

int files_in_chain() {
    return (kChainLevels + kFileEvery - 1) / kFileEvery + 1;
}

}  // namespace

TEST_F(DeepChain, ListShowsEveryLevelOnASmallStack) {
    std::vector<std::string> action = {"-l", "deep.img", "-b", "128"};
    auto listed = run_measured(action);
    EXPECT_EQ(listed.status, 0);
    EXPECT_EQ(listed.err, "");
    EXPECT_TRUE(listed.out == expected_listing(0)) << listed.out.substr(0, 300);

    // --path deep inside, past any host path limit
    std::string inner = chain_path(kChainLevels - 600);
    auto below = run({"-l", "deep.img", "-b", "128", "--path", inner});
    EXPECT_EQ(below.status, 0);
    EXPECT_EQ(below.err, "");
    EXPECT_TRUE(below.out == expected_listing(kChainLevels - 601))
        << below.out.substr(0, 300);
}

TEST_F(DeepChain, JsonListHoldsEveryLevel) {
    std::vector<std::string> action = {"-l", "--json", "deep.img", "-b", "128"};
    auto listed = run_measured(action);
    EXPECT_EQ(listed.status, 0);
    auto document = nlohmann::json::parse(listed.out);
    ASSERT_EQ(document["entries"].size(), (size_t)(kChainLevels + files_in_chain()));
    EXPECT_EQ(document["entries"][kChainLevels - 1]["path"], chain_path(kChainLevels));
    EXPECT_EQ(document["entries"][kChainLevels]["path"],
              chain_path(kChainLevels) + "/leaf");
    EXPECT_EQ(document["errors"], nlohmann::json::array());
}

TEST_F(DeepChain, UnpackWritesEveryLevelOnASmallStack) {
    TempDir out(host_tree_base());
    std::string image = dir_->path() + "/deep.img";
    std::vector<std::string> action = {"-u", "tree", image, "-b", "128"};
    TempDir empty_out(host_tree_base());
    auto unpacked = run_measured(action, out.path(), empty_out.path());
    EXPECT_EQ(unpacked.status, 0);
    EXPECT_EQ(unpacked.err, "");
    EXPECT_EQ(std::count(unpacked.out.begin(), unpacked.out.end(), '\n'),
              files_in_chain() + 1);  // and the destination's "does not exist"
    std::string leaf_line = chain_path(kChainLevels).substr(1) + "/leaf\t > ./tree" +
                            chain_path(kChainLevels) +
                            "/leaf\tsize: " + std::to_string(leaf_content().size()) +
                            " Bytes\n";
    EXPECT_NE(unpacked.out.find(leaf_line), std::string::npos);
    expect_unpacked_chain(out / "tree", 0);

    // --path deep inside: the directories above it are made, then its tree
    auto inner =
        run({"-u", "part", image, "-b", "128", "--path", chain_path(kChainLevels - 700)},
            out.path());
    EXPECT_EQ(inner.status, 0);
    EXPECT_EQ(inner.err, "");
    expect_unpacked_chain(out / "part", kChainLevels - 701);
}

TEST_F(DeepChain, ALoopAtTheBottomIsReportedOnASmallStack) {
    std::string back = chain_path(kChainLevels) + "/back";
    auto listed = run({"-l", "loop.img", "-b", "128"});
    EXPECT_EQ(listed.status, 1);
    // list, unpack, check and info word the damage alike
    const std::string line =
        "damage: " + back + ": directory leads back to a directory above it\n";
    // "back" is appended after "leaf", out of the directory's order
    const std::string lines =
        "damage: " + back + ": name breaks the directory's order (after 'leaf')\n" + line;
    EXPECT_EQ(listed.err, lines);
    EXPECT_NE(listed.out.find("<dir>\t" + back + "\n"), std::string::npos);

    TempDir out(host_tree_base());
    auto unpacked =
        run({"-u", "tree", dir_->path() + "/loop.img", "-b", "128"}, out.path());
    EXPECT_EQ(unpacked.status, 1);
    EXPECT_EQ(unpacked.err, lines);

    auto checked = run({"--check", "loop.img", "-b", "128"});
    EXPECT_EQ(checked.status, 1);
    EXPECT_NE(checked.out.find(line), std::string::npos) << checked.out.substr(0, 300);

    auto shown = run({"--info", "loop.img", "-b", "128"});
    EXPECT_EQ(shown.status, 1);
    EXPECT_EQ(shown.err, lines);
}

TEST_F(DeepChain, CheckAndInfoWalkEveryLevelOnASmallStack) {
    std::string files = std::to_string(files_in_chain());
    std::string dirs = std::to_string(kChainLevels);
    std::vector<std::string> check = {"--check", "deep.img", "-b", "128"};
    auto checked = run_measured(check);
    EXPECT_EQ(checked.status, 0);
    EXPECT_EQ(checked.out.rfind("ok: " + files + " files, " + dirs + " directories, ", 0),
              0u)
        << checked.out.substr(0, 300);

    std::vector<std::string> info = {"--info", "deep.img", "-b", "128"};
    checked = iwtest::ToolRun();
    auto shown = run_measured(info);
    EXPECT_EQ(shown.status, 0);
    EXPECT_EQ(shown.err, "");
    EXPECT_NE(shown.out.find("Files:              " + files + "\n"), std::string::npos);
    EXPECT_NE(shown.out.find("Directories:        " + dirs + "\n"), std::string::npos);
}

// A host tree deeper than any host path can name: create walks and reads it
// through directory descriptors, a bounded number of them open at once, and
// unpack gives it back level for level.
TEST(DeepTree, HostTreeOfThousandsOfLevelsPacksAndUnpacks) {
    constexpr int kLevels = 3000;
    constexpr int kMiddle = 1500;
    TempDir dir(host_tree_base());
    iwtest::make_dirs(dir / "src");
    int fd = open((dir / "src").c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    auto put_at = [](int at, const char *name, const std::string &content) {
        int file = openat(at, name, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(file, 0);
        ASSERT_EQ(write(file, content.data(), content.size()), (ssize_t)content.size());
        close(file);
    };
    for (int level = 0; level < kLevels; level++) {
        ASSERT_EQ(mkdirat(fd, "d", 0755), 0) << level;
        int next = openat(fd, "d", O_RDONLY | O_DIRECTORY);
        close(fd);
        fd = next;
        ASSERT_GE(fd, 0) << level;
        if (level == kMiddle) {
            put_at(fd, "middle", "in the middle");
        }
    }
    put_at(fd, "leaf", leaf_content());
    close(fd);

    iwtest::RunOptions limited;
    limited.open_files_limit = 64;
    limited.timeout_seconds = 120;
    auto packed = run_tool({"-c", "src", "-s", "1M", "-b", "128", "-q", "img"},
                           dir.path(), limited);
    ASSERT_EQ(packed.status, 0) << packed.err.substr(0, 500);
    EXPECT_EQ(packed.err, "");
    auto unpacked = run_tool({"-u", "out", "-q", "img"}, dir.path(), limited);
    ASSERT_EQ(unpacked.status, 0) << unpacked.err.substr(0, 500);
    EXPECT_EQ(unpacked.err, "");

    // Down the unpacked chain: one "d" a level, the two files where packed.
    fd = open((dir / "out").c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    auto content_at = [](int at, const char *name) {
        std::string content;
        int file = openat(at, name, O_RDONLY);
        char buffer[4096];
        for (ssize_t n; file >= 0 && (n = read(file, buffer, sizeof(buffer))) > 0;) {
            content.append(buffer, (size_t)n);
        }
        if (file >= 0) {
            close(file);
        }
        return content;
    };
    for (int level = 0; level < kLevels; level++) {
        int next = openat(fd, "d", O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
        close(fd);
        fd = next;
        ASSERT_GE(fd, 0) << level;
        if (level == kMiddle) {
            EXPECT_EQ(content_at(fd, "middle"), "in the middle");
        }
    }
    EXPECT_EQ(content_at(fd, "leaf"), leaf_content());
    close(fd);
}
