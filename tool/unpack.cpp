// Unpacking. Host work goes through directory descriptors opened without
// following links, and every stored name is checked to be one plain path
// component, so nothing in the image or planted in the destination can send
// a write or a time change outside the destination. Any failure anywhere
// makes the status 1; the rest of the tree is still unpacked.
#include "unpack.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "entry_path.h"
#include "flash.h"
#include "fs_lifecycle.h"
#include "image_walk.h"
#include "name_text.h"
#include "options.h"
#include "time_attr.h"

namespace {

constexpr size_t copy_chunk = 64 * 1024;

// One error line: what failed, on which host path, and the system's reason
// (errno as it stood on the call).
void report_host_error(const char *what, const std::string &host_path) {
    int saved = errno;
    std::fprintf(stderr, "error: %s %s: %s\n", what, name_text(host_path).c_str(),
                 std::strerror(saved));
}

// Opens the directory `name` below `parent`; links are followed only for the
// destination the user named.
int open_host_dir(int parent, const std::string &name, bool follow) {
    return openat(parent, name.c_str(),
                  O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
}

// The chain of host directories from the destination down to the one being
// unpacked. At most `held_max` of them stay open, the destination always
// among them, so the depth of a tree is not bounded by the open-files limit;
// a level closed meanwhile is reopened by name from the nearest open one
// above it, never through a link.
class HostDirs {
  public:
    static constexpr size_t held_max = 16;

    HostDirs() = default;
    ~HostDirs() {
        for (Entry &e : levels_) {
            close_fd(e);
        }
    }
    HostDirs(const HostDirs &) = delete;
    HostDirs &operator=(const HostDirs &) = delete;

    // One level for the life of a scope: the directory `name` below
    // `parent` (the current top, or AT_FDCWD for the destination).
    class Level {
      public:
        Level(HostDirs &dirs, int parent, const std::string &name, bool follow)
            : dirs_(dirs), entered_(dirs.push(parent, name, follow)) {}
        ~Level() {
            if (entered_) {
                dirs_.pop();
            }
        }
        Level(const Level &) = delete;
        Level &operator=(const Level &) = delete;
        bool entered() const { return entered_; }

      private:
        HostDirs &dirs_;
        bool entered_;
    };

    // Descriptor of the innermost directory, reopened when needed; below 0,
    // with errno set, when it cannot be reached any more.
    int top() {
        size_t open = levels_.size() - 1;
        while (levels_[open].fd < 0) {
            open--;  // the destination, level 0, is never closed
        }
        for (size_t i = open + 1; i < levels_.size(); i++) {
            int fd = open_host_dir(levels_[i - 1].fd, levels_[i].name, false);
            if (fd < 0) {
                return -1;
            }
            hold(i, fd);
        }
        return levels_.back().fd;
    }

  private:
    struct Entry {
        std::string name;
        int fd;
    };

    bool push(int parent, const std::string &name, bool follow) {
        int fd = open_host_dir(parent, name, follow);
        if (fd < 0) {
            return false;
        }
        levels_.push_back(Entry{name, -1});
        hold(levels_.size() - 1, fd);
        return true;
    }

    void pop() {
        close_fd(levels_.back());
        levels_.pop_back();
    }

    // Keeps `fd` open for `level`, closing the outermost open level other
    // than the destination and this one's parent when too many are open.
    void hold(size_t level, int fd) {
        levels_[level].fd = fd;
        held_++;
        for (size_t i = 1; held_ > held_max && i + 1 < level; i++) {
            close_fd(levels_[i]);
        }
    }

    void close_fd(Entry &e) {
        if (e.fd >= 0) {
            int saved = errno;
            ::close(e.fd);
            errno = saved;
            e.fd = -1;
            held_--;
        }
    }

    std::vector<Entry> levels_;
    size_t held_ = 0;
};

bool host_dir_exists(int parent, const std::string &name, bool follow) {
    int fd = open_host_dir(parent, name, follow);
    if (fd < 0) {
        return false;
    }
    ::close(fd);
    return true;
}

// Makes the directory `name` below `parent`, shown as `host_path`.
bool host_dir_create(int parent, const std::string &name, bool follow,
                     const std::string &host_path) {
    if (host_dir_exists(parent, name, follow)) {
        return false;
    }
    if (mkdirat(parent, name.c_str(), 0755) != 0) {
        int saved = errno;
        std::fprintf(stderr, "Can not create directory!!!\n");
        errno = saved;
        report_host_error("can't create directory", host_path);
        return false;
    }
    return true;
}

// True, after an error line, when `name` below `parent` is a symbolic link:
// one planted in the destination is never followed.
bool is_planted_link(int parent, const std::string &name, const std::string &host_path) {
    struct stat st;
    if (fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(st.st_mode)) {
        std::fprintf(stderr, "error: %s is a symbolic link; not followed - skipping\n",
                     name_text(host_path).c_str());
        return true;
    }
    return false;
}

// True, after an error line, when `name` below `parent` exists and is not a
// regular file: a link is never followed, and a FIFO, device or directory is
// never opened, so nothing found in the destination can block or redirect
// the write.
bool is_foreign_entry(int parent, const std::string &name, const std::string &host_path) {
    struct stat st;
    if (fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        S_ISREG(st.st_mode)) {
        return false;
    }
    if (S_ISLNK(st.st_mode)) {
        return is_planted_link(parent, name, host_path);
    }
    std::fprintf(stderr, "error: %s is not a regular file; not replaced - skipping\n",
                 name_text(host_path).c_str());
    return true;
}

// The host file for `name`. Where nothing has the name, it is made under the
// name itself, exclusively, so nothing made meanwhile is touched. Otherwise
// (after the caller has checked what holds the name) it is a new file beside
// `name` that takes that name only when committed, by a rename over whatever
// regular file holds it: an existing file is replaced, never written into,
// so its other hard links keep their content, and a failed copy leaves it
// as it was. Removed when not committed.
class ReplacementFile {
  public:
    ReplacementFile(int dir_fd, const std::string &name) : dir_fd_(dir_fd), name_(name) {
        made_as_ = name;
        in_place_ = true;
        fd_ = create_exclusive(made_as_);
        created_ = fd_ >= 0;
        error_ = created_ ? 0 : errno;
        taken_ = error_ == EEXIST;
    }
    ~ReplacementFile() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        if (created_ && !committed_) {
            int saved = errno;
            unlinkat(dir_fd_, made_as_.c_str(), 0);
            errno = saved;
        }
    }
    ReplacementFile(const ReplacementFile &) = delete;
    ReplacementFile &operator=(const ReplacementFile &) = delete;

    // Something already has the name: make_beside() is then the way on.
    bool taken() const { return taken_; }

    // Makes the file beside the name, to be renamed over it.
    void make_beside() {
        static const std::string pid = std::to_string(getpid());
        static unsigned counter = 0;
        in_place_ = false;
        for (int attempt = 0; attempt < 100; attempt++) {
            made_as_ =
                "." + name_ + ".imagewright-" + pid + "-" + std::to_string(counter++);
            fd_ = create_exclusive(made_as_);
            created_ = fd_ >= 0;
            error_ = created_ ? 0 : errno;
            if (error_ != EEXIST) {
                return;
            }
        }
    }

    // Below 0 when no file could be made; error() then says why.
    int fd() const { return fd_; }
    int error() const { return error_; }

    // Closes the file and gives it the name; false with errno set.
    bool commit() {
        int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0) {
            return false;
        }
        committed_ =
            in_place_ || renameat(dir_fd_, made_as_.c_str(), dir_fd_, name_.c_str()) == 0;
        return committed_;
    }

