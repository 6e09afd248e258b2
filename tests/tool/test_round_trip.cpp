// A real tree of the host (the time-zone database, links followed) packed,
// listed and unpacked: every file comes back with the same bytes and
// modification time. Skipped where the host has no such tree.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>

#include "run_tool.h"

using iwtest::TempDir;
namespace fs = std::filesystem;

namespace {

// Copies a host tree into a temporary directory, then packs, lists and unpacks it, with the map of
// paths and times made during copying as the reference for both later steps. Following links while
// copying leaves only plain files and directories to pack. The listing is checked for names and
// sizes, the unpacked tree for times and bytes.
const char *const source_tree = "/usr/share/zoneinfo";

// Copies `src` to `dst` following every link; files keep their times.
// Returns relative path -> modification time of each regular file.
std::map<std::string, int64_t> copy_following_links(const std::string &src,
                                                    const std::string &dst) {
    std::map<std::string, int64_t> files;
    fs::create_directories(dst);
    for (auto it = fs::recursive_directory_iterator(
             src, fs::directory_options::follow_directory_symlink);
         it != fs::recursive_directory_iterator(); ++it) {
        // Followed links can lead back to a parent directory, so the walk is cut off. Entries
        // below depth 16 are neither copied nor recorded, and so not expected later either.
        if (it.depth() > 16) {
            it.disable_recursion_pending();
            continue;
        }
        // Works on the path's text alone, so a linked file keeps the name of the link rather than
        // that of its target.
        std::string rel = it->path().lexically_relative(src).string();
        std::string target = dst + "/" + rel;
        struct stat st;
        // stat follows links, so a dangling one fails here and is left out.
        if (stat(it->path().c_str(), &st) != 0) {
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            // The walk yields a directory before its contents, so the parent exists when a file is
            // copied into it.
            fs::create_directories(target);
        } else if (S_ISREG(st.st_mode)) {
            fs::copy_file(it->path(), target, fs::copy_options::overwrite_existing);
            iwtest::set_mtime(target, (int64_t)st.st_mtime);
            // The leading "/" makes the key match the path as the tool lists it.
            files["/" + rel] = (int64_t)st.st_mtime;
        }
    }
    return files;
}

}  // namespace

TEST(RoundTrip, HostTimeZoneTreeComesBackWithItsBytesAndTimes) {
    if (!fs::is_directory(source_tree)) {
        GTEST_SKIP() << source_tree << " is absent";
    }
    TempDir dir;
    auto files = copy_following_links(source_tree, dir / "src");
    // Guards against a nearly empty tree, on which the loops below would prove little.
    ASSERT_GT(files.size(), 100u);

    auto create = iwtest::run_tool(
        {"-c", "src", "-s", "33554432", "-b", "4096", "tz.img"}, dir.path());
    ASSERT_EQ(create.status, 0) << create.err.substr(0, 2000);

    auto list = iwtest::run_tool({"-l", "tz.img"}, dir.path());
    ASSERT_EQ(list.status, 0) << list.err.substr(0, 2000);
    size_t file_lines = 0;
    for (const std::string &line : iwtest::lines_of(list.out)) {
        if (line.rfind("<dir>", 0) == 0 || line.rfind("Creation time:", 0) == 0) {
            continue;
        }
        // size, tab, path, tab, time
        size_t tab = line.find('\t');
        size_t tab2 = line.find('\t', tab + 1);
        ASSERT_NE(tab2, std::string::npos) << line;
        // For "3\t/d/new\t..." the tabs are at 1 and 8, so 6 characters are taken from position 2:
        // "/d/new".
        std::string path = line.substr(tab + 1, tab2 - tab - 1);
        ASSERT_EQ(files.count(path), 1u) << path;
        EXPECT_EQ(std::stoull(line.substr(0, tab)), fs::file_size(dir / ("src" + path)))
            << path;
        file_lines++;
    }
    // Each listed path was found in the map; the equal count shows that none is missing from the
    // listing.
    EXPECT_EQ(file_lines, files.size());

    auto unpack = iwtest::run_tool({"-u", "out", "tz.img"}, dir.path());
    ASSERT_EQ(unpack.status, 0) << unpack.err.substr(0, 2000);
    size_t compared = 0;
    for (const auto &f : files) {
        std::string back = dir / ("out" + f.first);
        // Times are compared before the bytes, as reading a file may move its access time. Unpack
        // is expected to set both times to the stored one.
        ASSERT_EQ(iwtest::mtime_of(back), f.second) << f.first;
        ASSERT_EQ(iwtest::atime_of(back), f.second) << f.first;
        ASSERT_EQ(iwtest::read_file(back), iwtest::read_file(dir / ("src" + f.first)))
            << f.first;
        compared++;
    }
    EXPECT_EQ(compared, files.size());
}
