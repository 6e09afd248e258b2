// How the two blocks of a metadata pair read as logs: whether the newest
// holds only whole commits that match their CRCs (the core falls back to an
// older state silently otherwise), and whether two blocks of one revision
// are copies of each other.
#ifndef IW_PAIR_LOG_H
#define IW_PAIR_LOG_H

#include <string>

#include "lfs.h"
#include "read/damage.h"

// Appends to `out` what is wrong with the logs of the pair {a, b}; the
// records take `place` as their path (is_path) or as their where.
void check_pair_logs(lfs_t *lfs, lfs_block_t a, lfs_block_t b, const std::string &place,
                     bool is_path, DamageList *out);

// After a mount failed: the pair of the metadata list, walked from the
// superblock pair, whose tail names blocks outside the device, worded for
// the mount's error line; "" when the list leads nowhere outside.
std::string metadata_tail_outside(const struct lfs_config *config);

#endif
