// Builds metadata blocks for the metadata-log suites straight from lists of
// attributes with the commit writer, so a test can lay out any log (valid,
// torn or hostile) without the compaction layer. Also a small instance over
// its own emulated flash.
#ifndef IW_TEST_PAIR_BUILDER_H
#define IW_TEST_PAIR_BUILDER_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "emu_bd.h"
#include "lfs_traverse.h"

namespace iwtest {

// One attribute of a test log; it owns its payload.
struct Attr {
    lfs_tag_t tag;
    std::vector<uint8_t> payload;
};

using Commit = std::vector<Attr>;

// A tag with an explicit size and payload (the size field is not checked
// against the payload, so hostile tags can be written).
Attr raw_attr(lfs_tag_t tag, const std::vector<uint8_t> &payload = {});
// Type/id with `bytes` as payload, size = its length.
Attr bytes_attr(uint16_t type, uint16_t id, const std::string &bytes);
Attr create_attr(uint16_t id);
Attr delete_attr(uint16_t id);
Attr name_attr(uint16_t type, uint16_t id, const std::string &name);
Attr dirstruct_attr(uint16_t id, lfs_block_t b0, lfs_block_t b1);
Attr inline_attr(uint16_t id, const std::string &content);
Attr userattr(uint16_t id, uint8_t type, const std::string &bytes);
// A user attribute whose record says it is deleted (size 0x3ff).
Attr userattr_deleted(uint16_t id, uint8_t type);
Attr tail_attr(bool hard, lfs_block_t b0, lfs_block_t b1);
Attr movestate_attr(const lfs_gstate_t &delta);
// create + name + inline struct of a file entry.
Commit file_entry(uint16_t id, const std::string &name, const std::string &content = "");
// create + name + dirstruct of a directory entry.
Commit dir_entry(uint16_t id, const std::string &name, lfs_block_t b0, lfs_block_t b1);

// Writes the attributes of `attrs` into an open commit with lfs_commit_attr.
int put_attrs(lfs_t *lfs, lfs_commit *commit, const Commit &attrs);

// Erases `block` and writes its revision count followed by one commit per
// list (the first commit's CRC covers the revision). On success `*state`, if
// given, is where a further commit would start.
int write_block(lfs_t *lfs, lfs_block_t block, uint32_t rev,
                const std::vector<Commit> &commits, lfs_commit *state = nullptr);

// Appends one commit at the end of the log of a fetched view, as an append
// of the commit layer would, and updates the view's off and end_tag.
int append_commit(lfs_t *lfs, lfs_mdir_t *dir, const Commit &attrs);

// An instance set up with lfs_init over its own emulated flash.
struct TestFs {
    explicit TestFs(const EmuGeometry &g = EmuGeometry());
    ~TestFs();
    TestFs(const TestFs &) = delete;
    TestFs &operator=(const TestFs &) = delete;

    std::unique_ptr<EmuBd> bd;
    lfs_t lfs{};
    int init_err = 0;
};

}  // namespace iwtest

#endif
