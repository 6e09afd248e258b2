// The chain keeps the start and at most held_max levels open; the levels it
// closes are the outermost ones, which a depth-first walk returns to last.
#include "image/host_dirs.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace {

// Without `follow`, O_NOFOLLOW makes the open fail when the last component of `name` is a symbolic
// link.
int open_dir_at(int parent, const std::string &name, bool follow) {
    return openat(parent, name.c_str(),
                  O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
}

// The names of `path` between slashes, empty ones left out.
std::vector<std::string> path_names(const std::string &path) {
    // "/a//b/" gives "a" and "b"; "." and ".." are kept as ordinary names.
    std::vector<std::string> names;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) {
            end = path.size();
        }
        if (end > start) {
            names.push_back(path.substr(start, end - start));
        }
        start = end + 1;
    }
    return names;
}

}  // namespace

bool HostDirChain::start(const std::string &path) {
    reset();
    int fd = open_dir_at(AT_FDCWD, path, true);
    if (fd < 0) {
        return false;
    }
    levels_.push_back(Level{path, true, -1});
    hold(0, fd);
    return true;
}

// Going through top() first reopens the parent if hold() had closed it.
bool HostDirChain::enter(const std::string &name, bool follow) {
    int parent = top();
    if (parent < 0) {
        return false;
    }
    int fd = open_dir_at(parent, name, follow);
    if (fd < 0) {
        return false;
    }
    levels_.push_back(Level{name, follow, -1});
    hold(levels_.size() - 1, fd);
    return true;
}

// Needs a started chain. The new innermost level may itself be closed; the next top() reopens it.
void HostDirChain::leave() {
    close_level(levels_.back());
    levels_.pop_back();
}

int HostDirChain::top() {
    if (levels_.empty()) {
        errno = EBADF;
        return -1;
    }
    size_t open = levels_.size() - 1;
    while (levels_[open].fd < 0) {
        open--;  // the start, level 0, is never closed
    }
    // Reopens downwards from the nearest open level, each through the one above it. hold() spares
    // the level just opened, so the next round has its parent. After a failure the levels already
    // reopened stay held, and errno comes from the failed open.
    for (size_t i = open + 1; i < levels_.size(); i++) {
        int fd = open_dir_at(levels_[i - 1].fd, levels_[i].name, levels_[i].follow);
        if (fd < 0) {
            return -1;
        }
        hold(i, fd);
    }
    return levels_.back().fd;
}

void HostDirChain::reset() {
    for (Level &level : levels_) {
        close_level(level);
    }
    levels_.clear();
}

void HostDirChain::hold(size_t level, int fd) {
    levels_[level].fd = fd;
    held_++;
    // Closes from level 1 inwards, sparing the start, `level` and its parent. Entering level 16
    // brings held_ to 17, so level 1 is closed and 16 remain.
    for (size_t i = 1; held_ > held_max && i + 1 < level; i++) {
        close_level(levels_[i]);
    }
}

void HostDirChain::close_level(Level &level) {
    if (level.fd >= 0) {
        // Closing must not disturb the errno of an earlier failure that the caller still has to
        // report.
        int saved = errno;
        ::close(level.fd);
        errno = saved;
        level.fd = -1;
        held_--;
    }
}

int HostPathOpener::reach(const std::string &path, std::string *base) {
    std::string root = !path.empty() && path[0] == '/' ? "/" : ".";
    std::vector<std::string> names = path_names(path);
    *base = names.empty() ? "." : names.back();
    // "/" and "" have no names, so the base "." opens the root or the current directory itself.
    if (!names.empty()) {
        names.pop_back();
    }
    if (root != root_) {
        if (!chain_.start(root)) {
            // The failed start emptied the chain; an empty root_ matches neither root, so the next
            // call starts again.
            root_.clear();
            return -1;
        }
        root_ = root;
    }
    // After "a/b/x", the path "a/c/y" keeps "a", leaves "b" and enters "c". Level 0 is the root,
    // hence the offset of one.
    size_t keep = 0;
    while (keep < chain_.depth() && keep < names.size() &&
           chain_.name(keep + 1) == names[keep]) {
        keep++;
    }
    while (chain_.depth() > keep) {
        chain_.leave();
    }
    for (size_t i = keep; i < names.size(); i++) {
        if (!chain_.enter(names[i], true)) {
            int saved = errno;
            while (chain_.depth() > keep) {
                chain_.leave();
            }
            errno = saved;
            return -1;
        }
    }
    return chain_.top();
}

int HostPathOpener::open(const std::string &path, int flags) {
    std::string base;
    int dir = reach(path, &base);
    // No mode is passed, so `flags` must not ask for a file to be created.
    return dir < 0 ? -1 : openat(dir, base.c_str(), flags | O_CLOEXEC);
}

bool HostPathOpener::stat(const std::string &path, struct stat *st) {
    std::string base;
    int dir = reach(path, &base);
    return dir >= 0 && fstatat(dir, base.c_str(), st, 0) == 0;
}

bool link_unnamed_file(int fd, int dir_fd, const std::string &name) {
    if (linkat(fd, "", dir_fd, name.c_str(), AT_EMPTY_PATH) == 0) {
        return true;
    }
    // A taken name is final, as the second route would meet it too.
    if (errno == EEXIST) {
        return false;
    }
    // without the right to link by descriptor: through its entry in /proc
    std::string own = "/proc/self/fd/" + std::to_string(fd);
    // AT_SYMLINK_FOLLOW links the open file rather than the /proc entry, which is itself a
    // symbolic link.
    return linkat(AT_FDCWD, own.c_str(), dir_fd, name.c_str(), AT_SYMLINK_FOLLOW) == 0;
}
