// Operations on entries of an open directory: attributes, file opens and
// subdirectory opens by name, their errors, entries removed or renamed under
// the handle, and their cost counted in device reads: a walk that reads each
// entry through its directory's handle does no lookup from the root.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "fs_tree.h"
#include "lfs.h"
#include "lfs_fetch.h"
#include "lfs_fixture.h"

using iwtest::EmuGeometry;
using iwtest::geometry_name;
using iwtest::read_file;
using iwtest::write_file;

namespace {

class DirEntryOpsTest : public iwtest::GeometryTest {
  protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(GeometryTest::SetUp());
        ASSERT_EQ(lfs_mkdir(&lfs, "d"), 0);
        ASSERT_EQ(lfs_mkdir(&lfs, "d/sub"), 0);
        ASSERT_EQ(write_file(&lfs, "d/sub/inner", "inner"), 0);
        for (const char *name : {"a", "b", "c"}) {
            std::string path = std::string("d/") + name;
            ASSERT_EQ(write_file(&lfs, path.c_str(), std::string("data of ") + name), 0);
            uint8_t t = (uint8_t)name[0];
            ASSERT_EQ(lfs_setattr(&lfs, path.c_str(), 't', &t, 1), 0);
        }
    }
    void TearDown() override {
        if (open_) {
            lfs_dir_close(&lfs, &dir_);
        }
    }
    // Opens "d" and reads up to the entry `name`; false when it is not there.
    bool read_up_to(const char *name) {
        EXPECT_EQ(lfs_dir_open(&lfs, &dir_, "d"), 0);
        open_ = true;
        lfs_info info;
        while (lfs_dir_read(&lfs, &dir_, &info) > 0) {
            if (std::strcmp(info.name, name) == 0) {
                return true;
            }
        }
        return false;
    }
    int32_t time_of(const char *name) {
        uint8_t t = 0;
        int32_t n = lfs_dir_getattr(&lfs, &dir_, name, 't', &t, 1);
        return n < 0 ? n : t;
    }
    std::string content_of(const char *name) {
        lfs_file_t file;
        int err = lfs_dir_file_open(&lfs, &dir_, &file, name, LFS_O_RDONLY);
        if (err < 0) {
            return "error " + std::to_string(err);
        }
        char buf[64];
        int32_t n = lfs_file_read(&lfs, &file, buf, sizeof(buf));
        EXPECT_EQ(lfs_file_close(&lfs, &file), 0);
        return n < 0 ? "error " + std::to_string(n) : std::string(buf, (size_t)n);
    }

    lfs_dir_t dir_;
    bool open_ = false;
};

// The entry just read, and any other entry of the directory by its name.
TEST_P(DirEntryOpsTest, EntriesAreFoundJustReadOrByName) {
    ASSERT_TRUE(read_up_to("b"));
    EXPECT_EQ(time_of("b"), 'b');
    EXPECT_EQ(content_of("b"), "data of b");
    // not the entry just read: searched in the directory
    EXPECT_EQ(time_of("a"), 'a');
    EXPECT_EQ(content_of("c"), "data of c");
    lfs_dir_t sub;
    ASSERT_EQ(lfs_dir_dir_open(&lfs, &dir_, &sub, "sub"), 0);
    lfs_info info;
    std::vector<std::string> names;
    while (lfs_dir_read(&lfs, &sub, &info) > 0) {
        names.push_back(info.name);
    }
    EXPECT_EQ(names, (std::vector<std::string>{".", "..", "inner"}));
    lfs_file_t file;
    EXPECT_EQ(lfs_dir_file_open(&lfs, &sub, &file, "inner", LFS_O_RDONLY), 0);
    EXPECT_EQ(lfs_file_close(&lfs, &file), 0);
    EXPECT_EQ(lfs_dir_close(&lfs, &sub), 0);
    // the handle reads on from where it stood
    ASSERT_EQ(lfs_dir_read(&lfs, &dir_, &info), 1);
    EXPECT_STREQ(info.name, "c");
}

