// Cost counters of a counting build (LFS_COUNTERS): the process-wide record
// and the measure of metadata on an image that their ratios are taken over.
#ifdef LFS_COUNTERS
#include "lfs_fetch.h"

struct lfs_counters lfs_counters;

uint64_t lfs_counters_metadata_bytes(lfs_t *lfs) {
    const struct lfs_counters saved = lfs_counters;
    uint64_t bytes = 0;
    lfs_mdir_t dir;
    dir.tail[0] = 0;
    dir.tail[1] = 1;
    // a looping chain is cut after as many steps as there are pairs
    for (lfs_size_t steps = 0;
         !lfs_pair_isnull(dir.tail) && steps < lfs->cfg->block_count / 2; steps++) {
        if (lfs_dir_fetch(lfs, &dir, dir.tail) != 0) {
            break;
        }
        bytes += dir.off;
    }
    lfs_counters = saved;
    return bytes;
}
#endif
