// Images for the tool tests, built in-process through the core on the tool's
// own RAM flash and saved to a file: directories, files, time attributes,
// and, through the core's internal commit, entries only a damaged or hostile
// image holds (names with "/" or "..", a directory pointing at an ancestor).
#ifndef IW_TEST_IMAGE_BUILDER_H
#define IW_TEST_IMAGE_BUILDER_H

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cli/options.h"
#include "image/flash.h"
#include "image/fs_lifecycle.h"
#include "lfs_commit.h"

namespace iwtest {

class ImageBuilder {
  public:
    explicit ImageBuilder(uint32_t block_count = 64, int32_t block_size = 4096) {
        fs_unmount();
        tool_settings = ToolSettings{};
        tool_settings.image_block_size = block_size;
        EXPECT_TRUE(size_flash_image(block_count * (uint32_t)block_size));
        EXPECT_TRUE(fs_format_and_mount());
    }
    ~ImageBuilder() { fs_unmount(); }

    void mkdir(const std::string &path) {
        EXPECT_EQ(lfs_mkdir(&fs_instance, path.c_str()), 0) << path;
    }

    void file(const std::string &path, const std::string &content) {
        lfs_file_t f;
        ASSERT_EQ(lfs_file_open(&fs_instance, &f, path.c_str(),
                                LFS_O_WRONLY | LFS_O_CREAT | LFS_O_TRUNC),
                  0)
            << path;
        EXPECT_EQ(lfs_file_write(&fs_instance, &f, content.data(), content.size()),
                  (int32_t)content.size());
        EXPECT_EQ(lfs_file_close(&fs_instance, &f), 0);
    }

    // 4-byte `t` as packing stores it on files and directories.
    void time4(const std::string &path, uint32_t seconds) {
        uint8_t b[4];
        lfs_put_le32(b, seconds);
        EXPECT_EQ(lfs_setattr(&fs_instance, path.c_str(), 0x74, b, 4), 0) << path;
    }

    // 8-byte `t` as packing stores it on the root.
    void root_time8(uint64_t seconds) {
        uint8_t b[8];
        lfs_put_le32(b, (uint32_t)seconds);
        lfs_put_le32(b + 4, (uint32_t)(seconds >> 32));
        EXPECT_EQ(lfs_setattr(&fs_instance, "/", 0x74, b, 8), 0);
    }

    // First pair of the directory at `path`; the null pair when the lookup
    // fails, so a caller never goes on with whatever `pair` held.
    void pair_of(const std::string &path, lfs_block_t pair[2]) {
        pair[0] = LFS_BLOCK_NULL;
        pair[1] = LFS_BLOCK_NULL;
        lfs_dir_t d;
        ASSERT_EQ(lfs_dir_open(&fs_instance, &d, path.c_str()), 0) << path;
        pair[0] = d.head[0];
        pair[1] = d.head[1];
        lfs_dir_close(&fs_instance, &d);
    }

    // Appends an inline file entry with any name, bypassing path checks.
    void raw_file(const std::string &dir_path, const std::string &name,
                  const std::string &content) {
        lfs_mdir_t m;
        fetch_dir(dir_path, &m);
        uint16_t id = m.count;
        lfs_commit_entry attrs[] = {
            {lfs_mktag(LFS_TYPE_CREATE, id, 0), nullptr},
            {lfs_mktag(LFS_TYPE_REG, id, (uint32_t)name.size()), name.data()},
            {lfs_mktag(LFS_TYPE_INLINESTRUCT, id, (uint32_t)content.size()),
             content.data()},
        };
        EXPECT_EQ(lfs_dir_commit(&fs_instance, &m, attrs, 3), 0);
    }

    // Appends a directory entry with any name that points at `pair`.
    void raw_dir(const std::string &dir_path, const std::string &name,
                 const lfs_block_t pair[2]) {
        lfs_mdir_t m;
        fetch_dir(dir_path, &m);
        uint16_t id = m.count;
        uint8_t pair_le[8];
        lfs_put_le32(pair_le, pair[0]);
        lfs_put_le32(pair_le + 4, pair[1]);
        lfs_commit_entry attrs[] = {
            {lfs_mktag(LFS_TYPE_CREATE, id, 0), nullptr},
            {lfs_mktag(LFS_TYPE_DIR, id, (uint32_t)name.size()), name.data()},
            {lfs_mktag(LFS_TYPE_DIRSTRUCT, id, 8), pair_le},
        };
        EXPECT_EQ(lfs_dir_commit(&fs_instance, &m, attrs, 3), 0);
    }