TEST_P(DirEntryOpsTest, ErrorsOfEachOperation) {
    ASSERT_TRUE(read_up_to("a"));
    uint8_t t;
    lfs_file_t file;
    lfs_dir_t sub;
    for (const char *bad : {"", ".", "..", "sub/inner", "/a"}) {
        EXPECT_EQ(lfs_dir_getattr(&lfs, &dir_, bad, 't', &t, 1), LFS_ERR_INVAL) << bad;
        EXPECT_EQ(lfs_dir_setattr(&lfs, &dir_, bad, 't', &t, 1), LFS_ERR_INVAL) << bad;
        EXPECT_EQ(lfs_dir_file_open(&lfs, &dir_, &file, bad, LFS_O_RDONLY), LFS_ERR_INVAL)
            << bad;
        EXPECT_EQ(lfs_dir_dir_open(&lfs, &dir_, &sub, bad), LFS_ERR_INVAL) << bad;
    }
    EXPECT_EQ(lfs_dir_getattr(&lfs, &dir_, "missing", 't', &t, 1), LFS_ERR_NOENT);
    EXPECT_EQ(lfs_dir_getattr(&lfs, &dir_, "sub", 't', &t, 1), LFS_ERR_NOATTR);
    EXPECT_EQ(lfs_dir_setattr(&lfs, &dir_, "missing", 't', &t, 1), LFS_ERR_NOENT);
    EXPECT_EQ(lfs_dir_setattr(&lfs, &dir_, "a", 't', &t, lfs.attr_max + 1),
              LFS_ERR_NOSPC);
    EXPECT_EQ(time_of("a"), 'a');  // nothing written
    EXPECT_EQ(lfs_dir_file_open(&lfs, &dir_, &file, "missing", LFS_O_RDONLY),
              LFS_ERR_NOENT);
    EXPECT_EQ(lfs_dir_file_open(&lfs, &dir_, &file, "sub", LFS_O_RDONLY), LFS_ERR_ISDIR);
    EXPECT_EQ(lfs_dir_file_open(&lfs, &dir_, &file, "a",
                                LFS_O_WRONLY | LFS_O_CREAT | LFS_O_EXCL),
              LFS_ERR_EXIST);
    std::string long_name(lfs.name_max + 1, 'n');
    EXPECT_EQ(lfs_dir_file_open(&lfs, &dir_, &file, long_name.c_str(),
                                LFS_O_WRONLY | LFS_O_CREAT),
              LFS_ERR_NAMETOOLONG);
    EXPECT_EQ(lfs_dir_dir_open(&lfs, &dir_, &sub, "missing"), LFS_ERR_NOENT);
    EXPECT_EQ(lfs_dir_dir_open(&lfs, &dir_, &sub, "a"), LFS_ERR_NOTDIR);
    // every failed open left its handle closed: it opens now
    ASSERT_EQ(lfs_dir_dir_open(&lfs, &dir_, &sub, "sub"), 0);
    EXPECT_EQ(lfs_dir_close(&lfs, &sub), 0);
    ASSERT_EQ(lfs_dir_file_open(&lfs, &dir_, &file, "a", LFS_O_RDONLY), 0);
    EXPECT_EQ(lfs_file_close(&lfs, &file), 0);
}

// Removed or renamed after it was read: never another entry's data.
TEST_P(DirEntryOpsTest, EntryRemovedOrRenamedUnderTheHandle) {
    ASSERT_TRUE(read_up_to("b"));
    ASSERT_EQ(lfs_remove(&lfs, "d/b"), 0);
    EXPECT_EQ(time_of("b"), LFS_ERR_NOENT);
    EXPECT_EQ(content_of("b"), "error " + std::to_string(LFS_ERR_NOENT));
    EXPECT_EQ(time_of("a"), 'a');
    EXPECT_EQ(time_of("c"), 'c');
    lfs_info info;
    ASSERT_EQ(lfs_dir_read(&lfs, &dir_, &info), 1);
    EXPECT_STREQ(info.name, "c");

    ASSERT_EQ(lfs_rename(&lfs, "d/c", "d/e"), 0);
    EXPECT_EQ(time_of("c"), LFS_ERR_NOENT);
    EXPECT_EQ(content_of("c"), "error " + std::to_string(LFS_ERR_NOENT));
    uint8_t t = 0;
    EXPECT_EQ(lfs_dir_setattr(&lfs, &dir_, "c", 't', &t, 1), LFS_ERR_NOENT);
    EXPECT_EQ(time_of("e"), 'c');
    EXPECT_EQ(content_of("e"), "data of c");

    // renamed over the name of the entry just read: the new entry's data
    ASSERT_EQ(lfs_dir_rewind(&lfs, &dir_), 0);
    ASSERT_TRUE([&] {
        while (lfs_dir_read(&lfs, &dir_, &info) > 0) {
            if (std::strcmp(info.name, "a") == 0) {
                return true;
            }
        }
        return false;
    }());
    ASSERT_EQ(lfs_rename(&lfs, "d/e", "d/a"), 0);
    EXPECT_EQ(time_of("a"), 'c');
    EXPECT_EQ(content_of("a"), "data of c");
}

