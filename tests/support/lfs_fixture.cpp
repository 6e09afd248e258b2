// Shared pieces of the core's suites: see lfs_fixture.h.
#include "lfs_fixture.h"

#include <cstdio>
#include <cstring>

namespace iwtest {

// Takes a test from a fresh emulated flash to a file system state it can check. Mounted owns both
// the device and the lfs_t running over the device's configuration, and its mounted flag tells
// unmount and the destructor whether there is anything to release. The file helpers go through the
// public calls, while the commit-level helpers look up an entry with lfs_dir_find and then read or
// commit metadata pairs directly. Output helpers work in a fixed order: the caller starts the
// capture, stop_capture ends it, and messages picks out the lines of one level.
EmuGeometry geometry_by_index(int i) {
    return i == 0 ? tool_geometry() : EmuGeometry();
}

std::string geometry_name(const ::testing::TestParamInfo<int> &info) {
    return info.param == 0 ? "ToolGeometry" : "SmallDevice";
}

Mounted::~Mounted() {
    unmount();
}

void Mounted::format_and_mount(const EmuGeometry &g, ConfigTweak tweak) {
    // The old instance has to go first, because the next line destroys the device that holds its
    // configuration.
    unmount();
    bd = std::make_unique<EmuBd>(g);
    if (tweak) {
        tweak(bd->cfg);
    }
    ASSERT_EQ(lfs_format(&lfs, &bd->cfg), 0);
    ASSERT_EQ(lfs_mount(&lfs, &bd->cfg), 0);
    // An ASSERT that fails returns early, so the flag stays false after a failed format or mount
    // and the destructor does not unmount an instance that never came up.
    mounted = true;
}

int Mounted::unmount() {
    if (!mounted) {
        return 0;
    }
    // Cleared before the call, so that a failing unmount is not tried a second time by the
    // destructor.
    mounted = false;
    return lfs_unmount(&lfs);
}

void Mounted::remount() {
    ASSERT_EQ(unmount(), 0);
    ASSERT_EQ(lfs_mount(&lfs, &bd->cfg), 0);
    mounted = true;
}

std::string Mounted::remount_capturing() {
    EXPECT_EQ(unmount(), 0);
    testing::internal::CaptureStdout();
    int err = lfs_mount(&lfs, &bd->cfg);
    // The capture ends before the result is checked; a failure report printed during the capture
    // would land in the captured text.
    std::string out = stop_capture();
    EXPECT_EQ(err, 0) << out;
    mounted = err == 0;
    return out;
}

void LogTest::build(lfs_mdir_t *m, lfs_block_t b, const std::vector<Commit> &commits) {
    // Block b gets revision 1 and block b + 1 revision 0 with no commits, which makes b the newer
    // half for the fetch.
    ASSERT_EQ(write_block(lfs, b, 1, commits), 0);
    ASSERT_EQ(write_block(lfs, b + 1, 0, {}), 0);
    const lfs_block_t pair[2] = {b, b + 1};
    ASSERT_EQ(lfs_dir_fetch(lfs, m, pair), 0);
}

int write_file(lfs_t *lfs, const char *path, const std::string &data, int flags) {
    lfs_file_t f;
    int err = lfs_file_open(lfs, &f, path, flags);
    if (err) {
        return err;
    }
    int32_t n = lfs_file_write(lfs, &f, data.data(), (lfs_size_t)data.size());
    // Closes even after a failed write, so the handle is not left open; the write's error then
    // takes precedence over the close's.
    int cerr = lfs_file_close(lfs, &f);
    if (n < 0) {
        return n;
    }
    EXPECT_EQ(n, (int32_t)data.size()) << path;
    return cerr;
}

// Reads until a call returns no bytes; a negative result also ends the loop and then fails the
// check for 0. With a chunk of 256, a file of 600 bytes arrives as 256, 256 and 88 before the
// final 0. Closes the handle itself, so callers must not.
static std::string read_open_file(lfs_t *lfs, lfs_file_t *f, const char *path,
                                  size_t chunk) {
    std::string out;
    std::vector<char> buf(chunk);
    int32_t n;
    while ((n = lfs_file_read(lfs, f, buf.data(), (lfs_size_t)chunk)) > 0) {
        out.append(buf.data(), (size_t)n);
    }
    EXPECT_EQ(n, 0) << path;
    EXPECT_EQ(lfs_file_size(lfs, f), (int32_t)out.size()) << path;
    EXPECT_EQ(lfs_file_close(lfs, f), 0) << path;
    return out;
}

std::string read_file(lfs_t *lfs, const char *path, size_t chunk) {
    lfs_file_t f;
    int err = lfs_file_open(lfs, &f, path, LFS_O_RDONLY);
    EXPECT_EQ(err, 0) << path;
    if (err) {
        return "<open failed>";
    }
    return read_open_file(lfs, &f, path, chunk);
}

std::string read_file_or(lfs_t *lfs, const char *path, const std::string &missing,
                         size_t chunk) {
    lfs_file_t f;
    // Any open error counts as missing here, not just LFS_ERR_NOENT.
    if (lfs_file_open(lfs, &f, path, LFS_O_RDONLY)) {
        return missing;
    }
    return read_open_file(lfs, &f, path, chunk);
}

bool exists(lfs_t *lfs, const char *path) {
    struct lfs_info info;
    return lfs_stat(lfs, path, &info) == 0;
}

std::set<lfs_block_t> blocks_in_use(lfs_t *lfs) {
    std::set<lfs_block_t> out;
    EXPECT_EQ(lfs_fs_traverse(
                  lfs,
                  [](void *data, lfs_block_t b) {
                      static_cast<std::set<lfs_block_t> *>(data)->insert(b);
                      // Returning 0 lets the walk continue; the set absorbs blocks that are
                      // reported more than once.
                      return 0;
                  },
                  &out),
              0);
    return out;
}

std::string stop_capture() {
    fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

// Works line by line and accepts a last line without a newline. For level "warn", the line
// "lfs/lfs:42:warn: text" yields "text"; lines without the core's prefix are dropped even when
// they contain the marker.
std::vector<std::string> messages(const std::string &out, const std::string &level) {
    std::vector<std::string> found;
    const std::string marker = ":" + level + ": ";
    size_t pos = 0;
    while (pos < out.size()) {
        size_t end = out.find('\n', pos);
        if (end == std::string::npos) {
            end = out.size();
        }
        std::string line = out.substr(pos, end - pos);
        size_t at = line.find(marker);
        if (line.rfind("lfs/lfs:", 0) == 0 && at != std::string::npos) {
            found.push_back(line.substr(at + marker.size()));
        }
        pos = end + 1;
    }
    return found;
}

size_t count_of(const std::string &text, const std::string &what) {
    size_t n = 0;
    // Moves on by one character after a match, so overlapping matches count: "aa" occurs twice in
    // "aaa".
    for (size_t at = text.find(what); at != std::string::npos;
         at = text.find(what, at + 1)) {
        n++;
    }
    return n;
}

std::string hex_pair(const lfs_block_t p[2]) {
    char buf[64];
    snprintf(buf, sizeof buf, "{0x%x, 0x%x}", (unsigned)p[0], (unsigned)p[1]);
    return buf;
}

Commit join(std::initializer_list<Commit> parts) {
    Commit out;
    for (const Commit &p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

void fetch_root(lfs_t *lfs, lfs_mdir_t *m) {
    ASSERT_EQ(lfs_dir_fetch(lfs, m, lfs->root), 0);
}

void dir_struct(lfs_t *lfs, const char *path, lfs_block_t pair[2]) {
    lfs_mdir_t cwd;
    const char *p = path;
    uint16_t id = 0x3ff;
    lfs_stag_t tag = lfs_dir_find(lfs, &cwd, &p, &id);
    ASSERT_GE(tag, 0) << path;
    ASSERT_EQ(lfs_tag_type((lfs_tag_t)tag), LFS_TYPE_DIR) << path;
    uint8_t buf[8];
    // The mask compares the type class and the id but not the size, so the struct record is found
    // whichever kind of struct it is.
    ASSERT_GE(lfs_dir_get(lfs, &cwd, lfs_mktag(0x700, 0x3ff, 0),
                          lfs_mktag(LFS_TYPE_STRUCT, lfs_tag_id((lfs_tag_t)tag), 8), buf),
              0);
    pair[0] = lfs_get_le32(buf);
    pair[1] = lfs_get_le32(buf + 4);
}

void fetch_dir(lfs_t *lfs, const char *path, lfs_mdir_t *m) {
    lfs_block_t pair[2];
    // A fatal failure in dir_struct returns from that function alone; without this wrapper the
    // fetch would go on with an unset pair.
    ASSERT_NO_FATAL_FAILURE(dir_struct(lfs, path, pair));
    ASSERT_EQ(lfs_dir_fetch(lfs, m, pair), 0);
}

int make_file(lfs_t *lfs, const std::string &path, const std::string &content) {
    lfs_alloc_ack(lfs);
    lfs_mdir_t cwd;
    const char *p = path.c_str();
    uint16_t id = 0x3ff;
    lfs_stag_t tag = lfs_dir_find(lfs, &cwd, &p, &id);
    // The search sets id to the sorted insert position when only the last name is missing. An id
    // still at 0x3ff means that an earlier part of the path was not found, and a tag of zero or
    // more means that the name is taken.
    if (tag != LFS_ERR_NOENT || id == 0x3ff) {
        return tag < 0 ? tag : LFS_ERR_EXIST;
    }
    lfs_size_t nlen = (lfs_size_t)strlen(p);
    // The create record comes first because it makes room for the id that the name and struct
    // records then fill. By now p points at the last component of the path.
    const lfs_commit_entry attrs[] = {
        {lfs_mktag(LFS_TYPE_CREATE, id, 0), nullptr},
        {lfs_mktag(LFS_TYPE_REG, id, nlen), p},
        {lfs_mktag(LFS_TYPE_INLINESTRUCT, id, (lfs_size_t)content.size()),
         content.data()}};
    return lfs_dir_commit(lfs, &cwd, attrs, 3);
}

int compact_now(lfs_t *lfs, lfs_mdir_t *m) {
    // With no erased space to append to, the commit has to rewrite the log.
    m->erased = false;
    const lfs_commit_entry noop[] = {{0, nullptr}};
    return lfs_dir_commit(lfs, m, noop, 1);
}

int commit_tail(lfs_t *lfs, lfs_mdir_t *m, uint16_t type, const lfs_block_t pair[2]) {
    uint8_t payload[8];
    lfs_put_le32(payload, pair[0]);
    lfs_put_le32(payload + 4, pair[1]);
    const lfs_commit_entry tail[] = {{lfs_mktag(type, LFS_NO_ID, 8), payload}};
    return lfs_dir_commit(lfs, m, tail, 1);
}

void expect_format_result(const lfs_config &cfg, int expect, const char *field,
                          const char *what) {
    lfs_t lfs{};
    testing::internal::CaptureStderr();
    int err = lfs_format(&lfs, &cfg);
    std::string report = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, expect) << what;
    if (expect) {
        EXPECT_NE(report.find(field), std::string::npos) << report;
    }
}

}  // namespace iwtest
