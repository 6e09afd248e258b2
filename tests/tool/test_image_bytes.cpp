// The bytes that packing produces are fixed by the call sequence of the
// packing algorithm: a fixed tree with fixed file times and a fixed creation
// time (through the injectable clock) must give the image built here call by
// call through the core, byte for byte, and a pinned digest. Speed work on
// the tool or the core must keep both. The longer sequence that stamps every
// directory on each file's path stays callable, and both sequences must make
// the same file system; the commits and lookups packing costs are bounded.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cinttypes>
#include <map>
#include <random>
#include <set>

#include "actions/pack.h"
#include "cli/options.h"
#include "emu_bd.h"
#include "fs_tree.h"
#include "image/flash.h"
#include "image/fs_lifecycle.h"
#include "lfs_fetch_cache.h"
#include "lfs_util.h"
#include "run_tool.h"

using iwtest::TempDir;

namespace {

constexpr int64_t fixed_creation = 1700000000;
int64_t fixed_clock() {
    return fixed_creation;
}

struct HostFile {
    std::string path;  // image path; the host file is the tree + this path
    size_t size;
    uint32_t mtime;
};

// Already in bytewise order of the walk: "a/b" < "a/big.bin", "d.txt" < "e".
const HostFile tree[] = {
    {"/a/b/c.txt", 100, 1000000001}, {"/a/big.bin", 20000, 1000000002},
    {"/d.txt", 0, 1000000003},       {"/e/f", 64, 1000000004},
    {"/e/g", 65, 1000000005},        {"/e/h/i/j/k.dat", 9000, 1000000006},
};

std::string content_of(const HostFile &f) {
    std::string data(f.size, '\0');
    for (size_t i = 0; i < f.size; i++)
        data[i] = (char)((i * 31 + f.mtime) & 0xff);
    return data;
}

void write_tree(const std::string &root, const std::vector<HostFile> &files) {
    for (const HostFile &f : files) {
        std::string path = root + f.path;
        iwtest::make_dirs(path.substr(0, path.rfind('/')));
        iwtest::write_file(path, content_of(f));
        iwtest::set_mtime(path, f.mtime);
    }
}

uint64_t fnv1a(const std::vector<uint8_t> &bytes) {
    uint64_t h = 1469598103934665603ull;
    for (uint8_t b : bytes) {
        h ^= b;
        h *= 1099511628211ull;
    }
    return h;
}

void set_times(const char *path, const uint8_t *value, lfs_size_t size) {
    ASSERT_EQ(lfs_setattr(&fs_instance, path, 0x74, value, size), 0) << path;
    ASSERT_EQ(lfs_setattr(&fs_instance, path, 0x63, value, size), 0) << path;
}

// The settings of an image of these sizes, block_cycles as the tool's own.
void image_settings(int32_t image_size, int32_t block_size, uint8_t erase_value,
                    int32_t block_cycles) {
    tool_settings = ToolSettings{};
    tool_settings.image_size = image_size;
    tool_settings.image_block_size = block_size;
    tool_settings.erase_value = erase_value;
    if (block_cycles != 0) {
        tool_settings.block_cycles = block_cycles;
    }
}

// The two call sequences of packing: every time in the commit that makes or
// closes its entry (a directory's the time of the last file beneath it), the
// root's two in one commit; or (pack_stamps_each_entry) every directory on a
// file's path stamped as the file is added, each attribute in a commit of
// its own.
enum class Sequence { gathered, each_entry };

// `t` and `c` of `value`, for lfs_dir_mkdir, lfs_dir_setattrs and opencfg.
struct Times {
    lfs_attr attrs[2];
    Times(const uint8_t *value, lfs_size_t size)
        : attrs{{0x74, const_cast<uint8_t *>(value), size},
                {0x63, const_cast<uint8_t *>(value), size}} {}
};

// The directories of `path` below the root, outermost first ("/a", "/a/b").
std::vector<std::string> parent_dirs(const std::string &path) {
    std::vector<std::string> dirs;
    for (size_t slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
        dirs.push_back(path.substr(0, slash));
    }
    return dirs;
}

// The gathered sequence as core calls, each directory's through its
// parent's handle opened by path, one byte per write, over `files` in their
// order.
void pack_gathered(const std::vector<HostFile> &files) {
    std::map<std::string, uint32_t> time_of;  // directory: its last file's time
    for (const HostFile &f : files) {
        for (const std::string &dir : parent_dirs(f.path)) {
            time_of[dir] = f.mtime;
        }
    }
    std::set<std::string> made;
    for (const HostFile &f : files) {
        for (const std::string &dir : parent_dirs(f.path)) {
            if (!made.insert(dir).second) {
                continue;
            }
            size_t slash = dir.rfind('/');
            std::string parent = slash == 0 ? "/" : dir.substr(0, slash);
            uint8_t t[4];
            lfs_put_le32(t, time_of[dir]);
            Times times(t, 4);
            lfs_dir_t handle;
            ASSERT_EQ(lfs_dir_open(&fs_instance, &handle, parent.c_str()), 0) << parent;
            EXPECT_EQ(lfs_dir_mkdir(&fs_instance, &handle, dir.c_str() + slash + 1,
                                    times.attrs, 2),
                      0)
                << dir;
            lfs_dir_close(&fs_instance, &handle);
        }
        uint8_t t[4];
        lfs_put_le32(t, f.mtime);
        Times times(t, 4);
        lfs_file_config config{nullptr, times.attrs, 2};
        lfs_file_t file;
        EXPECT_EQ(lfs_file_opencfg(&fs_instance, &file, f.path.c_str(), 0x502, &config),
                  0);
        std::string data = content_of(f);
        for (char c : data) {
            EXPECT_EQ(lfs_file_write(&fs_instance, &file, &c, 1), 1);
        }
        EXPECT_EQ(lfs_file_close(&fs_instance, &file), 0);
    }
    uint8_t created[8];
    lfs_put_le32(created, (uint32_t)fixed_creation);
    lfs_put_le32(created + 4, (uint32_t)((uint64_t)fixed_creation >> 32));
    Times times(created, 8);
    lfs_dir_t root;
    ASSERT_EQ(lfs_dir_open(&fs_instance, &root, "/"), 0);
    EXPECT_EQ(lfs_dir_setattrs(&fs_instance, &root, ".", times.attrs, 2), 0);
    lfs_dir_close(&fs_instance, &root);
}

// The each-entry sequence as core calls by path, one byte per write.
void pack_each_entry(const std::vector<HostFile> &files) {
    for (const HostFile &f : files) {
        uint8_t t[4];
        lfs_put_le32(t, f.mtime);
        std::string path = f.path;
        for (size_t slash = path.find('/'); slash != std::string::npos;
             slash = path.find('/', slash + 1)) {
            std::string dir = path.substr(0, slash);
            int err = lfs_mkdir(&fs_instance, dir.c_str());
            EXPECT_TRUE(err == 0 || err == LFS_ERR_EXIST) << dir;
            set_times(dir.c_str(), t, 4);
        }
        lfs_file_t file;
        EXPECT_EQ(lfs_file_open(&fs_instance, &file, f.path.c_str(), 0x502), 0);
        std::string data = content_of(f);
        for (char c : data) {
            EXPECT_EQ(lfs_file_write(&fs_instance, &file, &c, 1), 1);
        }
        EXPECT_EQ(lfs_file_close(&fs_instance, &file), 0);
        set_times(f.path.c_str(), t, 4);
    }
    uint8_t created[8];
    lfs_put_le32(created, (uint32_t)fixed_creation);
    lfs_put_le32(created + 4, (uint32_t)((uint64_t)fixed_creation >> 32));
    set_times("/", created, 8);
}

// The image the packing sequence `seq` makes of `files` in their order.
std::vector<uint8_t> reference_image(const std::vector<HostFile> &files,
                                     int32_t image_size, int32_t block_size,
                                     uint8_t erase_value, int32_t block_cycles = 0,
                                     Sequence seq = Sequence::gathered) {
    image_settings(image_size, block_size, erase_value, block_cycles);
    EXPECT_TRUE(size_flash_image((uint32_t)image_size));
    EXPECT_TRUE(fs_format_and_mount());
    if (seq == Sequence::gathered) {
        pack_gathered(files);
    } else {
        pack_each_entry(files);
    }
    fs_unmount();
    return std::vector<uint8_t>(flash_image.begin(), flash_image.end());
}

void write_tree(const std::string &root) {
    write_tree(root, std::vector<HostFile>(std::begin(tree), std::end(tree)));
}

std::vector<uint8_t> reference_image(int32_t image_size, int32_t block_size,
                                     uint8_t erase_value) {
    return reference_image(std::vector<HostFile>(std::begin(tree), std::end(tree)),
                           image_size, block_size, erase_value);
}

// The image create makes of dir/tree (or of the files `list_file` names)
// with the packing sequence `seq`.
std::vector<uint8_t> created_image(const TempDir &dir, int32_t image_size,
                                   int32_t block_size, uint8_t erase_value,
                                   int32_t block_cycles = 0,
                                   const std::string &list_file = "",
                                   Sequence seq = Sequence::gathered) {
    unsetenv("SOURCE_DATE_EPOCH");
    pack_stamps_each_entry = seq == Sequence::each_entry;
    image_settings(image_size, block_size, erase_value, block_cycles);
    tool_settings.action = ToolAction::create;
    tool_settings.host_dir = dir / "tree";
    tool_settings.image_path = dir / "out.img";
    tool_settings.list_file = list_file;
    tool_settings.quiet = true;
    create_clock = fixed_clock;
    EXPECT_EQ(action_create(), 0);
    pack_stamps_each_entry = false;
    std::string bytes = iwtest::read_file(dir / "out.img");
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

}  // namespace

TEST(ImageBytes, PackingMatchesTheCallSequenceAndThePinnedDigest) {
    struct Case {
        int32_t image_size, block_size;
        uint8_t erase_value;
        uint64_t digest;
    };
    const Case cases[] = {
        {262144, 4096, 0xff, 0xe27117be2550e8f6ull},
        {65536, 512, 0xff, 0x63d7ece77565bac4ull},
        {262144, 4096, 0x00, 0x6578e46398eb9074ull},
        {65536, 512, 0x00, 0xf6c4fbef0d9e14baull},
    };
    TempDir dir;
    write_tree(dir / "tree");
    for (const Case &c : cases) {
        std::string shown =
            std::to_string(c.block_size) + "/" + std::to_string(c.erase_value);
        std::vector<uint8_t> created =
            created_image(dir, c.image_size, c.block_size, c.erase_value);
        std::vector<uint8_t> reference =
            reference_image(c.image_size, c.block_size, c.erase_value);
        ASSERT_EQ(created.size(), (size_t)c.image_size);
        EXPECT_TRUE(created == reference) << shown;
        EXPECT_EQ(fnv1a(created), c.digest)
            << shown << ": digest 0x" << std::hex << fnv1a(created);
    }
}

namespace {

// (HostFile alone names also the tool's host file outside this namespace.)
using TreeFiles = std::vector<HostFile>;

// Files in nested directories and one directory of `big` entries, in the
// order of the walk (names sort after "/", so bytewise order of the paths),
// 0 to 99 bytes each, every one with its own time.
std::vector<HostFile> generated_tree(int big) {
    std::vector<HostFile> files;
    uint32_t mtime = 1100000000;
    for (const char *dir : {"/x", "/x/y", "/x/y/z", "/w", "/w/v"}) {
        for (int i = 0; i < 12; i++) {
            files.push_back(
                {std::string(dir) + "/f" + std::to_string(i), (size_t)(i * 9), mtime++});
        }
    }
    for (int i = 0; i < big; i++) {
        char path[32];
        std::snprintf(path, sizeof(path), "/big/e%05d", i);
        files.push_back({path, (size_t)(i % 100), mtime++});
    }
    std::sort(files.begin(), files.end(),
              [](const HostFile &a, const HostFile &b) { return a.path < b.path; });
    return files;
}

// The files in a fixed random order, and a list file naming them so.
std::vector<HostFile> shuffled_list(std::vector<HostFile> files,
                                    const std::string &list) {
    std::shuffle(files.begin(), files.end(), std::mt19937(17));
    std::string text;
    for (const HostFile &f : files) {
        text += f.path + "\n";
    }
    iwtest::write_file(list, text);
    return files;
}

}  // namespace

// Packing through open directory handles keeps the bytes of the calls by
// path, also while a directory splits over many pairs, pairs relocate every
// few compactions, and a list names the files in any order (every change
// of directory reopens handles below the root).
TEST(ImageBytes, HandlesKeepTheBytesOfCallsByPathInAnyOrder) {
    struct Case {
        int32_t image_size, block_size, block_cycles;
    };
    const Case cases[] = {{1 << 20, 512, 3}, {1 << 20, 4096, 0}};
    TempDir dir;
    const TreeFiles files = generated_tree(300);
    write_tree(dir / "tree", files);
    const TreeFiles listed = shuffled_list(files, dir / "list");
    for (const Case &c : cases) {
        for (Sequence seq : {Sequence::gathered, Sequence::each_entry}) {
            std::string shown = "block " + std::to_string(c.block_size) +
                                (seq == Sequence::gathered ? "" : ", each entry");
            std::vector<uint8_t> walked = created_image(dir, c.image_size, c.block_size,
                                                        0xff, c.block_cycles, "", seq);
            EXPECT_TRUE(walked == reference_image(files, c.image_size, c.block_size, 0xff,
                                                  c.block_cycles, seq))
                << shown;
            std::vector<uint8_t> from_list = created_image(
                dir, c.image_size, c.block_size, 0xff, c.block_cycles, dir / "list", seq);
            EXPECT_TRUE(from_list == reference_image(listed, c.image_size, c.block_size,
                                                     0xff, c.block_cycles, seq))
                << shown << ", listed";
        }
    }
}

// Lookups from the root that creating a directory of 2,000 entries beside a
// few nested directories costs, walked and listed in random order: each
// directory is made once by path, the root's handle opened once and its
// creation time stored by path; no file adds one (calls by path would
// make five or more per file).
TEST(PackCost, NoLookupFromTheRootPerFile) {
    TempDir dir;
    const TreeFiles files = generated_tree(2000);
    write_tree(dir / "tree", files);
    shuffled_list(files, dir / "list");
    const uint64_t directories = 7;  // the root, x, x/y, x/y/z, w, w/v, big
    for (const std::string &list : {std::string(), dir / "list"}) {
        uint64_t before = pack_path_lookups;
        std::vector<uint8_t> image = created_image(dir, 8 << 20, 4096, 0xff, 0, list);
        uint64_t lookups = pack_path_lookups - before;
        ASSERT_EQ(image.size(), (size_t)(8 << 20));
        EXPECT_LE(lookups, directories + 3) << "list '" << list << "'";
    }
}

namespace {

// What the core reads from an image of the tool's geometry: every entry,
// every file's bytes, every attribute type on every entry and the root.
iwtest::Tree read_back(const std::vector<uint8_t> &image, int32_t block_size) {
    iwtest::EmuBd bd(iwtest::tool_geometry((lfs_size_t)block_size,
                                           (lfs_size_t)(image.size() / block_size)));
    bd.data = image;
    lfs_t lfs{};
    iwtest::Tree tree;
    EXPECT_EQ(lfs_mount(&lfs, &bd.cfg), 0);
    iwtest::SnapshotOptions opt;
    for (int type = 0; type < 256; type++) {
        opt.attr_types.push_back((uint8_t)type);
    }
    EXPECT_EQ(iwtest::snapshot_tree(&lfs, &tree, opt), "");
    lfs_unmount(&lfs);
    return tree;
}

// Files of every shape in nested and flat directories, and empty
// directories (which keep their own time) beside and below them.
struct MixedTree {
    TreeFiles files;
    std::vector<std::pair<std::string, uint32_t>> empty_dirs;
};

MixedTree mixed_tree() {
    MixedTree t;
    t.files.assign(std::begin(tree), std::end(tree));  // inline and large files
    uint32_t mtime = 1200000000;
    for (int i = 0; i < 150; i++) {  // a flat directory that splits
        char path[32];
        std::snprintf(path, sizeof(path), "/flat/n%03d", i);
        t.files.push_back({path, (size_t)((i * 37) % 700), mtime + (uint32_t)(i % 7)});
    }
    t.files.push_back({"/p/q/deep/last.txt", 10, 1300000000});
    std::sort(t.files.begin(), t.files.end(),
              [](const HostFile &a, const HostFile &b) { return a.path < b.path; });
    t.empty_dirs = {
        {"/empty", 1400000000}, {"/p/q/none", 1400000001}, {"/p/z", 900000000}};
    return t;
}

void write_mixed_tree(const std::string &root, const MixedTree &t) {
    write_tree(root, t.files);
    for (const auto &[path, mtime] : t.empty_dirs) {
        iwtest::make_dirs(root + path);
        iwtest::set_mtime(root + path, mtime);
    }
}

uint32_t time_attr(const iwtest::Tree &t, const std::string &path) {
    auto it = t.find(path);
    if (it == t.end() || it->second.attrs.count(0x74) == 0 ||
        it->second.attrs.at(0x74).size() != 4) {
        return 0;
    }
    return lfs_get_le32(it->second.attrs.at(0x74).data());
}

}  // namespace

// Gathering the times into fewer commits leaves the file system the core
// reads as it was: the same entries, contents and attributes (a directory
// keeps the time of the last entry added beneath it, an empty one its own,
// the root its 8-byte creation time), walked or listed in any order.
TEST(PackSequence, GatheredTimesMakeTheSameFileSystem) {
    struct Case {
        int32_t image_size, block_size, block_cycles;
        bool listed;
    };
    const Case cases[] = {
        {1 << 20, 4096, 0, false}, {1 << 20, 512, 3, false}, {1 << 20, 4096, 0, true}};
    TempDir dir;
    const MixedTree mixed = mixed_tree();
    write_mixed_tree(dir / "tree", mixed);
    shuffled_list(mixed.files, dir / "list");
    for (const Case &c : cases) {
        std::string shown =
            "block " + std::to_string(c.block_size) + (c.listed ? ", listed" : "");
        std::string list = c.listed ? dir / "list" : "";
        iwtest::Tree gathered =
            read_back(created_image(dir, c.image_size, c.block_size, 0xff, c.block_cycles,
                                    list, Sequence::gathered),
                      c.block_size);
        iwtest::Tree each_entry =
            read_back(created_image(dir, c.image_size, c.block_size, 0xff, c.block_cycles,
                                    list, Sequence::each_entry),
                      c.block_size);
        EXPECT_EQ(iwtest::tree_diff(each_entry, gathered), "") << shown;
        // what both must hold, so that a fault shared by both shows too
        std::set<std::string> dirs;
        for (const auto &f : mixed.files) {
            for (const std::string &d : parent_dirs(f.path)) {
                dirs.insert(d);
            }
        }
        size_t empty = c.listed ? 0 : mixed.empty_dirs.size();
        EXPECT_EQ(gathered.size(), 1 + dirs.size() + empty + mixed.files.size()) << shown;
        EXPECT_EQ(gathered["/"].attrs[0x63].size(), 8u) << shown;
        if (!c.listed) {
            EXPECT_EQ(time_attr(gathered, "/a"), 1000000002u) << shown;  // a/big.bin
            EXPECT_EQ(time_attr(gathered, "/p"), 900000000u) << shown;   // p/z, empty
            EXPECT_EQ(time_attr(gathered, "/p/q/none"), 1400000001u) << shown;
            EXPECT_EQ(time_attr(gathered, "/flat"), 1200000000u + 149 % 7) << shown;
        }
    }
}

// Commits per packed file, counted as device syncs (one per commit): a tree
// of many small directories, the worst shape for directory stamps, stays
// within 2.5; stamping every directory on each file's path costs over 6.
TEST(PackCost, FewCommitsPerPackedFile) {
    TempDir dir;
    TreeFiles files;
    uint32_t mtime = 1500000000;
    for (int d = 0; d < 40; d++) {
        for (int f = 0; f < 10; f++) {
            char path[48];
            std::snprintf(path, sizeof(path), "/top%d/dir%02d/file%d", d % 4, d, f);
            files.push_back({path, (size_t)(f * 50), mtime++});
        }
    }
    std::sort(files.begin(), files.end(),
              [](const auto &a, const auto &b) { return a.path < b.path; });
    write_tree(dir / "tree", files);
    double per_file[2];
    for (Sequence seq : {Sequence::gathered, Sequence::each_entry}) {
        uint64_t before = flash_syncs;
        created_image(dir, 4 << 20, 4096, 0xff, 0, "", seq);
        per_file[(int)seq] = (double)(flash_syncs - before) / (double)files.size();
    }
    std::printf("commits per file: %.2f gathered, %.2f each entry\n", per_file[0],
                per_file[1]);
    EXPECT_LE(per_file[(int)Sequence::gathered], 2.5);
    EXPECT_GT(per_file[(int)Sequence::each_entry], 6.0);
}
// Pair visits (scans and fetch-cache hits) per entry created in a directory
// of 20,000 entries: a new name that sorts after the others is placed
// without a visit of every pair of the directory (some 400 per entry), and
// without stamping the directory for every file (over 35).
TEST(PackCost, VisitsPerEntryInABigDirectory) {
    // the sanitizer build checks every cached answer and every lookup that
    // skips pairs against the whole search, which costs what is measured here
    lfs_self_checks unchecked{};
    unchecked.no_fetch_cache_shadow = true;
    fs_self_checks = &unchecked;
    TempDir dir;
    const TreeFiles files = generated_tree(20000);
    write_tree(dir / "tree", files);
    double visits[2];
    for (Sequence seq : {Sequence::gathered, Sequence::each_entry}) {
        created_image(dir, 64 << 20, 4096, 0xff, 0, "", seq);
        visits[(int)seq] = (double)(fs_instance.fcache.scans + fs_instance.fcache.hits) /
                           (double)files.size();
    }
    std::printf("pair visits per entry: %.1f gathered, %.1f each entry\n", visits[0],
                visits[1]);
    fs_self_checks = nullptr;
    const double kVisits = 30;
    EXPECT_LE(visits[(int)Sequence::gathered], kVisits);
    EXPECT_GT(visits[(int)Sequence::each_entry], kVisits);
}
