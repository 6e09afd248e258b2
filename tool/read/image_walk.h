// Loop guard for walking the directories of an image that may be damaged or
// hostile, so a walk never recurses without bound.
#ifndef IW_IMAGE_WALK_H
#define IW_IMAGE_WALK_H

#include <set>
#include <utility>
#include <vector>

#include "lfs.h"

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

#endif
