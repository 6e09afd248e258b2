// Whole-tree snapshots and block accounting: see fs_tree.h.
#include "fs_tree.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <sstream>

namespace iwtest {

// Reads a mounted littlefs into a map from path to node, compares two such maps and cross-checks
// the blocks in use. A snapshot enters the root by hand, then walk recurses through the
// directories, taking attributes from read_attrs and contents from read_file. Problems travel as
// strings: an empty one means success, and the first problem ends the walk with the map partly
// filled. The block check sets what lfs_fs_traverse reports against lfs_fs_size. Small helpers for
// silencing output, repeatable test bytes and numeric environment settings follow.
Tree empty_tree() {
    Tree t;
    t["/"].dir = true;
    return t;
}

namespace {

// The root already ends in a slash, so "/" and "a" give "/a" instead of "//a", while "/kd" and
// "keep" give "/kd/keep".
std::string child_path(const std::string &dir, const char *name) {
    return dir == "/" ? "/" + std::string(name) : dir + "/" + name;
}

// Only the types listed in the options are asked for, so an attribute of another type goes
// unnoticed.
std::string read_attrs(lfs_t *lfs, const std::string &path, const SnapshotOptions &opt,
                       Node *node) {
    for (uint8_t type : opt.attr_types) {
        std::vector<uint8_t> buf(LFS_ATTR_MAX);
        int32_t n =
            lfs_getattr(lfs, path.c_str(), type, buf.data(), (lfs_size_t)buf.size());
        // An absent attribute gets no map entry, which keeps it distinct from one that is present
        // but empty.
        if (n == LFS_ERR_NOATTR) {
            continue;
        }
        // The upper bound also keeps the string built below from reading past the end of buf.
        if (n < 0 || n > (int32_t)buf.size()) {
            return "getattr " + path + " type " + std::to_string(type) + " gave " +
                   std::to_string(n);
        }
        node->attrs[type] = std::string(buf.begin(), buf.begin() + n);
    }
    return "";
}

std::string read_file(lfs_t *lfs, const std::string &path, lfs_size_t size,
                      const SnapshotOptions &opt, Node *node) {
    // Checked before the resize below, so a damaged size in a directory entry cannot cause a huge
    // allocation.
    if (size > opt.max_file_bytes) {
        return "file " + path + " lists size " + std::to_string(size);
    }
    lfs_file_t file;
    int err = lfs_file_open(lfs, &file, path.c_str(), LFS_O_RDONLY);
    if (err) {
        return "open " + path + " gave " + std::to_string(err);
    }
    node->data.resize(size);
    lfs_size_t done = 0;
    std::string problem;
    // Short reads are accepted and continued. A result of 0 before size bytes have arrived means
    // the file is shorter than its directory entry says, and is reported. An empty file skips the
    // loop.
    while (done < size) {
        int32_t n = lfs_file_read(lfs, &file, &node->data[done], size - done);
        if (n <= 0) {
            problem = "read " + path + " at " + std::to_string(done) + " of " +
                      std::to_string(size) + " gave " + std::to_string(n);
            break;
        }
        done += (lfs_size_t)n;
    }
    char extra;
    // At the end of the file a read must give exactly 0, so this catches a file longer than its
    // listed size. An error code counts as a problem as well.
    if (problem.empty() && lfs_file_read(lfs, &file, &extra, 1) != 0) {
        problem = "read past the end of " + path + " returned data";
    }
    // Closed after a failed read too, because littlefs keeps open files in a linked list and this
    // one lives on the stack. An earlier problem takes precedence over a close error.
    err = lfs_file_close(lfs, &file);
    if (problem.empty() && err) {
        problem = "close " + path + " gave " + std::to_string(err);
    }
    return problem;
}

std::string walk(lfs_t *lfs, const std::string &path, int depth,
                 const SnapshotOptions &opt, Tree *out) {
    // The root has depth 0. The limit ends the recursion if damaged metadata makes a directory
    // contain itself.
    if (depth > 64) {
        return "directory nesting deeper than 64 at " + path;
    }
    lfs_dir_t dir;
    int err = lfs_dir_open(lfs, &dir, path.c_str());
    if (err) {
        return "dir_open " + path + " gave " + std::to_string(err);
    }
    struct Entry {
        std::string name;
        uint8_t type;
        lfs_size_t size;
    };
    // Entries are collected first and visited after the directory is closed, so only one directory
    // is open at a time however deep the walk goes.
    std::vector<Entry> entries;
    std::set<std::string> seen;
    std::string problem;
    int dots = 0;
    for (;;) {
        lfs_info info;
        int r = lfs_dir_read(lfs, &dir, &info);
        if (r < 0) {
            problem = "dir_read " + path + " gave " + std::to_string(r);
            break;
        }
        if (r == 0) {
            break;
        }
        std::string name = info.name;
        if (name == "." || name == "..") {
            // "." must come first and ".." second, both ahead of other entries. With dots at 1, a
            // repeated "." fails because 1 differs from 0; a ".." that comes first fails because 0
            // differs from 1.
            if (!entries.empty() || dots != (name == "." ? 0 : 1)) {
                problem = "unexpected '" + name + "' in " + path;
                break;
            }
            dots++;
            continue;
        }
        // The output map would silently merge two entries of the same name, so duplicates have to
        // be caught here.
        if (!seen.insert(name).second) {
            problem = "entry " + name + " listed twice in " + path;
            break;
        }
        // Bounds a listing that keeps producing new names without end.
        if (entries.size() > 10000) {
            problem = "more than 10000 entries in " + path;
            break;
        }
        entries.push_back({name, info.type, info.size});
    }
    lfs_dir_close(lfs, &dir);
    if (problem.empty() && dots != 2) {
        problem = "'.' and '..' not both listed in " + path;
    }
    if (!problem.empty()) {
        return problem;
    }
    for (const Entry &e : entries) {
        std::string p = child_path(path, e.name.c_str());
        Node &node = (*out)[p];
        // The root's own attributes are read in snapshot_tree whatever this option says.
        if (!opt.root_attrs_only) {
            problem = read_attrs(lfs, p, opt, &node);
            if (!problem.empty()) {
                return problem;
            }
        }
        if (e.type == LFS_TYPE_DIR) {
            node.dir = true;
            problem = walk(lfs, p, depth + 1, opt, out);
        } else if (e.type == LFS_TYPE_REG) {
            problem = read_file(lfs, p, e.size, opt, &node);
        } else {
            problem = "entry " + p + " has type " + std::to_string(e.type);
        }
        if (!problem.empty()) {
            return problem;
        }
    }
    return "";
}

// Shows the length and at most the first 12 bytes in hex, so "ab" becomes "2 bytes [6162]".
std::string printable(const std::string &s) {
    std::ostringstream o;
    o << s.size() << " bytes";
    if (!s.empty()) {
        o << " [";
        for (size_t i = 0; i < s.size() && i < 12; i++) {
            char hex[4];
            // Without the cast a negative char would be sign-extended, and 0xff would print as
            // ffffffff, cut short by the buffer.
            snprintf(hex, sizeof hex, "%02x", (unsigned char)s[i]);
            o << hex;
        }
        o << (s.size() > 12 ? "..]" : "]");
    }
    return o.str();
}

}  // namespace

// No directory lists the root by name, so its node is made here before the walk. Earlier content
// of the map is discarded.
std::string snapshot_tree(lfs_t *lfs, Tree *out, const SnapshotOptions &opt) {
    out->clear();
    Node &root = (*out)["/"];
    root.dir = true;
    std::string problem = read_attrs(lfs, "/", opt, &root);
    if (!problem.empty()) {
        return problem;
    }
    return walk(lfs, "/", 0, opt, out);
}

// An empty result means the trees are equal. Each shared path reports only its first kind of
// difference, in the order type, data, attributes; the second loop finds paths that exist only in
// got.
std::string tree_diff(const Tree &expected, const Tree &got) {
    std::ostringstream o;
    int lines = 0;
    auto note = [&](const std::string &s) {
        // The counter also runs for suppressed notes, so nine differences print six lines and "3
        // more differences".
        if (lines++ < 6) {
            o << "    " << s << "\n";
        }
    };
    for (const auto &kv : expected) {
        auto it = got.find(kv.first);
        if (it == got.end()) {
            note("missing " + kv.first);
        } else if (it->second.dir != kv.second.dir) {
            note(kv.first + ": directory/file differs");
        } else if (it->second.data != kv.second.data) {
            note(kv.first + ": expected " + printable(kv.second.data) + ", got " +
                 printable(it->second.data));
        } else if (it->second.attrs != kv.second.attrs) {
            for (const auto &a : kv.second.attrs) {
                auto ga = it->second.attrs.find(a.first);
                note(kv.first + " attr " + std::to_string(a.first) + ": expected " +
                     printable(a.second) + ", got " +
                     (ga == it->second.attrs.end() ? "none" : printable(ga->second)));
            }
            for (const auto &a : it->second.attrs) {
                if (!kv.second.attrs.count(a.first)) {
                    note(kv.first + " attr " + std::to_string(a.first) + " unexpected");
                }
            }
        }
    }
    for (const auto &kv : got) {
        if (!expected.count(kv.first)) {
            note("unexpected " + kv.first);
        }
    }
    if (lines > 6) {
        o << "    (" << lines - 6 << " more differences)\n";
    }
    return o.str();
}

// The root is not counted because no directory entry names its pair; check_blocks relies on this
// when it adds two blocks per directory.
size_t count_dirs(const Tree &t) {
    size_t n = 0;
    for (const auto &kv : t) {
        n += kv.second.dir && kv.first != "/";
    }
    return n;
}

// The lambda captures nothing so that it converts to the plain callback pointer, and the map
// travels through the data argument. When *err is set, the counts may be incomplete.
std::map<lfs_block_t, int> traverse_blocks(lfs_t *lfs, int *err) {
    std::map<lfs_block_t, int> counts;
    *err = lfs_fs_traverse(
        lfs,
        [](void *data, lfs_block_t b) {
            (*static_cast<std::map<lfs_block_t, int> *>(data))[b]++;
            return 0;
        },
        &counts);
    return counts;
}

std::string check_blocks(lfs_t *lfs, size_t dirs, bool strict) {
    int err = 0;
    std::map<lfs_block_t, int> counts = traverse_blocks(lfs, &err);
    if (err) {
        return "lfs_fs_traverse gave " + std::to_string(err);
    }
    int32_t used = lfs_fs_size(lfs);
    if (used < 0) {
        return "lfs_fs_size gave " + std::to_string(used);
    }
    size_t total = 0;
    for (const auto &kv : counts) {
        if (kv.first >= lfs->cfg->block_count) {
            return "traverse reports block " + std::to_string(kv.first) +
                   " outside the device";
        }
        // Two reports are legitimate: a directory's pair is met once through the metadata list and
        // once through the entry that names it.
        if (kv.second > 2) {
            return "traverse reports block " + std::to_string(kv.first) + " " +
                   std::to_string(kv.second) + " times";
        }
        total += (size_t)kv.second;
    }
    if (!strict) {
        return "";
    }
    // Each directory adds its two blocks a second time. With a root pair, one subdirectory pair
    // and one data block, lfs_fs_size gives 5 and traverse must report 5 + 2 * 1 = 7.
    if (total != (size_t)used + 2 * dirs) {
        return "traverse reports " + std::to_string(total) + " blocks, lfs_fs_size " +
               std::to_string(used) + ", directories " + std::to_string(dirs) +
               " (a block is shared or a pair is counted wrongly)";
    }
    // The sum alone can match by coincidence, so the distinct blocks are compared as well. In the
    // example above there must be exactly 5.
    if (counts.size() < (size_t)used) {
        return std::to_string(counts.size()) +
               " distinct blocks in use but lfs_fs_size " + "counts " +
               std::to_string(used) + ": a block is used twice";
    }
    if (counts.size() > (size_t)used) {
        return std::to_string(counts.size()) +
               " distinct blocks in use but lfs_fs_size " + "counts " +
               std::to_string(used) +
               ": a directory entry names blocks that the metadata list does not reach";
    }
    return "";
}

QuietStdout::QuietStdout(bool active, int fd) : fd_(fd) {
    if (!active) {
        return;
    }
    // Text buffered before this point belongs to the real output and would otherwise be flushed
    // into /dev/null later.
    fflush(stdout);
    fflush(stderr);
    saved_ = dup(fd_);
    int null = open("/dev/null", O_WRONLY);
    if (saved_ >= 0 && null >= 0) {
        // Redirecting the descriptor silences whatever writes to it, not only this code's printf.
        // The duplicate stays open after null is closed.
        dup2(null, fd_);
    }
    if (null >= 0) {
        close(null);
    }
}

QuietStdout::~QuietStdout() {
    if (saved_ < 0) {
        return;
    }
    // Flushed while fd_ still points at /dev/null, so text buffered during the quiet period does
    // not appear after the restore.
    fflush(stdout);
    fflush(stderr);
    dup2(saved_, fd_);
    close(saved_);
}

// The same tag gives the same bytes, and a shorter n gives a prefix of a longer one. The
// multiplier is odd, so different tags start from different states modulo 2^32.
std::string pattern(uint32_t tag, size_t n) {
    std::string s(n, '\0');
    uint32_t x = tag * 2654435761u + 0x1234567u;
    for (size_t i = 0; i < n; i++) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        s[i] = (char)(x >> 24);
    }
    return s;
}

// Unset and empty both give the fallback. Parsing stops at the first non-digit, so "200x" yields
// 200.
uint64_t env_u64(const char *name, uint64_t fallback) {
    const char *v = getenv(name);
    if (!v || !*v) {
        return fallback;
    }
    return strtoull(v, nullptr, 10);
}

}  // namespace iwtest
