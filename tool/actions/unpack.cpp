// Unpacking. Host work goes through directory descriptors opened without
// following links, and every stored name is checked to be one plain path
// component, so nothing in the image or planted in the destination can send
// a write or a time change outside the destination. Any failure anywhere
// makes the status 1; the rest of the tree is still unpacked.
#include "actions/unpack.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "actions/unpack_writers.h"
#include "cli/options.h"
#include "image/flash.h"
#include "image/fs_lifecycle.h"
#include "read/entry_path.h"
#include "read/image_walk.h"
#include "read/name_text.h"
#include "read/time_attr.h"

namespace {

constexpr size_t copy_chunk = 64 * 1024;

// Bytes read from the image and not yet written to the host, at most.
constexpr size_t unpack_bytes_in_flight = (size_t)64 << 20;

// One error line: what failed, on which host path, and the system's reason
// (errno as it stood on the call).
void report_host_error(const char *what, const std::string &host_path) {
    int saved = errno;
    unpack_say(stderr, "error: %s %s: %s\n", what, name_text(host_path).c_str(),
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

    // Opens the directory `name` below `parent` (the current top, or
    // AT_FDCWD for the destination) as the new innermost level; false with
    // errno set when it cannot be opened.
    bool enter(int parent, const std::string &name, bool follow) {
        int fd = open_host_dir(parent, name, follow);
        if (fd < 0) {
            return false;
        }
        levels_.push_back(Entry{name, -1});
        hold(levels_.size() - 1, fd);
        return true;
    }

    void leave() {
        close_fd(levels_.back());
        levels_.pop_back();
    }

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
        unpack_say(stderr, "Can not create directory!!!\n");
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
        unpack_say(stderr, "error: %s is a symbolic link; not followed - skipping\n",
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
    unpack_say(stderr, "error: %s is not a regular file; not replaced - skipping\n",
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
        // writers make files at once
        static std::atomic<unsigned> counter{0};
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
        committed_ = made_as_ == name_ ||
                     renameat(dir_fd_, made_as_.c_str(), dir_fd_, name_.c_str()) == 0;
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
            unpack_say(stderr,
                       "error: can't read '%s' from the image (error %" PRId32 ")\n",
                       name_text(image_path).c_str(), got);
            return false;
        }
        if (got == 0) {
            unpack_say(stderr,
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
        unpack_say(stderr, "unable to open '%s.\n", name_text(image_path).c_str());
        return false;
    }
    const char *damage = file_blocks_problem(fs_instance, file);
    if (damage != nullptr) {
        lfs_file_close(&fs_instance, &file);
        unpack_say(stderr, "error: refusing file '%s' in the image (%s)\n",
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

// A message line as text, for a failure found on the reading thread that a
// writer prints in its place among the file's lines.
__attribute__((format(printf, 1, 2))) std::string message_text(const char *format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    return n < 0 ? std::string()
                 : std::string(text, std::min((size_t)n, sizeof(text) - 1));
}

// A file's bytes as the reading thread took them from the image, and what
// went wrong there, for a writer to put on the host.
struct ReadFile {
    std::vector<uint8_t> bytes;
    std::string open_error;  // the image file could not be used: no byte read
    std::string read_error;  // reading stopped after `bytes`
    bool timed = false;
    time_t seconds = 0;
};

// Reads the file `info` names (through `dir`, the entry just read, when
// given) whole into `f`, with the messages unpack_file would print.
void read_image_file(lfs_dir_t *dir, const std::string &image_path, const lfs_info &info,
                     ReadFile &f) {
    lfs_file_t file;
    TimeAtOpen time_at_open;
    int opened = dir != nullptr
                     ? lfs_dir_file_opencfg(&fs_instance, dir, &file, info.name,
                                            LFS_O_RDONLY, time_at_open.config())
                     : lfs_file_opencfg(&fs_instance, &file, image_path.c_str(),
                                        LFS_O_RDONLY, time_at_open.config());
    if (opened < 0) {
        f.open_error =
            message_text("unable to open '%s.\n", name_text(image_path).c_str());
        return;
    }
    const char *damage = file_blocks_problem(fs_instance, file);
    if (damage != nullptr) {
        lfs_file_close(&fs_instance, &file);
        f.open_error = message_text("error: refusing file '%s' in the image (%s)\n",
                                    name_text(image_path).c_str(), damage);
        return;
    }
    f.bytes.resize(info.size);
    size_t have = 0;
    while (have < info.size) {
        int32_t got = lfs_file_read(&fs_instance, &file, f.bytes.data() + have,
                                    (lfs_size_t)(info.size - have));
        if (got <= 0) {
            f.read_error =
                got < 0
                    ? message_text("error: can't read '%s' from the image (error %" PRId32
                                   ")\n",
                                   name_text(image_path).c_str(), got)
                    : message_text(
                          "error: '%s' in the image ends before its size %" PRIu32 "\n",
                          name_text(image_path).c_str(), info.size);
            break;
        }
        have += (size_t)got;
    }
    f.bytes.resize(have);
    lfs_file_close(&fs_instance, &file);
    f.timed = time_at_open.stored(&f.seconds);
}

// Puts a file read by read_image_file on the host as unpack_file would,
// with the same checks and lines in the same order.
bool write_read_file(int dir_fd, const std::string &name, const ReadFile &f,
                     const std::string &host_path) {
    ReplacementFile out(dir_fd, name);
    if (out.taken()) {
        if (is_foreign_entry(dir_fd, name, host_path)) {
            return false;
        }
        out.make_beside();
    }
    if (!f.open_error.empty()) {
        unpack_say(stderr, "%s", f.open_error.c_str());
        return false;
    }
    if (out.fd() < 0) {
        errno = out.error();
        report_host_error("can't create a file in the directory of", host_path);
        return false;
    }
    if (!write_all(out.fd(), f.bytes.data(), f.bytes.size())) {
        report_host_error("can't write", host_path);
        return false;
    }
    if (!f.read_error.empty()) {
        unpack_say(stderr, "%s", f.read_error.c_str());
        return false;
    }
    if (f.timed) {
        struct timespec times[2];
        times[0].tv_sec = f.seconds;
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

// A host directory held open for the writers that still make files in it
// and for its time, set after them; closed with the last of them.
// How many are open is bounded (shared_dirs_max), so that writers waiting
// on many small directories never run out of descriptors.
struct SharedDir {
    int fd;
    explicit SharedDir(int f) : fd(f) { live++; }
    ~SharedDir() {
        if (fd >= 0) {
            ::close(fd);
        }
        live--;
    }
    SharedDir(const SharedDir &) = delete;
    SharedDir &operator=(const SharedDir &) = delete;

    static std::atomic<size_t> live;
};
std::atomic<size_t> SharedDir::live{0};

// Shared directories open at most: a quarter of the open-files limit beyond
// what the walk and the writers hold, at least 1 and at most 64.
size_t shared_dirs_max() {
    struct rlimit limit;
    size_t open = 64;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        open = (size_t)limit.rlim_cur;
    }
    size_t spare = open > 64 ? open - 64 : 0;
    return std::max<size_t>(1, std::min<size_t>(64, spare / 4));
}

// The writers of the running unpack; null: files are written as they are read.
UnpackWriters *writers = nullptr;

// The notice of a destination directory about to be made; --quiet keeps it.
void note_missing_destination(const std::string &destination) {
    if (!tool_settings.quiet) {
        unpack_say(stdout, "Directory %s does not exists. Try to create it.\n",
                   name_text(destination).c_str());
    }
}

// The stored `t` of the image directory `image_dir` ("a/b/"), when it has
// one of its full width.
bool image_dir_time(const std::string &image_dir, time_t *seconds) {
    uint8_t bytes[time_attr_width];
    int32_t size = lfs_getattr(&fs_instance, image_dir.c_str(), time_attr_modified, bytes,
                               sizeof(bytes));
    if (size < (int32_t)sizeof(bytes)) {
        return false;
    }
    *seconds = (time_t)(uint32_t)time_attr_decode(bytes, sizeof(bytes));
    return true;
}

// The walk's unpacking. `image_dir` ("" for the root, else "a/b/") and
// `destination` (ending in "/") name the directory being unpacked, grown and
// cut back one level at a time, so a deep tree costs its depth, not copies
// of its paths per level; `dirs` holds its host directory.
class UnpackWalk : public DirWalkVisitor {
  public:
    UnpackWalk(HostDirs &dirs, const std::string &destination)
        : dirs_(dirs), destination_(destination) {}

    // False once anything failed anywhere.
    bool ok() const { return ok_; }

    // Enters the host directory `name` below `parent_fd` that the
    // destination names, making it first when missing; false after an
    // error line.
    bool enter_host_dir(int parent_fd, const std::string &name, bool follow) {
        if (!host_dir_exists(parent_fd, name, follow)) {
            note_missing_destination(destination_);
            if (!host_dir_create(parent_fd, name, follow, destination_)) {
                return false;
            }
        }
        if (!dirs_.enter(parent_fd, name, follow)) {
            report_host_error("can't open directory", destination_);
            return false;
        }
        return true;
    }

    // --path: enters the directories above the entry one level at a time,
    // making them as the whole-image walk would; the descriptor of the last
    // one, or below 0 after an error line.
    int enter_parents(const std::vector<std::string> &parents) {
        int parent_fd = AT_FDCWD;
        std::string name = destination_;
        bool follow = true;
        for (size_t depth = 0;; depth++) {
            int fd = dirs_.enter(parent_fd, name, follow) ? dirs_.top() : -1;
            if (fd < 0) {
                report_host_error("can't open directory", destination_);
                return -1;
            }
            if (depth == parents.size()) {
                return fd;
            }
            name = parents[depth];
            destination_ += name + "/";
            if (is_planted_link(fd, name, destination_)) {
                return -1;
            }
            host_dir_create(fd, name, false, destination_);
            image_dir_ += name + "/";
            parent_fd = fd;
            follow = false;
        }
    }

    // One entry after "." and "..", read through `dir` (null: found by its
    // path, so it is the entry lookups reach), in the host directory
    // `dir_fd`. True for a directory to be unpacked next, entered on the
    // host; the paths then name it.
    bool unpack_entry(int dir_fd, lfs_dir_t *dir, const ReachedNames *reached,
                      const lfs_info &info) {
        const char *problem = entry_name_problem(info);
        if (problem != nullptr) {
            unpack_say(
                stderr, "error: refusing entry '%s' in image directory '%s' (%s)\n",
                name_text(entry_name_text(info)).c_str(), shown_image_dir(), problem);
            ok_ = false;
            return false;
        }
        std::string name = info.name;
        if (dir != nullptr && !reached->reaches(fs_instance, *dir, info)) {
            // Unpacking it would merge the other entry's content into its place.
            unpack_say(stderr,
                       "error: refusing entry '%s' in image directory '%s' (one of two "
                       "entries of that name)\n",
                       name_text(name).c_str(), shown_image_dir());
            ok_ = false;
            return false;
        }
        if (info.type == LFS_TYPE_REG) {
            ok_ = unpack_file_entry(dir_fd, dir, info) && ok_;
            return false;
        }
        if (info.type != LFS_TYPE_DIR) {
            return false;
        }
        size_t image_end = image_dir_.size();
        size_t destination_end = destination_.size();
        image_dir_ += name + "/";
        destination_ += name + "/";
        bool entered = !is_planted_link(dir_fd, name, destination_);
        if (entered) {
            host_dir_create(dir_fd, name, false, destination_);
            entered = enter_host_dir(dir_fd, name, false);
        }
        if (!entered) {
            image_dir_.resize(image_end);
            destination_.resize(destination_end);
            ok_ = false;
            return false;
        }
        // the directory's files go on without the walk holding its descriptor
        if (shared_.size() > levels_.size()) {
            shared_[levels_.size()].reset();
        }
        Level level{image_end, destination_end, false, 0};
        level.timed = image_dir_time(image_dir_, &level.seconds);
        levels_.push_back(level);
        return true;
    }

    // After the innermost directory's content is written: its stored time,
    // which that writing would otherwise have moved on.
    void restore_dir_time() {
        const Level &level = levels_.back();
        int fd = dirs_.top();
        if (!level.timed || fd < 0) {
            return;
        }
        if (writers != nullptr && writers->pending()) {
            // its files may still be being written: the time goes after them
            std::shared_ptr<SharedDir> shared = share_dir(fd);
            if (!shared) {
                ok_ = false;
                return;
            }
            time_t seconds = level.seconds;
            std::string destination = destination_;
            writers->after_pending([shared, seconds, destination] {
                return set_dir_time(shared->fd, seconds, destination);
            });
            return;
        }
        ok_ = set_dir_time(fd, level.seconds, destination_) && ok_;
    }

    static bool set_dir_time(int fd, time_t seconds, const std::string &destination) {
        struct timespec times[2];
        times[0].tv_sec = seconds;
        times[0].tv_nsec = 0;
        times[1] = times[0];
        if (futimens(fd, times) != 0) {
            report_host_error("can't set the time of", destination);
            return false;
        }
        return true;
    }

    // Unpacks the image directory the paths name into the innermost host
    // directory, and everything below it.
    void unpack_tree() { walk_image_directories(fs_instance, image_dir_.c_str(), *this); }

    DirEntryStep entry(lfs_dir_t &dir, const ReachedNames &reached,
                       const lfs_info &info) override {
        int dir_fd = dirs_.top();
        if (dir_fd < 0) {
            report_host_error("can't open directory", destination_);
            ok_ = false;
            return DirEntryStep::stop;
        }
        return unpack_entry(dir_fd, &dir, &reached, info) ? DirEntryStep::descend
                                                          : DirEntryStep::next;
    }

    void fault(DirWalkFault fault, int err) override {
        const char *shown = shown_image_dir();
        switch (fault) {
            case DirWalkFault::unopened:
                unpack_say(stderr,
                           "error: can't open directory '%s' in the image (error %d)\n",
                           shown, err);
                break;
            case DirWalkFault::leads_back:
                unpack_say(stderr,
                           "error: directory '%s' leads back to a directory above it\n",
                           shown);
                break;
            case DirWalkFault::loops:
                unpack_say(stderr,
                           "error: directory '%s' in the image loops; rest skipped\n",
                           shown);
                break;
            case DirWalkFault::unreadable:
                unpack_say(stderr,
                           "error: can't read directory '%s' in the image (error %d)\n",
                           shown, err);
                break;
        }
        ok_ = false;
    }

    void left() override {
        restore_dir_time();
        if (shared_.size() > levels_.size()) {
            shared_[levels_.size()].reset();
        }
        dirs_.leave();
        image_dir_.resize(levels_.back().image_end);
        destination_.resize(levels_.back().destination_end);
        levels_.pop_back();
    }

  private:
    // The image directory for messages, "/" for the root.
    const char *shown_image_dir() {
        shown_ = name_text(image_dir_.empty() ? "/" : image_dir_);
        return shown_.c_str();
    }

    bool unpack_file_entry(int dir_fd, lfs_dir_t *dir, const lfs_info &info) {
        std::string name = info.name;
        const char *damage = entry_size_problem(fs_instance, info);
        if (damage != nullptr) {
            unpack_say(stderr, "error: refusing file '%s' in the image (%s)\n",
                       name_text(image_file_path(image_dir_, name)).c_str(), damage);
            return false;
        }
        std::string host_path = destination_ + name;
        if (writers != nullptr && info.size <= writers->bytes_max()) {
            return hand_over_file(dir_fd, dir, info, host_path);
        }
        if (writers != nullptr) {
            writers->settle();  // a file above the bound is copied a chunk at a time
        }
        bool written = unpack_file(dir_fd, dir, image_dir_, info, host_path);
        say_file_result(written, image_dir_, name, host_path, info.size);
        return written;
    }

    static void say_file_result(bool written, const std::string &image_dir,
                                const std::string &name, const std::string &host_path,
                                lfs_size_t size) {
        if (!written) {
            unpack_say(stdout, "Can not unpack %s!\n", name_text(name).c_str());
        } else if (!tool_settings.quiet) {
            unpack_say(stdout, "%s%s\t > %s\tsize: %" PRIu32 " Bytes\n",
                       name_text(image_dir).c_str(), name_text(name).c_str(),
                       name_text(host_path).c_str(), size);
        }
    }

    // Reads the file here and gives its bytes to a writer; its failures then
    // count when its turn comes, so this returns true.
    bool hand_over_file(int dir_fd, lfs_dir_t *dir, const lfs_info &info,
                        const std::string &host_path) {
        std::shared_ptr<SharedDir> shared = shared_dir(levels_.size());
        if (!shared) {
            shared = share_dir(dir_fd);
            if (!shared) {
                return false;
            }
            if (shared_.size() <= levels_.size()) {
                shared_.resize(levels_.size() + 1);
            }
            shared_[levels_.size()] = shared;
        }
        std::string name = info.name;
        auto f = std::make_shared<ReadFile>();
        read_image_file(dir, image_file_path(image_dir_, name), info, *f);
        std::string image_dir = image_dir_;
        lfs_size_t size = info.size;
        writers->submit(f->bytes.size(), [shared, f, name, host_path, image_dir, size] {
            bool written = write_read_file(shared->fd, name, *f, host_path);
            say_file_result(written, image_dir, name, host_path, size);
            return written;
        });
        return true;
    }

    // A descriptor of the host directory `dir_fd` for writers and steps to
    // come, once few enough are open; null after an error line.
    std::shared_ptr<SharedDir> share_dir(int dir_fd) {
        while (SharedDir::live >= shared_dirs_max_ && writers->pending()) {
            writers->wait_one();
        }
        int fd = fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
        if (fd < 0) {
            report_host_error("can't open directory", destination_);
            return nullptr;
        }
        return std::make_shared<SharedDir>(fd);
    }

    // The shared descriptor of the host directory at `depth`, when writers
    // have been given files in it.
    std::shared_ptr<SharedDir> shared_dir(size_t depth) const {
        return depth < shared_.size() ? shared_[depth] : nullptr;
    }

    HostDirs &dirs_;
    std::string image_dir_;
    std::string destination_;
    std::string shown_;
    // Per directory entered: the parent's path ends, and the stored time.
    struct Level {
        size_t image_end;
        size_t destination_end;
        bool timed;
        time_t seconds;
    };
    std::vector<Level> levels_;
    // Per depth of levels_: the directory held for writers, once they have files in it.
    std::vector<std::shared_ptr<SharedDir>> shared_;
    size_t shared_dirs_max_ = shared_dirs_max();
    bool ok_ = true;
};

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
        note_missing_destination(destination);
        if (!host_dir_create(AT_FDCWD, destination, true, destination)) {
            return false;
        }
    }
    HostDirs dirs;
    UnpackWalk walk(dirs, destination);
    if (!target.root) {
        int fd = walk.enter_parents(target.parents);
        if (fd >= 0 && walk.unpack_entry(fd, nullptr, nullptr, target.info)) {
            walk.unpack_tree();
            walk.restore_dir_time();
        }
        return fd >= 0 && walk.ok();
    }
    if (!walk.enter_host_dir(AT_FDCWD, destination, true)) {
        return false;
    }
    walk.unpack_tree();
    return walk.ok();
}

}  // namespace

int action_unpack() {
    if (!load_and_mount_image()) {
        return 1;
    }
    unsigned jobs =
        tool_settings.jobs != 0 ? tool_settings.jobs : unpack_default_writers();
    bool ok;
    if (jobs > 1) {
        UnpackWriters pool(jobs, unpack_bytes_in_flight);
        writers = &pool;
        ok = unpack_to_host(tool_settings.host_dir);
        pool.settle();
        ok = pool.ok() && ok;
        writers = nullptr;
    } else {
        ok = unpack_to_host(tool_settings.host_dir);
    }
    fs_unmount();
    return ok ? 0 : 1;
}
