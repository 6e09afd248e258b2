// The loop guard of image walks: see image_walk.h.
#include "read/image_walk.h"

namespace {
std::pair<lfs_block_t, lfs_block_t> pair_key(const lfs_block_t pair[2]) {
    // Either block order names the same pair.
    return pair[0] < pair[1] ? std::make_pair(pair[0], pair[1])
                             : std::make_pair(pair[1], pair[0]);
}
}  // namespace

bool DirAncestry::enter(const lfs_block_t head[2]) {
    auto key = pair_key(head);
    // The higher block alone decides whether both fit the table; a pair reaching past the device
    // goes to the set, where a failed insert means it is already held.
    if (key.second >= partner_.size()) {
        return others_.insert(key).second;
    }
    lfs_block_t &partner = partner_[key.first];
    // The + 1 keeps 0 free for "none": pair {1, 0} is held as partner_[0] == 2.
    if (partner == key.second + 1 || others_.count(key) != 0) {
        return false;
    }
    if (partner == 0) {
        partner = key.second + 1;
        return true;
    }
    return others_.insert(key).second;
}

void DirAncestry::leave(const lfs_block_t head[2]) {
    auto key = pair_key(head);
    // Clears the slot only if this very pair holds it; another pair with the same lower block may.
    if (key.second < partner_.size() && partner_[key.first] == key.second + 1) {
        partner_[key.first] = 0;
    } else {
        others_.erase(key);
    }
}
