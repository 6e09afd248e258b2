// The bytes that packing produces are fixed by the call sequence of the
// packing algorithm: a fixed tree with fixed file times and a fixed creation
// time (through the injectable clock) must give the image built here call by
// call through the core, byte for byte, and a pinned digest. Speed work on
// the tool or the core must keep both.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cinttypes>
#include <random>

#include "image/flash.h"
#include "image/fs_lifecycle.h"
#include "lfs_util.h"
#include "cli/options.h"
#include "actions/pack.h"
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

// The packing algorithm as a sequence of core calls by path, one byte per
// write, over `files` in their order.
std::vector<uint8_t> reference_image(const std::vector<HostFile> &files,
                                     int32_t image_size, int32_t block_size,
                                     uint8_t erase_value, int32_t block_cycles = 0) {
    image_settings(image_size, block_size, erase_value, block_cycles);
    EXPECT_TRUE(size_flash_image((uint32_t)image_size));
    EXPECT_TRUE(fs_format_and_mount());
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

// The image create makes of dir/tree (or of the files `list_file` names).
std::vector<uint8_t> created_image(const TempDir &dir, int32_t image_size,
                                   int32_t block_size, uint8_t erase_value,
                                   int32_t block_cycles = 0,
                                   const std::string &list_file = "") {
    unsetenv("SOURCE_DATE_EPOCH");
    image_settings(image_size, block_size, erase_value, block_cycles);
    tool_settings.action = ToolAction::create;
    tool_settings.host_dir = dir / "tree";
    tool_settings.image_path = dir / "out.img";
    tool_settings.list_file = list_file;
    tool_settings.quiet = true;
    create_clock = fixed_clock;
    EXPECT_EQ(action_create(), 0);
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
    // The 0x00 digests are those of images made before erasing wrote 0xff.
    const Case cases[] = {
        {262144, 4096, 0xff, 0x393050d293f91587ull},
        {65536, 512, 0xff, 0x4a8a6241500184c1ull},
        {262144, 4096, 0x00, 0x1dc6656505ed09ccull},
        {65536, 512, 0x00, 0x1a75bc5c19e3115aull},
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
        std::string shown = "block " + std::to_string(c.block_size);
        std::vector<uint8_t> walked =
            created_image(dir, c.image_size, c.block_size, 0xff, c.block_cycles);
        EXPECT_TRUE(walked == reference_image(files, c.image_size, c.block_size, 0xff,
                                              c.block_cycles))
            << shown;
        std::vector<uint8_t> from_list = created_image(
            dir, c.image_size, c.block_size, 0xff, c.block_cycles, dir / "list");
        EXPECT_TRUE(from_list == reference_image(listed, c.image_size, c.block_size, 0xff,
                                                 c.block_cycles))
            << shown << ", listed";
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