// Creating through the handle writes what a path-based create writes, and
// setting an attribute by name changes only that entry.
TEST_P(DirEntryOpsTest, CreateAndSetattrThroughTheHandle) {
    ASSERT_EQ(lfs_dir_open(&lfs, &dir_, "d"), 0);
    open_ = true;
    lfs_file_t file;
    ASSERT_EQ(lfs_dir_file_open(&lfs, &dir_, &file, "new",
                                LFS_O_WRONLY | LFS_O_CREAT | LFS_O_EXCL),
              0);
    ASSERT_EQ(lfs_file_write(&lfs, &file, "fresh", 5), 5);
    ASSERT_EQ(lfs_file_close(&lfs, &file), 0);
    uint8_t t = 'n';
    ASSERT_EQ(lfs_dir_setattr(&lfs, &dir_, "new", 't', &t, 1), 0);
    EXPECT_EQ(read_file(&lfs, "d/new"), "fresh");
    uint8_t got = 0;
    EXPECT_EQ(lfs_getattr(&lfs, "d/new", 't', &got, 1), 1);
    EXPECT_EQ(got, 'n');
    EXPECT_EQ(lfs_getattr(&lfs, "d/a", 't', &got, 1), 1);
    EXPECT_EQ(got, 'a');
    // the handle sees the new entry in name order
    std::vector<std::string> names;
    lfs_info info;
    while (lfs_dir_read(&lfs, &dir_, &info) > 0) {
        names.push_back(info.name);
    }
    EXPECT_EQ(names, (std::vector<std::string>{".", "..", "a", "b", "c", "new", "sub"}));
}

