// The image mounted as a host directory through the built binary: a random
// workload of host calls against a model kept in memory, a copy of a real
// tree equal to create of it, a full image that refuses with ENOSPC and loses
// nothing, a read-only mount that refuses every change, the lock against a
// second mount and the edit actions, and a mount killed in the middle of
// synced writes that leaves every file at a synced state. Each test unmounts
// what it mounted, also when it fails.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fs_tree.h"
#include "image_builder.h"
#include "image_commits.h"
#include "run_tool.h"

using iwtest::read_file;
using iwtest::run_tool;
using iwtest::TempDir;

namespace {

// Runs `argv` to its end; its exit status (128 + signal when killed).
int run_command(const std::vector<std::string> &argv) {
    // The child becomes the command through execvp, which searches PATH, while the parent blocks
    // until it ends.
    pid_t pid = fork();
    if (pid == 0) {
        std::vector<char *> args;
        for (const std::string &a : argv) {
            // The exec functions take non-const pointers but do not write through them. The
            // strings belong to `argv`, which outlives the call.
            args.push_back(const_cast<char *>(a.c_str()));
        }
        args.push_back(nullptr);
        // Messages of the helper commands are dropped to keep the test output readable; callers
        // judge by the status alone.
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        execvp(args[0], args.data());
        // Reached only when execvp fails. _exit skips the exit handlers and stdio buffers the
        // child inherited from the test process, and 127 is the shell's status for a command it
        // cannot find.
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A command ended by SIGKILL (9) gives 137, so a signal cannot be mistaken for success.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Why mounting cannot be tested here, or "" when it can.
std::string fuse_missing() {
#ifndef IW_HAVE_FUSE
    // Decided at compile time: without the macro none of the checks below are built.
    return "the tool is built without libfuse 3";
#else
    // The server both reads requests from the device and writes replies to it, so both rights are
    // needed.
    if (access("/dev/fuse", R_OK | W_OK) != 0) {
        return "/dev/fuse is not usable";
    }
    // The tests unmount with this program. When it is not installed run_command gives 127, which
    // also lands here.
    if (run_command({"fusermount3", "-V"}) != 0) {
        return "fusermount3 is not available";
    }
    return "";
#endif
}

// A macro and not a function, because GTEST_SKIP returns from the function it stands in, which has
// to be the test itself. The do/while makes it one statement.
#define SKIP_WITHOUT_FUSE()               \
    do {                                  \
        std::string why = fuse_missing(); \
        if (!why.empty()) {               \
            GTEST_SKIP() << why;          \
        }                                 \
    } while (0)

// Whether `dir` is a mount point in the host's mount table.
bool is_mounted(const std::string &dir) {
    // The fifth field of a mountinfo line is the mount point. The comparison is by exact text, so
    // `dir` has to be absolute, without a trailing slash, and spelled as the kernel spells it; a
    // blank would appear there as \040.
    std::ifstream table("/proc/self/mountinfo");
    std::string line;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string id, parent, dev, root, point;
        fields >> id >> parent >> dev >> root >> point;
        if (point == dir) {
            return true;
        }
    }
    return false;
}

// An image made by create from `tree` (4096-byte blocks).
void create_image(const TempDir &dir, const std::string &tree, const std::string &image,
                  const std::string &size, const std::vector<std::string> &extra = {}) {
    std::vector<std::string> args = {"-c", tree, "-s", size, "-q"};
    // Extra options go in before the image, which stays the last argument.
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(image);
    auto run = run_tool(args, dir.path());
    ASSERT_EQ(run.status, 0) << run.err;
}

// One imagewright -m in the foreground, as a child process. The destructor
// unmounts (lazily if need be) and reaps it, so nothing stays mounted.
class Mount {
  public:
    // Starts the tool and returns at once; the directory is not usable until ready() has returned
    // true. `extra` holds further options, placed before the image.
    Mount(const std::string &image, const std::string &point,
          const std::vector<std::string> &extra = {})
        : point_(point) {
        // The log lies beside the mount point, not in it, where the mount would hide it.
        log_ = point + ".log";
        pid_ = fork();
        if (pid_ == 0) {
            // With -f the server stays this very child, so pid_ is the process to wait for and to
            // kill. Without it the tool would go on in the background under another process.
            std::vector<std::string> argv = {IW_TOOL_PATH, "-m", point, "-f"};
            argv.insert(argv.end(), extra.begin(), extra.end());
            argv.push_back(image);
            std::vector<char *> args;
            for (const std::string &a : argv) {
                args.push_back(const_cast<char *>(a.c_str()));
            }
            args.push_back(nullptr);
            // Both output streams go to the log, which the tests print when a mount fails to come
            // up or to end well.
            int log = open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(log, 1);
            dup2(log, 2);
            execv(args[0], args.data());
            _exit(127);
        }
    }
    ~Mount() {
        // -z detaches the directory even while a failed test still has files open in it.
        if (is_mounted(point_)) {
            run_command({"fusermount3", "-u", "-z", point_});
        }
        // The check on pid_ matters: after a failed fork it is -1, and kill(-1) would signal all
        // processes the user may signal. A reaped process is left alone, as its number may have
        // been given to another one.
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    // A copy would unmount the same directory and kill the same process a second time.
    Mount(const Mount &) = delete;
    Mount &operator=(const Mount &) = delete;

    // True once the directory is mounted; false when the process ended first
    // or ten seconds passed.
    bool ready() {
        // 1000 rounds of 10 ms make the ten seconds. The mount table is asked, not the process,
        // because the process is running well before the mount exists.
        for (int i = 0; i < 1000; i++) {
            if (is_mounted(point_)) {
                return true;
            }
            int status;
            // WNOHANG gives 0 while the process runs. Noticing an early end here saves the rest of
            // the wait, and keeping the status lets later calls work without a second waitpid.
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                reaped_ = true;
                status_ =
                    WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    // Unmounts as a user does and waits for the process: its exit status.
    int unmount() {
        // Without -z this fails while a file in the mount is open, so tests close their
        // descriptors first. The server is expected to end by itself after the unmount, and its
        // status tells whether it ended well.
        EXPECT_EQ(run_command({"fusermount3", "-u", point_}), 0) << point_;
        return wait_end();
    }
    // The server gets no chance to write anything more. The dead mount stays in the host's table
    // until it is detached, and -z is needed because the caller may still hold open files in it.
    void kill_now() {
        kill(pid_, SIGKILL);
        wait_end();
        run_command({"fusermount3", "-u", "-z", point_});
    }
    std::string log() const { return iwtest::file_exists(log_) ? read_file(log_) : ""; }
    int status() const { return status_; }

  private:
    // May be called again after the process has been reaped; it then returns the status stored the
    // first time.
    int wait_end() {
        if (!reaped_) {
            int status = 0;
            waitpid(pid_, &status, 0);
            reaped_ = true;
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        return status_;
    }

    std::string point_;
    std::string log_;
    pid_t pid_ = -1;
    // Set once waitpid has returned the process, by ready() or wait_end(); from then on the
    // destructor does not signal pid_.
    bool reaped_ = false;
    // Stays -1 until the process has been reaped.
    int status_ = -1;
};

// 0, or the errno of the first call that failed.
int put_file(const std::string &path, const std::string &data, int flags = O_TRUNC) {
    // `flags` replaces the default O_TRUNC: a caller passing O_APPEND adds to the old content,
    // which truncation would have removed.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | flags, 0644);
    if (fd < 0) {
        return errno;
    }
    size_t done = 0;
    while (done < data.size()) {
        // A write may take fewer bytes than offered, so the loop goes on from `done`. Empty data
        // makes no write call and just creates or truncates the file.
        ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n <= 0) {
            // Saved before close, which can set errno itself.
            int e = errno;
            close(fd);
            return e;
        }
        done += (size_t)n;
    }
    // A FUSE file system can report a failed write as late as close, so its result counts too.
    return close(fd) == 0 ? 0 : errno;
}

// Turns the 0 or -1 of a host call into 0 or its errno. It must wrap the call directly, since a
// further call may change errno.
int result_of(int rc) {
    return rc == 0 ? 0 : errno;
}

// The whole tree below `root`: relative paths, "/" for the root itself;
// files with their bytes, and every entry's modification time.
struct HostEntry {
    // `data` stays empty for a directory.
    bool dir = false;
    std::string data;
    int64_t mtime = 0;
};
using HostTree = std::map<std::string, HostEntry>;

// `rel` is "" at the top and "/a/b" further down, so keys start with a slash. The root gets no
// entry of its own, and an empty directory gives an empty map. The function returns void because
// the ASSERT macros need that; host_tree wraps it.
void scan_host(const std::string &root, const std::string &rel, HostTree *out) {
    DIR *d = opendir((root + rel).c_str());
    ASSERT_NE(d, nullptr) << root + rel;
    while (dirent *e = readdir(d)) {
        std::string name = e->d_name;
        // Following these two would make the recursion endless.
        if (name == "." || name == "..") {
            continue;
        }
        std::string path = rel + "/" + name;
        struct stat st;
        // lstat describes a symbolic link itself, so a link is not taken for the directory it
        // points to.
        ASSERT_EQ(lstat((root + path).c_str(), &st), 0) << path;
        HostEntry entry;
        entry.dir = S_ISDIR(st.st_mode);
        entry.mtime = st.st_mtime;
        if (!entry.dir) {
            entry.data = read_file(root + path);
        }
        (*out)[path] = entry;
        if (entry.dir) {
            scan_host(root, path, out);
        }
    }
    closedir(d);
}

HostTree host_tree(const std::string &root) {
    HostTree tree;
    scan_host(root, "", &tree);
    return tree;
}

// Every entry of the image with its bytes and both time attributes, as the
// core reads them.
iwtest::Tree core_tree(const std::string &image) {
    // The snapshot goes through the global fs_instance and not through `reader`, which has to stay
    // in scope until the tree has been read.
    iwtest::ImageReader reader(image);
    iwtest::Tree tree;
    iwtest::SnapshotOptions options;
    // The letters 't' and 'c': the modification time and the creation time.
    options.attr_types = {0x74, 0x63};
    EXPECT_EQ(iwtest::snapshot_tree(&fs_instance, &tree, options), "") << image;
    return tree;
}

// Demands status 0. The kill test does not use this helper, as it also accepts status 2.
void expect_check_clean(const TempDir &dir, const std::string &image) {
    auto check = run_tool({"--check", image}, dir.path());
    EXPECT_EQ(check.status, 0) << check.out << check.err;
}

// ---- a random workload against a model -----------------------------------

struct ModelEntry {
    bool dir = false;
    std::string data;
    int64_t t_lo = 0, t_hi = 0;  // the stored time lies in [t_lo, t_hi]
};

// Makes random host calls below `root` and repeats each successful change in `model`. What a call
// should return is worked out from the model, so the model has to be exact before the next step.
// All choices come from the one seeded generator.
class Workload {
  public:
    Workload(const std::string &root, uint64_t seed) : root_(root), rng_(seed) {}

    // Keyed by path below the mount, such as "/n3/n7", the same form core_tree uses. The root is
    // not in it.
    std::map<std::string, ModelEntry> model;
    std::map<std::string, int> counts;  // calls made, by kind

    void step() {
        // The thresholds are cumulative shares of 100: 25 for writing, 7 for appending, 6 for
        // truncating and so on; a draw of 50 falls in 48..52 and removes a directory. Making
        // outweighs removing, so the tree grows over the run.
        uint32_t kind = rng_.below(100);
        if (kind < 25) {
            write_new_or_over();
        } else if (kind < 32) {
            append();
        } else if (kind < 38) {
            truncate_file();
        } else if (kind < 48) {
            make_dir();
        } else if (kind < 53) {
            remove_dir();
        } else if (kind < 60) {
            unlink_file();
        } else if (kind < 72) {
            rename_entry();
        } else if (kind < 80) {
            set_time();
        } else if (kind < 95) {
            read_back();
        } else {
            refusals();
        }
    }

  private:
    std::string host(const std::string &p) const { return root_ + p; }

    // In the sorted order of the map, so the same seed picks the same entries again.
    std::vector<std::string> entries(bool dirs) const {
        std::vector<std::string> v;
        for (const auto &kv : model) {
            if (kv.second.dir == dirs) {
                v.push_back(kv.first);
            }
        }
        return v;
    }
    std::string pick(const std::vector<std::string> &v) {
        // `v` must not be empty; callers test for that or, as some_dir does, add an element.
        return v[rng_.below((uint32_t)v.size())];
    }
    // A directory to put something in: the root ("") or one of the model's.
    std::string some_dir() {
        std::vector<std::string> dirs = entries(true);
        // The root is always a choice, so there is a directory to use even when the model is
        // empty. As "" it joins with "/n5" to "/n5".
        dirs.push_back("");
        return pick(dirs);
    }
    // The counter only goes up, so a name is not used twice, not even after its entry was removed.
    // It also numbers the data patterns, which leaves gaps in the names.
    std::string new_name() { return "/n" + std::to_string(counter_++); }
    bool empty_dir(const std::string &d) const {
        for (const auto &kv : model) {
            // The slash after the prefix is what makes an entry a descendant: "/n12" begins with
            // "/n1" but does not lie in it.
            if (kv.first.size() > d.size() && kv.first.compare(0, d.size(), d) == 0 &&
                kv.first[d.size()] == '/') {
                return false;
            }
        }
        return true;
    }
    // `lo` is read before the host call and the upper end after it, so the stored second lies
    // between them even when the clock ticks during the call. An entry that does not exist yet is
    // created here.
    void touch_model(const std::string &p, int64_t lo) {
        model[p].t_lo = lo;
        model[p].t_hi = (int64_t)std::time(nullptr);
    }
    void expect(int got, int want, const std::string &what) {
        // Counted whether or not the result is right; the test later requires certain kinds to
        // have run at all.
        counts[what]++;
        EXPECT_EQ(got, want) << what << ": " << std::strerror(got) << " instead of "
                             << std::strerror(want);
    }

    void write_new_or_over() {
        std::vector<std::string> files = entries(false);
        // With no file yet the choice must be a new name; otherwise it is a new file or an
        // existing one that is overwritten.
        std::string p =
            files.empty() || rng_.chance(50) ? some_dir() + new_name() : pick(files);
        // 0 to 8999 bytes: from an empty file to one that needs more than two blocks of 4096.
        std::string data = iwtest::pattern(counter_++, rng_.below(9000));
        int64_t lo = std::time(nullptr);
        expect(put_file(host(p), data), 0, "write");
        model[p].data = data;
        touch_model(p, lo);
    }
    void append() {
        std::vector<std::string> files = entries(false);
        if (files.empty()) {
            return;
        }
        std::string p = pick(files);
        // At least one byte, because put_file makes no write for empty data and the file's time
        // would then not change.
        std::string data = iwtest::pattern(counter_++, 1 + rng_.below(3000));
        int64_t lo = std::time(nullptr);
        expect(put_file(host(p), data, O_APPEND), 0, "append");
        model[p].data += data;
        touch_model(p, lo);
    }
    void truncate_file() {
        std::vector<std::string> files = entries(false);
        if (files.empty()) {
            return;
        }
        std::string p = pick(files);
        // Anything from 0 to 499 bytes past the present size, so the call shrinks some files and
        // extends others.
        size_t size = rng_.below((uint32_t)model[p].data.size() + 500);
        int64_t lo = std::time(nullptr);
        expect(result_of(truncate(host(p).c_str(), (off_t)size)), 0, "truncate");
        // A file made longer by truncate reads as zero bytes in the new part, which the fill
        // character repeats in the model.
        model[p].data.resize(size, '\0');
        touch_model(p, lo);
    }
    void make_dir() {
        std::string parent = some_dir();
        // Three slashes mean the parent is already three levels deep, as "/n1/n2/n3" is, so this
        // method goes no deeper.
        if (std::count(parent.begin(), parent.end(), '/') >= 3) {
            return;
        }
        std::vector<std::string> dirs = entries(true);
        // Now and then a directory that exists is made again; the refusal changes nothing, so the
        // model is left alone.
        if (!dirs.empty() && rng_.chance(15)) {
            expect(result_of(mkdir(host(pick(dirs)).c_str(), 0755)), EEXIST,
                   "mkdir existing");
            return;
        }
        std::string p = parent + new_name();
        int64_t lo = std::time(nullptr);
        expect(result_of(mkdir(host(p).c_str(), 0755)), 0, "mkdir");
        model[p].dir = true;
        touch_model(p, lo);
    }
    void remove_dir() {
        std::vector<std::string> dirs = entries(true);
        if (dirs.empty()) {
            return;
        }
        std::string d = pick(dirs);
        // The model decides beforehand which answer is right. The two outcomes are counted under
        // different names so that the test can require both.
        bool empty = empty_dir(d);
        expect(result_of(rmdir(host(d).c_str())), empty ? 0 : ENOTEMPTY,
               empty ? "rmdir" : "rmdir non-empty");
        if (empty) {
            model.erase(d);
        }
    }
    void unlink_file() {
        std::vector<std::string> files = entries(false);
        std::vector<std::string> dirs = entries(true);
        if (!dirs.empty() && rng_.chance(10)) {
            // Linux answers EISDIR when unlink is given a directory. The model keeps the
            // directory.
            expect(result_of(unlink(host(pick(dirs)).c_str())), EISDIR, "unlink dir");
            return;
        }
        if (files.empty()) {
            return;
        }
        std::string p = pick(files);
        expect(result_of(unlink(host(p).c_str())), 0, "unlink");
        model.erase(p);
    }
    // Renames an entry with all that lies below it: from "/n1" to "/n4/n9", "/n1/n3" becomes
    // "/n4/n9/n3". Contents and time ranges move along unchanged, since a rename must not alter
    // them.
    void move_in_model(const std::string &from, const std::string &to) {
        // Collected apart from the model, so that the loop cannot meet an entry it has just moved.
        std::map<std::string, ModelEntry> moved;
        for (auto it = model.begin(); it != model.end();) {
            const std::string &p = it->first;
            if (p == from ||
                (p.size() > from.size() && p.compare(0, from.size(), from) == 0 &&
                 p[from.size()] == '/')) {
                // `p` refers into the element, so the copy has to be made before the erase.
                moved[to + p.substr(from.size())] = it->second;
                it = model.erase(it);
            } else {
                ++it;
            }
        }
        // An overwritten target must go first, because map::insert keeps an existing key and would
        // drop the moved entry.
        model.erase(to);
        model.insert(moved.begin(), moved.end());
    }
    void rename_entry() {
        std::vector<std::string> files = entries(false);
        std::vector<std::string> dirs = entries(true);
        // Kinds 0 and 1 need two files or a directory. When these are lacking, and for kinds 2 and
        // 3, a file gets a new name instead.
        uint32_t kind = rng_.below(4);
        if (kind == 0 && files.size() >= 2) {  // a file over another
            std::string from = pick(files), to = pick(files);
            // The two picks can be the same file, and renaming a file to itself does nothing worth
            // counting.
            if (from != to) {
                expect(result_of(rename(host(from).c_str(), host(to).c_str())), 0,
                       "rename over");
                move_in_model(from, to);
            }
        } else if (kind == 1 && !dirs.empty()) {  // a directory somewhere else
            std::string from = pick(dirs), parent = some_dir();
            std::string to = parent + new_name();
            // True when the new parent is the directory itself or lies below it: for "/n1" that is
            // "/n1" and "/n1/n2" but not "/n12". The host refuses such a move with EINVAL. A
            // matching prefix guarantees that parent[from.size()] is within the string.
            bool inside = parent.compare(0, from.size(), from) == 0 &&
                          (parent.size() == from.size() || parent[from.size()] == '/');
            expect(result_of(rename(host(from).c_str(), host(to).c_str())),
                   inside ? EINVAL : 0, inside ? "rename into itself" : "rename dir");
            if (!inside) {
                move_in_model(from, to);
            }
        } else if (!files.empty()) {  // a file to a new name
            std::string from = pick(files), to = some_dir() + new_name();
            expect(result_of(rename(host(from).c_str(), host(to).c_str())), 0,
                   "rename file");
            move_in_model(from, to);
        }
    }
    void set_time() {
        std::vector<std::string> all = entries(false);
        std::vector<std::string> dirs = entries(true);
        all.insert(all.end(), dirs.begin(), dirs.end());
        if (all.empty()) {
            return;
        }
        std::string p = pick(all);
        // Between 1000000000 and 1699999999, which fits the 4-byte stored time.
        int64_t t = 1000000000 + (int64_t)rng_.below(700000000);
        struct timeval tv[2] = {{t, 0}, {t, 0}};
        expect(result_of(utimes(host(p).c_str(), tv)), 0, "utimes");
        // The range shrinks to one second: a time set by hand has to come back exactly, until a
        // later write moves it.
        model[p].t_lo = model[p].t_hi = t;
    }
    void read_back() {
        std::vector<std::string> files = entries(false);
        if (files.empty()) {
            return;
        }
        std::string p = pick(files);
        // Counted directly, as there is no errno to compare.
        counts["read"]++;
        EXPECT_EQ(read_file(host(p)), model[p].data) << p;
        struct stat st;
        ASSERT_EQ(stat(host(p).c_str(), &st), 0) << p;
        EXPECT_EQ(st.st_size, (off_t)model[p].data.size()) << p;
        EXPECT_GE(st.st_mtime, model[p].t_lo) << p;
        EXPECT_LE(st.st_mtime, model[p].t_hi) << p;
        // The image is expected to show one fixed mode for files, whatever was done to them.
        EXPECT_EQ(st.st_mode, (mode_t)(S_IFREG | 0644)) << p;
    }
    void refusals() {
        // Generated names are "n" and a number, so this one cannot exist.
        std::string missing = some_dir() + "/missing";
        expect(result_of(open(host(missing).c_str(), O_RDONLY)), ENOENT, "open missing");
        // 33 characters, one more than the 32 the mounted image reports as its longest name.
        std::string long_name = some_dir() + "/" + std::string(33, 'x');
        expect(put_file(host(long_name), "x"), ENAMETOOLONG, "name too long");
        std::vector<std::string> files = entries(false);
        if (!files.empty()) {
            expect(result_of(rmdir(host(pick(files)).c_str())), ENOTDIR, "rmdir file");
        }
    }

    std::string root_;
    iwtest::Rng rng_;
    uint32_t counter_ = 0;
};

// Checks the result twice: during the run through the mount, and after unmounting by reading the
// image without it. Both directions are compared, so neither an extra nor a missing entry goes
// unnoticed.
TEST(Mount, RandomWorkloadLeavesTheImageTheModelHolds) {
    SKIP_WITHOUT_FUSE();
    TempDir dir;
    iwtest::make_dirs(dir / "empty");
    iwtest::make_dirs(dir / "mnt");
    create_image(dir, "empty", "img", "1M");
    // The seed can be set from the environment, and the failure messages print it, so that a
    // failing sequence can be run again.
    uint64_t seed = iwtest::env_u64("IW_MOUNT_SEED", 20270104);
    Workload w(dir / "mnt", seed);
    {
        Mount m(dir / "img", dir / "mnt");
        ASSERT_TRUE(m.ready()) << m.log();
        // A fatal failure inside a step ends only the method it happens in, so the loop has to ask
        // for it.
        for (int i = 0; i < 400 && !testing::Test::HasFatalFailure(); i++) {
            w.step();
        }
        // The image is read further down, so the server has to be finished with it by then.
        EXPECT_EQ(m.unmount(), 0) << m.log();
    }
    for (const char *kind : {"write", "append", "truncate", "mkdir", "rmdir", "unlink",
                             "rename over", "rename dir", "rename file", "utimes", "read",
                             "rmdir non-empty", "name too long"}) {
        // Guards against a seed that passes because it skipped a kind of call.
        EXPECT_GT(w.counts[kind], 0) << "seed " << seed << " never ran " << kind;
    }
    expect_check_clean(dir, "img");
    auto list = run_tool({"-l", "img"}, dir.path());
    EXPECT_EQ(list.status, 0) << list.err;
    iwtest::Tree got = core_tree(dir / "img");
    std::set<std::string> seen;
    for (const auto &kv : got) {
        // The core's tree holds the root, the model does not.
        if (kv.first == "/") {
            continue;
        }
        seen.insert(kv.first);
        auto it = w.model.find(kv.first);
        if (it == w.model.end()) {
            ADD_FAILURE() << "seed " << seed << ": unexpected " << kv.first;
            continue;
        }
        const ModelEntry &want = it->second;
        EXPECT_EQ(kv.second.dir, want.dir) << kv.first;
        // Compared as a boolean so that a mismatch prints the two sizes and not thousands of
        // bytes.
        EXPECT_TRUE(kv.second.data == want.data)
            << kv.first << ": " << kv.second.data.size() << " bytes, want "
            << want.data.size();
        auto t = kv.second.attrs.find(0x74);
        // The time must be there in its 4-byte form before it is decoded as a little-endian
        // number.
        ASSERT_TRUE(t != kv.second.attrs.end() && t->second.size() == 4) << kv.first;
        int64_t stored = (int64_t)lfs_get_le32(t->second.data());
        EXPECT_GE(stored, want.t_lo) << kv.first;
        EXPECT_LE(stored, want.t_hi) << kv.first;
        EXPECT_EQ(kv.second.attrs.count(0x63), 1u) << kv.first << " has no creation time";
    }
    // The loop above cannot see what the image lacks; this one finds model entries that were not
    // in it.
    for (const auto &kv : w.model) {
        EXPECT_TRUE(seen.count(kv.first)) << "seed " << seed << ": missing " << kv.first;
    }
}

// ---- a copy of a real tree ----------------------------------------------

// Create stamps a directory that holds entries with the time of the last one
// it packs below it (names in bytewise order, depth first), and an empty one
// with its own: gives the host directories those times, so that a copy,
// which keeps each directory's own time, and create agree. The time of
// `path` as create stores it.
int64_t stamp_dirs_as_create_does(const std::string &path) {
    struct stat st;
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    if (!S_ISDIR(st.st_mode)) {
        // The time of a file is what its directory takes over when the file sorts last.
        return st.st_mtime;
    }
    std::vector<std::string> names;
    DIR *d = opendir(path.c_str());
    while (dirent *e = readdir(d)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
            names.push_back(e->d_name);
        }
    }
    closedir(d);
    // An empty directory has nothing to take a time from and keeps its own.
    if (names.empty()) {
        return st.st_mtime;
    }
    // readdir gives no useful order, and the result depends on which name comes last.
    std::sort(names.begin(), names.end());
    int64_t last = 0;
    for (const std::string &name : names) {
        // Overwritten in each turn, so it ends as the time of the last name and not the newest
        // time. With `a` at 10 and `b/c` at 7, `b` gets 7 and so does the parent.
        last = stamp_dirs_as_create_does(path + "/" + name);
    }
    // Done after the recursion, which has by then settled the times below.
    iwtest::set_mtime(path, last);
    return last;
}

TEST(Mount, CopyOfATreeEqualsCreateOfIt) {
    SKIP_WITHOUT_FUSE();
    TempDir dir;
    const int64_t epoch = 1700000000;
    std::map<std::string, std::string> files = {
        {"index.html", "<html>hello</html>\n"},
        {"empty", ""},
        {"etc/config.json", iwtest::pattern(1, 300)},
        {"etc/big.bin", iwtest::pattern(2, 70000)},
        {"www/img/logo.png", iwtest::pattern(3, 9000)},
        {"www/a/b/c/deep.txt", "deep\n"},
    };
    // Steps of 77 and 13 seconds give each entry a time of its own, so a mixed-up time shows, and
    // all of them stay before `epoch`.
    int64_t t = epoch - 5000;
    for (const auto &kv : files) {
        std::string path = dir / ("tree/" + kv.first);
        iwtest::make_dirs(path.substr(0, path.rfind('/')));
        iwtest::write_file(path, kv.second);
        // Set explicitly because the umask of the user may differ. The mount refuses modes other
        // than 0644 and 0755, and cp -a would then fail.
        chmod(path.c_str(), 0644);
        iwtest::set_mtime(path, t += 77);
    }
    iwtest::make_dirs(dir / "tree/emptydir");
    for (const char *d :
         {"etc", "www", "www/img", "www/a", "www/a/b", "www/a/b/c", "emptydir"}) {
        chmod((dir / ("tree/" + std::string(d))).c_str(), 0755);
        // For directories with entries this time is replaced by the stamping below; `emptydir`
        // keeps it.
        iwtest::set_mtime(dir / ("tree/" + std::string(d)), t += 13);
    }
    chmod((dir / "tree").c_str(), 0755);
    // Has to follow the last file and directory made, since making an entry changes its
    // directory's time.
    stamp_dirs_as_create_does(dir / "tree");
    // The root takes the epoch that create is given below, and cp carries it over to the mount.
    iwtest::set_mtime(dir / "tree", epoch);
    iwtest::make_dirs(dir / "empty");
    iwtest::make_dirs(dir / "mnt");
    create_image(dir, "empty", "copied", "1M");
    {
        Mount m(dir / "copied", dir / "mnt");
        ASSERT_TRUE(m.ready()) << m.log();
        // The "/." copies the content and the attributes of `tree` itself; without it cp would
        // make a directory `tree` in the mount. -a keeps times, modes and owners.
        EXPECT_EQ(run_command({"cp", "-a", dir / "tree/.", dir / "mnt/"}), 0);
        EXPECT_EQ(m.unmount(), 0) << m.log();
    }
    iwtest::RunOptions at_epoch;
    at_epoch.env["SOURCE_DATE_EPOCH"] = std::to_string(epoch);
    auto made =
        run_tool({"-c", "tree", "-s", "1M", "-q", "created"}, dir.path(), at_epoch);
    ASSERT_EQ(made.status, 0) << made.err;
    expect_check_clean(dir, "copied");
    iwtest::Tree got = core_tree(dir / "copied"), want = core_tree(dir / "created");
    // Six files, seven directories and the root make 14 entries. Without this, two trees lacking
    // the same entry would pass as equal.
    EXPECT_EQ(got.size(), files.size() + 8);
    EXPECT_TRUE(got == want) << iwtest::tree_diff(want, got);
}

// ---- a full image --------------------------------------------------------

TEST(Mount, FullImageRefusesWithEnospcAndLosesNothing) {
    SKIP_WITHOUT_FUSE();
    TempDir dir;
    std::string keep = iwtest::pattern(7, 5000);
    iwtest::make_dirs(dir / "tree/d");
    iwtest::write_file(dir / "tree/keep", keep);
    iwtest::write_file(dir / "tree/d/small", "small\n");
    iwtest::make_dirs(dir / "mnt");
    // 64K is 16 blocks, few enough to fill quickly; `keep` is larger than one block.
    create_image(dir, "tree", "img", "64K");
    {
        Mount m(dir / "img", dir / "mnt");
        ASSERT_TRUE(m.ready()) << m.log();
        // One growing file until the image is full.
        int fd = open((dir / "mnt/fill").c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        std::string chunk = iwtest::pattern(8, 4096);
        int failure = 0;
        // 64 chunks of 4096 bytes are four times the image, so space has to run out before the
        // loop does. The fsync in each turn brings out an error that a buffered write could hold
        // back.
        for (int i = 0; i < 64 && failure == 0; i++) {
            if (write(fd, chunk.data(), chunk.size()) != (ssize_t)chunk.size() ||
                fsync(fd) != 0) {
                failure = errno;
            }
        }
        close(fd);
        EXPECT_EQ(failure, ENOSPC) << std::strerror(failure);
        // Directories and names do not fit either; nothing else changes.
        int made = 0;
        // Bounded at 200 in case space does not run out. The mkdir that fails is the last host
        // call before errno is checked.
        for (int i = 0;
             i < 200 && mkdir((dir / ("mnt/d" + std::to_string(i))).c_str(), 0755) == 0;
             i++) {
            made++;
        }
        EXPECT_EQ(errno, ENOSPC) << "after " << made << " directories";
        EXPECT_EQ(read_file(dir / "mnt/keep"), keep);
        EXPECT_EQ(read_file(dir / "mnt/d/small"), "small\n");
        // Removing the filler frees its blocks for new files.
        EXPECT_EQ(unlink((dir / "mnt/fill").c_str()), 0);
        EXPECT_EQ(put_file(dir / "mnt/after", iwtest::pattern(9, 8000)), 0);
        EXPECT_EQ(m.unmount(), 0) << m.log();
    }
    expect_check_clean(dir, "img");
    // Reads the files again without the mount, so that data seen only in the server's memory would
    // not count.
    auto unpack = run_tool({"-u", "out", "-q", "img"}, dir.path());
    ASSERT_EQ(unpack.status, 0) << unpack.err;
    EXPECT_EQ(read_file(dir / "out/keep"), keep);
    EXPECT_EQ(read_file(dir / "out/d/small"), "small\n");
    EXPECT_EQ(read_file(dir / "out/after"), iwtest::pattern(9, 8000));
}

// ---- read-only -----------------------------------------------------------

TEST(Mount, ReadOnlyRefusesEveryChangeWithErofs) {
    SKIP_WITHOUT_FUSE();
    TempDir dir;
    iwtest::make_dirs(dir / "tree/d");
    iwtest::write_file(dir / "tree/f", "content\n");
    iwtest::make_dirs(dir / "mnt");
    create_image(dir, "tree", "img", "256K");
    // The whole image file is kept, so the last check also catches a write made by mounting or
    // unmounting alone.
    std::string before = read_file(dir / "img");
    // The two spellings of a read-only mount must behave alike. Each round has its own Mount, and
    // the first is unmounted before the second starts.
    for (const std::vector<std::string> &option :
         {std::vector<std::string>{"--read-only"},
          std::vector<std::string>{"-o", "ro"}}) {
        SCOPED_TRACE(option[0]);
        Mount m(dir / "img", dir / "mnt", option);
        ASSERT_TRUE(m.ready()) << m.log();
        std::string f = dir / "mnt/f", d = dir / "mnt/d";
        struct timeval tv[2] = {{1000, 0}, {1000, 0}};
        // The calls are made here, in order, while the array is filled; the loop below just
        // compares the results.
        const std::pair<const char *, int> calls[] = {
            {"open for writing", result_of(open(f.c_str(), O_WRONLY))},
            {"create", put_file(dir / "mnt/new", "x")},
            {"mkdir", result_of(mkdir((dir / "mnt/nd").c_str(), 0755))},
            {"unlink", result_of(unlink(f.c_str()))},
            {"rmdir", result_of(rmdir(d.c_str()))},
            {"rename", result_of(rename(f.c_str(), (dir / "mnt/g").c_str()))},
            {"truncate", result_of(truncate(f.c_str(), 0))},
            {"utimes", result_of(utimes(f.c_str(), tv))},
        };
        for (const auto &call : calls) {
            EXPECT_EQ(call.second, EROFS)
                << call.first << ": " << std::strerror(call.second);
        }
        // Reading still works, and the refused truncate and unlink left the content alone.
        EXPECT_EQ(read_file(f), "content\n");
        EXPECT_EQ(m.unmount(), 0) << m.log();
    }
    EXPECT_TRUE(read_file(dir / "img") == before) << "the image file changed";
}

// ---- what the image cannot hold, the lock, the command line --------------

TEST(Mount, LinksDevicesModesAndOwnersTheImageCannotHoldAreRefused) {
    SKIP_WITHOUT_FUSE();
    TempDir dir;
    iwtest::make_dirs(dir / "tree/d");
    iwtest::write_file(dir / "tree/f", "content\n");
    iwtest::make_dirs(dir / "mnt");
    create_image(dir, "tree", "img", "256K");
    Mount m(dir / "img", dir / "mnt");
    ASSERT_TRUE(m.ready()) << m.log();
    std::string f = dir / "mnt/f", d = dir / "mnt/d";
    // The image format stores neither links, special files, modes nor owners, so the server must
    // answer EPERM rather than pretend to have kept them. The group -1 in chown means unchanged,
    // so that call asks for a new owner alone.
    const std::pair<const char *, int> calls[] = {
        {"symlink", result_of(symlink("f", (dir / "mnt/l").c_str()))},
        {"link", result_of(link(f.c_str(), (dir / "mnt/h").c_str()))},
        {"mkfifo", result_of(mkfifo((dir / "mnt/p").c_str(), 0644))},
        {"chmod file 0600", result_of(chmod(f.c_str(), 0600))},
        {"chmod dir 0700", result_of(chmod(d.c_str(), 0700))},
        {"chown", result_of(chown(f.c_str(), getuid() + 1, (gid_t)-1))},
    };
    for (const auto &call : calls) {
        EXPECT_EQ(call.second, EPERM) << call.first << ": " << std::strerror(call.second);
    }
    // What the image shows anyway is accepted.
    EXPECT_EQ(chmod(f.c_str(), 0644), 0);
    // Accepting the modes and the owner already shown lets tools such as cp -a, which set them on
    // each file, succeed.
    EXPECT_EQ(chmod(d.c_str(), 0755), 0);
    EXPECT_EQ(chown(f.c_str(), getuid(), getgid()), 0);
    struct statvfs vfs;
    ASSERT_EQ(statvfs((dir / "mnt").c_str(), &vfs), 0);
    EXPECT_EQ(vfs.f_namemax, 32u);
    EXPECT_EQ(vfs.f_bsize, 4096u);
    // 256K in blocks of 4096 bytes is 64 blocks. Some are in use and some free, hence the bounds
    // on f_bfree.
    EXPECT_EQ(vfs.f_blocks, 64u);
    EXPECT_GT(vfs.f_bfree, 0u);
    EXPECT_LT(vfs.f_bfree, 64u);
    EXPECT_EQ(m.unmount(), 0) << m.log();
    std::vector<std::string> names;
    // With the mount gone this sees the host directory underneath, which must not have received
    // any of the files.
    for (const auto &kv : host_tree(dir / "mnt")) {
        names.push_back(kv.first);
    }
    EXPECT_TRUE(names.empty()) << "left in the unmounted directory: " << names.size();
    auto list = run_tool({"-l", "img"}, dir.path());
    EXPECT_EQ(list.out.find("/l"), std::string::npos) << list.out;
    expect_check_clean(dir, "img");
}

TEST(Mount, LockedImageRefusesASecondMountAndEditsUntilUnmounted) {
    SKIP_WITHOUT_FUSE();
    TempDir dir;
    iwtest::make_dirs(dir / "tree");
    iwtest::write_file(dir / "tree/f", "content\n");
    iwtest::make_dirs(dir / "more");
    iwtest::write_file(dir / "more/g", "more\n");
    iwtest::make_dirs(dir / "mnt");
    iwtest::make_dirs(dir / "mnt2");
    create_image(dir, "tree", "img", "256K");
    {
        Mount m(dir / "img", dir / "mnt");
        ASSERT_TRUE(m.ready()) << m.log();
        // A second mount on another directory and both edit actions would change the image under
        // the running server.
        const std::vector<std::string> refused[] = {
            {"-m", "mnt2", "-f", "img"},
            {"-A", "more", "img"},
            {"--remove", "/f", "img"},
        };
        for (const auto &args : refused) {
            // The time limit ends a tool that waits for the lock, or that does mount and stays in
            // the foreground.
            auto run = run_tool(args, dir.path(), [] {
                iwtest::RunOptions o;
                o.timeout_seconds = 20;
                return o;
            }());
            EXPECT_EQ(run.status, 1) << args[0];
            EXPECT_NE(run.err.find("in use"), std::string::npos)
                << args[0] << ": " << run.err;
        }
        EXPECT_FALSE(is_mounted(dir / "mnt2"));
        // The refused attempts must not have disturbed the first mount.
        EXPECT_EQ(read_file(dir / "mnt/f"), "content\n");
        EXPECT_EQ(m.unmount(), 0) << m.log();
    }
    // The same edit that was refused now works, so the lock ended with the server.
    auto remove = run_tool({"--remove", "/f", "-q", "img"}, dir.path());
    EXPECT_EQ(remove.status, 0) << remove.err;
}

TEST(Mount, CommandLineRefusalsAreOneLineAndStatusOne) {
    SKIP_WITHOUT_FUSE();
    TempDir dir;
    iwtest::make_dirs(dir / "tree");
    iwtest::make_dirs(dir / "mnt");
    iwtest::write_file(dir / "file", "x");
    create_image(dir, "tree", "img", "256K");
    const std::pair<std::vector<std::string>, const char *> cases[] = {
        {{"-m", "mnt", "-b", "8192", "img"}, "block size of 4096"},
        {{"-m", "mnt", "-s", "256K", "img"}, "does not take -s"},
        {{"-m", "nowhere", "img"}, "is not a directory"},
        {{"-m", "file", "img"}, "is not a directory"},
        {{"-m", "mnt", "missing.img"}, "can't open image file"},
        {{"-m", "mnt", "-o", "rw", "img"}, "the one mount option is ro"},
        {{"-l", "--read-only", "img"}, "(it goes with mount)"},
        {{"-l", "-o", "ro", "img"}, "(it goes with mount)"},
        {{"-i", "-f", "img"}, "(it goes with mount)"},
    };
    // The expected text is looked for anywhere in stderr. These runs have no -f, so a wrongly
    // accepted mount would stay behind in the background; the last check catches that.
    for (const auto &c : cases) {
        auto run = run_tool(c.first, dir.path());
        EXPECT_EQ(run.status, 1) << c.second;
        EXPECT_NE(run.err.find(c.second), std::string::npos) << run.err;
        EXPECT_FALSE(is_mounted(dir / "mnt")) << c.second;
    }
}

TEST(Mount, WithoutForegroundTheMountRunsInTheBackgroundUntilUnmounted) {
    SKIP_WITHOUT_FUSE();
    TempDir dir;
    iwtest::make_dirs(dir / "tree");
    iwtest::make_dirs(dir / "mnt");
    create_image(dir, "tree", "img", "256K");
    // The background server is not a child of this test, so the Mount class cannot look after it.
    // This local object unmounts when an assertion leaves the test early, and being declared after
    // `dir` it runs before the directory is removed.
    struct Unmounter {
        std::string point;
        ~Unmounter() {
            if (is_mounted(point)) {
                run_command({"fusermount3", "-u", "-z", point});
            }
        }
    } unmounter{dir / "mnt"};
    // Returns while the server goes on, and only after mounting: the next check looks at once,
    // without polling as ready() does.
    auto run = run_tool({"-m", "mnt", "img"}, dir.path());
    ASSERT_EQ(run.status, 0) << run.err;
    ASSERT_TRUE(is_mounted(dir / "mnt"));
    EXPECT_EQ(put_file(dir / "mnt/new", "background\n"), 0);
    EXPECT_EQ(run_command({"fusermount3", "-u", dir / "mnt"}), 0);
    // The server lets the image go once it has unmounted the core.
    int fd = open((dir / "img").c_str(), O_RDONLY);
    // There is no process to wait for, so taking the image's lock without blocking, for up to ten
    // seconds, tells when the server has finished.
    bool free_again = false;
    for (int i = 0; i < 1000 && !free_again; i++) {
        free_again = flock(fd, LOCK_EX | LOCK_NB) == 0;
        if (!free_again) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    // Closing the descriptor also releases the lock taken here, before the tool opens the image.
    close(fd);
    EXPECT_TRUE(free_again);
    auto unpack = run_tool({"-u", "out", "-q", "img"}, dir.path());
    ASSERT_EQ(unpack.status, 0) << unpack.err;
    EXPECT_EQ(read_file(dir / "out/new"), "background\n");
}

TEST(Mount, WritesOnAsTheImageWasWritten) {
    SKIP_WITHOUT_FUSE();
    TempDir dir;
    iwtest::make_dirs(dir / "tree/etc");
    iwtest::write_file(dir / "tree/etc/config", "old\n");
    iwtest::make_dirs(dir / "mnt");
    create_image(dir, "tree", "img", "256K",
                 {"--prog-size", "16", "--erase-value", "0x00"});
    // An erase value that contradicts the image is refused, and the message gives the value the
    // image was made with.
    auto refused = run_tool({"-m", "mnt", "--erase-value", "0xff", "img"}, dir.path());
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("erases to 0x00"), std::string::npos) << refused.err;
    auto before = iwtest::image_commits(dir / "img", 4096);
    {
        // Mounted without the two options given to create: the server has to find them from the
        // image.
        Mount m(dir / "img", dir / "mnt");
        ASSERT_TRUE(m.ready()) << m.log();
        EXPECT_EQ(put_file(dir / "mnt/etc/config", "new\n"), 0);
        // Twelve files of 3, 8, 13 up to 58 bytes, each written on its own, put many small commits
        // of different lengths into the image.
        for (int i = 0; i < 12; i++) {
            std::string name = dir / ("mnt/etc/n" + std::to_string(i));
            EXPECT_EQ(put_file(name, iwtest::pattern((uint32_t)i, 3 + 5 * (size_t)i)), 0);
        }
        EXPECT_EQ(mkdir((dir / "mnt/log").c_str(), 0755), 0);
        EXPECT_EQ(m.unmount(), 0) << m.log();
    }
    // 16 and 0x00 are the program size and erase value create was given; commits added through the
    // mount must follow them as well.
    iwtest::expect_written_as(before, iwtest::image_commits(dir / "img", 4096), 16, 64,
                              0x00);
    expect_check_clean(dir, "img");
}

// ---- killed in the middle of synced writes --------------------------------

// Writes into four files kept open, each write followed by an fsync, until a
// call fails (the mount is gone): parts overwritten or added at random
// offsets, and now and then a file closed and opened again truncated. For
// each file: its content at its last completed fsync (or close), and the
// content written since, which the fsync in flight was making durable.
struct SyncedWriter {
    // run() keeps the two maps current at every moment, since the mount can die during any call;
    // the test then compares the image with them.
    std::string root;
    std::map<std::string, std::string> synced;
    // Has an entry for a file only while a call on it is unfinished.
    std::map<std::string, std::string> in_flight;
    // Numbers the written parts so that successive writes carry different patterns and an old
    // state can be told from a new one.
    uint32_t version = 0;

    void run(iwtest::Rng &rng) {
        std::map<std::string, int> fds;
        // Starts from what earlier rounds left in the image, as files opened without truncation go
        // on from there.
        std::map<std::string, std::string> content = synced;
        // Closes what is still open. Errors do not matter here, because the mount is normally gone
        // by then.
        auto stop = [&fds] {
            for (auto &kv : fds) {
                close(kv.second);
            }
        };
        for (;;) {
            std::string name = "/f" + std::to_string(rng.below(4));
            auto fd = fds.find(name);
            if (fd != fds.end() && rng.chance(10)) {
                if (close(fd->second) != 0) {
                    // Taken out of the map first, so that stop() does not close the same
                    // descriptor again.
                    fds.erase(fd);
                    return stop();
                }
                fds.erase(fd);
                synced[name] = content[name];
                in_flight.erase(name);
                // The erase made the iterator invalid. Setting it to the end also sends this same
                // turn into opening the file again.
                fd = fds.end();
            }
            if (fd == fds.end()) {
                // the file may be made even when the reply is lost
                in_flight.emplace(name, std::string());
                // Without O_TRUNC an existing file keeps its content, and `content` is then left
                // as it is.
                int flags = O_RDWR | O_CREAT | (rng.chance(50) ? O_TRUNC : 0);
                int opened = open((root + name).c_str(), flags, 0644);
                if (opened < 0) {
                    return stop();
                }
                fd = fds.emplace(name, opened).first;
                if (flags & O_TRUNC) {
                    content[name].clear();
                }
            }
            std::string &data = content[name];
            // At most the present end, so a write never leaves a gap.
            size_t at = rng.below((uint32_t)data.size() + 1);
            std::string part = iwtest::pattern(version++, 100 + rng.below(3000));
            // Made long enough first, so that the replacement swaps equal lengths: with 500 bytes,
            // a part of 300 at 400 extends the data to 700 and fills 400 to 699.
            if (data.size() < at + part.size()) {
                data.resize(at + part.size());
            }
            data.replace(at, part.size(), part);
            // Recorded before the write, because the kill can come after the image has the data
            // and before the call returns.
            in_flight[name] = data;
            if (pwrite(fd->second, part.data(), part.size(), (off_t)at) !=
                    (ssize_t)part.size() ||
                fsync(fd->second) != 0) {
                // The entry in `in_flight` stays, so the check accepts the file with or without
                // this write.
                return stop();
            }
            // The fsync has returned, so from here on losing this content is an error.
            synced[name] = data;
            in_flight.erase(name);
        }
    }
};

// Each round mounts, writes until the server is killed at a random moment, and then reads the
// image through the tool. A file may hold its last synced content or that of the write under way,
// but no mixture and nothing older.
TEST(Mount, KilledMidWriteLeavesEveryFileAtItsLastSyncOrTheNext) {
    SKIP_WITHOUT_FUSE();
    TempDir dir;
    iwtest::make_dirs(dir / "empty");
    iwtest::make_dirs(dir / "mnt");
    create_image(dir, "empty", "img", "512K");
    iwtest::Rng rng(iwtest::env_u64("IW_MOUNT_SEED", 20270104));
    std::map<std::string, int> found;  // how each file was found, over all rounds
    // Files carry over from round to round: what a round finds synced is
    // what the next starts from.
    std::map<std::string, std::string> carried;
    for (int round = 0; round < 20; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        SyncedWriter writer;
        writer.root = dir / "mnt";
        // Files of earlier rounds count as synced, so they too must survive this kill even if this
        // round does not touch them.
        writer.synced = carried;
        {
            Mount m(dir / "img", dir / "mnt");
            ASSERT_TRUE(m.ready()) << m.log();
            // Drawn before the thread starts, since writer.run uses the same generator at the same
            // time. The delay is 20 to 319 ms.
            uint32_t delay_ms = 20 + rng.below(300);
            std::thread killer([&m, delay_ms] {
                std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
                m.kill_now();
            });
            // Returns when a call fails, normally because the other thread has killed the server.
            writer.run(rng);
            // Joined before `m` goes out of scope, as the thread uses it and its destructor reads
            // what kill_now sets.
            killer.join();
        }
        ASSERT_FALSE(is_mounted(dir / "mnt"));
        auto check = run_tool({"--check", "img"}, dir.path());
        // Unlike after a normal unmount, status 2 is accepted here as well; the unpack below must
        // succeed in both cases.
        EXPECT_TRUE(check.status == 0 || check.status == 2) << check.out << check.err;
        // A new directory for each round, so files unpacked earlier cannot hide one that was lost.
        iwtest::TempDir out;
        auto unpack = run_tool({"-u", out.path(), "-q", "img"}, dir.path());
        ASSERT_EQ(unpack.status, 0) << unpack.err;
        HostTree got = host_tree(out.path());
        std::set<std::string> names;
        // Both maps are needed: a file whose first sync did not finish is in `in_flight` alone.
        for (const auto &kv : writer.synced) {
            names.insert(kv.first);
        }
        for (const auto &kv : writer.in_flight) {
            names.insert(kv.first);
        }
        for (const auto &kv : got) {
            EXPECT_TRUE(names.count(kv.first)) << "unexpected " << kv.first;
        }
        // Refilled from the image and not from `synced`, because a write that was under way may
        // have arrived and is then the base for the next round.
        carried.clear();
        for (const std::string &name : names) {
            auto g = got.find(name);
            auto s = writer.synced.find(name);
            auto f = writer.in_flight.find(name);
            std::string state;
            // The order of the tests decides: with "AA" synced and "AB" under way, an image
            // holding "AB" is "being written". A missing file is an error only if it was synced
            // before. An empty file without a sync means that its creation arrived and its first
            // write did not.
            if (g == got.end()) {
                state = s == writer.synced.end() ? "not yet made" : "lost";
            } else if (s != writer.synced.end() && g->second.data == s->second) {
                state = "last synced";
            } else if (f != writer.in_flight.end() && g->second.data == f->second) {
                state = "being written";
            } else if (s == writer.synced.end() && g->second.data.empty()) {
                state = "made, not yet synced";
            } else {
                state = "other";
            }
            found[state]++;
            EXPECT_TRUE(state != "lost" && state != "other")
                << name << " is " << state << " ("
                << (g == got.end() ? 0 : g->second.data.size()) << " bytes)";
            // A file that was not yet made is not carried over, so the next round does not expect
            // it.
            if (g != got.end()) {
                carried[name] = g->second.data;
            }
        }
    }
    std::string summary;
    for (const auto &kv : found) {
        summary += " " + kv.first + ": " + std::to_string(kv.second) + ";";
    }
    // Printed on success too, to show how often the kills hit each state.
    std::printf("files after 20 kills:%s\n", summary.c_str());
    // If no file was ever found at its synced content, the rounds would have proved nothing about
    // fsync.
    EXPECT_GT(found["last synced"], 0);
}

}  // namespace