  private:
    int create_exclusive(const std::string &name) const {
        return openat(dir_fd_, name.c_str(),
                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                      0666);
    }

    int dir_fd_;
    std::string name_;
    std::string made_as_;  // the name the file was made under
    int fd_ = -1;
    bool created_ = false;
    int error_ = 0;
    bool taken_ = false;
    bool in_place_ = false;
    bool committed_ = false;
};

bool write_all(int fd, const uint8_t *data, size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        data += n;
        size -= (size_t)n;
    }
    return true;
}

// Copies the open image file to `out` in bounded chunks; false after an error
// line when the core fails or the file ends before its recorded size.
bool copy_out(lfs_file_t *file, lfs_size_t size, int out, const std::string &image_path,
              const std::string &host_path) {
    static std::vector<uint8_t> buffer(copy_chunk);
    lfs_size_t left = size;
    while (left > 0) {
        lfs_size_t want = std::min<lfs_size_t>(left, (lfs_size_t)buffer.size());
        int32_t got = lfs_file_read(&fs_instance, file, buffer.data(), want);
        if (got < 0) {
            std::fprintf(stderr,
                         "error: can't read '%s' from the image (error %" PRId32 ")\n",
                         name_text(image_path).c_str(), got);
            return false;
        }
        if (got == 0) {
            std::fprintf(stderr,
                         "error: '%s' in the image ends before its size %" PRIu32 "\n",
                         name_text(image_path).c_str(), size);
            return false;
        }
        if (!write_all(out, buffer.data(), (size_t)got)) {
            report_host_error("can't write", host_path);
            return false;
        }
        left -= (lfs_size_t)got;
    }
    return true;
}

