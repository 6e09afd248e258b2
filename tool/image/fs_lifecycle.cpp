// Lifecycle of the tool's instance. fs_mounted is true exactly while
// fs_instance is mounted; nothing here calls lfs_unmount on an instance the
// core has already released.
#include "image/fs_lifecycle.h"

#include <cinttypes>
#include <cstdio>
#include <string>

#include "cli/options.h"
#include "image/flash.h"
#include "image/image_geometry.h"
#include "read/pair_log.h"

bool fs_mounted = false;
unsigned fs_mount_generation = 0;
int fs_last_error = 0;

bool fs_mount() {
    fill_fs_config();
    fs_last_error = lfs_mount(&fs_instance, &fs_config);
    fs_mounted = fs_last_error == 0;
    if (fs_mounted) {
        fs_mount_generation++;
    }
    return fs_mounted;
}

bool fs_mount_if_needed() {
    return fs_mounted || fs_mount();
}

void fs_unmount() {
    if (fs_mounted) {
        lfs_unmount(&fs_instance);
        fs_mounted = false;
    }
}

bool fs_format_and_mount() {
    fs_unmount();
    fill_fs_config();
    fs_last_error = lfs_format(&fs_instance, &fs_config);
    if (fs_last_error != 0) {
        return false;
    }
    return fs_mount();
}

const char *fs_failure_cause(int err) {
    switch (err) {
        case LFS_ERR_INVAL:
            return "block size refused, or not the one the image was made with";
        case LFS_ERR_CORRUPT:
            return "no valid file system found: wrong block size, or not an lfs image";
        case LFS_ERR_NOSPC:
            return "the image is too small";
        case LFS_ERR_NOMEM:
            return "out of memory";
        default:
            return "unexpected file-system error";
    }
}

void report_mount_failure() {
    // A list leading off the device is named rather than blamed on the geometry.
    std::string cause = fs_last_error == LFS_ERR_CORRUPT
                            ? metadata_tail_outside(&fs_config)
                            : std::string();
    if (cause.empty()) {
        cause = fs_failure_cause(fs_last_error);
    }
    std::fprintf(
        stderr, "error: can't mount image file '%s' with block size %" PRId32 " (%s)\n",
        tool_settings.image_path.c_str(), tool_settings.image_block_size, cause.c_str());
}

// Takes the block size and count the image records. A block size given on
// the command line must agree; without a readable superblock it is used as
// given. False after one error line.
bool adopt_image_geometry() {
    ToolSettings &s = tool_settings;
    const char *path = s.image_path.c_str();
    ImageGeometry g;
    flash_block_count = 0;  // a count from an earlier image never carries over
    auto at = [](size_t off, size_t len) -> const uint8_t * {
        return flash_image.span(off, len);
    };
    if (!read_image_geometry(at, flash_image.size(), &g)) {
        if (s.image_block_size > 0) {
            return true;
        }
        std::fprintf(stderr,
                     "error: no file-system superblock found in image file '%s'; give "
                     "its block size with -b\n",
                     path);
        return false;
    }
    if (s.image_block_size > 0 && (uint32_t)s.image_block_size != g.block_size) {
        std::fprintf(stderr,
                     "error: image file '%s' has a block size of %" PRIu32
                     ", not %" PRId32 " as -b gives\n",
                     path, g.block_size, s.image_block_size);
        return false;
    }
    if ((uint64_t)g.block_size * g.block_count > flash_image.size() ||
        g.block_size > (uint32_t)INT32_MAX) {
        std::fprintf(stderr,
                     "error: image file '%s' holds %zu bytes, less than its file system "
                     "of %" PRIu32 " blocks of %" PRIu32 " bytes\n",
                     path, flash_image.size(), g.block_count, g.block_size);
        return false;
    }
    // The image's own geometry stands in for the option left out.
    s.image_block_size = (int32_t)g.block_size;
    flash_block_count = g.block_count;
    return true;
}

bool load_and_mount_image(bool metadata_only) {
    if (!load_image_file()) {
        return false;
    }
    flash_image.set_small_reads_direct(metadata_only);
    if (!adopt_image_geometry() || !flash_geometry_usable() || !fs_settings_usable()) {
        return false;
    }
    if (!fs_mount_if_needed()) {
        report_mount_failure();
        return false;
    }
    return true;
}
