// The check action: reads the whole image without changing it and reports
// each problem on a line of its own, then a summary; status 0 clean, 1 for
// damage, 2 when the image only needs the repairs the core itself makes.
#ifndef IW_CHECK_H
#define IW_CHECK_H

#include <cstdint>
#include <string>

#include "lfs.h"
#include "read/damage.h"
#include "read/examine.h"
#include "read/image_tree.h"

// Everything the check of a mounted image found.
struct CheckReport {
    DamageList problems;
    uint64_t files = 0;
    uint64_t directories = 0;
    uint64_t content_bytes = 0;
    BlockUse use;

    size_t count(Severity severity) const;
    // 1 for any damage, 2 when only repairs are needed, else 0.
    int status() const;
};

// Reads the whole mounted image (every pair, entry and file) and reports
// what is wrong; nothing is written.
CheckReport check_image(lfs_t *lfs);

int action_check();

#endif
