// Host file operations on the mounted image. Each one is a few core calls on
// the one instance; paths pass to the core as the host gives them. Times live
// in the entries' `t` and `c` attributes as create stores them; a file's `t`
// changes with its content, in the commit of the content.
#include "mount/fuse_ops.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>

#include "read/time_attr.h"

namespace {

MountedImage &image() {
    return *static_cast<MountedImage *>(fuse_get_context()->private_data);
}

OpenFile *handle_of(const fuse_file_info *fi) {
    return reinterpret_cast<OpenFile *>((uintptr_t)fi->fh);
}

uint32_t now_seconds() {
    return (uint32_t)(uint64_t)std::time(nullptr);
}

bool is_root(const char *path) {
    return std::strcmp(path, "/") == 0;
}

// Below `prefix` (a directory path) or the prefix itself.
bool path_within(const std::string &path, const std::string &prefix) {
    return path == prefix ||
           (path.size() > prefix.size() && path.compare(0, prefix.size(), prefix) == 0 &&
            path[prefix.size()] == '/');
}

// The open handle whose view of `path` is newest: the last one opened.
OpenFile *open_file_at(MountedImage &m, const char *path) {
    OpenFile *found = nullptr;
    for (auto &of : m.open_files) {
        if (of->path == path) {
            found = of.get();
        }
    }
    return found;
}

// Whether the image may hold times: its attribute limit takes 4 bytes.
bool times_fit(const MountedImage &m) {
    return m.lfs.attr_max >= time_attr_width;
}

// The handle's next sync stores `t` as `seconds`.
void set_handle_time(MountedImage &m, OpenFile &of, uint32_t seconds) {
    of.mtime = seconds;
    if (!of.writable || !times_fit(m)) {
        return;
    }
    time_attr_encode(seconds, of.modified, sizeof(of.modified));
    of.attrs[0] = {time_attr_modified, of.modified, sizeof(of.modified)};
    if (of.cfg.attr_count < 1) {
        of.cfg.attr_count = 1;
    }
}

// The entry's stored `t`; 0 when it has none that can be read.
uint32_t stored_time(MountedImage &m, const char *path) {
    uint8_t bytes[time_attr_root_width] = {0};
    int32_t n = lfs_getattr(&m.lfs, path, time_attr_modified, bytes, sizeof(bytes));
    if (n < (int32_t)time_attr_width) {
        return 0;
    }
    return (uint32_t)time_attr_decode(bytes, sizeof(bytes));
}

void fill_stat(const MountedImage &m, bool dir, lfs_size_t size, uint32_t mtime,
               struct stat *st) {
    std::memset(st, 0, sizeof(*st));
    st->st_mode = dir ? (S_IFDIR | 0755) : (S_IFREG | 0644);
    st->st_nlink = dir ? 2 : 1;
    st->st_uid = m.uid;
    st->st_gid = m.gid;
    st->st_size = dir ? 0 : (off_t)size;
    st->st_blksize = (blksize_t)m.cfg.block_size;
    st->st_blocks = dir ? 0 : (blkcnt_t)(((uint64_t)size + 511) / 512);
    st->st_mtim.tv_sec = (time_t)mtime;
    st->st_atim = st->st_mtim;
    st->st_ctim = st->st_mtim;
}

int op_getattr(const char *path, struct stat *st, fuse_file_info *fi) {
    MountedImage &m = image();
    OpenFile *of = fi != nullptr ? handle_of(fi) : nullptr;
    if (of != nullptr) {
        int32_t size = lfs_file_size(&m.lfs, &of->file);
        if (size < 0) {
            return -errno_of_core_error(size);
        }
        fill_stat(m, false, (lfs_size_t)size, of->mtime, st);
        return 0;
    }
    if (path == nullptr) {
        return -ENOENT;
    }
    if (is_root(path)) {
        fill_stat(m, true, 0, stored_time(m, path), st);
        return 0;
    }
    lfs_info info;
    int err = lfs_stat(&m.lfs, path, &info);
    if (err < 0) {
        return -errno_of_core_error(err);
    }
    bool dir = info.type == LFS_TYPE_DIR;
    // What a handle wrote and has not synced yet is the file's newest state.
    of = dir ? nullptr : open_file_at(m, path);
    if (of != nullptr) {
        int32_t size = lfs_file_size(&m.lfs, &of->file);
        fill_stat(m, false, size < 0 ? info.size : (lfs_size_t)size, of->mtime, st);
        return 0;
    }
    fill_stat(m, dir, info.size, stored_time(m, path), st);
    return 0;
}

int op_readdir(const char *path, void *buf, fuse_fill_dir_t filler, off_t,
               fuse_file_info *, fuse_readdir_flags) {
    MountedImage &m = image();
    lfs_dir_t dir;
    int err = lfs_dir_open(&m.lfs, &dir, path);
    if (err < 0) {
        return -errno_of_core_error(err);
    }
    lfs_info info;
    while ((err = lfs_dir_read(&m.lfs, &dir, &info)) > 0) {
        struct stat st;
        std::memset(&st, 0, sizeof(st));
        st.st_mode = info.type == LFS_TYPE_DIR ? S_IFDIR : S_IFREG;
        if (filler(buf, info.name, &st, 0, (fuse_fill_dir_flags)0) != 0) {
            break;
        }
    }
    lfs_dir_close(&m.lfs, &dir);
    return err < 0 ? -errno_of_core_error(err) : 0;
}

// The core's open flags for the host's; O_APPEND needs nothing, as the host
// gives every write its offset.
int core_open_flags(int host_flags) {
    int flags = 0;
    switch (host_flags & O_ACCMODE) {
        case O_WRONLY:
            flags = LFS_O_WRONLY;
            break;
        case O_RDWR:
            flags = LFS_O_RDWR;
            break;
        default:
            flags = LFS_O_RDONLY;
            break;
    }
    if (host_flags & O_TRUNC) {
        flags |= LFS_O_TRUNC;
    }
    return flags;
}

// Opens `path` into a new handle with the flags given; `made` stores `t`
// and `c` of a file it creates. The handle is listed and put in `fi`.
int open_handle(MountedImage &m, const char *path, int flags, bool made,
                fuse_file_info *fi) {
    auto of = std::make_unique<OpenFile>();
    of->writable = (flags & LFS_O_WRONLY) == LFS_O_WRONLY;
    of->cfg.attrs = of->attrs;
    of->cfg.attr_count = 0;
    uint32_t now = now_seconds();
    if (made && times_fit(m)) {
        time_attr_encode(now, of->created, sizeof(of->created));
        of->attrs[1] = {time_attr_created, of->created, sizeof(of->created)};
        set_handle_time(m, *of, now);
        of->cfg.attr_count = 2;
    }
    int err = lfs_file_opencfg(&m.lfs, &of->file, path, flags, &of->cfg);
    if (err < 0) {
        return -errno_of_core_error(err);
    }
    of->path = path;
    if (made) {
        // the buffers as stored, whatever the open read into them
        time_attr_encode(now, of->created, sizeof(of->created));
        set_handle_time(m, *of, now);
    } else {
        of->mtime = stored_time(m, path);
        if (flags & LFS_O_TRUNC) {
            set_handle_time(m, *of, now);
        }
    }
    fi->fh = (uint64_t)(uintptr_t)of.get();
    m.open_files.push_back(std::move(of));
    return 0;
}

int op_open(const char *path, fuse_file_info *fi) {
    MountedImage &m = image();
    int flags = core_open_flags(fi->flags);
    if (m.read_only && (flags & LFS_O_WRONLY)) {
        return -EROFS;
    }
    return open_handle(m, path, flags, false, fi);
}

int op_create(const char *path, mode_t mode, fuse_file_info *fi) {
    MountedImage &m = image();
    if (m.read_only) {
        return -EROFS;
    }
    if (!S_ISREG(mode)) {
        return -EPERM;
    }
    int flags = core_open_flags(fi->flags) | LFS_O_CREAT;
    lfs_info info;
    int err = lfs_stat(&m.lfs, path, &info);
    if (err == 0) {
        if (fi->flags & O_EXCL) {
            return -EEXIST;
        }
        return open_handle(m, path, flags, false, fi);
    }
    if (err != LFS_ERR_NOENT) {
        return -errno_of_core_error(err);
    }
    return open_handle(m, path, flags | LFS_O_EXCL, true, fi);
}

int seek_to(MountedImage &m, OpenFile &of, off_t off) {
    if (off < 0 || off > (off_t)m.lfs.file_max || off > INT32_MAX) {
        return -EFBIG;
    }
    int32_t pos = lfs_file_seek(&m.lfs, &of.file, (int32_t)off, LFS_SEEK_SET);
    return pos < 0 ? -errno_of_core_error(pos) : 0;
}

int op_read(const char *, char *buf, size_t size, off_t off, fuse_file_info *fi) {
    MountedImage &m = image();
    OpenFile &of = *handle_of(fi);
    int32_t file_size = lfs_file_size(&m.lfs, &of.file);
    if (file_size < 0) {
        return -errno_of_core_error(file_size);
    }
    if (off >= file_size) {
        return 0;
    }
    int err = seek_to(m, of, off);
    if (err < 0) {
        return err;
    }
    size_t done = 0;
    while (done < size) {
        lfs_size_t step = (lfs_size_t)std::min<size_t>(size - done, INT32_MAX);
        int32_t n = lfs_file_read(&m.lfs, &of.file, buf + done, step);
        if (n < 0) {
            return -errno_of_core_error(n);
        }
        if (n == 0) {
            break;
        }
        done += (size_t)n;
    }
    return (int)done;
}

int op_write(const char *, const char *buf, size_t size, off_t off, fuse_file_info *fi) {
    MountedImage &m = image();
    OpenFile &of = *handle_of(fi);
    if (!of.writable) {
        return -EBADF;
    }
    if ((uint64_t)off + size > (uint64_t)m.lfs.file_max) {
        return -EFBIG;
    }
    int err = seek_to(m, of, off);
    if (err < 0) {
        return err;
    }
    int32_t n = lfs_file_write(&m.lfs, &of.file, buf, (lfs_size_t)size);
    if (n < 0) {
        return -errno_of_core_error(n);
    }
    set_handle_time(m, of, now_seconds());
    return (int)n;
}

int op_truncate(const char *path, off_t size, fuse_file_info *fi) {
    MountedImage &m = image();
    if (m.read_only) {
        return -EROFS;
    }
    if (size < 0 || size > (off_t)m.lfs.file_max) {
        return -EFBIG;
    }
    if (fi != nullptr) {
        OpenFile &of = *handle_of(fi);
        if (!of.writable) {
            return -EBADF;
        }
        int err = lfs_file_truncate(&m.lfs, &of.file, (lfs_off_t)size);
        if (err < 0) {
            return -errno_of_core_error(err);
        }
        set_handle_time(m, of, now_seconds());
        return 0;
    }
    // A handle of its own: the new length and `t` go in one commit.
    fuse_file_info own;
    std::memset(&own, 0, sizeof(own));
    int err = open_handle(m, path, LFS_O_WRONLY, false, &own);
    if (err < 0) {
        return err;
    }
    OpenFile *of = handle_of(&own);
    int truncated = lfs_file_truncate(&m.lfs, &of->file, (lfs_off_t)size);
    if (truncated == 0) {
        set_handle_time(m, *of, now_seconds());
    }
    int closed = lfs_file_close(&m.lfs, &of->file);
    m.open_files.remove_if(
        [of](const std::unique_ptr<OpenFile> &p) { return p.get() == of; });
    err = truncated < 0 ? truncated : closed;
    return err < 0 ? -errno_of_core_error(err) : 0;
}

int op_sync(MountedImage &m, fuse_file_info *fi) {
    OpenFile &of = *handle_of(fi);
    if (of.sync_error == 0) {
        int err = lfs_file_sync(&m.lfs, &of.file);
        of.sync_error = err < 0 ? err : 0;
    }
    return of.sync_error < 0 ? -errno_of_core_error(of.sync_error) : 0;
}

int op_flush(const char *, fuse_file_info *fi) {
    return op_sync(image(), fi);
}

int op_fsync(const char *, int, fuse_file_info *fi) {
    return op_sync(image(), fi);
}

int op_release(const char *, fuse_file_info *fi) {
    MountedImage &m = image();
    OpenFile *of = handle_of(fi);
    int err = lfs_file_close(&m.lfs, &of->file);
    m.open_files.remove_if(
        [of](const std::unique_ptr<OpenFile> &p) { return p.get() == of; });
    return err < 0 ? -errno_of_core_error(err) : 0;
}

// Stores `t` and `c` of the entry at `path` (8 bytes on the root, as create
// stamps it). 0 or the core's error.
int store_times(MountedImage &m, const char *path, uint64_t seconds) {
    if (!times_fit(m)) {
        return 0;
    }
    uint8_t bytes[time_attr_root_width];
    lfs_size_t width = is_root(path) && m.lfs.attr_max >= time_attr_root_width
                           ? time_attr_root_width
                           : time_attr_width;
    time_attr_encode(seconds, bytes, width);
    for (uint8_t type : {time_attr_modified, time_attr_created}) {
        int err = lfs_setattr(&m.lfs, path, type, bytes, width);
        if (err < 0) {
            return err;
        }
    }
    return 0;
}

int op_mkdir(const char *path, mode_t) {
    MountedImage &m = image();
    if (m.read_only) {
        return -EROFS;
    }
    int err = lfs_mkdir(&m.lfs, path);
    if (err == 0) {
        err = store_times(m, path, now_seconds());
        if (err < 0) {
            lfs_remove(&m.lfs, path);  // a directory made without its time is undone
        }
    }
    return err < 0 ? -errno_of_core_error(err) : 0;
}

// Handles on `path` (and below it) lose their name: the entry is gone.
void detach_handles(MountedImage &m, const std::string &path) {
    for (auto &of : m.open_files) {
        if (path_within(of->path, path)) {
            of->path.clear();
        }
    }
}

// Removes the entry at `path` when it is of the kind wanted.
int remove_entry(const char *path, bool want_dir) {
    MountedImage &m = image();
    if (m.read_only) {
        return -EROFS;
    }
    lfs_info info;
    int err = lfs_stat(&m.lfs, path, &info);
    if (err == 0 && (info.type == LFS_TYPE_DIR) != want_dir) {
        return want_dir ? -ENOTDIR : -EISDIR;
    }
    if (err == 0) {
        err = lfs_remove(&m.lfs, path);
    }
    if (err < 0) {
        return -errno_of_core_error(err);
    }
    detach_handles(m, path);
    return 0;
}

int op_unlink(const char *path) {
    return remove_entry(path, false);
}

int op_rmdir(const char *path) {
    return remove_entry(path, true);
}

int op_rename(const char *from, const char *to, unsigned int flags) {
    MountedImage &m = image();
    if (m.read_only) {
        return -EROFS;
    }
    if (flags & RENAME_EXCHANGE) {
        return -EINVAL;
    }
    lfs_info info;
    if ((flags & RENAME_NOREPLACE) && lfs_stat(&m.lfs, to, &info) == 0) {
        return -EEXIST;
    }
    int err = lfs_rename(&m.lfs, from, to);
    if (err == LFS_ERR_ISDIR && lfs_stat(&m.lfs, from, &info) == 0 &&
        info.type == LFS_TYPE_DIR) {
        return -ENOTDIR;  // a directory over a file
    }
    if (err < 0) {
        return -errno_of_core_error(err);
    }
    if (std::strcmp(from, to) == 0) {
        return 0;
    }
    std::string old_path = from;
    std::string new_path = to;
    detach_handles(m, new_path);
    for (auto &of : m.open_files) {
        if (path_within(of->path, old_path)) {
            of->path = new_path + of->path.substr(old_path.size());
        }
    }
    return 0;
}

int op_utimens(const char *path, const struct timespec tv[2], fuse_file_info *fi) {
    MountedImage &m = image();
    if (m.read_only) {
        return -EROFS;
    }
    uint64_t seconds = now_seconds();
    if (tv != nullptr) {
        if (tv[1].tv_nsec == UTIME_OMIT) {
            return 0;
        }
        if (tv[1].tv_nsec != UTIME_NOW) {
            seconds = (uint64_t)tv[1].tv_sec;
        }
    }
    // Open handles store this time with their next sync too, so a later
    // sync does not bring back an older one.
    OpenFile *given = fi != nullptr ? handle_of(fi) : nullptr;
    for (auto &of : m.open_files) {
        if (of.get() == given || (path != nullptr && of->path == path)) {
            if (of->cfg.attr_count >= 1) {
                set_handle_time(m, *of, (uint32_t)seconds);
            }
            of->mtime = (uint32_t)seconds;
            if (of->cfg.attr_count >= 2) {
                time_attr_encode(seconds, of->created, sizeof(of->created));
            }
        }
    }
    if (path == nullptr) {
        return 0;  // a removed file's handle: nothing stored to change
    }
    int err = store_times(m, path, seconds);
    return err < 0 ? -errno_of_core_error(err) : 0;
}

int op_statfs(const char *, struct statvfs *st) {
    MountedImage &m = image();
    int32_t used = lfs_fs_size(&m.lfs);
    if (used < 0) {
        return -errno_of_core_error(used);
    }
    std::memset(st, 0, sizeof(*st));
    lfs_size_t count = m.cfg.block_count;
    lfs_size_t free_blocks = (lfs_size_t)used < count ? count - (lfs_size_t)used : 0;
    st->f_bsize = m.cfg.block_size;
    st->f_frsize = m.cfg.block_size;
    st->f_blocks = count;
    st->f_bfree = free_blocks;
    st->f_bavail = free_blocks;
    st->f_namemax = m.lfs.name_max;
    return 0;
}

// Modes and owners are not stored: a change to what the image reports
// anyway is accepted, any other is refused.
int op_chmod(const char *path, mode_t mode, fuse_file_info *fi) {
    MountedImage &m = image();
    bool dir = false;
    if (fi == nullptr) {
        lfs_info info;
        int err = lfs_stat(&m.lfs, path, &info);
        if (err < 0) {
            return -errno_of_core_error(err);
        }
        dir = info.type == LFS_TYPE_DIR;
    }
    return (mode & 07777) == (dir ? 0755u : 0644u) ? 0 : -EPERM;
}

int op_chown(const char *, uid_t uid, gid_t gid, fuse_file_info *) {
    MountedImage &m = image();
    bool same_uid = uid == (uid_t)-1 || uid == m.uid;
    bool same_gid = gid == (gid_t)-1 || gid == m.gid;
    return same_uid && same_gid ? 0 : -EPERM;
}

int op_mknod(const char *, mode_t, dev_t) {
    return -EPERM;  // only files and directories exist in the image
}

int op_symlink(const char *, const char *) {
    return -EPERM;
}

int op_link(const char *, const char *) {
    return -EPERM;
}

int op_readlink(const char *, char *, size_t) {
    return -EINVAL;  // nothing in the image is a link
}

void *op_init(fuse_conn_info *conn, fuse_config *cfg) {
    // Removing an open file removes it now; the core keeps the handle usable.
    cfg->hard_remove = 1;
    cfg->use_ino = 0;
    // Open with O_TRUNC truncates in the handle, committed with its content.
    if (conn->capable & FUSE_CAP_ATOMIC_O_TRUNC) {
        conn->want |= FUSE_CAP_ATOMIC_O_TRUNC;
    }
    return fuse_get_context()->private_data;
}

fuse_operations make_operations() {
    fuse_operations ops;
    std::memset(&ops, 0, sizeof(ops));
    ops.init = op_init;
    ops.getattr = op_getattr;
    ops.readdir = op_readdir;
    ops.open = op_open;
    ops.create = op_create;
    ops.read = op_read;
    ops.write = op_write;
    ops.truncate = op_truncate;
    ops.flush = op_flush;
    ops.fsync = op_fsync;
    ops.release = op_release;
    ops.mkdir = op_mkdir;
    ops.unlink = op_unlink;
    ops.rmdir = op_rmdir;
    ops.rename = op_rename;
    ops.utimens = op_utimens;
    ops.statfs = op_statfs;
    ops.chmod = op_chmod;
    ops.chown = op_chown;
    ops.mknod = op_mknod;
    ops.symlink = op_symlink;
    ops.link = op_link;
    ops.readlink = op_readlink;
    return ops;
}

}  // namespace