// A file's 4-byte time, read by the open itself so that the path is looked up
// once. The open reads `t` into two buffers filled differently beforehand: a
// stored `t` fills both alike (zero-filled past its stored size, as
// lfs_getattr fills its buffer), a missing one leaves both as they were.
class TimeAtOpen {
  public:
    TimeAtOpen() {
        std::memset(zeros_, 0x00, sizeof(zeros_));
        std::memset(ones_, 0xff, sizeof(ones_));
        attrs_[0] = lfs_attr{time_attr_modified, zeros_, sizeof(zeros_)};
        attrs_[1] = lfs_attr{time_attr_modified, ones_, sizeof(ones_)};
        config_ = lfs_file_config{nullptr, attrs_, 2};
    }
    TimeAtOpen(const TimeAtOpen &) = delete;
    TimeAtOpen &operator=(const TimeAtOpen &) = delete;

    // Must outlive the handle opened with it.
    const lfs_file_config *config() const { return &config_; }

    // The time when the file has one.
    bool stored(time_t *seconds) const {
        if (std::memcmp(zeros_, ones_, sizeof(zeros_)) != 0) {
            return false;
        }
        *seconds = (time_t)(uint32_t)time_attr_decode(zeros_, sizeof(zeros_));
        return true;
    }

  private:
    uint8_t zeros_[time_attr_width];
    uint8_t ones_[time_attr_width];
    lfs_attr attrs_[2];
    lfs_file_config config_;
};

// A file's path inside the image: one "/" in front at the root.
std::string image_file_path(const std::string &image_dir, const std::string &name) {
    return image_dir.empty() ? "/" + name : image_dir + name;
}

// The file `info` names, opened as the entry `dir` has just read when given.
bool unpack_file(int dir_fd, lfs_dir_t *dir, const std::string &image_dir,
                 const lfs_info &info, const std::string &host_path) {
    std::string name = info.name;
    std::string image_path = image_file_path(image_dir, name);
    // made first, as the cheapest test of what holds the name
    ReplacementFile out(dir_fd, name);
    if (out.taken()) {
        if (is_foreign_entry(dir_fd, name, host_path)) {
            return false;
        }
        out.make_beside();
    }
    lfs_file_t file;
    TimeAtOpen time_at_open;
    int opened = dir != nullptr
                     ? lfs_dir_file_opencfg(&fs_instance, dir, &file, name.c_str(),
                                            LFS_O_RDONLY, time_at_open.config())
                     : lfs_file_opencfg(&fs_instance, &file, image_path.c_str(),
                                        LFS_O_RDONLY, time_at_open.config());
    if (opened < 0) {
        std::fprintf(stderr, "unable to open '%s.\n", name_text(image_path).c_str());
        return false;
    }
    const char *damage = file_blocks_problem(fs_instance, file);
    if (damage != nullptr) {
        lfs_file_close(&fs_instance, &file);
        std::fprintf(stderr, "error: refusing file '%s' in the image (%s)\n",
                     name_text(image_path).c_str(), damage);
        return false;
    }
    if (out.fd() < 0) {
        errno = out.error();
        report_host_error("can't create a file in the directory of", host_path);
        lfs_file_close(&fs_instance, &file);
        return false;
    }
    bool copied = copy_out(&file, info.size, out.fd(), image_path, host_path);
    lfs_file_close(&fs_instance, &file);
    if (!copied) {
        return false;
    }
    time_t seconds;
    if (time_at_open.stored(&seconds)) {
        struct timespec times[2];
        times[0].tv_sec = seconds;
        times[0].tv_nsec = 0;
        times[1] = times[0];
        if (futimens(out.fd(), times) != 0) {
            report_host_error("can't set the time of", host_path);
            return false;
        }
    }
    if (!out.commit()) {
        report_host_error("can't write", host_path);
        return false;
    }
    return true;
}

