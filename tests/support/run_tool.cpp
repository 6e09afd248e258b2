// Process helper for the tool tests: fork, exec with a changed environment,
// read both pipes until they close (or the time runs out), then reap.
#include "run_tool.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

// Runs the tool at IW_TOOL_PATH as a child process with a chosen environment and limits, and
// collects its output, exit status and peak memory. run_tool builds the argument and environment
// arrays before the fork, so the child has little left to do but system calls; the parent drains
// both pipes and only then reaps the child. TempDir gives a test a directory of its own and clears
// it afterwards, even when the tree is too deep for ordinary paths. The small file helpers record
// a test failure and return, without stopping the test.
extern char **environ;

namespace iwtest {

namespace {
std::string default_temp_base() {
    const char *base = std::getenv("TMPDIR");
    // An empty TMPDIR is treated like an unset one.
    return base != nullptr && *base ? base : "/tmp";
}
}  // namespace

TempDir::TempDir() : TempDir(default_temp_base()) {}

TempDir::TempDir(const std::string &base) {
    std::string pattern = base + "/iw-XXXXXX";
    // mkdtemp replaces the X characters in place, so it needs a writable buffer with a terminating
    // null.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr) {
        ADD_FAILURE() << "mkdtemp failed: " << std::strerror(errno);
        // path_ stays empty, which tells the destructor that there is nothing to remove.
        return;
    }
    path_ = buffer.data();
}

namespace {

// Removes the tree below the open directory `top` one level at a time
// through descriptors (its host paths may pass PATH_MAX): down to a
// directory without subdirectories, empty it, then back up by "..".
void remove_contents_at(int top) {
    std::vector<std::string> names;  // the directories entered below top
    int fd = dup(top);
    while (fd >= 0) {
        std::string subdir;
        // closedir also closes the descriptor given to fdopendir, so the listing gets a duplicate
        // and fd stays usable for the calls below.
        DIR *listing = fdopendir(dup(fd));
        for (struct dirent *e; listing != nullptr && (e = readdir(listing)) != nullptr;) {
            std::string name = e->d_name;
            if (name == "." || name == "..") {
                continue;
            }
            struct stat st;
            // Links are not followed: a link to a directory is unlinked like a file, and the walk
            // never leaves the tree through it.
            if (fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISDIR(st.st_mode)) {
                fchmod(fd, 0700);
                subdir = name;
                break;
            }
            unlinkat(fd, name.c_str(), 0);
        }
        if (listing != nullptr) {
            closedir(listing);
        }
        // Staying at -1 ends the loop, either because top has no subdirectory left or because the
        // next directory could not be opened.
        int next = -1;
        if (!subdir.empty()) {
            next = openat(fd, subdir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
            if (next >= 0) {
                // Removing entries needs write and search permission on the directory that holds
                // them, which a test may have taken away.
                fchmod(next, 0700);
                names.push_back(subdir);
            }
        } else if (!names.empty()) {
            // No subdirectory is left here, so the parent is opened and the child removed from it
            // by name. For a/b the walk enters a, then b, removes b from a, lists a afresh and
            // finally removes a from top.
            next = openat(fd, "..", O_RDONLY | O_DIRECTORY);
            if (next >= 0) {
                unlinkat(next, names.back().c_str(), AT_REMOVEDIR);
            }
            names.pop_back();
        }
        close(fd);
        fd = next;
    }
}

}  // namespace

TempDir::~TempDir() {
    if (path_.empty()) {
        return;
    }
    int top = open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (top >= 0) {
        remove_contents_at(top);
        close(top);
    }
    std::error_code ec;
    // Tests may leave directories without write permission behind.
    for (auto it = std::filesystem::recursive_directory_iterator(
             path_, std::filesystem::directory_options::none, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_directory(ec) && !it->is_symlink(ec)) {
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ec);
        }
    }
    // Also removes the top directory itself, which remove_contents_at leaves in place. Errors go
    // to ec because a destructor must not throw.
    std::filesystem::remove_all(path_, ec);
}

