// Who owns each block of an image while it is walked: the pairs of the
// metadata list and of every directory met, and the data blocks of each file
// read, so that a block claimed twice is told with the owner it already has.
#ifndef IW_BLOCK_OWNERS_H
#define IW_BLOCK_OWNERS_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "lfs.h"
#include "read/damage.h"
#include "read/image_tree.h"

class BlockOwners {
  public:
    // Marks the pairs of the metadata list as the core's walk finds them.
    explicit BlockOwners(lfs_t *lfs);

    // A directory the walk enters (TreeVisitor::directory) and leaves.
    void enter(const std::string &path, const std::vector<BlockPair> &chain);
    void leave() { dirs_.leave(); }

    // Claims the data blocks of the file entry `e`, read in the directory
    // entered last; false with a record added to `problems` for each block
    // that already has an owner (a metadata pair or another file).
    bool claim(const TreeEntry &e, const std::vector<lfs_block_t> &blocks,
               DamageList *problems);

    bool is_metadata(lfs_block_t block) const;
    // Each directory's pairs, lower block first: its DirPaths id.
    const std::map<BlockPair, size_t> &dir_pairs() const { return dir_pairs_; }
    std::string dir_path(size_t id) const { return dirs_.path(id); }

  private:
    static constexpr uint32_t no_owner = UINT32_MAX;
    // A file holding data blocks: its directory and name.
    struct FileRef {
        size_t dir;
        std::string name;
    };
    lfs_block_t block_count_;
    std::vector<bool> metadata_;        // blocks of the list's and the directories' pairs
    std::vector<uint32_t> data_owner_;  // index into files_ per block
    std::vector<FileRef> files_;
    std::map<BlockPair, size_t> dir_pairs_;
    DirPaths dirs_;
};

#endif
