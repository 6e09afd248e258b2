// Host directories reached through descriptors, so that host paths of any
// length work: a chain from a starting directory down, of which only a few
// levels stay open (a closed one is reopened by name from the nearest open
// level above it), and an opener of host files by long paths that moves the
// chain only where the next path differs from the last.
#ifndef IW_HOST_DIRS_H
#define IW_HOST_DIRS_H

#include <sys/stat.h>

#include <string>
#include <vector>

class HostDirChain {
  public:
    static constexpr size_t held_max = 16;

    HostDirChain() = default;
    ~HostDirChain() { reset(); }
    HostDirChain(const HostDirChain &) = delete;
    HostDirChain &operator=(const HostDirChain &) = delete;

    // Starts the chain at the directory `path` (links followed); false with
    // errno set when it does not open.
    bool start(const std::string &path);
    // Enters `name` below the innermost level; links are followed only with
    // `follow`. False with errno set.
    bool enter(const std::string &name, bool follow);
    void leave();
    // Descriptor of the innermost level, reopened when needed; below 0 with
    // errno set when it can no longer be reached. With the start alone it
    // only reads, so several threads may ask at once.
    int top();
    // Levels below the start.
    size_t depth() const { return levels_.empty() ? 0 : levels_.size() - 1; }
    const std::string &name(size_t level) const { return levels_[level].name; }
    void reset();

  private:
    struct Level {
        std::string name;
        bool follow;
        int fd;
    };
    void hold(size_t level, int fd);
    void close_level(Level &level);

    std::vector<Level> levels_;  // [0] the start
    size_t held_ = 0;
};

// Host files named by paths of any length, in the order a walk lists them:
// the directory of each is reached from that of the one before.
class HostPathOpener {
  public:
    // open(2) of `path`, links followed; below 0 with errno set.
    int open(const std::string &path, int flags);
    // stat(2) of `path`; false with errno set.
    bool stat(const std::string &path, struct stat *st);
    // Closes what is held, so that the next path is reached afresh (the
    // host tree may have changed since).
    void reset() {
        chain_.reset();
        root_.clear();
    }

  private:
    // The directory holding `path` (its last name in *base); below 0 with
    // errno set.
    int reach(const std::string &path, std::string *base);

    std::string root_;  // "/" or "." for relative paths
    HostDirChain chain_;
};

// Gives the unnamed file `fd` (made with O_TMPFILE) the name `name` below
// `dir_fd` (AT_FDCWD: the working directory), never replacing what holds
// it; false with errno set (EEXIST: the name is taken).
bool link_unnamed_file(int fd, int dir_fd, const std::string &name);

#endif
