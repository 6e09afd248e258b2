// Shared pieces of the info, check, JSON and --path tests: a sample tree
// built through the core, entries only a damaged image holds (a skip-list
// reference of any head and size, an id with data but no name), the core's
// own block count, and parsing of the tool's "Label:   value" lines.
#ifndef IW_TEST_INSPECT_FIXTURE_H
#define IW_TEST_INSPECT_FIXTURE_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "image_builder.h"
#include "lfs_commit.h"
#include "run_tool.h"

namespace iwtest {

// Directories, inline and skip-list files and times; `big` bytes in the
// largest file so that it spans several blocks of any tested size.
inline void sample_tree(ImageBuilder &image, size_t big = 9000) {
    image.mkdir("docs");
    image.time4("docs", 1700000000u);
    image.file("docs/readme.txt", "hello world");
    image.time4("docs/readme.txt", 1700000001u);
    image.mkdir("docs/deep");
    image.file("docs/deep/big.bin", std::string(big, 'b'));
    image.time4("docs/deep/big.bin", 1700000002u);
    image.file("empty", "");
    image.file("top.txt", std::string(300, 't'));
    image.time4("top.txt", 0x80000000u);
    image.root_time8(1234567890);
}

inline void fetch_pair_of(ImageBuilder &image, const std::string &dir, lfs_mdir_t *m) {
    lfs_block_t pair[2];
    image.pair_of(dir, pair);
    ASSERT_EQ(lfs_dir_fetch(&fs_instance, m, pair), 0);
}

// A new entry at the end of the directory's first pair whose content is the
// skip-list {head, size}, named `name` (any bytes) unless it is null.
inline void append_ctz_entry(ImageBuilder &image, const std::string &dir,
                             const std::string *name, lfs_block_t head, lfs_size_t size) {
    lfs_mdir_t m;
    fetch_pair_of(image, dir, &m);
    uint16_t id = m.count;
    uint8_t ctz[8];
    lfs_put_le32(ctz, head);
    lfs_put_le32(ctz + 4, size);
    std::vector<lfs_commit_entry> attrs = {{lfs_mktag(LFS_TYPE_CREATE, id, 0), nullptr}};
    if (name != nullptr) {
        attrs.push_back(
            {lfs_mktag(LFS_TYPE_REG, id, (uint32_t)name->size()), name->data()});
    }
    attrs.push_back({lfs_mktag(LFS_TYPE_CTZSTRUCT, id, 8), ctz});
    EXPECT_EQ(lfs_dir_commit(&fs_instance, &m, attrs.data(), (int)attrs.size()), 0);
}

// A file entry named `name` (any bytes) whose content is the skip-list
// {head, size}, appended to the directory's first pair.
inline void raw_ctz_file(ImageBuilder &image, const std::string &dir,
                         const std::string &name, lfs_block_t head, lfs_size_t size) {
    append_ctz_entry(image, dir, &name, head, size);
}

// An id with a skip-list but no name: lfs_dir_read never shows it, the core's
// walk still counts its blocks.
inline void nameless_ctz(ImageBuilder &image, lfs_block_t head, lfs_size_t size) {
    append_ctz_entry(image, "/", nullptr, head, size);
}

// The file's skip-list reference as stored.
inline lfs_ctz ctz_of(const std::string &path) {
    lfs_mdir_t m;
    const char *p = path.c_str();
    uint16_t id = 0;
    lfs_stag_t tag = lfs_dir_find(&fs_instance, &m, &p, &id);
    EXPECT_GE(tag, 0) << path;
    uint8_t raw[8] = {0};
    lfs_stag_t res =
        lfs_dir_get(&fs_instance, &m, LFS_MASK_CLASS_ID,
                    lfs_mktag(LFS_TYPE_STRUCT, lfs_tag_id((lfs_tag_t)tag), 8), raw);
    EXPECT_EQ(lfs_tag_type((lfs_tag_t)res), LFS_TYPE_CTZSTRUCT) << path;
    return lfs_ctz{lfs_get_le32(raw), lfs_get_le32(raw + 4)};
}

inline int count_block(void *data, lfs_block_t) {
    ++*static_cast<int *>(data);
    return 0;
}

inline int mark_block(void *data, lfs_block_t block) {
    auto *used = static_cast<std::vector<bool> *>(data);
    if (block < used->size()) {
        (*used)[block] = true;
    }
    return 0;
}

// A block the mounted file system does not use.
inline lfs_block_t free_block() {
    std::vector<bool> used(fs_config.block_count, false);
    EXPECT_EQ(lfs_fs_traverse(&fs_instance, mark_block, &used), 0);
    for (lfs_block_t b = fs_config.block_count; b-- > 0;) {
        if (!used[b]) {
            return b;
        }
    }
    ADD_FAILURE() << "no free block";
    return 0;
}

// The value after "Label:" on the line that starts with it, trimmed.
inline std::string field(const std::string &text, const std::string &label) {
    for (const std::string &line : lines_of(text)) {
        if (line.rfind(label + ":", 0) == 0) {
            size_t at = line.find_first_not_of(' ', label.size() + 1);
            return at == std::string::npos ? "" : line.substr(at);
        }
    }
    ADD_FAILURE() << "no line " << label << " in\n" << text;
    return "";
}

// The leading number of a field ("18 (73728 bytes, 7.0%)" gives 18).
inline long long field_number(const std::string &text, const std::string &label) {
    return std::stoll(field(text, label));
}

}  // namespace iwtest

#endif
