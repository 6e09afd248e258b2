// File block device: see file_bd.h. Every call moves exactly the bytes the
// core asks for, at block * block_size + off, retrying short transfers; the
// core keeps each access inside a block and inside the block count.
#include "image/file_bd.h"

#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

const FileBd &bd_of(const lfs_config *c) {
    return *static_cast<const FileBd *>(c->context);
}

off_t byte_offset(const FileBd &bd, lfs_block_t block, lfs_off_t off) {
    return (off_t)block * (off_t)bd.block_size + (off_t)off;
}

// Repeats a positioned transfer (`move(done)` moves bytes from `done` on)
// until `size` bytes have moved; one that ends early without an error is a
// file cut short under us.
template <typename Move>
int move_all(size_t size, Move move) {
    size_t done = 0;
    while (done < size) {
        ssize_t n = move(done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return n < 0 ? -errno : -EIO;
        }
        done += (size_t)n;
    }
    return 0;
}

int write_all(int fd, const uint8_t *bytes, size_t size, off_t at) {
    return move_all(size, [&](size_t done) {
        return pwrite(fd, bytes + done, size - done, at + (off_t)done);
    });
}

}  // namespace

int file_bd_read(const lfs_config *c, lfs_block_t block, lfs_off_t off, void *buffer,
                 lfs_size_t size) {
    const FileBd &bd = bd_of(c);
    uint8_t *bytes = static_cast<uint8_t *>(buffer);
    off_t at = byte_offset(bd, block, off);
    return move_all(size, [&](size_t done) {
        return pread(bd.fd, bytes + done, size - done, at + (off_t)done);
    });
}

int file_bd_prog(const lfs_config *c, lfs_block_t block, lfs_off_t off,
                 const void *buffer, lfs_size_t size) {
    const FileBd &bd = bd_of(c);
    if (bd.read_only) {
        return -EROFS;
    }
    return write_all(bd.fd, static_cast<const uint8_t *>(buffer), size,
                     byte_offset(bd, block, off));
}

int file_bd_erase(const lfs_config *c, lfs_block_t block) {
    const FileBd &bd = bd_of(c);
    if (bd.read_only) {
        return -EROFS;
    }
    std::vector<uint8_t> erased(bd.block_size, bd.erase_value);
    return write_all(bd.fd, erased.data(), erased.size(), byte_offset(bd, block, 0));
}

int file_bd_sync(const lfs_config *c) {
    const FileBd &bd = bd_of(c);
    if (bd.read_only) {
        return 0;
    }
    while (fdatasync(bd.fd) != 0) {
        if (errno != EINTR) {
            return -errno;
        }
    }
    return 0;
}

void file_bd_bind(lfs_config *cfg, FileBd *bd) {
    cfg->context = bd;
    cfg->read = file_bd_read;
    cfg->prog = file_bd_prog;
    cfg->erase = file_bd_erase;
    cfg->sync = file_bd_sync;
}

bool lock_image_file(int fd, const std::string &path) {
    while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) {
            continue;
        }
        if (errno == EWOULDBLOCK) {
            std::fprintf(stderr,
                         "error: image file '%s' is in use by another imagewright (a "
                         "mount or an edit); unmount it first\n",
                         path.c_str());
        } else {
            std::fprintf(stderr, "error: can't lock image file '%s': %s\n", path.c_str(),
                         std::strerror(errno));
        }
        return false;
    }
    return true;
}