    // Appends a file entry whose content is the skip-list {head, size}, with
    // no check that the list exists or fits.
    void raw_ctz_file(const std::string &dir_path, const std::string &name,
                      lfs_block_t head, uint32_t size) {
        lfs_mdir_t m;
        fetch_dir(dir_path, &m);
        uint16_t id = m.count;
        uint8_t ctz_le[8];
        lfs_put_le32(ctz_le, head);
        lfs_put_le32(ctz_le + 4, size);
        lfs_commit_entry attrs[] = {
            {lfs_mktag(LFS_TYPE_CREATE, id, 0), nullptr},
            {lfs_mktag(LFS_TYPE_REG, id, (uint32_t)name.size()), name.data()},
            {lfs_mktag(LFS_TYPE_CTZSTRUCT, id, 8), ctz_le},
        };
        EXPECT_EQ(lfs_dir_commit(&fs_instance, &m, attrs, 3), 0);
    }

    // Fills `block` of the RAM flash with pointers to `target`, so a
    // skip-list through it leads to `target` at every step.
    void point_block_at(lfs_block_t block, lfs_block_t target) {
        uint32_t block_size = fs_config.block_size;
        for (uint32_t off = 0; off + 4 <= block_size; off += 4) {
            lfs_put_le32(&flash_image[(size_t)block * block_size + off], target);
        }
    }

    // Replaces the superblock's file-size and attribute limits, as a
    // hand-made image may carry them.
    void superblock_limits(uint32_t file_max, uint32_t attr_max) {
        lfs_mdir_t m;
        lfs_block_t root[2] = {0, 1};
        ASSERT_EQ(lfs_dir_fetch(&fs_instance, &m, root), 0);
        lfs_superblock_t sb = {
            0x00020000, fs_config.block_size, fs_config.block_count, 32, file_max,
            attr_max};
        uint8_t raw[LFS_SUPERBLOCK_BYTES];
        lfs_superblock_encode(raw, &sb);
        lfs_commit_entry attrs[] = {
            {lfs_mktag(LFS_TYPE_INLINESTRUCT, 0, sizeof(raw)), raw},
        };
        EXPECT_EQ(lfs_dir_commit(&fs_instance, &m, attrs, 1), 0);
    }

    // Unmounts and writes the RAM flash to `path`.
    void save(const std::string &path) {
        fs_unmount();
        HostFile f(path, "wb");
        ASSERT_NE(f.get(), nullptr);
        tool_settings.image_path = path;
        EXPECT_TRUE(save_image_file(f));
    }

  private:
    void fetch_dir(const std::string &dir_path, lfs_mdir_t *m) {
        lfs_block_t pair[2];
        pair_of(dir_path, pair);
        ASSERT_EQ(lfs_dir_fetch(&fs_instance, m, pair), 0);
    }
};

// An image file loaded into the tool's RAM flash and mounted, for checking
// what create wrote.
class ImageReader {
  public:
    explicit ImageReader(const std::string &path, int32_t block_size = 4096,
                         int32_t image_size = 0) {
        fs_unmount();
        tool_settings = ToolSettings{};
        tool_settings.image_path = path;
        tool_settings.image_block_size = block_size;
        tool_settings.image_size = image_size;
        mounted_ = load_image_file() && fs_mount();
        EXPECT_TRUE(mounted_) << path;
    }
    ~ImageReader() { fs_unmount(); }
    bool mounted() const { return mounted_; }

    // Stored length of attribute `type` (or a negative error); its first
    // bytes, zero-extended to 8, in *value.
    int32_t attr(const std::string &path, uint8_t type, uint64_t *value) {
        uint8_t b[8] = {0};
        int32_t n = lfs_getattr(&fs_instance, path.c_str(), type, b, 8);
        *value = (uint64_t)lfs_get_le32(b) | ((uint64_t)lfs_get_le32(b + 4) << 32);
        return n;
    }

    bool exists(const std::string &path) {
        lfs_info info;
        return lfs_stat(&fs_instance, path.c_str(), &info) == 0;
    }

    std::string content(const std::string &path) {
        lfs_file_t f;
        if (lfs_file_open(&fs_instance, &f, path.c_str(), LFS_O_RDONLY) != 0) {
            ADD_FAILURE() << "no file " << path;
            return "";
        }
        std::string data;
        char buffer[4096];
        int32_t n;
        while ((n = lfs_file_read(&fs_instance, &f, buffer, sizeof(buffer))) > 0) {
            data.append(buffer, (size_t)n);
        }
        EXPECT_GE(n, 0);
        lfs_file_close(&fs_instance, &f);
        return data;
    }

    // Names in the directory, in listing order, without "." and "..".
    std::vector<std::string> names(const std::string &path) {
        std::vector<std::string> result;
        lfs_dir_t d;
        if (lfs_dir_open(&fs_instance, &d, path.c_str()) != 0) {
            ADD_FAILURE() << "no directory " << path;
            return result;
        }
        lfs_info info;
        int read = 0;
        while (lfs_dir_read(&fs_instance, &d, &info) > 0) {
            if (read++ >= 2) {
                result.push_back(info.name);
            }
        }
        lfs_dir_close(&fs_instance, &d);
        return result;
    }

  private:
    bool mounted_ = false;
};

}  // namespace iwtest

#endif