namespace {

// Copies the inherited variables that have no entry in the changes, then adds the changes that
// carry a value. An entry without a value therefore unsets its variable, and a replaced one never
// appears twice. SOURCE_DATE_EPOCH is unset unless the test names it, so the runner's own value
// does not reach the tool.
std::vector<std::string> child_environment(const RunOptions &options) {
    std::map<std::string, std::optional<std::string>> changes = options.env;
    if (changes.find("SOURCE_DATE_EPOCH") == changes.end()) {
        changes["SOURCE_DATE_EPOCH"] = std::nullopt;
    }
    std::vector<std::string> env;
    for (char **e = environ; *e != nullptr; e++) {
        std::string entry = *e;
        std::string name = entry.substr(0, entry.find('='));
        if (changes.find(name) == changes.end()) {
            env.push_back(entry);
        }
    }
    for (const auto &change : changes) {
        if (change.second) {
            env.push_back(change.first + "=" + *change.second);
        }
    }
    return env;
}

double now_seconds() {
    struct timespec ts;
    // The monotonic clock keeps the deadline unaffected when the wall clock is set.
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

}  // namespace

ToolRun run_tool(const std::vector<std::string> &args, const std::string &cwd,
                 const RunOptions &options) {
    ToolRun run;
    std::vector<std::string> env = child_environment(options);
    // The array points into args and, for envp, into env, so those strings must stay unchanged
    // until the exec.
    std::vector<char *> argv{const_cast<char *>(IW_TOOL_PATH)};
    for (const std::string &a : args) {
        argv.push_back(const_cast<char *>(a.c_str()));
    }
    argv.push_back(nullptr);
    std::vector<char *> envp;
    for (std::string &e : env) {
        envp.push_back(&e[0]);
    }
    envp.push_back(nullptr);

    int out_pipe[2], err_pipe[2];
    // Close-on-exec keeps the original pipe ends out of the tool; the copies that dup2 makes on 1
    // and 2 do not inherit the flag and stay open.
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe failed";
        return run;
    }
    pid_t pid = fork();
    if (pid == 0) {
        int out_fd = out_pipe[1];
        if (!options.stdout_path.empty()) {
            // Opened before the chdir, so a relative path is resolved in the runner's directory,
            // whereas stdin_file is opened after it and resolved in cwd.
            out_fd = open(options.stdout_path.c_str(), O_WRONLY | O_CLOEXEC);
        }
        dup2(out_fd, 1);
        dup2(err_pipe[1], 2);
        if (options.file_size_limit >= 0) {
            // Once ignored, a write beyond the limit fails with EFBIG and the tool can report it;
            // by default the signal would kill the process.
            signal(SIGXFSZ, SIG_IGN);  // kept across exec
            struct rlimit limit = {(rlim_t)options.file_size_limit,
                                   (rlim_t)options.file_size_limit};
            setrlimit(RLIMIT_FSIZE, &limit);
        }
        if (options.stack_limit > 0) {
            struct rlimit limit = {(rlim_t)options.stack_limit,
                                   (rlim_t)options.stack_limit};
            setrlimit(RLIMIT_STACK, &limit);
        }
        if (options.open_files_limit > 0) {
            // Descriptors the test runner left open would count against it.
            for (int fd = 3; fd < 4096; fd++) {
                close(fd);
            }
            struct rlimit limit = {(rlim_t)options.open_files_limit,
                                   (rlim_t)options.open_files_limit};
            setrlimit(RLIMIT_NOFILE, &limit);
        }
        if (chdir(cwd.c_str()) != 0) {
            // _exit skips the exit handlers and stdio buffers copied from the runner, which would
            // otherwise run or be flushed twice. Status 126 means the setup failed, 127 that the
            // exec did.
            _exit(126);
        }
        if (!options.stdin_file.empty()) {
            int in = open(options.stdin_file.c_str(), O_RDONLY);
            if (in < 0 || dup2(in, 0) < 0) {
                _exit(126);
            }
        }
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    // While the parent held a write end, its reads would never see the end of the output and the
    // loop would run into the timeout.
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (pid < 0) {
        close(out_pipe[0]);
        close(err_pipe[0]);
        ADD_FAILURE() << "fork failed";
        return run;
    }
    struct pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string *sinks[2] = {&run.out, &run.err};
    int open_count = 2;
    double deadline = now_seconds() + options.timeout_seconds;
    while (open_count > 0) {
        // Computed anew each round, so a tool that keeps printing does not extend its time. Less
        // than one millisecond left rounds down to 0 and counts as expired.
        int wait_ms = (int)((deadline - now_seconds()) * 1000);
        if (wait_ms <= 0) {
            run.timed_out = true;
            kill(pid, SIGKILL);
            break;
        }
        if (poll(fds, 2, wait_ms) < 0 && errno != EINTR) {
            break;
        }
        for (int i = 0; i < 2; i++) {
            // A hangup may arrive while data is still in the pipe, so the end is taken from a read
            // that returns 0. Setting fd to -1 then makes poll skip that slot.
            if (fds[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP | POLLERR))) {
                char buffer[65536];
                ssize_t n = read(fds[i].fd, buffer, sizeof(buffer));
                if (n > 0) {
                    sinks[i]->append(buffer, (size_t)n);
                } else if (n == 0 || errno != EINTR) {
                    close(fds[i].fd);
                    fds[i].fd = -1;
                    open_count--;
                }
            }
        }
    }
    for (auto &f : fds) {
        if (f.fd >= 0) {
            close(f.fd);
        }
    }
    int wstatus = 0;
    struct rusage usage = {};
    // Waiting comes after the draining, because a tool blocked on a full pipe would never exit.
    // wait4 is used since it also returns the resource usage of this one child.
    while (wait4(pid, &wstatus, 0, &usage) < 0 && errno == EINTR) {
    }
    run.peak_rss_kb = usage.ru_maxrss;
    if (WIFEXITED(wstatus)) {
        run.status = WEXITSTATUS(wstatus);
    } else if (WIFSIGNALED(wstatus)) {
        // Follows the shell's convention: a tool killed at the deadline by SIGKILL, signal 9,
        // gives 137.
        run.status = 128 + WTERMSIG(wstatus);
    }
    return run;
}