bool unpack_directory(HostDirs &dirs, int parent_fd, const std::string &dir_name,
                      bool follow, const std::string &destination,
                      const std::string &image_dir, lfs_dir_t *image_parent,
                      DirAncestry &ancestry);

// One entry after "." and "..", read through `dir` (null: found by its path,
// so it is the entry lookups reach). False when it, or anything below it,
// failed.
bool unpack_entry(HostDirs &dirs, int dir_fd, const std::string &destination,
                  const std::string &image_dir, lfs_dir_t *dir,
                  const ReachedNames *reached, const lfs_info &info,
                  DirAncestry &ancestry) {
    const char *problem = entry_name_problem(info);
    if (problem != nullptr) {
        std::fprintf(stderr, "error: refusing entry '%s' in image directory '%s' (%s)\n",
                     name_text(entry_name_text(info)).c_str(),
                     image_dir.empty() ? "/" : name_text(image_dir).c_str(), problem);
        return false;
    }
    std::string name = info.name;
    if (dir != nullptr && !reached->reaches(fs_instance, *dir, info)) {
        // Unpacking it would merge the other entry's content into its place.
        std::fprintf(stderr,
                     "error: refusing entry '%s' in image directory '%s' (one of two "
                     "entries of that name)\n",
                     name_text(name).c_str(),
                     image_dir.empty() ? "/" : name_text(image_dir).c_str());
        return false;
    }
    if (info.type == LFS_TYPE_REG) {
        const char *damage = entry_size_problem(fs_instance, info);
        if (damage != nullptr) {
            std::fprintf(stderr, "error: refusing file '%s' in the image (%s)\n",
                         name_text(image_file_path(image_dir, name)).c_str(), damage);
            return false;
        }
        std::string host_path = destination + name;
        if (!unpack_file(dir_fd, dir, image_dir, info, host_path)) {
            std::printf("Can not unpack %s!\n", name_text(name).c_str());
            return false;
        }
        std::printf("%s%s\t > %s\tsize: %" PRIu32 " Bytes\n",
                    name_text(image_dir).c_str(), name_text(name).c_str(),
                    name_text(host_path).c_str(), info.size);
        return true;
    }
    if (info.type != LFS_TYPE_DIR) {
        return true;
    }
    std::string child_image_dir = image_dir + name + "/";
    std::string child_destination = destination + name + "/";
    if (child_image_dir.size() > image_path_max) {
        std::fprintf(stderr, "error: image path '%s' is too long - skipping\n",
                     name_text(child_image_dir).c_str());
        return false;
    }
    if (is_planted_link(dir_fd, name, child_destination)) {
        return false;
    }
    host_dir_create(dir_fd, name, false, child_destination);
    return unpack_directory(dirs, dir_fd, name, false, child_destination, child_image_dir,
                            dir, ancestry);
}

