// A block device over an image file on the host: the core's four callbacks
// read and program the file in place (pread, pwrite), an erase writes the
// image's erase value over the whole block, and the core's sync makes the
// written bytes durable (fdatasync). The lock that keeps one writer per image.
#ifndef IW_FILE_BD_H
#define IW_FILE_BD_H

#include <cstdint>
#include <string>

#include "lfs.h"

struct FileBd {
    int fd = -1;
    lfs_size_t block_size = 0;
    uint8_t erase_value = 0xff;
    bool read_only = false;  // every program and erase fails with -EROFS
};

// The callbacks; `c->context` points at a FileBd. Host failures come back as
// the negative errno, which the core passes up unchanged.
int file_bd_read(const lfs_config *c, lfs_block_t block, lfs_off_t off, void *buffer,
                 lfs_size_t size);
int file_bd_prog(const lfs_config *c, lfs_block_t block, lfs_off_t off,
                 const void *buffer, lfs_size_t size);
int file_bd_erase(const lfs_config *c, lfs_block_t block);
int file_bd_sync(const lfs_config *c);

// Points the callbacks and the context of `cfg` at `bd`.
void file_bd_bind(lfs_config *cfg, FileBd *bd);

// Takes the exclusive lock of the open image file `fd` without waiting.
// False, with one error line naming `path`, when another process holds it
// (a mount or an edit of the same image) or the lock cannot be had.
bool lock_image_file(int fd, const std::string &path);

#endif