const fuse_operations &image_fuse_operations() {
    static const fuse_operations ops = make_operations();
    return ops;
}

int close_open_files(MountedImage &image) {
    int first = 0;
    for (auto &of : image.open_files) {
        int err = lfs_file_close(&image.lfs, &of->file);
        if (first == 0 && err < 0) {
            first = err;
        }
    }
    image.open_files.clear();
    return first;
}

int errno_of_core_error(int err) {
    switch (err) {
        case LFS_ERR_NOENT:
            return ENOENT;
        case LFS_ERR_NOMEM:
            return ENOMEM;
        case LFS_ERR_EXIST:
            return EEXIST;
        case LFS_ERR_NOTDIR:
            return ENOTDIR;
        case LFS_ERR_ISDIR:
            return EISDIR;
        case LFS_ERR_INVAL:
            return EINVAL;
        case LFS_ERR_FBIG:
            return EFBIG;
        case LFS_ERR_NOSPC:
            return ENOSPC;
        case LFS_ERR_NAMETOOLONG:
            return ENAMETOOLONG;
        case LFS_ERR_NOTEMPTY:
            return ENOTEMPTY;
        case LFS_ERR_NOATTR:
            return ENODATA;
        case LFS_ERR_CORRUPT:
            return EIO;
        default:
            // the file device's own errors are negative host errno values
            return err < 0 && err > -4096 ? -err : EIO;
    }
}
