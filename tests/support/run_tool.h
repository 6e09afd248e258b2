// Running the built imagewright from tests: a temporary directory that is
// removed afterwards, a run with captured exit status, standard output and
// standard error, and the small host-file helpers the tool tests share.
#ifndef IW_TEST_RUN_TOOL_H
#define IW_TEST_RUN_TOOL_H

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace iwtest {

// A fresh directory under $TMPDIR (or /tmp), removed with its contents
// (also a tree too deep for host paths to name).
class TempDir {
  public:
    TempDir();
    // Under `base` instead (such as a memory-backed directory for trees
    // whose host directories are costly to remove on disk).
    explicit TempDir(const std::string &base);
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    // Path of `relative` inside the directory.
    std::string operator/(const std::string &relative) const {
        return path_ + "/" + relative;
    }

  private:
    std::string path_;
};

struct ToolRun {
    int status = -1;  // exit status; 128 + signal when killed by one
    std::string out;
    std::string err;
    bool timed_out = false;
    // Peak resident memory; the kernel counts into it the test process's
    // own size at the fork, so it shows the tool's only where that is larger.
    long peak_rss_kb = 0;
};

struct RunOptions {
    // Environment changes: a value sets the variable, nullopt removes it.
    // SOURCE_DATE_EPOCH is removed unless given here.
    std::map<std::string, std::optional<std::string>> env;
    int timeout_seconds = 300;
    // When set, standard input reads this file (relative to the run's cwd).
    std::string stdin_file = std::string();
    // Limit on open files in the tool's process; 0 keeps the inherited one.
    int open_files_limit = 0;
    // Limit in bytes on the tool's stack; 0 keeps the inherited one.
    long stack_limit = 0;
    // Limit in bytes on the files the tool writes (a write past it fails
    // with EFBIG); below 0 keeps the inherited one.
    long file_size_limit = -1;
    // When set, standard output goes to this file (such as /dev/full)
    // instead of being captured.
    std::string stdout_path{};
};

// Runs imagewright with `args` in the directory `cwd`.
ToolRun run_tool(const std::vector<std::string> &args, const std::string &cwd,
                 const RunOptions &options = RunOptions());

// Host-file helpers; each fails the current test on error.
void write_file(const std::string &path, const std::string &content);
std::string read_file(const std::string &path);
bool file_exists(const std::string &path);
void make_dirs(const std::string &path);
void set_mtime(const std::string &path, int64_t seconds);
int64_t mtime_of(const std::string &path);
int64_t atime_of(const std::string &path);
// Lines of a text (without their line ends).
std::vector<std::string> lines_of(const std::string &text);
// Lines of a text that are not the core's own reports ("lfs/lfs:...").
std::vector<std::string> tool_lines(const std::string &text);

}  // namespace iwtest

#endif
