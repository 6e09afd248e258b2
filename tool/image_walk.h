// Guards for walking the directories of an image that may be damaged or
// hostile: which stored names can be used as one path component, and loop
// detection, so a walk never recurses without bound or escapes its root.
#ifndef IW_IMAGE_WALK_H
#define IW_IMAGE_WALK_H

#include <cstdint>
#include <functional>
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

// The directories being walked, outermost first, by their first pair. An
// entry that leads to one of them again would make the walk endless.
class DirAncestry {
  public:
    bool contains(const lfs_block_t head[2]) const;
    void push(const lfs_block_t head[2]) { heads_.emplace_back(head[0], head[1]); }
    void pop() { heads_.pop_back(); }

  private:
    std::vector<std::pair<lfs_block_t, lfs_block_t>> heads_;
};

// The pairs one open directory handle has stood on. After each read, true
// when the handle moved back onto a pair of its chain it had already read.
class PairChainWatch {
  public:
    explicit PairChainWatch(const lfs_dir_t &dir);
    bool looped(const lfs_dir_t &dir);

  private:
    std::set<std::pair<lfs_block_t, lfs_block_t>> seen_;
    std::pair<lfs_block_t, lfs_block_t> pair_;
    uint16_t id_;
};

// What ends the walk of one image directory; each caller words its message.
enum class DirWalkFault {
    unopened,    // the core could not open it (its error)
    leads_back,  // it is one of the directories being walked
    loops,       // its handle came back onto a pair it had read
    unreadable,  // a read failed (the core's error)
};

// One entry of the walked directory, read through `dir`; false ends the walk.
using DirEntryVisit = std::function<bool(lfs_dir_t &dir, const ReachedNames &reached,
                                         const lfs_info &info)>;
// A fault of the walked directory with the core's error (0 where none).
using DirFaultReport = std::function<void(DirWalkFault fault, int err)>;

// Walks the image directory `path`, opened as the entry `name` that `parent`
// has just read when parent is given: every entry after "." and ".." goes to
// `visit`, while `ancestry` holds the directory. False after a fault, which
// `report` has been told and which ends the walk.
bool walk_image_directory(lfs_t &lfs, const char *path, lfs_dir_t *parent,
                          const char *name, DirAncestry &ancestry,
                          const DirEntryVisit &visit, const DirFaultReport &report);

// "%s/%s"-style composition bounded like the tool's 4096-byte path buffers.
constexpr size_t image_path_max = 4095;

#endif
