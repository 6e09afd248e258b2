// The mounted image as the host sees it: one core instance over the image
// file, the files the host holds open in it, and the table of host file
// operations that drive the core (one call at a time, from one thread).
#ifndef IW_FUSE_OPS_H
#define IW_FUSE_OPS_H

#define FUSE_USE_VERSION 31
#include <fuse3/fuse.h>
#include <sys/types.h>

#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include "image/file_bd.h"
#include "lfs.h"

// A file the host holds open: the core's handle and its stored time. A
// writable handle stores `t` (and `c` for a file it created) with its next
// sync, in the same commit as the content, once it has changed the file.
struct OpenFile {
    lfs_file_t file{};
    lfs_file_config cfg{};
    lfs_attr attrs[2]{};
    uint8_t modified[4]{};  // `t` as it will be stored
    uint8_t created[4]{};   // `c`, stored only by a handle that made the file
    uint32_t mtime = 0;
    bool writable = false;
    // The core's error of a failed sync: the handle commits nothing after
    // one, so every later sync reports it again instead of success.
    int sync_error = 0;
    // The entry's path while it has one; empty once it was removed or
    // replaced under the handle.
    std::string path;
};

struct MountedImage {
    lfs_t lfs{};
    lfs_config cfg{};
    FileBd bd;
    bool read_only = false;
    uid_t uid = 0;
    gid_t gid = 0;
    std::list<std::unique_ptr<OpenFile>> open_files;
};

// The operations; their private data is the MountedImage.
const fuse_operations &image_fuse_operations();

// Closes every handle the host left open (each syncs what it wrote).
// 0, or the first error of the core.
int close_open_files(MountedImage &image);

// The host's errno for a core error (a negative LFS_ERR_* or device error).
int errno_of_core_error(int err);

#endif
