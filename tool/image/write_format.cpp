// Write-format detection over the inspection interface: the metadata list is
// walked from the superblock pair, and both blocks of every pair are scanned
// for their accepted commits and the bytes after the last one.
#include "image/write_format.h"

#include <cinttypes>
#include <cstdio>
#include <vector>

#include "cli/options.h"
#include "image/flash.h"
#include "lfs_readout.h"

namespace {

struct FormatScan {
    lfs_size_t ends_gcd_pow2 = 1;  // largest power of two dividing every end so far
    bool any_end = false;
    int erased_ff = 0;
    int erased_00 = 0;
};

// The largest power of two dividing `value`, at most `limit` (a power of two).
lfs_size_t pow2_dividing(lfs_size_t value, lfs_size_t limit) {
    lfs_size_t p = 1;
    while (p < limit && value % (2 * p) == 0) {
        p *= 2;
    }
    return p;
}

int note_commit(void *data, const lfs_inspect_commit *commit) {
    auto *scan = static_cast<FormatScan *>(data);
    if (commit->state != LFS_INSPECT_COMMIT_VALID) {
        return 0;
    }
    lfs_size_t end = commit->off + commit->size;
    lfs_size_t p = pow2_dividing(end, scan->ends_gcd_pow2);
    if (p < scan->ends_gcd_pow2) {
        scan->ends_gcd_pow2 = p;
    }
    scan->any_end = true;
    return 0;
}

// Scans one block of a listed pair into `scan`.
int scan_block(const lfs_config *cfg, lfs_block_t block, std::vector<uint32_t> &buffer,
               FormatScan *scan) {
    lfs_inspect_visitor visitor = {note_commit, nullptr, scan};
    lfs_inspect_block b;
    int err = lfs_inspect_block_scan(cfg, block, buffer.data(), &visitor, &b);
    if (err < 0) {
        return err;
    }
    // Only a block the device wrote and left room in shows its erased byte.
    if (b.commits > 0 && b.end < cfg->block_size && b.rest_uniform) {
        if (b.rest_byte == 0xff) {
            scan->erased_ff++;
        } else if (b.rest_byte == 0x00) {
            scan->erased_00++;
        }
    }
    return 0;
}

// The largest power of two not above `size` (at least 1).
lfs_size_t largest_pow2_at_most(lfs_size_t size) {
    lfs_size_t p = 1;
    while (p <= size / 2) {
        p *= 2;
    }
    return p;
}

}  // namespace

int read_write_format(const lfs_config *cfg, WriteFormat *format) {
    std::vector<uint32_t> buffer((cfg->block_size + 3) / 4);
    FormatScan scan;
    scan.ends_gcd_pow2 =
        pow2_dividing(cfg->block_size, largest_pow2_at_most(cfg->block_size));
    lfs_inspect_walk walk;
    lfs_inspect_walk_start(&walk);
    lfs_inspect_pair pair;
    int step;
    while ((step = lfs_inspect_walk_next(cfg, &walk, buffer.data(), &pair)) == 1) {
        for (lfs_block_t block : pair.pair) {
            int err = scan_block(cfg, block, buffer, &scan);
            if (err < 0) {
                return err;
            }
        }
    }
    if (step < 0) {
        return step;
    }
    *format = WriteFormat();
    format->prog_size = scan.any_end ? scan.ends_gcd_pow2 : 0;
    if ((scan.erased_ff > 0) != (scan.erased_00 > 0)) {
        format->erase_known = true;
        format->erase_value = scan.erased_ff > 0 ? 0xff : 0x00;
    }
    return 0;
}

namespace {

lfs_size_t gcd_of(lfs_size_t a, lfs_size_t b) {
    while (b != 0) {
        lfs_size_t r = a % b;
        a = b;
        b = r;
    }
    return a;
}

}  // namespace

bool adopt_image_write_format() {
    ToolSettings &s = tool_settings;
    const char *path = s.image_path.c_str();
    fill_fs_config();
    WriteFormat format;
    // An image whose list cannot be walked is left to the mount to report.
    if (read_write_format(&fs_config, &format) < 0) {
        return true;
    }
    if (format.erase_known) {
        if (s.erase_value_given && s.erase_value != format.erase_value) {
            std::fprintf(stderr,
                         "error: image file '%s' was written on flash that erases to "
                         "0x%02x, not 0x%02x as --erase-value gives\n",
                         path, format.erase_value, s.erase_value);
            return false;
        }
        s.erase_value = format.erase_value;
    }
    if (format.prog_size != 0) {
        if (s.prog_size_given && format.prog_size % s.prog_size != 0) {
            std::fprintf(stderr,
                         "error: image file '%s' holds commits that end on multiples "
                         "of %" PRIu32 " bytes, not of %" PRIu32
                         " as --prog-size gives\n",
                         path, format.prog_size, s.prog_size);
            return false;
        }
        if (!s.prog_size_given) {
            s.prog_size = format.prog_size;
        }
    }
    // The cache holds whole program units.
    if (s.prog_size != 0 && s.cache_size % s.prog_size != 0) {
        s.cache_size = s.cache_size / gcd_of(s.cache_size, s.prog_size) * s.prog_size;
    }
    return true;
}
