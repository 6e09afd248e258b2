// The bytes that packing produces are fixed by the call sequence of the
// packing algorithm: a fixed tree with fixed file times and a fixed creation
// time (through the injectable clock) must give the image built here call by
// call through the core, byte for byte, and a pinned digest. Speed work on
// the tool or the core must keep both.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cinttypes>

#include "flash.h"
#include "fs_lifecycle.h"
#include "lfs_util.h"
#include "options.h"
#include "pack.h"
#include "run_tool.h"

using iwtest::TempDir;

namespace {

constexpr int64_t fixed_creation = 1700000000;
int64_t fixed_clock() {
    return fixed_creation;
}

struct HostFile {
    const char *path;  // image path; the host file is the tree + this path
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

void write_tree(const std::string &root) {
    for (const HostFile &f : tree) {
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

// The packing algorithm as a sequence of core calls, one byte per write.
std::vector<uint8_t> reference_image(int32_t image_size, int32_t block_size,
                                     uint8_t erase_value) {
    tool_settings = ToolSettings{};
    tool_settings.image_size = image_size;
    tool_settings.image_block_size = block_size;
    tool_settings.erase_value = erase_value;
    EXPECT_TRUE(size_flash_image((uint32_t)image_size));
    EXPECT_TRUE(fs_format_and_mount());
    for (const HostFile &f : tree) {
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
        EXPECT_EQ(lfs_file_open(&fs_instance, &file, f.path, 0x502), 0);
        std::string data = content_of(f);
        for (char c : data) {
            EXPECT_EQ(lfs_file_write(&fs_instance, &file, &c, 1), 1);
        }
        EXPECT_EQ(lfs_file_close(&fs_instance, &file), 0);
        set_times(f.path, t, 4);
    }
    uint8_t created[8];
    lfs_put_le32(created, (uint32_t)fixed_creation);
    lfs_put_le32(created + 4, (uint32_t)((uint64_t)fixed_creation >> 32));
    set_times("/", created, 8);
    fs_unmount();
    return std::vector<uint8_t>(flash_image.begin(), flash_image.end());
}

std::vector<uint8_t> created_image(const TempDir &dir, int32_t image_size,
                                   int32_t block_size, uint8_t erase_value) {
    unsetenv("SOURCE_DATE_EPOCH");
    tool_settings = ToolSettings{};
    tool_settings.action = ToolAction::create;
    tool_settings.host_dir = dir / "tree";
    tool_settings.image_path = dir / "out.img";
    tool_settings.image_size = image_size;
    tool_settings.image_block_size = block_size;
    tool_settings.erase_value = erase_value;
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
