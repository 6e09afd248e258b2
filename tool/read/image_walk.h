// Guards for walking the directories of an image that may be damaged or
// hostile: which stored names can be used as one path component, and loop
// detection, so a walk never recurses without bound or escapes its root.
#ifndef IW_IMAGE_WALK_H
#define IW_IMAGE_WALK_H

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "lfs.h"

// Why the entry's name cannot name a child of its directory ("empty name",
// "contains '/'", ...), or nullptr when it can.
const char *entry_name_problem(const lfs_info &info);

// Why a file entry's stored size cannot be that of a file in the mounted
// instance `lfs` (more than the device or its file-size limit), or nullptr.
const char *entry_size_problem(const lfs_t &lfs, const lfs_info &info);

// Why the data blocks of the open file cannot be its own (a block outside
// the device, or one reached twice), or nullptr. Only damage makes either.
const char *file_blocks_problem(lfs_t &lfs, const lfs_file_t &file);

// Which entries of one open directory their names lead to. Only damage
// stores two entries of one name in a directory (or out of the name order);
// a path reaches one of them, the others are not the entry of that name.
// In a directory whose names are unique and in order, every name leads to
// its entry; only otherwise is each name searched for in the directory.
class ReachedNames {
  public:
    // Reads the names of the directory open in `dir`, then rewinds it; 0 or
    // the core's error from the rewind.
    int scan(lfs_t &lfs, lfs_dir_t &dir);
    // Whether the name of the entry `dir` has just read leads to it.
    bool reaches(lfs_t &lfs, const lfs_dir_t &dir, const lfs_info &info) const;

  private:
    bool ordered_ = false;
};

// The name as stored, for messages; safe also when it is not terminated.
std::string entry_name_text(const lfs_info &info);

// The directories being walked, by their first pair. An entry that leads
// to one of them again would make the walk endless. Each level costs one
// lookup however deep the walk is: a pair of blocks on the device is kept
// as its lower block's partner (the pairs of a sound image never share a
// block), any other in a set.
class DirAncestry {
  public:
    explicit DirAncestry(lfs_block_t block_count) : partner_(block_count, 0) {}
    // False, holding nothing new, when `head` is already being walked.
    bool enter(const lfs_block_t head[2]);
    void leave(const lfs_block_t head[2]);

  private:
    std::vector<lfs_block_t> partner_;  // higher block + 1 by lower block; 0: none
    std::set<std::pair<lfs_block_t, lfs_block_t>> others_;
};

// The pairs one open directory handle has stood on. After each read, true
// when the handle moved back onto a pair of its chain it had already read.
// A handle that stays on its first pair allocates nothing.
class PairChainWatch {
  public:
    PairChainWatch() = default;
    explicit PairChainWatch(const lfs_dir_t &dir) { start(dir); }
    void start(const lfs_dir_t &dir);
    bool looped(const lfs_dir_t &dir);

  private:
    std::unique_ptr<std::set<std::pair<lfs_block_t, lfs_block_t>>> later_;
    std::pair<lfs_block_t, lfs_block_t> first_{0, 0};
    std::pair<lfs_block_t, lfs_block_t> pair_{0, 0};
    uint16_t id_ = 0;
};

// What ends the walk of one image directory; each caller words its message.
enum class DirWalkFault {
    unopened,    // the core could not open it (its error)
    leads_back,  // it is one of the directories being walked
    loops,       // its handle came back onto a pair it had read
    unreadable,  // a read failed (the core's error)
};

// What the walk does after one entry.
enum class DirEntryStep {
    next,     // read the directory's next entry
    descend,  // walk the entry (a directory) before the next one
    stop,     // end the walk of this directory
};

// The caller's side of walk_image_directories.
class DirWalkVisitor {
  public:
    virtual ~DirWalkVisitor() = default;
    // One entry after "." and ".." of the innermost directory, read through `dir`.
    virtual DirEntryStep entry(lfs_dir_t &dir, const ReachedNames &reached,
                               const lfs_info &info) = 0;
    // A fault of the directory being entered or walked, which ends its walk,
    // with the core's error (0 where none).
    virtual void fault(DirWalkFault fault, int err) = 0;
    // A directory that entry() descended into is done, walked or not.
    virtual void left() {}
};

// Walks the image directory `path` and, depth first, every directory the
// visitor descends into. The open directories are kept on an explicit stack
// (a handle each), so the depth of a tree costs memory, never call stack.
void walk_image_directories(lfs_t &lfs, const char *path, DirWalkVisitor &visitor);

#endif
