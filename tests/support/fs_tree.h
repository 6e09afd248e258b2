// Whole-tree views of a mounted file system for the reliability suites: a
// snapshot read through the public operations (every directory, every file's
// bytes, chosen user attributes), its comparison with an expected tree, the
// block-accounting check over lfs_fs_traverse, and a guard that silences the
// core's diagnostics while thousands of replays run.
#ifndef IW_TEST_FS_TREE_H
#define IW_TEST_FS_TREE_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "lfs.h"

namespace iwtest {

// One entry: a directory, or a file with its bytes; user attributes by type.
struct Node {
    bool dir = false;
    std::string data;
    std::map<uint8_t, std::string> attrs;
    bool operator==(const Node &o) const {
        return dir == o.dir && data == o.data && attrs == o.attrs;
    }
    bool operator!=(const Node &o) const { return !(*this == o); }
};

// Absolute paths ("/a/b") to entries; "/" is the root and holds its attributes.
using Tree = std::map<std::string, Node>;

Tree empty_tree();

// What a snapshot reads besides names and file bytes.
struct SnapshotOptions {
    std::vector<uint8_t> attr_types;  // probed on every entry (and the root)
    bool root_attrs_only = false;     // probe attr_types on "/" alone
    lfs_size_t max_file_bytes = 1u << 24;
};

// Reads the whole tree. Returns "" on success, otherwise what was wrong: an
// error code from the core, a name listed twice, a missing "." or "..", a
// file whose bytes do not match its listed size.
std::string snapshot_tree(lfs_t *lfs, Tree *out, const SnapshotOptions &opt = {});

// Human-readable differences (at most a few lines); "" when equal.
std::string tree_diff(const Tree &expected, const Tree &got);

size_t count_dirs(const Tree &t);  // directories other than the root

// Block accounting: no block outside the device and none reported more than
// twice by lfs_fs_traverse (which reports each metadata pair once from the
// list walk and each directory's first pair once more from its entry). With
// `strict`, for a tree without orphans: exactly 2 * dirs more reports than
// lfs_fs_size counts, and as many distinct blocks as lfs_fs_size: no block
// is used twice. (While a relocation is half done the list may reach a
// directory under its old blocks, so those counts hold only after repair.)
std::string check_blocks(lfs_t *lfs, size_t dirs, bool strict);

// Blocks reported by lfs_fs_traverse, with multiplicity.
std::map<lfs_block_t, int> traverse_blocks(lfs_t *lfs, int *err);

// Points standard output (or another descriptor, such as 2 for the tool's
// messages) at /dev/null for its lifetime; the core prints its diagnostics
// on standard output. Failures must be reported after it is gone.
class QuietStdout {
  public:
    explicit QuietStdout(bool active = true, int fd = 1);
    ~QuietStdout();
    QuietStdout(const QuietStdout &) = delete;
    QuietStdout &operator=(const QuietStdout &) = delete;

  private:
    int fd_;
    int saved_ = -1;
};

// Small deterministic generator (xorshift64*), the same on every host.
class Rng {
  public:
    explicit Rng(uint64_t seed) : s_(seed ? seed : 0x9e3779b97f4a7c15ull) {}
    uint64_t next() {
        s_ ^= s_ >> 12;
        s_ ^= s_ << 25;
        s_ ^= s_ >> 27;
        return s_ * 0x2545f4914f6cdd1dull;
    }
    uint32_t below(uint32_t n) { return n ? (uint32_t)(next() % n) : 0; }
    uint32_t range(uint32_t lo, uint32_t hi) { return lo + below(hi - lo + 1); }
    bool chance(uint32_t percent) { return below(100) < percent; }

  private:
    uint64_t s_;
};

// Deterministic content: `n` bytes derived from `tag`.
std::string pattern(uint32_t tag, size_t n);

// Environment override of a seed or count (decimal); `fallback` when unset.
uint64_t env_u64(const char *name, uint64_t fallback);

}  // namespace iwtest

#endif
