// The pieces the core's suites share: a formatted and mounted instance on its
// own emulated flash (also as the base of the suites run on both standard
// geometries), a base for suites that lay out metadata logs by hand,
// whole-file reads and writes, the core's messages taken from captured
// standard output, and the commit-level helpers of the suites that drive
// lfs_dir_commit directly.
#ifndef IW_TEST_LFS_FIXTURE_H
#define IW_TEST_LFS_FIXTURE_H

#include <gtest/gtest.h>

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "emu_bd.h"
#include "lfs_commit.h"
#include "pair_builder.h"

namespace iwtest {

// Parameter 0 is the image tool's geometry, 1 the small device (128 x 512
// bytes, EmuGeometry's defaults); geometry_name names the instances.
EmuGeometry geometry_by_index(int i);
std::string geometry_name(const ::testing::TestParamInfo<int> &info);

// Changes the configuration of a new device before it is formatted.
typedef void (*ConfigTweak)(lfs_config &cfg);

// A formatted and mounted instance over its own emulated flash (the small
// device unless told otherwise); a suite may hold one or derive from it.
// Failures to format or mount are fatal failures of the calling function:
// check them with ASSERT_NO_FATAL_FAILURE (or `mounted`) where the test must
// stop. The destructor unmounts what is still mounted.
class Mounted {
  public:
    Mounted() : Mounted(EmuGeometry()) {}
    explicit Mounted(const EmuGeometry &g, ConfigTweak tweak = nullptr) {
        format_and_mount(g, tweak);
    }
    ~Mounted();
    Mounted(const Mounted &) = delete;
    Mounted &operator=(const Mounted &) = delete;

    // A new device of geometry `g`, formatted and mounted (unmounting first
    // the instance of the previous device, if any is mounted).
    void format_and_mount(const EmuGeometry &g, ConfigTweak tweak = nullptr);
    // Unmounts (when mounted) and returns the result.
    int unmount();
    // Unmount and mount again, both of which must succeed.
    void remount();
    // The same, returning what the mount printed; a failed mount is reported
    // with that output.
    std::string remount_capturing();

    std::unique_ptr<EmuBd> bd;
    lfs_t lfs{};
    bool mounted = false;

  protected:
    // For fixtures that make their device in SetUp or in the test.
    struct NoDevice {};
    explicit Mounted(NoDevice) {}
};

// Base of the suites run on both standard geometries: before each test, an
// instance on the geometry of the parameter (see geometry_by_index).
class GeometryTest : public ::testing::TestWithParam<int>, public Mounted {
  protected:
    GeometryTest() : Mounted(NoDevice()) {}
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(format_and_mount(geometry_by_index(GetParam())));
    }
};

// Base of the suites that lay out metadata logs by hand: an instance set up
// with lfs_init over its own flash, nothing formatted.
class LogTest : public ::testing::Test {
  protected:
    explicit LogTest(const EmuGeometry &g) : fs(g), lfs(&fs.lfs) {}
    void SetUp() override { ASSERT_EQ(fs.init_err, 0); }
    // Writes the log of pair {b, b + 1} (block b current) and fetches it.
    void build(lfs_mdir_t *m, lfs_block_t b, const std::vector<Commit> &commits);

    TestFs fs;
    lfs_t *lfs;
};

// Writes `data` as the whole content of `path` (opened with `flags`) and
// closes it: 0, or the first error. A write that succeeds must take all.
int write_file(lfs_t *lfs, const char *path, const std::string &data,
               int flags = LFS_O_WRONLY | LFS_O_CREAT | LFS_O_TRUNC);

// Whole content of the file at `path`, read `chunk` bytes at a time; the read
// must end cleanly at the size the handle reports, and the file must open
// (otherwise the test fails and "<open failed>" is returned).
std::string read_file(lfs_t *lfs, const char *path, size_t chunk = 256);
// The same for a file that may be missing: `missing` when it does not open.
std::string read_file_or(lfs_t *lfs, const char *path, const std::string &missing,
                         size_t chunk = 256);

bool exists(lfs_t *lfs, const char *path);

// Distinct blocks lfs_fs_traverse reports; the walk must succeed.
std::set<lfs_block_t> blocks_in_use(lfs_t *lfs);

// Standard output captured since testing::internal::CaptureStdout(), after
// flushing what the core printed.
std::string stop_capture();
// The messages of one level ("error", "warn", "debug") in captured output,
// without the "lfs/lfs:LINE:level: " prefix.
std::vector<std::string> messages(const std::string &out, const std::string &level);
// How often `what` occurs in `text`.
size_t count_of(const std::string &text, const std::string &what);
// A pair as the core prints it: "{0x2, 0x3}".
std::string hex_pair(const lfs_block_t p[2]);

// Word-aligned storage for an optional buffer of the configuration, with
// room for a start `misalign` bytes in (to test the alignment check).
class WordStorage {
  public:
    explicit WordStorage(size_t words) : words_(words) {}
    uint8_t *at(size_t misalign) { return (uint8_t *)words_.data() + misalign; }

  private:
    std::vector<uint32_t> words_;
};

// lfs_format over `cfg` returns `expect` (`what` names the case); a refusal
// is reported on standard error naming `field`.
void expect_format_result(const lfs_config &cfg, int expect, const char *field,
                          const char *what);

// One commit made of several attribute lists, in order.
Commit join(std::initializer_list<Commit> parts);

// --- commit level -----------------------------------------------------------

void fetch_root(lfs_t *lfs, lfs_mdir_t *m);
// The pair a directory entry's struct names, in stored order.
void dir_struct(lfs_t *lfs, const char *path, lfs_block_t pair[2]);
// First pair of the directory at `path`.
void fetch_dir(lfs_t *lfs, const char *path, lfs_mdir_t *m);
// Commits one inline file entry at its sorted place, as a create would.
int make_file(lfs_t *lfs, const std::string &path, const std::string &content);
// Forces the next commit through `m` to compact, then commits nothing.
int compact_now(lfs_t *lfs, lfs_mdir_t *m);
// Commits to `m` a tail record of `type` (LFS_TYPE_SOFTTAIL or
// LFS_TYPE_HARDTAIL) naming `pair`, written out by hand (little-endian).
int commit_tail(lfs_t *lfs, lfs_mdir_t *m, uint16_t type, const lfs_block_t pair[2]);

}  // namespace iwtest

#endif