// "." names the root through a handle of the root, and only there; an open
// file's attributes are stored on the entry its handle holds.
TEST_P(DirEntryOpsTest, RootByDotAndAttributesThroughAFileHandle) {
    lfs_dir_t root;
    ASSERT_EQ(lfs_dir_open(&lfs, &root, "/"), 0);
    uint8_t t[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_EQ(lfs_dir_setattr(&lfs, &root, ".", 't', t, sizeof(t)), 0);
    uint8_t got[8] = {};
    EXPECT_EQ(lfs_getattr(&lfs, "/", 't', got, sizeof(got)), 8);
    EXPECT_EQ(std::memcmp(got, t, sizeof(t)), 0);
    t[0] = 9;
    ASSERT_EQ(lfs_setattr(&lfs, "/", 't', t, sizeof(t)), 0);
    EXPECT_EQ(lfs_dir_getattr(&lfs, &root, ".", 't', got, sizeof(got)), 8);
    EXPECT_EQ(got[0], 9);
    EXPECT_EQ(lfs_dir_setattr(&lfs, &root, ".", 't', t, lfs.attr_max + 1), LFS_ERR_NOSPC);
    lfs_file_t file;
    lfs_dir_t sub;
    EXPECT_EQ(lfs_dir_file_open(&lfs, &root, &file, ".", LFS_O_RDONLY), LFS_ERR_INVAL);
    EXPECT_EQ(lfs_dir_dir_open(&lfs, &root, &sub, "."), LFS_ERR_INVAL);
    // the root's "." is no entry of "d"
    ASSERT_EQ(lfs_dir_dir_open(&lfs, &root, &dir_, "d"), 0);
    open_ = true;
    EXPECT_EQ(lfs_dir_setattr(&lfs, &dir_, ".", 't', t, 1), LFS_ERR_INVAL);
    EXPECT_EQ(lfs_dir_close(&lfs, &root), 0);

    ASSERT_EQ(lfs_file_open(&lfs, &file, "d/b", LFS_O_RDWR), 0);
    uint8_t v = 'B';
    ASSERT_EQ(lfs_file_setattr(&lfs, &file, 't', &v, 1), 0);
    EXPECT_EQ(time_of("b"), 'B');
    EXPECT_EQ(time_of("a"), 'a');
    EXPECT_EQ(lfs_file_setattr(&lfs, &file, 't', &v, lfs.attr_max + 1), LFS_ERR_NOSPC);
    EXPECT_EQ(time_of("b"), 'B');
    ASSERT_EQ(lfs_remove(&lfs, "d/b"), 0);
    EXPECT_EQ(lfs_file_setattr(&lfs, &file, 't', &v, 1), LFS_ERR_NOENT);
    EXPECT_EQ(lfs_file_close(&lfs, &file), 0);
    EXPECT_EQ(time_of("c"), 'c');
}

// Making a directory and setting several attributes through the handle, in
// one commit each: what they store, and every refusal leaving nothing behind.
TEST_P(DirEntryOpsTest, MkdirAndSetattrsThroughTheHandle) {
    ASSERT_EQ(lfs_dir_open(&lfs, &dir_, "d"), 0);
    open_ = true;
    uint8_t t[4] = {1, 2, 3, 4}, c[2] = {5, 6};
    const lfs_attr two[] = {{'t', t, sizeof(t)}, {'c', c, sizeof(c)}};
    ASSERT_EQ(lfs_dir_mkdir(&lfs, &dir_, "made", two, 2), 0);
    ASSERT_EQ(lfs_dir_mkdir(&lfs, &dir_, "bare", nullptr, 0), 0);
    ASSERT_EQ(write_file(&lfs, "d/made/inside", "x"), 0);
    lfs_info info;
    ASSERT_EQ(lfs_stat(&lfs, "d/made", &info), 0);
    EXPECT_EQ(info.type, LFS_TYPE_DIR);
    EXPECT_EQ(read_file(&lfs, "d/made/inside"), "x");
    uint8_t got[4] = {};
    EXPECT_EQ(lfs_getattr(&lfs, "d/made", 't', got, 4), 4);
    EXPECT_EQ(std::memcmp(got, t, 4), 0);
    EXPECT_EQ(lfs_getattr(&lfs, "d/made", 'c', got, 4), 2);
    EXPECT_EQ(std::memcmp(got, c, 2), 0);
    EXPECT_EQ(lfs_getattr(&lfs, "d/bare", 't', got, 4), LFS_ERR_NOATTR);

    ASSERT_EQ(lfs_dir_setattrs(&lfs, &dir_, "a", two, 2), 0);
    EXPECT_EQ(time_of("a"), 1);
    EXPECT_EQ(lfs_getattr(&lfs, "d/a", 'c', got, 4), 2);

    // refusals: nothing is made or changed
    const lfs_attr too_long[] = {{'t', t, 1}, {'c', c, lfs.attr_max + 1}};
    std::string long_name(lfs.name_max + 1, 'n');
    for (const char *existing : {"a", "sub", "made"}) {
        EXPECT_EQ(lfs_dir_mkdir(&lfs, &dir_, existing, nullptr, 0), LFS_ERR_EXIST)
            << existing;
    }
    for (const char *bad : {"", ".", "..", "x/y"}) {
        EXPECT_EQ(lfs_dir_mkdir(&lfs, &dir_, bad, nullptr, 0), LFS_ERR_INVAL) << bad;
        EXPECT_EQ(lfs_dir_setattrs(&lfs, &dir_, bad, two, 2), LFS_ERR_INVAL) << bad;
    }
    EXPECT_EQ(lfs_dir_mkdir(&lfs, &dir_, long_name.c_str(), nullptr, 0),
              LFS_ERR_NAMETOOLONG);
    EXPECT_EQ(lfs_dir_mkdir(&lfs, &dir_, "new", too_long, 2), LFS_ERR_NOSPC);
    EXPECT_EQ(lfs_dir_mkdir(&lfs, &dir_, "new", two, LFS_ATTR_MAX + 1), LFS_ERR_INVAL);
    EXPECT_EQ(lfs_stat(&lfs, "d/new", &info), LFS_ERR_NOENT);
    EXPECT_EQ(lfs_dir_setattrs(&lfs, &dir_, "missing", two, 2), LFS_ERR_NOENT);
    EXPECT_EQ(lfs_dir_setattrs(&lfs, &dir_, "b", too_long, 2), LFS_ERR_NOSPC);
    EXPECT_EQ(time_of("b"), 'b');
}

INSTANTIATE_TEST_SUITE_P(Geometries, DirEntryOpsTest, ::testing::Values(0, 1),
                         geometry_name);

// lfs_dir_mkdir without attributes programs and erases what lfs_mkdir by
// path does, while the directory splits and its pairs relocate; with them,
// and lfs_dir_setattrs, it makes the same tree in one commit where
// lfs_mkdir and lfs_setattr take one per call.
TEST(DirEntryOpsHandles, MkdirAndSetattrsMakeWhatPathCallsMake) {
    iwtest::EmuGeometry wearing = iwtest::wide_wearing_geometry();
    wearing.block_cycles = 3;
    iwtest::EmuGeometry cached = iwtest::tool_geometry(4096, 320);
    cached.block_cycles = 4;
    cached.fetch_cache_size = LFS_FETCH_CACHE_MIN(320) + 4096;
    for (const iwtest::EmuGeometry &g : {wearing, cached}) {
        for (bool with_attrs : {false, true}) {
            constexpr int dirs = 120;
            std::string shown = "block " + std::to_string(g.block_size) +
                                (with_attrs ? ", attributes" : "");
            iwtest::Mounted by_path(g), by_handle(g);
            ASSERT_TRUE(by_path.mounted && by_handle.mounted);
            for (iwtest::Mounted *m : {&by_path, &by_handle}) {
                ASSERT_EQ(lfs_mkdir(&m->lfs, "big"), 0);
            }
            uint64_t path_syncs = by_path.bd->syncs, handle_syncs = by_handle.bd->syncs;
            lfs_t *lfs = &by_handle.lfs;
            lfs_dir_t big;
            ASSERT_EQ(lfs_dir_open(lfs, &big, "big"), 0);
            for (int i = 0; i < dirs; i++) {
                char name[16], path[24];
                std::snprintf(name, sizeof(name), "d%04d", (i * 7919) % dirs);
                std::snprintf(path, sizeof(path), "big/%s", name);
                uint8_t t[4] = {(uint8_t)i, (uint8_t)(i >> 8), 0, 0};
                const lfs_attr times[] = {{'t', t, 4}, {'c', t, 4}};
                ASSERT_EQ(lfs_mkdir(&by_path.lfs, path), 0) << path;
                if (with_attrs) {
                    ASSERT_EQ(lfs_setattr(&by_path.lfs, path, 't', t, 4), 0);
                    ASSERT_EQ(lfs_setattr(&by_path.lfs, path, 'c', t, 4), 0);
                    ASSERT_EQ(lfs_setattr(&by_path.lfs, "big", 't', t, 4), 0);
                    ASSERT_EQ(lfs_setattr(&by_path.lfs, "big", 'c', t, 4), 0);
                }
                ASSERT_EQ(lfs_dir_mkdir(lfs, &big, name, times, with_attrs ? 2 : 0), 0)
                    << name;
                if (with_attrs) {
                    lfs_dir_t root;
                    ASSERT_EQ(lfs_dir_open(lfs, &root, "/"), 0);
                    ASSERT_EQ(lfs_dir_setattrs(lfs, &root, "big", times, 2), 0);
                    ASSERT_EQ(lfs_dir_close(lfs, &root), 0);
                }
            }
            EXPECT_EQ(lfs_dir_close(lfs, &big), 0);
            path_syncs = by_path.bd->syncs - path_syncs;
            handle_syncs = by_handle.bd->syncs - handle_syncs;
            if (!with_attrs) {
                EXPECT_EQ(by_handle.bd->progs, by_path.bd->progs) << shown;
                EXPECT_EQ(by_handle.bd->erases, by_path.bd->erases) << shown;
                EXPECT_TRUE(by_handle.bd->data == by_path.bd->data) << shown;
                continue;
            }
            // each directory: two commits of lfs_mkdir, then one for its
            // times and one for its parent's, instead of four
            EXPECT_LE(handle_syncs + 2 * dirs, path_syncs) << shown;
            iwtest::SnapshotOptions opt;
            opt.attr_types = {'t', 'c'};
            iwtest::Tree from_paths, from_handles;
            ASSERT_EQ(iwtest::snapshot_tree(&by_path.lfs, &from_paths, opt), "");
            ASSERT_EQ(iwtest::snapshot_tree(lfs, &from_handles, opt), "");
            EXPECT_EQ(iwtest::tree_diff(from_paths, from_handles), "") << shown;
            EXPECT_EQ(from_handles.size(), (size_t)dirs + 2) << shown;
        }
    }
}

// Packing a directory through handles held open the whole time (files by
// name through the directory's handle, their attributes through their own
// handles, the directory's and the root's through the root's handle)
// programs and erases exactly what the same work by path does, while the
// directory splits over many pairs and its pairs relocate under the open
// handles; afterwards the handles still find every entry.
TEST(DirEntryOpsHandles, HeldHandlesWriteWhatPathsWrite) {
    iwtest::EmuGeometry wearing = iwtest::wide_wearing_geometry();
    wearing.block_cycles = 3;
    iwtest::EmuGeometry cached = iwtest::tool_geometry(4096, 64);
    cached.block_cycles = 4;
    cached.fetch_cache_size = LFS_FETCH_CACHE_MIN(64) + 4096;
    for (const iwtest::EmuGeometry &g : {wearing, cached}) {
        constexpr int files = 300;
        iwtest::Mounted by_path(g), by_handle(g);
        ASSERT_TRUE(by_path.mounted && by_handle.mounted);
        for (iwtest::Mounted *m : {&by_path, &by_handle}) {
            ASSERT_EQ(lfs_mkdir(&m->lfs, "big"), 0);
        }
        lfs_t *lfs = &by_handle.lfs;
        lfs_dir_t root, big;
        ASSERT_EQ(lfs_dir_open(lfs, &root, "/"), 0);
        ASSERT_EQ(lfs_dir_dir_open(lfs, &root, &big, "big"), 0);
        const lfs_block_t first_head[2] = {big.head[0], big.head[1]};
        auto content = [](int i) {
            return std::string((size_t)(i % 40) + 1, 'a' + i % 26);
        };
        for (int i = 0; i < files; i++) {
            char name[16], path[24];
            std::snprintf(name, sizeof(name), "f%04d", (i * 7919) % files);
            std::snprintf(path, sizeof(path), "big/%s", name);
            uint8_t t[4] = {(uint8_t)i, (uint8_t)(i >> 8), 0, 0};
            std::string data = content(i);
            const int flags = LFS_O_WRONLY | LFS_O_CREAT | LFS_O_TRUNC;

            lfs_t *p = &by_path.lfs;
            lfs_file_t file;
            ASSERT_EQ(lfs_file_open(p, &file, path, flags), 0);
            ASSERT_EQ(lfs_file_write(p, &file, data.data(), (lfs_size_t)data.size()),
                      (int32_t)data.size());
            ASSERT_EQ(lfs_file_close(p, &file), 0);
            for (const char *at : {(const char *)path, "big", "/"}) {
                ASSERT_EQ(lfs_setattr(p, at, 't', t, 4), 0);
            }

            ASSERT_EQ(lfs_dir_file_open(lfs, &big, &file, name, flags), 0);
            ASSERT_EQ(lfs_file_write(lfs, &file, data.data(), (lfs_size_t)data.size()),
                      (int32_t)data.size());
            ASSERT_EQ(lfs_file_sync(lfs, &file), 0);
            ASSERT_EQ(lfs_file_setattr(lfs, &file, 't', t, 4), 0);
            ASSERT_EQ(lfs_file_close(lfs, &file), 0);
            ASSERT_EQ(lfs_dir_setattr(lfs, &root, "big", 't', t, 4), 0);
            ASSERT_EQ(lfs_dir_setattr(lfs, &root, ".", 't', t, 4), 0);
        }
        EXPECT_EQ(by_handle.bd->progs, by_path.bd->progs);
        EXPECT_EQ(by_handle.bd->erases, by_path.bd->erases);
        EXPECT_TRUE(by_handle.bd->data == by_path.bd->data) << "block " << g.block_size;

        // the directory split, and its first pair moved under the open handle
        lfs_mdir_t head;
        ASSERT_EQ(lfs_dir_fetch(lfs, &head, big.head), 0);
        EXPECT_TRUE(head.split);
        std::set<lfs_block_t> before(first_head, first_head + 2),
            now(big.head, big.head + 2);
        EXPECT_NE(before, now) << "no relocation of the first pair, block "
                               << g.block_size;
        for (int i = 0; i < files; i++) {
            char name[16];
            std::snprintf(name, sizeof(name), "f%04d", (i * 7919) % files);
            uint8_t t[4] = {};
            ASSERT_EQ(lfs_dir_getattr(lfs, &big, name, 't', t, 4), 4) << name;
            EXPECT_EQ(t[0] | t[1] << 8, i) << name;
            lfs_file_t file;
            ASSERT_EQ(lfs_dir_file_open(lfs, &big, &file, name, LFS_O_RDONLY), 0);
            char buf[64];
            int32_t n = lfs_file_read(lfs, &file, buf, sizeof(buf));
            EXPECT_EQ(std::string(buf, n < 0 ? 0 : (size_t)n), content(i)) << name;
            EXPECT_EQ(lfs_file_close(lfs, &file), 0);
        }
        EXPECT_EQ(lfs_dir_close(lfs, &big), 0);
        EXPECT_EQ(lfs_dir_close(lfs, &root), 0);
    }
}

// Device reads of a walk over a directory of 2,000 files that reads every
// entry's time and content: through the handle they stay within a bound that
// one lookup from the root per entry (a search of the directory's pairs,
// hundreds of reads in this geometry) would break.
TEST(DirEntryOpsCost, WalkOfTwoThousandEntriesNeedsNoLookups) {
    constexpr int entries = 2000;
    iwtest::Mounted m(iwtest::tool_geometry(4096, 512));
    ASSERT_TRUE(m.mounted);
    lfs_t *lfs = &m.lfs;
    ASSERT_EQ(lfs_mkdir(lfs, "big"), 0);
    lfs_dir_t dir;
    ASSERT_EQ(lfs_dir_open(lfs, &dir, "big"), 0);
    for (int i = 0; i < entries; i++) {
        char name[16];
        std::snprintf(name, sizeof(name), "f%05d", i);
        lfs_file_t file;
        ASSERT_EQ(lfs_dir_file_open(lfs, &dir, &file, name, LFS_O_WRONLY | LFS_O_CREAT),
                  0);
        ASSERT_EQ(lfs_file_write(lfs, &file, name, 6), 6);
        ASSERT_EQ(lfs_file_close(lfs, &file), 0);
        uint8_t t[4] = {(uint8_t)i, 0, 0, 0};
        ASSERT_EQ(lfs_dir_setattr(lfs, &dir, name, 't', t, 4), 0);
    }
    ASSERT_EQ(lfs_dir_close(lfs, &dir), 0);

    // reads of the walk alone, then of the walk with each entry's work
    auto walk = [&](bool work) {
        uint64_t before = m.bd->reads;
        lfs_dir_t d;
        EXPECT_EQ(lfs_dir_open(lfs, &d, "big"), 0);
        lfs_info info;
        int seen = 0;
        while (lfs_dir_read(lfs, &d, &info) > 0) {
            if (info.name[0] == '.' || !work) {
                continue;
            }
            uint8_t t[4];
            EXPECT_EQ(lfs_dir_getattr(lfs, &d, info.name, 't', t, 4), 4);
            EXPECT_EQ(t[0], (uint8_t)seen);
            lfs_file_t file;
            EXPECT_EQ(lfs_dir_file_open(lfs, &d, &file, info.name, LFS_O_RDONLY), 0);
            char buf[8];
            EXPECT_EQ(lfs_file_read(lfs, &file, buf, sizeof(buf)), 6);
            EXPECT_EQ(std::string(buf, 6), info.name);
            EXPECT_EQ(lfs_file_close(lfs, &file), 0);
            seen++;
        }
        EXPECT_EQ(lfs_dir_close(lfs, &d), 0);
        if (work) {
            EXPECT_EQ(seen, entries);
        }
        return m.bd->reads - before;
    };
    uint64_t plain = walk(false);
    uint64_t with_work = walk(true);
    uint64_t per_entry = (with_work - plain) / entries;
    // each lfs_dir_get scans the log back through the 64-byte cache (about 70
    // reads for the four gets of an entry); a lookup from the root per entry
    // would add the ~600 a search of the directory's pairs costs
    EXPECT_LE(per_entry, 150u) << "walk " << plain << ", with work " << with_work;

    // the same work by path from the root: what the bound above excludes
    uint64_t before = m.bd->reads;
    for (int i = 0; i < entries; i += 100) {
        char path[24];
        std::snprintf(path, sizeof(path), "big/f%05d", i);
        uint8_t t[4];
        EXPECT_EQ(lfs_getattr(lfs, path, 't', t, 4), 4);
    }
    uint64_t per_lookup = (m.bd->reads - before) / (entries / 100);
    EXPECT_GT(per_lookup, 300u) << per_lookup;
}

}  // namespace