// Unpacks the image directory `image_dir` (the entry `image_parent` has just
// read, when given) into the host directory `dir_name` below `parent_fd`
// (shown as `destination`, which ends in "/").
bool unpack_directory(HostDirs &dirs, int parent_fd, const std::string &dir_name,
                      bool follow, const std::string &destination,
                      const std::string &image_dir, lfs_dir_t *image_parent,
                      DirAncestry &ancestry) {
    if (!host_dir_exists(parent_fd, dir_name, follow)) {
        std::printf("Directory %s does not exists. Try to create it.\n",
                    name_text(destination).c_str());
        if (!host_dir_create(parent_fd, dir_name, follow, destination)) {
            return false;
        }
    }
    HostDirs::Level level(dirs, parent_fd, dir_name, follow);
    if (!level.entered()) {
        report_host_error("can't open directory", destination);
        return false;
    }
    const char *shown = image_dir.empty() ? "/" : image_dir.c_str();
    bool ok = true;
    auto visit = [&](lfs_dir_t &dir, const ReachedNames &reached, const lfs_info &info) {
        int dir_fd = dirs.top();
        if (dir_fd < 0) {
            report_host_error("can't open directory", destination);
            ok = false;
            return false;
        }
        if (!unpack_entry(dirs, dir_fd, destination, image_dir, &dir, &reached, info,
                          ancestry)) {
            ok = false;
        }
        return true;
    };
    auto report = [&](DirWalkFault fault, int err) {
        switch (fault) {
            case DirWalkFault::unopened:
                std::fprintf(stderr,
                             "error: can't open directory '%s' in the image (error %d)\n",
                             name_text(shown).c_str(), err);
                break;
            case DirWalkFault::leads_back:
                std::fprintf(stderr,
                             "error: directory '%s' leads back to a directory above it\n",
                             name_text(shown).c_str());
                break;
            case DirWalkFault::loops:
                std::fprintf(stderr,
                             "error: directory '%s' in the image loops; rest skipped\n",
                             name_text(shown).c_str());
                break;
            case DirWalkFault::unreadable:
                std::fprintf(stderr,
                             "error: can't read directory '%s' in the image (error %d)\n",
                             name_text(shown).c_str(), err);
                break;
        }
    };
    bool walked = walk_image_directory(fs_instance, image_dir.c_str(), image_parent,
                                       dir_name.c_str(), ancestry, visit, report);
    return walked && ok;
}

// --path: enters the directories above the entry one level a call, making
// them as the whole-image walk would, then unpacks the entry itself there.
bool unpack_one_entry(HostDirs &dirs, int parent_fd, const std::string &dir_name,
                      bool follow, const std::string &host_dir,
                      const std::string &image_dir, const EntryPathTarget &target,
                      size_t depth, DirAncestry &ancestry) {
    HostDirs::Level level(dirs, parent_fd, dir_name, follow);
    int fd = level.entered() ? dirs.top() : -1;
    if (fd < 0) {
        report_host_error("can't open directory", host_dir);
        return false;
    }
    if (depth == target.parents.size()) {
        return unpack_entry(dirs, fd, host_dir, image_dir, nullptr, nullptr, target.info,
                            ancestry);
    }
    const std::string &part = target.parents[depth];
    std::string child_host_dir = host_dir + part + "/";
    if (is_planted_link(fd, part, child_host_dir)) {
        return false;
    }
    host_dir_create(fd, part, false, child_host_dir);
    return unpack_one_entry(dirs, fd, part, false, child_host_dir, image_dir + part + "/",
                            target, depth + 1, ancestry);
}

// Normalises the destination ("./" before a bare name, a trailing "/") and
// unpacks the whole image, or the --path entry, into it.
bool unpack_to_host(std::string destination) {
    // A path that is not in the image leaves the destination untouched.
    EntryPathTarget target;
    if (!find_entry_path(tool_settings.entry_path, &target)) {
        return false;
    }
    if (destination.find('/') == std::string::npos) {
        destination = "./" + destination;
    }
    if (destination.back() != '/') {
        destination += '/';
    }
    if (!host_dir_exists(AT_FDCWD, destination, true)) {
        std::printf("Directory %s does not exists. Try to create it.\n",
                    name_text(destination).c_str());
        if (!host_dir_create(AT_FDCWD, destination, true, destination)) {
            return false;
        }
    }
    DirAncestry ancestry;
    HostDirs dirs;
    if (!target.root) {
        return unpack_one_entry(dirs, AT_FDCWD, destination, true, destination, "",
                                target, 0, ancestry);
    }
    return unpack_directory(dirs, AT_FDCWD, destination, true, destination, "", nullptr,
                            ancestry);
}

}  // namespace

int action_unpack() {
    if (!load_and_mount_image()) {
        return 1;
    }
    bool ok = unpack_to_host(tool_settings.host_dir);
    fs_unmount();
    return ok ? 0 : 1;
}
