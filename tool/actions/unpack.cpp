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
#include <unordered_set>
#include <vector>

#include "actions/unpack_writers.h"
#include "cli/options.h"
#include "image/data_stream.h"
#include "image/flash.h"
#include "image/fs_lifecycle.h"
#include "image/host_dirs.h"
#include "read/block_owners.h"
#include "read/damage.h"
#include "read/entry_path.h"
#include "read/image_tree.h"
#include "read/name_text.h"
#include "read/time_attr.h"

namespace {

constexpr size_t copy_chunk = 64 * 1024;

// Bytes read from the image and not yet written to the host, at most.
constexpr size_t unpack_bytes_in_flight = (size_t)64 << 20;

// One damage line, in its place among the action's lines.
void say_damage(const Damage &d) {
    unpack_say(stderr, "%s\n", damage_line(d).c_str());
}

// One error line: what failed, on which host path, and the system's reason
// (errno as it stood on the call).
void report_host_error(const char *what, const std::string &host_path) {
    int saved = errno;
    unpack_say(stderr, "error: %s %s: %s\n", what, name_text(host_path).c_str(),
               std::strerror(saved));
}

// Sets the host entry open as `fd` to the stored time `seconds` (access and
// modification); false after an error line naming `host_path`.
bool set_host_time(int fd, time_t seconds, const std::string &host_path) {
    struct timespec times[2];
    times[0].tv_sec = seconds;
    times[0].tv_nsec = 0;
    times[1] = times[0];
    if (futimens(fd, times) != 0) {
        report_host_error("can't set the time of", host_path);
        return false;
    }
    return true;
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

// Opens the file entry the walk has just read: as that entry of its pair
// when the walk holds the pair (no lookup, so it is the entry read and no
// other of its name), else by its path.
int open_image_file(const TreeEntry &e, lfs_file_t *file) {
    if (e.m == nullptr) {
        return lfs_file_open(&fs_instance, file, e.path.c_str(), LFS_O_RDONLY);
    }
    lfs_dir_t dir = {};
    dir.type = LFS_TYPE_DIR;
    dir.m = *e.m;
    dir.id = (uint16_t)(e.id + 1);  // as after lfs_dir_read returned it
    dir.pos = 3;
    dir.head[0] = e.dir_head.first;
    dir.head[1] = e.dir_head.second;
    return lfs_dir_file_open(&fs_instance, &dir, file, e.name.c_str(), LFS_O_RDONLY);
}

// The file entry `e` as the host file `host_path` below `dir_fd`, with the
// time the walk read for it; its data blocks are claimed in `owners`.
bool unpack_file(int dir_fd, const TreeEntry &e, const std::string &host_path,
                 BlockOwners &owners) {
    const std::string &name = e.name;
    // made first, as the cheapest test of what holds the name
    ReplacementFile out(dir_fd, name);
    if (out.taken()) {
        if (is_foreign_entry(dir_fd, name, host_path)) {
            return false;
        }
        out.make_beside();
    }
    std::vector<lfs_block_t> blocks;
    Damage damage = path_damage(DamageKind::block_outside, e.path, "");
    if (e.struct_type == LFS_TYPE_CTZSTRUCT &&
        !skip_list_blocks(&fs_instance, e.ctz, &blocks, &damage)) {
        say_damage(damage);
        return false;
    }
    // a block of metadata or of another file would give this file its bytes
    DamageList shared;
    if (!owners.claim(e, blocks, &shared)) {
        for (const Damage &d : shared) {
            say_damage(d);
        }
        return false;
    }
    lfs_file_t file;
    if (open_image_file(e, &file) < 0) {
        unpack_say(stderr, "unable to open '%s.\n", name_text(e.path).c_str());
        return false;
    }
    if (out.fd() < 0) {
        errno = out.error();
        report_host_error("can't create a file in the directory of", host_path);
        lfs_file_close(&fs_instance, &file);
        return false;
    }
    bool copied = copy_out(&file, e.size, out.fd(), e.path, host_path);
    lfs_file_close(&fs_instance, &file);
    if (!copied) {
        return false;
    }
    if (e.time_shown &&
        !set_host_time(out.fd(), (time_t)(uint32_t)e.time.value, host_path)) {
        return false;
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

// Reads the file entry `e` whole into `f`, claiming its blocks in `owners`,
// with the lines unpack_file would print.
void read_image_file(const TreeEntry &e, BlockOwners &owners, ReadFile &f) {
    std::vector<lfs_block_t> blocks;
    Damage damage = path_damage(DamageKind::block_outside, e.path, "");
    if (e.struct_type == LFS_TYPE_CTZSTRUCT &&
        !skip_list_blocks(&fs_instance, e.ctz, &blocks, &damage)) {
        f.open_error = damage_line(damage) + "\n";
        return;
    }
    DamageList shared;
    if (!owners.claim(e, blocks, &shared)) {
        for (const Damage &d : shared) {
            f.open_error += damage_line(d) + "\n";
        }
        return;
    }
    lfs_file_t file;
    if (open_image_file(e, &file) < 0) {
        f.open_error = message_text("unable to open '%s.\n", name_text(e.path).c_str());
        return;
    }
    f.bytes.resize(e.size);
    size_t have = 0;
    while (have < e.size) {
        int32_t got = lfs_file_read(&fs_instance, &file, f.bytes.data() + have,
                                    (lfs_size_t)(e.size - have));
        if (got <= 0) {
            f.read_error =
                got < 0
                    ? message_text("error: can't read '%s' from the image (error %" PRId32
                                   ")\n",
                                   name_text(e.path).c_str(), got)
                    : message_text(
                          "error: '%s' in the image ends before its size %" PRIu32 "\n",
                          name_text(e.path).c_str(), e.size);
            break;
        }
        have += (size_t)got;
    }
    f.bytes.resize(have);
    lfs_file_close(&fs_instance, &file);
    f.timed = e.time_shown;
    f.seconds = (time_t)(uint32_t)e.time.value;
}

// Makes the host file for a file read by read_image_file as unpack_file
// would, with the same checks and lines in the same order; null after
// them when nothing is to be written.
std::unique_ptr<ReplacementFile> open_read_file(int dir_fd, const std::string &name,
                                                const ReadFile &f,
                                                const std::string &host_path) {
    std::unique_ptr<ReplacementFile> out(new ReplacementFile(dir_fd, name));
    if (out->taken()) {
        if (is_foreign_entry(dir_fd, name, host_path)) {
            return nullptr;
        }
        out->make_beside();
    }
    if (!f.open_error.empty()) {
        unpack_say(stderr, "%s", f.open_error.c_str());
        return nullptr;
    }
    if (out->fd() < 0) {
        errno = out->error();
        report_host_error("can't create a file in the directory of", host_path);
        return nullptr;
    }
    return out;
}

// Writes the bytes of `f` to the file open_read_file made, sets its time
// and gives it its name.
bool finish_read_file(ReplacementFile &out, const ReadFile &f,
                      const std::string &host_path) {
    if (!write_all(out.fd(), f.bytes.data(), f.bytes.size())) {
        report_host_error("can't write", host_path);
        return false;
    }
    if (!f.read_error.empty()) {
        unpack_say(stderr, "%s", f.read_error.c_str());
        return false;
    }
    if (f.timed && !set_host_time(out.fd(), f.seconds, host_path)) {
        return false;
    }
    if (!out.commit()) {
        report_host_error("can't write", host_path);
        return false;
    }
    return true;
}

// True when something other than a regular file holds `name` below
// `dir_fd`: such a file is handled where it is met, its block claims
// skipped as the single writer skips them.
bool holds_foreign_entry(int dir_fd, const std::string &name) {
    struct stat st;
    return fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
           !S_ISREG(st.st_mode);
}

// A host directory held open for the writers that still make files in it
// and for its time, set after them; closed with the last of them. How many
// are open is bounded (shared_dirs_max), so that writers waiting on many
// small directories never run out of descriptors.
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

// The line of one file: its progress line, or its failure.
void say_file_result(bool written, const std::string &image_dir, const std::string &name,
                     const std::string &host_path, lfs_size_t size) {
    if (!written) {
        unpack_say(stdout, "Can not unpack %s!\n", name_text(name).c_str());
    } else if (!tool_settings.quiet) {
        unpack_say(stdout, "%s%s\t > %s\tsize: %" PRIu32 " Bytes\n",
                   name_text(image_dir).c_str(), name_text(name).c_str(),
                   name_text(host_path).c_str(), size);
    }
}

// Whether the host makes files without a name, to be linked in once
// written; cleared at its first refusal.
std::atomic<bool> unnamed_files{true};

// Files of one directory made under their name; those after are made
// without one first. Where many directories are written at once the
// host names their files side by side, and a file made without a name
// costs a second call.
constexpr size_t many_files = 128;

// Writers at least for that: with fewer, one of them naming files leaves
// too little beside it to win back the second call.
constexpr unsigned unnamed_writers_min = 4;

// A file without a name in the host directory `dir_fd`; below 0 with errno
// set when the host makes none.
int make_unnamed_file(int dir_fd) {
    return openat(dir_fd, ".", O_WRONLY | O_TMPFILE | O_CLOEXEC, 0666);
}

// A file read on the reading thread, for the writers. A whole read is
// written to a file without a name first, on any writer, and only linked
// in under its name in the directory's turn, so that the turn holds the
// directory for as little as the host allows. Otherwise (a damaged read, a
// taken name, a host that refuses) the file is made under its name in its
// turn as unpack_file makes it, with the same checks and lines.
class ReadFileJob : public UnpackJob {
  public:
    // `unnamed`: the file is to be made without a name first.
    ReadFileJob(std::shared_ptr<SharedDir> dir, std::string name, std::string host_path,
                std::string image_dir, lfs_size_t size, bool unnamed)
        : dir_(std::move(dir)),
          name_(std::move(name)),
          host_path_(std::move(host_path)),
          image_dir_(std::move(image_dir)),
          size_(size),
          unnamed_(unnamed) {}
    ~ReadFileJob() override {
        if (unnamed_fd_ >= 0) {
            ::close(unnamed_fd_);
        }
    }

    ReadFile &file() { return file_; }

    bool prepares() const override {
        return unnamed_ && unnamed_files && file_.open_error.empty() &&
               file_.read_error.empty();
    }

    bool prepare() override {
        int fd = make_unnamed_file(dir_->fd);
        if (fd < 0) {
            if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) {
                unnamed_files = false;
            }
            return true;
        }
        struct timespec times[2] = {{file_.seconds, 0}, {file_.seconds, 0}};
        // a failure here is met again, and told, when made under its name
        if (!write_all(fd, file_.bytes.data(), file_.bytes.size()) ||
            (file_.timed && futimens(fd, times) != 0)) {
            ::close(fd);
            return true;
        }
        unnamed_fd_ = fd;
        return true;
    }

    bool place() override {
        if (unnamed_fd_ >= 0) {
            if (link_unnamed_file(unnamed_fd_, dir_->fd, name_)) {
                return true;
            }
            if (errno != EEXIST) {
                unnamed_files = false;
            }
            ::close(unnamed_fd_);
            unnamed_fd_ = -1;
        }
        out_ = open_read_file(dir_->fd, name_, file_, host_path_);
        if (!out_) {
            say_file_result(false, image_dir_, name_, host_path_, size_);
            return false;
        }
        return true;
    }

    bool finish() override {
        bool written;
        if (out_) {
            written = finish_read_file(*out_, file_, host_path_);
        } else {
            int fd = unnamed_fd_;
            unnamed_fd_ = -1;
            written = ::close(fd) == 0;
            if (!written) {
                report_host_error("can't write", host_path_);
                int saved = errno;
                unlinkat(dir_->fd, name_.c_str(), 0);
                errno = saved;
            }
        }
        say_file_result(written, image_dir_, name_, host_path_, size_);
        return written;
    }

  private:
    std::shared_ptr<SharedDir> dir_;
    std::string name_;
    std::string host_path_;
    std::string image_dir_;
    lfs_size_t size_;
    bool unnamed_;
    ReadFile file_;
    int unnamed_fd_ = -1;  // the whole file, written and timed, not yet named
    std::unique_ptr<ReplacementFile> out_;
};

// A quarter of the open-files limit beyond what the walk holds (64).
size_t spare_files_quarter() {
    struct rlimit limit;
    size_t open = 64;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        open = (size_t)limit.rlim_cur;
    }
    size_t spare = open > 64 ? open - 64 : 0;
    return spare / 4;
}

// Shared directories open at most: at least 1 and at most 64.
size_t shared_dirs_max() {
    return std::max<size_t>(1, std::min<size_t>(64, spare_files_quarter()));
}

// Host files the writers hold open at once, at most: a few per writer, so
// that files are made ahead of their writing, within another quarter.
size_t writer_files_max(unsigned writers) {
    return std::max<size_t>(1,
                            std::min<size_t>(4 * (size_t)writers, spare_files_quarter()));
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

// The walk's unpacking. `image_dir` ("" for the root, else "a/b/") and
// `destination` (ending in "/") name the directory being unpacked, grown and
// cut back one level at a time, so a deep tree costs its depth, not copies
// of its paths per level; `dirs` holds its host directory. Damage the walk
// meets is one line each, worded as check words it.
class UnpackWalk : public TreeVisitor {
  public:
    UnpackWalk(HostDirs &dirs, const std::string &destination)
        : dirs_(dirs), destination_(destination), owners_(&fs_instance) {}

    // False once anything failed anywhere.
    bool ok() const { return ok_; }

    // The start directory was made by this run.
    void start_made() { made_[0].fresh = true; }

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
    // making them as the whole-image walk would; false after an error line.
    bool enter_parents(const std::vector<std::string> &parents) {
        int parent_fd = AT_FDCWD;
        std::string name = destination_;
        bool follow = true;
        for (size_t depth = 0;; depth++) {
            int fd = dirs_.enter(parent_fd, name, follow) ? dirs_.top() : -1;
            if (fd < 0) {
                report_host_error("can't open directory", destination_);
                return false;
            }
            if (depth == parents.size()) {
                return true;
            }
            name = parents[depth];
            destination_ += name + "/";
            if (is_planted_link(fd, name, destination_)) {
                return false;
            }
            host_dir_create(fd, name, false, destination_);
            image_dir_ += name + "/";
            parent_fd = fd;
            follow = false;
        }
    }

    bool entry(const TreeEntry &e) override {
        // a damaged entry is not unpacked; its lines come through damage()
        if (!e.followed) {
            return false;
        }
        int dir_fd = dirs_.top();
        if (dir_fd < 0) {
            report_host_error("can't open directory", destination_);
            ok_ = false;
            return false;
        }
        if (e.is_file()) {
            ok_ = unpack_file_entry(dir_fd, e) && ok_;
            return false;
        }
        size_t image_end = image_dir_.size();
        size_t destination_end = destination_.size();
        image_dir_ += e.name + "/";
        destination_ += e.name + "/";
        // made at once where the name is free: nothing can be planted there then
        bool made = mkdirat(dir_fd, e.name.c_str(), 0755) == 0;
        bool entered;
        if (made) {
            made_[levels_.size()].dirs.insert(e.name);
            // one that cannot be opened is told as the checks below tell it
            entered = dirs_.enter(dir_fd, e.name, false) ||
                      enter_host_dir(dir_fd, e.name, false);
        } else {
            entered = !is_planted_link(dir_fd, e.name, destination_);
            if (entered) {
                host_dir_create(dir_fd, e.name, false, destination_);
                entered = enter_host_dir(dir_fd, e.name, false);
            }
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
        levels_.push_back({image_end, destination_end, e.time_shown,
                           (time_t)(uint32_t)e.time.value, next_lane_++});
        made_.resize(levels_.size() + 1);
        made_[levels_.size()].fresh = made;
        made_[levels_.size()].dirs.clear();
        made_[levels_.size()].files = 0;
        return true;
    }

    void damage(const Damage &d) override {
        say_damage(d);
        ok_ = false;
    }

    void directory(const std::string &path,
                   const std::vector<BlockPair> &chain) override {
        owners_.enter(path, chain);
    }

    void directory_end(const std::string &) override {
        owners_.leave();
        restore_dir_time();
        leave();
    }
    void directory_not_entered(const std::string &) override { leave(); }

  private:
    // After the innermost directory's content is written: its stored time,
    // which that writing would otherwise have moved on.
    void restore_dir_time() {
        if (levels_.empty() || !levels_.back().timed || dirs_.top() < 0) {
            return;
        }
        time_t seconds = levels_.back().seconds;
        if (writers != nullptr && writers->pending()) {
            // its files may still be being written: the time goes after them
            std::shared_ptr<SharedDir> shared = share_dir(dirs_.top());
            if (!shared) {
                ok_ = false;
                return;
            }
            std::string destination = destination_;
            writers->after_pending([shared, seconds, destination] {
                return set_host_time(shared->fd, seconds, destination);
            });
            return;
        }
        ok_ = set_host_time(dirs_.top(), seconds, destination_) && ok_;
    }

    // Back in the parent of the innermost host directory entered.
    void leave() {
        if (levels_.empty()) {
            return;  // the directory the walk started in
        }
        if (shared_.size() > levels_.size()) {
            shared_[levels_.size()].reset();
        }
        dirs_.leave();
        image_dir_.resize(levels_.back().image_end);
        destination_.resize(levels_.back().destination_end);
        levels_.pop_back();
    }

    bool unpack_file_entry(int dir_fd, const TreeEntry &e) {
        std::string host_path = destination_ + e.name;
        if (writers != nullptr && e.size <= writers->bytes_max() &&
            !holds_foreign(dir_fd, e.name)) {
            return hand_over_file(dir_fd, e, host_path);
        }
        if (writers != nullptr) {
            writers->settle();  // copied here a chunk at a time, in its turn
        }
        bool written = unpack_file(dir_fd, e, host_path, owners_);
        say_file_result(written, image_dir_, e.name, host_path, e.size);
        return written;
    }

    // Reads the file here and gives its bytes to a writer; its failures then
    // count when its turn comes, so this returns true.
    bool hand_over_file(int dir_fd, const TreeEntry &e, const std::string &host_path) {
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
        // a directory of many files is named one file at a time: there the
        // files are made without a name first, beside the naming, where
        // enough writers run for that
        bool unnamed = ++made_[levels_.size()].files > many_files &&
                       writers->writers() >= unnamed_writers_min;
        std::unique_ptr<ReadFileJob> job(
            new ReadFileJob(shared, e.name, host_path, image_dir_, e.size, unnamed));
        read_image_file(e, owners_, job->file());
        size_t bytes = job->file().bytes.size();
        writers->submit(bytes, levels_.empty() ? 0 : levels_.back().lane, std::move(job));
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

    // As holds_foreign_entry, for the directory being unpacked: in one this
    // run made, only the directories made in it since can hold a name.
    bool holds_foreign(int dir_fd, const std::string &name) const {
        const MadeDir &made = made_[levels_.size()];
        if (made.fresh) {
            return made.dirs.count(name) != 0;
        }
        return holds_foreign_entry(dir_fd, name);
    }

    // The shared descriptor of the host directory at `depth`, when writers
    // have been given files in it.
    std::shared_ptr<SharedDir> shared_dir(size_t depth) const {
        return depth < shared_.size() ? shared_[depth] : nullptr;
    }

    HostDirs &dirs_;
    std::string image_dir_;
    std::string destination_;
    // Per directory entered: the parent's path ends, the stored time, and
    // the writers' lane of its files (the start directory's is 0).
    struct Level {
        size_t image_end;
        size_t destination_end;
        bool timed;
        time_t seconds;
        uint64_t lane;
    };
    std::vector<Level> levels_;
    uint64_t next_lane_ = 1;
    // Per depth (0: the start directory): whether this run made the host
    // directory, the directories it has made in it since, and its files.
    struct MadeDir {
        bool fresh = false;
        std::unordered_set<std::string> dirs;
        size_t files = 0;  // handed to writers since entered
    };
    std::vector<MadeDir> made_ = std::vector<MadeDir>(1);
    bool ok_ = true;
    BlockOwners owners_;
    // Per depth of levels_: the directory held for writers, once they have files in it.
    std::vector<std::shared_ptr<SharedDir>> shared_;
    size_t shared_dirs_max_ = shared_dirs_max();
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
    bool made = false;
    if (!host_dir_exists(AT_FDCWD, destination, true)) {
        note_missing_destination(destination);
        if (!host_dir_create(AT_FDCWD, destination, true, destination)) {
            return false;
        }
        made = true;
    }
    HostDirs dirs;
    UnpackWalk walk(dirs, destination);
    if (!target.root) {
        TreeEntry start;
        int err = find_tree_entry(&fs_instance, target.path, &start);
        if (err != 0) {
            unpack_say(stderr, "error: can't look up '%s' in the image (error %d)\n",
                       name_text(target.path).c_str(), err);
            return false;
        }
        if (!walk.enter_parents(target.parents)) {
            return false;
        }
        walk_image_entry(&fs_instance, start, walk);
        return walk.ok();
    }
    if (!walk.enter_host_dir(AT_FDCWD, destination, true)) {
        return false;
    }
    if (made) {
        walk.start_made();
    }
    walk_image_tree(&fs_instance, walk);
    return walk.ok();
}

}  // namespace

int action_unpack() {
    if (!load_and_mount_image()) {
        return 1;
    }
    unsigned jobs = tool_jobs();
    bool ok;
    if (jobs > 1) {
        UnpackWriters pool(jobs, unpack_bytes_in_flight, writer_files_max(jobs));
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
