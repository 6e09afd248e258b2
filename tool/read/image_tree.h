// A read-only walk of an image's directory tree for the inspecting actions:
// every entry with its stored name bytes, structure and time attributes,
// depth first in the core's order, with each directory's chain of pairs.
#ifndef IW_IMAGE_TREE_H
#define IW_IMAGE_TREE_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "read/examine.h"
#include "lfs.h"

using BlockPair = std::pair<lfs_block_t, lfs_block_t>;

struct TreeEntry {
    std::string parent;  // path of the directory holding it; "" for the root
    std::string path;    // parent + "/" + name, as list shows it
    std::string name;    // the stored name bytes, exactly as long as stored
    uint16_t type = 0;   // type of the name tag: LFS_TYPE_REG, LFS_TYPE_DIR or other
    const char *name_problem = nullptr;  // why the name is no path component
    uint16_t struct_type = 0;            // 0 when the entry has no structure
    lfs_size_t size = 0;                 // what lfs_dir_read reports
    lfs_ctz ctz = {0, 0};                // for LFS_TYPE_CTZSTRUCT
    BlockPair dir_pair = {0, 0};         // for LFS_TYPE_DIRSTRUCT
    StoredTime time;                     // `t`
    StoredTime created;                  // `c`
    BlockPair pair = {0, 0};             // where the entry is stored
    uint16_t id = 0;

    bool is_dir() const { return type == LFS_TYPE_DIR; }
    // lfs_dir_read returns only entries that have a structure.
    bool listed() const { return struct_type != 0; }
};

// Why the walk could not go on somewhere.
enum class WalkDamage { loop, unreadable };

class TreeVisitor {
  public:
    virtual ~TreeVisitor() = default;
    // A directory about to be read ("" for the root) and its chain of pairs.
    virtual void directory(const std::string &, const std::vector<BlockPair> &) {}
    virtual void directory_end(const std::string &) {}
    virtual void entry(const TreeEntry &entry) = 0;
    // The walk cannot go on at `path` ("/" for the root).
    virtual void damage(WalkDamage kind, const std::string &path,
                        const std::string &what) = 0;
};

// What the listing of the whole image would show: files, directories and
// bytes of content; `damaged` when part of the tree could not be walked.
class TreeTotals : public TreeVisitor {
  public:
    uint64_t files = 0;
    uint64_t directories = 0;
    uint64_t content_bytes = 0;
    bool damaged = false;

    void entry(const TreeEntry &e) override;
    void damage(WalkDamage, const std::string &, const std::string &) override {
        damaged = true;
    }
};

// Why a stored name cannot be one path component, or nullptr.
const char *stored_name_problem(const std::string &name, lfs_size_t name_max);

// The whole tree: the root's entries and everything below them.
void walk_image_tree(lfs_t *lfs, TreeVisitor &visitor);

// One entry of the tree (found with find_tree_entry) and, for a directory,
// everything below it.
void walk_image_entry(lfs_t *lfs, const TreeEntry &entry, TreeVisitor &visitor);

// The entry `path` names ("/a/b"); 0, LFS_ERR_NOENT, or another error. For
// the root the result is 1 and `entry` is untouched.
int find_tree_entry(lfs_t *lfs, const std::string &path, TreeEntry *entry);

#endif
