// Lifecycle of the tool's instance. fs_mounted is true exactly while
// fs_instance is mounted; nothing here calls lfs_unmount on an instance the
// core has already released.
#include "fs_lifecycle.h"

#include <cinttypes>
#include <cstdio>

#include "flash.h"
#include "options.h"

// Takes the tool's instance through configuring, formatting, mounting and unmounting, and records
// the outcome. Loading runs file, geometry check and mount in that order, since each step relies
// on the one before. The core's last mount or format result stays in fs_last_error, from which the
// failure message picks its cause.
bool fs_mounted = false;
// Rises only on a successful mount, so a saved value shows whether a new mount has happened since.
unsigned fs_mount_generation = 0;
int fs_last_error = 0;

int fs_mount() {
    // Rebuilt for each mount because block_count depends on the image now in memory.
    fill_fs_config();
    fs_last_error = lfs_mount(&fs_instance, &fs_config);
    fs_mounted = fs_last_error == 0;
    if (fs_mounted) {
        fs_mount_generation++;
    }
    return fs_mounted ? 0 : -1;
}

bool fs_mount_if_needed() {
    return fs_mounted || fs_mount() == 0;
}

void fs_unmount() {
    if (fs_mounted) {
        lfs_unmount(&fs_instance);
        fs_mounted = false;
    }
}

bool fs_format_and_mount() {
    // Must come first: fill_fs_config zeroes the instance, and a mounted one would lose track of
    // its buffers.
    fs_unmount();
    fill_fs_config();
    fs_last_error = lfs_format(&fs_instance, &fs_config);
    if (fs_last_error != 0) {
        return false;
    }
    // lfs_format leaves the instance unmounted, so a separate mount follows.
    return fs_mount() == 0;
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
    std::fprintf(stderr,
                 "error: can't mount image file '%s' with block size %" PRId32 " (%s)\n",
                 tool_settings.image_path.c_str(), tool_settings.image_block_size,
                 fs_failure_cause(fs_last_error));
}

bool load_and_mount_image() {
    if (load_image_file() != 0 || !flash_geometry_usable()) {
        return false;
    }
    if (!fs_mount_if_needed()) {
        // Only the mount needs a report here; the two earlier steps print their own error line.
        report_mount_failure();
        return false;
    }
    return true;
}