void write_file(const std::string &path, const std::string &content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out) {
        ADD_FAILURE() << "cannot write " << path;
    }
}

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        ADD_FAILURE() << "cannot read " << path;
        return "";
    }
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

bool file_exists(const std::string &path) {
    struct stat st;
    // lstat looks at the link itself, so a dangling link still counts as existing.
    return lstat(path.c_str(), &st) == 0;
}

void make_dirs(const std::string &path) {
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    if (ec) {
        ADD_FAILURE() << "cannot make " << path << ": " << ec.message();
    }
}

void set_mtime(const std::string &path, int64_t seconds) {
    struct timespec times[2];
    times[0].tv_sec = (time_t)seconds;
    times[0].tv_nsec = 0;
    // Access and modification time get the same value; the flag below applies them to a link
    // itself, matching the lstat in mtime_of and atime_of.
    times[1] = times[0];
    if (utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
        ADD_FAILURE() << "cannot set times of " << path;
    }
}

int64_t mtime_of(const std::string &path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
        ADD_FAILURE() << "cannot stat " << path;
        return -1;
    }
    return (int64_t)st.st_mtime;
}

int64_t atime_of(const std::string &path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
        ADD_FAILURE() << "cannot stat " << path;
        return -1;
    }
    return (int64_t)st.st_atime;
}

std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    // A final newline adds no empty line, but blank lines inside the text are kept: "a\n\nb\n"
    // gives "a", "" and "b".
    while (std::getline(in, line)) {
        lines.push_back(line);
    }
    return lines;
}

std::vector<std::string> tool_lines(const std::string &text) {
    std::vector<std::string> lines;
    for (const std::string &line : lines_of(text)) {
        // Leaves out the core's diagnostics, which share the stream with the tool's own lines.
        if (line.rfind("lfs/lfs:", 0) != 0) {
            lines.push_back(line);
        }
    }
    return lines;
}

}  // namespace iwtest
