// The one read-only walk of an image's directory tree that every reading
// action goes through: each entry with its stored name bytes, structure and
// time attributes, depth first in the core's order, the rules that tell a
// damaged entry (name, duplicates and order, times, structure, size), and the
// damage met on the way (unreadable or looping pairs, bad commits).
#ifndef IW_IMAGE_TREE_H
#define IW_IMAGE_TREE_H

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "lfs.h"
#include "lfs_readout.h"
#include "read/damage.h"
#include "read/time_attr.h"

using BlockPair = std::pair<lfs_block_t, lfs_block_t>;

// A field added here is cleared in reset_entry (image_tree.cpp) too.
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
    bool time_shown = false;             // `t` is whole: the time to show
    BlockPair pair = {0, 0};             // where the entry is stored
    uint16_t id = 0;
    BlockPair dir_head = {0, 0};    // first pair of its directory
    const lfs_mdir_t *m = nullptr;  // the fetched pair holding it, while visited
    // What the walk's rules find wrong with it; its contents (a directory's
    // entries, a file's data) are then not to be read.
    DamageList problems;
    bool followed = false;

    bool is_dir() const { return type == LFS_TYPE_DIR; }
    bool is_file() const { return type == LFS_TYPE_REG; }
    // lfs_dir_read returns only entries that have a structure.
    bool listed() const { return struct_type != 0; }
};

class TreeVisitor {
  public:
    virtual ~TreeVisitor() = default;
    // A directory about to be read ("" for the root) and its chain of pairs.
    virtual void directory(const std::string &, const std::vector<BlockPair> &) {}
    virtual void directory_end(const std::string &) {}
    // A directory entry() asked to be walked that could not be entered.
    virtual void directory_not_entered(const std::string &) {}
    // Each entry, then each of its problems through damage(); a followed
    // directory is walked next unless this returns false.
    virtual bool entry(const TreeEntry &entry) = 0;
    virtual void damage(const Damage &damage) = 0;
};

// What the listing of the whole image would show: files, directories and
// bytes of content; the damage met.
class TreeTotals : public TreeVisitor {
  public:
    uint64_t files = 0;
    uint64_t directories = 0;
    uint64_t content_bytes = 0;
    DamageList problems;

    bool entry(const TreeEntry &e) override;
    void damage(const Damage &d) override { problems.push_back(d); }
};

// The paths of the directories walked, each kept as its parent and the text
// after the parent's path, so that they cost the names, not the depth times
// the path.
class DirPaths {
  public:
    // The directory the walk enters, below the innermost one entered: its id.
    size_t enter(const std::string &path);
    void leave();
    size_t current() const { return current_; }
    std::string path(size_t id) const;

  private:
    static constexpr size_t none = SIZE_MAX;
    struct Dir {
        size_t parent;
        size_t length;   // of the whole path
        size_t tail_at;  // where the text after the parent's path is in tails_
    };
    std::deque<Dir> dirs_;
    std::string tails_;
    size_t current_ = none;
};

// The pair with its lower block first: either order names the same pair.
BlockPair pair_key(const BlockPair &pair);

// Directory name order: unsigned bytes over the common length; of a name and
// its proper prefix the longer comes first. Negative when a sorts first.
int directory_name_order(const std::string &a, const std::string &b);

// Why a stored name cannot be one path component, or nullptr.
const char *stored_name_problem(const std::string &name, lfs_size_t name_max);

// The root's time attribute `type` when it is usable (width 0 otherwise),
// with what is wrong with it added to `problems` when given.
StoredTime read_root_time(lfs_t *lfs, uint8_t type, DamageList *problems);

// The whole tree: the root's times, its entries and everything below them.
void walk_image_tree(lfs_t *lfs, TreeVisitor &visitor);

// One entry of the tree (found with find_tree_entry) and, for a directory,
// everything below it.
void walk_image_entry(lfs_t *lfs, const TreeEntry &entry, TreeVisitor &visitor);

// The entry `path` names ("/a/b", not the root) and everything below it; a
// lookup that fails is damage reported to the visitor.
void walk_image_path(lfs_t *lfs, const std::string &path, TreeVisitor &visitor);

// The entry `path` names ("/a/b"); 0, LFS_ERR_NOENT, or another error. For
// the root the result is 1 and `entry` is untouched.
int find_tree_entry(lfs_t *lfs, const std::string &path, TreeEntry *entry);

// The data blocks of a file's skip-list {head, size}, in the order walked;
// false with the problem in `damage` (its kind and message) when the list
// leaves the device or visits a block twice.
bool skip_list_blocks(lfs_t *lfs, const lfs_ctz &ctz, std::vector<lfs_block_t> *blocks,
                      Damage *damage);

#endif
