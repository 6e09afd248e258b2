// Directories: making them (with the refusals and the trailing "/"), reading
// a listing (".", "..", the hidden superblock entry, split pairs), seeking,
// telling and rewinding a handle, lfs_stat, and large and deep trees that
// survive a remount.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "lfs.h"
#include "lfs_commit.h"
#include "lfs_fixture.h"
#include "lfs_records.h"

using iwtest::EmuBd;
using iwtest::EmuGeometry;
using iwtest::geometry_by_index;
using iwtest::geometry_name;
using iwtest::Mounted;

namespace {

// Exercises littlefs directories against an emulated block device. The two fixtures mount a
// filesystem of their own for a test, with the test parameter picking the geometry; tests that
// need a special configuration build their mount locally. Tests make a tree, then compare it with
// a literal vector of name and type pairs. The shared listing helper does its own checks on the
// dot entries, the end result and the final position, so a plain comparison covers those as well.
// Handles must be closed before a remount, because they belong to the mount that opened them.
struct Entry {
    std::string name;
    int type;
    bool operator==(const Entry &o) const { return name == o.name && type == o.type; }
};

// GoogleTest finds this operator through the namespace of `Entry` and uses it to print both
// vectors when a listing comparison fails.
std::ostream &operator<<(std::ostream &os, const Entry &e) {
    return os << "{" << e.name << ", " << e.type << "}";
}

// Reads a whole directory; "." and ".." must come first and are left out.
std::vector<Entry> list_dir(lfs_t *lfs, const char *path) {
    std::vector<Entry> out;
    lfs_dir_t dir;
    int err = lfs_dir_open(lfs, &dir, path);
    EXPECT_EQ(err, 0) << path;
    // A handle that did not open must not be read or closed, so the failed check above is reported
    // and the caller gets an empty list.
    if (err) {
        return out;
    }
    lfs_info info;
    EXPECT_EQ(lfs_dir_read(lfs, &dir, &info), 1);
    EXPECT_STREQ(info.name, ".");
    EXPECT_EQ(lfs_dir_read(lfs, &dir, &info), 1);
    EXPECT_STREQ(info.name, "..");
    int res;
    // The loop ends on 0 at the end of the directory and also on a negative error. `res` lives
    // outside the loop so that the check after it can tell the two apart.
    while ((res = lfs_dir_read(lfs, &dir, &info)) == 1) {
        out.push_back({info.name, info.type});
    }
    EXPECT_EQ(res, 0);
    // The position counts the two dot entries that are not in `out`: three entries give 5.
    EXPECT_EQ(lfs_dir_tell(lfs, &dir), (int32_t)out.size() + 2);
    EXPECT_EQ(lfs_dir_close(lfs, &dir), 0);
    return out;
}

// Name of the next entry a handle returns, or "" at the end.
std::string read_name(lfs_t *lfs, lfs_dir_t *dir) {
    lfs_info info;
    int res = lfs_dir_read(lfs, dir, &info);
    EXPECT_GE(res, 0);
    // An error yields "" just like the end does; the check above is what makes an error visible.
    return res == 1 ? std::string(info.name) : std::string();
}

// The parameter is a geometry index. The mount is held by pointer so that it can be built in
// `SetUp` from that index, and it goes away with the fixture, so tests share no state on the
// device.
class DirTest : public ::testing::TestWithParam<int> {
  protected:
    void SetUp() override {
        fs = std::make_unique<Mounted>(geometry_by_index(GetParam()));
    }
    std::unique_ptr<Mounted> fs;
    lfs_t *lfs() { return &fs->lfs; }
};

TEST_P(DirTest, FreshRootListsOnlyDotEntriesAndStaysAtEnd) {
    lfs_dir_t dir;
    ASSERT_EQ(lfs_dir_open(lfs(), &dir, "/"), 0);
    lfs_info info;
    ASSERT_EQ(lfs_dir_read(lfs(), &dir, &info), 1);
    EXPECT_STREQ(info.name, ".");
    EXPECT_EQ(info.type, LFS_TYPE_DIR);
    ASSERT_EQ(lfs_dir_read(lfs(), &dir, &info), 1);
    EXPECT_STREQ(info.name, "..");
    EXPECT_EQ(info.type, LFS_TYPE_DIR);
    EXPECT_EQ(lfs_dir_read(lfs(), &dir, &info), 0);  // superblock entry hidden
    // Two dot entries were read and the position is 2: the hidden entry was passed without being
    // counted.
    EXPECT_EQ(lfs_dir_tell(lfs(), &dir), 2);
    // Reading again at the end must give 0 again and leave the position where it was.
    EXPECT_EQ(lfs_dir_read(lfs(), &dir, &info), 0);
    EXPECT_EQ(lfs_dir_tell(lfs(), &dir), 2);
    EXPECT_EQ(lfs_dir_close(lfs(), &dir), 0);
}

TEST_P(DirTest, TellAfterReadingAllEntriesIsCountPlusTwo) {
    ASSERT_EQ(lfs_mkdir(lfs(), "sub"), 0);
    // The root holds the hidden superblock entry and "sub" does not, so the same count must come
    // out with and without an entry to skip.
    for (std::string parent : {"/", "sub"}) {
        std::string base = parent == "/" ? "" : parent + "/";
        // Kept across the sizes below, so one directory grows from 1 to 3 to 9 entries by adding
        // 1, 2 and 6 directories, and is listed at each size.
        int made = 0;
        for (int n : {1, 3, 9}) {
            while (made < n) {
                ASSERT_EQ(lfs_mkdir(lfs(), (base + "e" + std::to_string(made++)).c_str()),
                          0);
            }
            // list_dir also checks that tell is the entry count + 2 at the end
            size_t expect = (size_t)n + (base.empty() ? 1 : 0);  // the root holds "sub"
            EXPECT_EQ(list_dir(lfs(), parent.c_str()).size(), expect)
                << parent << " " << n;
        }
    }
}

TEST_P(DirTest, SeekStepsOverSuperblockEntryAndRefusesEnd) {
    // "d" has to exist before its children. The root and "d" then share the names "a" to "c", so
    // equal offsets can be compared in a directory with the hidden entry and in one without it.
    for (const char *name : {"a", "b", "c", "d", "d/a", "d/b", "d/c"}) {
        ASSERT_EQ(lfs_mkdir(lfs(), name), 0) << name;
    }
    struct Case {
        const char *dir;
        std::vector<std::string> entries;
    };
    const Case cases[] = {{"/", {"a", "b", "c", "d"}}, {"d", {"a", "b", "c"}}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.dir);
        lfs_dir_t dir;
        ASSERT_EQ(lfs_dir_open(lfs(), &dir, c.dir), 0);
        const lfs_off_t n = (lfs_off_t)c.entries.size();
        // For the root n is 4, so offsets 0 to 5 are tried: 0 is ".", 1 is "..", and 5 maps to
        // `entries[3]`, which is "d".
        for (lfs_off_t off = 0; off < n + 2; off++) {
            ASSERT_EQ(lfs_dir_seek(lfs(), &dir, off), 0) << off;
            EXPECT_EQ(lfs_dir_tell(lfs(), &dir), (int32_t)off);
            std::string want = off == 0 ? "." : off == 1 ? ".." : c.entries[off - 2];
            EXPECT_EQ(read_name(lfs(), &dir), want) << "seek " << off;
            EXPECT_EQ(lfs_dir_tell(lfs(), &dir), (int32_t)off + 1);
        }
        // n + 2 is the position `lfs_dir_tell` gives after the last entry, yet seeking to it is
        // refused. A position saved at the end therefore cannot be restored with a seek.
        EXPECT_EQ(lfs_dir_seek(lfs(), &dir, n + 2), LFS_ERR_INVAL);
        EXPECT_EQ(lfs_dir_seek(lfs(), &dir, n + 7), LFS_ERR_INVAL);
        // rewind starts over, whatever a failed seek left behind
        ASSERT_EQ(lfs_dir_rewind(lfs(), &dir), 0);
        EXPECT_EQ(lfs_dir_tell(lfs(), &dir), 0);
        EXPECT_EQ(read_name(lfs(), &dir), ".");
        EXPECT_EQ(read_name(lfs(), &dir), "..");
        EXPECT_EQ(read_name(lfs(), &dir), c.entries[0]);
        EXPECT_EQ(lfs_dir_close(lfs(), &dir), 0);
    }
}

TEST_P(DirTest, MkdirResults) {
    // The two lengths straddle the limit of this mount: 32 bytes is the longest name accepted, 33
    // the first refused.
    const std::string name32(32, 'n');
    const std::string name33(33, 'n');
    struct Case {
        std::string path;
        int result;
    };
    // The cases run in order on one filesystem, so a result depends on the rows before it: the
    // second "a" exists because the first row made it, and "a/b/x" needs "a/b". Moving rows
    // changes the expected results. "a/.." resolves to the root, which exists, and the doubled
    // slash in "a//c" counts as one.
    const Case cases[] = {
        {"a", 0},
        {"a", LFS_ERR_EXIST},
        {"/a", LFS_ERR_EXIST},
        {"/", LFS_ERR_EXIST},
        {"", LFS_ERR_EXIST},
        {".", LFS_ERR_EXIST},
        {"a/..", LFS_ERR_EXIST},
        {"missing/x", LFS_ERR_NOENT},
        {"missing/x/", LFS_ERR_NOENT},
        {name33, LFS_ERR_NAMETOOLONG},
        {"a/" + name33, LFS_ERR_NAMETOOLONG},
        {name32, 0},
        {"a/" + name32, 0},
        {"a/b", 0},
        {"a//c", 0},
        {"a/b/x", 0},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(lfs_mkdir(lfs(), c.path.c_str()), c.result) << c.path;
    }
    // The refused paths must have left nothing behind, so just the two names made at the top level
    // appear.
    EXPECT_EQ(list_dir(lfs(), "/"),
              (std::vector<Entry>{{"a", LFS_TYPE_DIR}, {name32, LFS_TYPE_DIR}}));
    EXPECT_EQ(list_dir(lfs(), "a"),
              (std::vector<Entry>{
                  {"b", LFS_TYPE_DIR}, {"c", LFS_TYPE_DIR}, {name32, LFS_TYPE_DIR}}));
    EXPECT_EQ(list_dir(lfs(), "a/b"), (std::vector<Entry>{{"x", LFS_TYPE_DIR}}));
    lfs_info info;
    // Looking up an overlong name reports it as missing; the length error belongs to creating one.
    EXPECT_EQ(lfs_stat(lfs(), name33.c_str(), &info), LFS_ERR_NOENT);
}

TEST_P(DirTest, MkdirWithTrailingSlashNamesTheDirectoryWithoutIt) {
    ASSERT_EQ(lfs_mkdir(lfs(), "a/"), 0);
    ASSERT_EQ(lfs_mkdir(lfs(), "a/b/"), 0);
    ASSERT_EQ(lfs_mkdir(lfs(), "a/c//"), 0);
    EXPECT_EQ(lfs_mkdir(lfs(), "a/b/"), LFS_ERR_EXIST);
    EXPECT_EQ(lfs_mkdir(lfs(), "a/b"), LFS_ERR_EXIST);
    EXPECT_EQ(lfs_mkdir(lfs(), "a/c"), LFS_ERR_EXIST);
    // The trailing slash must not let an overlong name past the length check.
    EXPECT_EQ(lfs_mkdir(lfs(), (std::string(33, 'x') + "/").c_str()),
              LFS_ERR_NAMETOOLONG);
    EXPECT_EQ(list_dir(lfs(), "/"), (std::vector<Entry>{{"a", LFS_TYPE_DIR}}));
    EXPECT_EQ(list_dir(lfs(), "a"),
              (std::vector<Entry>{{"b", LFS_TYPE_DIR}, {"c", LFS_TYPE_DIR}}));
    // Making a child proves that "a/b" is a working directory, and the remount then checks that
    // what was stored can be found through a path with a trailing slash.
    ASSERT_EQ(lfs_mkdir(lfs(), "a/b/inner"), 0);
    fs->remount();
    EXPECT_EQ(list_dir(lfs(), "a/b/"), (std::vector<Entry>{{"inner", LFS_TYPE_DIR}}));
}

TEST_P(DirTest, ListingFollowsNameOrder) {
    // Byte order over the common length; a longer name sorts before its prefix.
    for (const char *name : {"b", "a", "ab", "B", "ba", "a0"}) {
        ASSERT_EQ(lfs_mkdir(lfs(), name), 0) << name;
    }
    std::vector<std::string> names;
    for (const Entry &e : list_dir(lfs(), "/")) {
        names.push_back(e.name);
    }
    // "B" is 0x42 and sorts below "a" at 0x61. "a0" precedes "ab" because 0x30 is below 0x62, and
    // both precede "a" because they equal it over its one byte and are longer. "ba" precedes "b"
    // for the same reason.
    EXPECT_EQ(names, (std::vector<std::string>{"B", "a0", "ab", "a", "ba", "b"}));
}

TEST_P(DirTest, StatReportsRootDirectoriesAndMissingPaths) {
    ASSERT_EQ(lfs_mkdir(lfs(), "d"), 0);
    for (const char *root : {"/", "", ".", "d/.."}) {
        lfs_info info;
        // Cleared first, so that a name or type seen below must come from this call and not from
        // what the stack held after the previous pass.
        memset(&info, 0, sizeof(info));
        ASSERT_EQ(lfs_stat(lfs(), root, &info), 0) << root;
        EXPECT_STREQ(info.name, "/");
        EXPECT_EQ(info.type, LFS_TYPE_DIR);
    }
    lfs_info info;
    ASSERT_EQ(lfs_stat(lfs(), "/d/", &info), 0);
    // The reported name is the last path component without the slashes around it.
    EXPECT_STREQ(info.name, "d");
    EXPECT_EQ(info.type, LFS_TYPE_DIR);
    // A missing last component, a missing parent and a missing child of an existing directory all
    // give the same error.
    EXPECT_EQ(lfs_stat(lfs(), "e", &info), LFS_ERR_NOENT);
    EXPECT_EQ(lfs_stat(lfs(), "e/f", &info), LFS_ERR_NOENT);
    EXPECT_EQ(lfs_stat(lfs(), "d/f", &info), LFS_ERR_NOENT);
}

TEST_P(DirTest, OpenRefusesMissingAndRegularFiles) {
    lfs_file_t file;
    ASSERT_EQ(lfs_file_open(lfs(), &file, "f", LFS_O_WRONLY | LFS_O_CREAT), 0);
    ASSERT_EQ(lfs_file_write(lfs(), &file, "xyz", 3), 3);
    ASSERT_EQ(lfs_file_close(lfs(), &file), 0);

    lfs_dir_t dir;
    EXPECT_EQ(lfs_dir_open(lfs(), &dir, "f"), LFS_ERR_NOTDIR);
    // Walking through a regular file is a different error from a missing name, even though "x"
    // does not exist either.
    EXPECT_EQ(lfs_dir_open(lfs(), &dir, "f/x"), LFS_ERR_NOTDIR);
    EXPECT_EQ(lfs_dir_open(lfs(), &dir, "none"), LFS_ERR_NOENT);
    EXPECT_EQ(lfs()->mlist, nullptr);  // failed opens leave nothing listed

    // A file is listed with its type and size.
    EXPECT_EQ(list_dir(lfs(), "/"), (std::vector<Entry>{{"f", LFS_TYPE_REG}}));
    // `Entry` carries no size, so the listing above cannot check it; `lfs_stat` does.
    lfs_info info;
    ASSERT_EQ(lfs_stat(lfs(), "f", &info), 0);
    EXPECT_EQ(info.type, LFS_TYPE_REG);
    EXPECT_EQ(info.size, 3u);
}

TEST_P(DirTest, OpenHandleReadsOnAfterEntriesAreAddedBeforeIt) {
    for (const char *name : {"b", "d", "f"}) {
        ASSERT_EQ(lfs_mkdir(lfs(), name), 0);
    }
    lfs_dir_t dir;
    ASSERT_EQ(lfs_dir_open(lfs(), &dir, "/"), 0);
    EXPECT_EQ(read_name(lfs(), &dir), ".");
    EXPECT_EQ(read_name(lfs(), &dir), "..");
    EXPECT_EQ(read_name(lfs(), &dir), "b");
    ASSERT_EQ(lfs_mkdir(lfs(), "a"), 0);  // before the handle's position
    ASSERT_EQ(lfs_mkdir(lfs(), "e"), 0);  // after it
    // Three reads had brought the position to 3. Adding "a" before it shifts it to 4, while "e"
    // lies ahead and does not count yet.
    EXPECT_EQ(lfs_dir_tell(lfs(), &dir), 4);
    EXPECT_EQ(read_name(lfs(), &dir), "d");
    EXPECT_EQ(read_name(lfs(), &dir), "e");
    EXPECT_EQ(read_name(lfs(), &dir), "f");
    EXPECT_EQ(read_name(lfs(), &dir), "");
    // Five entries are now in the root, plus the two dot entries, although "a" was never returned
    // by this handle.
    EXPECT_EQ(lfs_dir_tell(lfs(), &dir), 7);
    EXPECT_EQ(lfs_dir_close(lfs(), &dir), 0);
    EXPECT_EQ(lfs()->mlist, nullptr);
}

// A handle that has read nothing yet lists entries made before its position
// from "." on; removing the entry it reads next leaves it reading the rest.
TEST_P(DirTest, OpenHandleKeepsItsListingWhenEntriesComeAndGoAtItsPosition) {
    ASSERT_EQ(lfs_mkdir(lfs(), "d"), 0);
    ASSERT_EQ(lfs_mkdir(lfs(), "d/m"), 0);
    lfs_dir_t dir;
    ASSERT_EQ(lfs_dir_open(lfs(), &dir, "d"), 0);
    ASSERT_EQ(lfs_mkdir(lfs(), "d/a"), 0);  // where the handle reads first
    ASSERT_EQ(lfs_mkdir(lfs(), "d/b"), 0);
    // Two entries were added, but the handle has not passed its dot entries yet, so its position
    // must not move.
    EXPECT_EQ(lfs_dir_tell(lfs(), &dir), 0);
    EXPECT_EQ(read_name(lfs(), &dir), ".");
    EXPECT_EQ(read_name(lfs(), &dir), "..");
    ASSERT_EQ(lfs_remove(lfs(), "d/a"), 0);  // the entry it reads next
    EXPECT_EQ(read_name(lfs(), &dir), "b");
    ASSERT_EQ(lfs_remove(lfs(), "d/m"), 0);
    EXPECT_EQ(read_name(lfs(), &dir), "");
    // The handle returned ".", ".." and "b". The removed "a" and "m" were never passed, so neither
    // counts.
    EXPECT_EQ(lfs_dir_tell(lfs(), &dir), 3);
    EXPECT_EQ(lfs_dir_close(lfs(), &dir), 0);
}

TEST_P(DirTest, CloseUnlinksOnlyItsOwnHandle) {
    ASSERT_EQ(lfs_mkdir(lfs(), "x"), 0);
    // Opening puts a handle at the head of the mount's list, so after the three opens it runs c,
    // b, a. Closing b has to link c straight to a.
    lfs_dir_t a, b, c;
    ASSERT_EQ(lfs_dir_open(lfs(), &a, "/"), 0);
    ASSERT_EQ(lfs_dir_open(lfs(), &b, "x"), 0);
    ASSERT_EQ(lfs_dir_open(lfs(), &c, "/"), 0);
    EXPECT_EQ(lfs_dir_close(lfs(), &b), 0);  // from the middle of the list
    EXPECT_EQ(lfs()->mlist, (struct lfs_mlist *)&c);
    EXPECT_EQ(c.next, (struct lfs_mlist *)&a);
    EXPECT_EQ(lfs_dir_close(lfs(), &b), 0);  // not open: nothing happens
    EXPECT_EQ(lfs_dir_close(lfs(), &c), 0);
    EXPECT_EQ(lfs_dir_close(lfs(), &a), 0);
    EXPECT_EQ(lfs()->mlist, nullptr);
}

TEST(DirNameMaxTest, RecordedNameMaxLimitsNewNames) {
    EmuBd bd;
    lfs_t lfs{};
    // Set before formatting so that the limit of 16 is written to the superblock. With 0 in the
    // configuration at mount time, the limit checked below can only come from the device.
    bd.cfg.name_max = 16;
    ASSERT_EQ(lfs_format(&lfs, &bd.cfg), 0);
    bd.cfg.name_max = 0;  // the superblock's limit applies on mount
    ASSERT_EQ(lfs_mount(&lfs, &bd.cfg), 0);
    const std::string name16(16, 'a'), name17(17, 'b');
    EXPECT_EQ(lfs_mkdir(&lfs, name17.c_str()), LFS_ERR_NAMETOOLONG);
    EXPECT_EQ(lfs_mkdir(&lfs, name16.c_str()), 0);
    // Renaming must apply the same limit as creating, and the listing below shows that the refused
    // rename left the old name in place.
    EXPECT_EQ(lfs_rename(&lfs, name16.c_str(), name17.c_str()), LFS_ERR_NAMETOOLONG);
    EXPECT_EQ(list_dir(&lfs, "/"), (std::vector<Entry>{{name16, LFS_TYPE_DIR}}));
    EXPECT_EQ(lfs_unmount(&lfs), 0);
}

using DirDeathTest = DirTest;

TEST_P(DirDeathTest, OpeningAnOpenHandleStopsTheProcess) {
    // In this style GoogleTest runs the test binary again for the death statement, so the child
    // goes through `SetUp` and the first open itself before it reaches the second open.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    lfs_dir_t dir;
    ASSERT_EQ(lfs_dir_open(lfs(), &dir, "/"), 0);
    // The pattern is a regular expression matched against the child's error output, hence the
    // escaped parentheses. It quotes the assertion in `lfs_dir_open`, so it must change along with
    // that text, and it needs a build with assertions enabled.
    EXPECT_DEATH(lfs_dir_open(lfs(), &dir, "/"),
                 "lfs_dir_open: Assertion `!lfs_mlist_isopen\\(lfs->mlist, "
                 "\\(struct lfs_mlist\\*\\)dir\\)' failed");
    // The process died in the child; here the handle is still open and needs closing.
    EXPECT_EQ(lfs_dir_close(lfs(), &dir), 0);
}

// A name longer than the limit only comes from a damaged image: reading it
// must fail instead of handing out a name without its NUL.
TEST(DirDamageTest, OverlongStoredNameIsCorruptNotUnterminated) {
    Mounted m(EmuGeometry{});
    ASSERT_EQ(lfs_mkdir(&m.lfs, "d"), 0);
    lfs_mdir_t root;
    // The entry is committed straight to the root's metadata pair, because `lfs_mkdir` and the
    // other path calls check the length of a new name.
    ASSERT_EQ(lfs_dir_fetch(&m.lfs, &root, m.lfs.root), 0);
    const std::string name(40, 'x');
    const lfs_block_t nowhere[2] = {0, 1};
    uint8_t pair_le[8];
    lfs_put_le32(pair_le, nowhere[0]);
    lfs_put_le32(pair_le + 4, nowhere[1]);
    // One past the last id in use, so the entry is appended and no existing id shifts.
    uint16_t id = root.count;
    // Order matters: the create tag makes room for the id before the name and the empty inline
    // content are attached to it.
    const struct lfs_commit_entry attrs[] = {
        {lfs_mktag(LFS_TYPE_CREATE, id, 0), nullptr},
        {lfs_mktag(LFS_TYPE_REG, id, (lfs_size_t)name.size()), name.data()},
        {lfs_mktag(LFS_TYPE_INLINESTRUCT, id, 0), nullptr},
    };
    ASSERT_EQ(lfs_dir_commit(&m.lfs, &root, attrs, 3), 0);

    lfs_dir_t dir;
    ASSERT_EQ(lfs_dir_open(&m.lfs, &dir, "/"), 0);
    lfs_info info;
    int res;
    // The dot entries and "d" are read normally and must be terminated; the loop then has to stop
    // on the damaged entry with an error and not with the end of the directory.
    while ((res = lfs_dir_read(&m.lfs, &dir, &info)) == 1) {
        EXPECT_LT(strnlen(info.name, sizeof(info.name)), sizeof(info.name));
    }
    EXPECT_EQ(res, LFS_ERR_CORRUPT);
    EXPECT_EQ(lfs_dir_close(&m.lfs, &dir), 0);
}

INSTANTIATE_TEST_SUITE_P(Geometries, DirTest, ::testing::Values(0, 1), geometry_name);
// The alias is a suite name of its own to GoogleTest, so it needs its own instantiation besides
// that of `DirTest`.
INSTANTIATE_TEST_SUITE_P(Geometries, DirDeathTest, ::testing::Values(0, 1),
                         geometry_name);

// --- scale ---------------------------------------------------------------

std::string numbered(const char *prefix, int i) {
    char buf[16];
    snprintf(buf, sizeof(buf), "%s%03d", prefix, i);
    return buf;
}

class DirScaleTest : public ::testing::TestWithParam<int> {
  protected:
    void SetUp() override {
        EmuGeometry g = geometry_by_index(GetParam());
        // 500 pairs use 1000 blocks, which leaves 200 for the root and for the chain of the parent
        // directory itself.
        g.block_count = 1200;  // 500 directories take a pair each
        fs = std::make_unique<Mounted>(g);
    }
    std::unique_ptr<Mounted> fs;
    lfs_t *lfs() { return &fs->lfs; }
};

TEST_P(DirScaleTest, FiveHundredSubdirectoriesSplitAndListOnceInOrder) {
    const int n = 500;
    ASSERT_EQ(lfs_mkdir(lfs(), "big"), 0);
    // Made in a scrambled order so that entries land in every pair of the chain.
    for (int k = 0; k < n; k++) {
        // 7 and 500 have no common factor, so k * 7 % 500 takes each value from 0 to 499 once: k =
        // 71 gives 497 and k = 72 gives 4.
        int i = (k * 7) % n;
        ASSERT_EQ(lfs_mkdir(lfs(), ("big/" + numbered("d", i)).c_str()), 0) << i;
    }

    // Run before and after the remount. A failed ASSERT in here leaves the lambda, not the whole
    // test.
    auto check = [&] {
        std::vector<Entry> got = list_dir(lfs(), "big");
        // The size is asserted first, because the loop below indexes `got` up to n - 1.
        ASSERT_EQ(got.size(), (size_t)n);
        for (int i = 0; i < n; i++) {
            EXPECT_EQ(got[i], (Entry{numbered("d", i), LFS_TYPE_DIR}));
            lfs_info info;
            ASSERT_EQ(lfs_stat(lfs(), ("big/" + numbered("d", i)).c_str(), &info), 0)
                << i;
            EXPECT_EQ(info.name, numbered("d", i));
            EXPECT_EQ(info.type, LFS_TYPE_DIR);
        }
    };
    check();

    // The directory really spans several pairs.
    lfs_dir_t dir;
    ASSERT_EQ(lfs_dir_open(lfs(), &dir, "big"), 0);
    // After opening, `dir.m` holds the first pair of the directory; its split flag says that the
    // entries go on in another pair.
    EXPECT_TRUE(dir.m.split);
    // Seeking across the split pairs lands on the right entry.
    ASSERT_EQ(lfs_dir_seek(lfs(), &dir, 2 + 437), 0);
    EXPECT_EQ(read_name(lfs(), &dir), numbered("d", 437));
    EXPECT_EQ(lfs_dir_seek(lfs(), &dir, 2 + n), LFS_ERR_INVAL);
    EXPECT_EQ(lfs_dir_close(lfs(), &dir), 0);

    fs->remount();
    check();
    ASSERT_EQ(lfs_mkdir(lfs(), "big/d250/inside"), 0);
    EXPECT_EQ(list_dir(lfs(), "big/d250"),
              (std::vector<Entry>{{"inside", LFS_TYPE_DIR}}));

    // Trailing "/" into the first, a middle and the last pair of the chain.
    for (const char *p : {"big/c/", "big/d250a/", "big/e//"}) {
        ASSERT_EQ(lfs_mkdir(lfs(), p), 0) << p;
    }
    std::vector<Entry> got = list_dir(lfs(), "big");
    ASSERT_EQ(got.size(), (size_t)n + 3);
    // "c" takes index 0, so "d000" to "d249" fill 1 to 250, "d250a" is at 251 and "d250" at 252.
    // "e" is last, at 502.
    EXPECT_EQ(got[0].name, "c");
    EXPECT_EQ(got[251].name, "d250a");  // a longer name sorts before its prefix
    EXPECT_EQ(got[252].name, "d250");
    EXPECT_EQ(got[n + 2].name, "e");
}

TEST_P(DirScaleTest, TwentyLevelsDeep) {
    const int depth = 20;
    std::string path;
    for (int i = 0; i < depth; i++) {
        path += (i ? "/" : "") + numbered("n", i);
        ASSERT_EQ(lfs_mkdir(lfs(), path.c_str()), 0) << path;
    }
    ASSERT_EQ(lfs_mkdir(lfs(), (path + "/leaf").c_str()), 0);

    auto check = [&] {
        // Rebuilt one component at a time, so that the listing of a parent and the stat of its
        // child are checked at each depth on the way down.
        std::string p;
        for (int i = 0; i < depth; i++) {
            // At depth 0 the path is still empty, and the parent to list is the root.
            std::string parent = i ? p : "/";
            EXPECT_EQ(list_dir(lfs(), parent.c_str()),
                      (std::vector<Entry>{{numbered("n", i), LFS_TYPE_DIR}}))
                << parent;
            p += (i ? "/" : "") + numbered("n", i);
            lfs_info info;
            ASSERT_EQ(lfs_stat(lfs(), p.c_str(), &info), 0) << p;
            EXPECT_EQ(info.name, numbered("n", i));
        }
        EXPECT_EQ(list_dir(lfs(), p.c_str()),
                  (std::vector<Entry>{{"leaf", LFS_TYPE_DIR}}));
        // ".." walks back up by the text of the path
        lfs_info info;
        // The first ".." cancels "leaf" and the second cancels "n019", which leaves "n018", number
        // depth - 2.
        ASSERT_EQ(lfs_stat(lfs(), (p + "/leaf/../..").c_str(), &info), 0);
        EXPECT_EQ(info.name, numbered("n", depth - 2));
    };
    check();
    fs->remount();
    check();
}

// A parent whose entries span two pairs, the new name sorting into the first:
// the chain is extended by one commit and the entry named by another. A cut
// anywhere leaves either no new directory and no orphan pair, or the
// complete directory.
TEST_P(DirScaleTest, PowerCutDuringMkdirIntoSplitParent) {
    const EmuGeometry g = geometry_by_index(GetParam());
    // The attribute makes six entries too big for one pair. With a block of 4096 bytes it is 1000
    // bytes long, and 6 * 1000 is more than a block holds. The split is asserted below, so a
    // geometry where this fails cannot pass unnoticed.
    const lfs_size_t bloat = std::min<lfs_size_t>(1000, g.block_size / 3);
    const std::vector<uint8_t> filler(bloat, 0x5a);
    for (lfs_size_t torn : {(lfs_size_t)0, g.prog_size / 2}) {
        // There is no upper bound here: the cut moves later until `lfs_mkdir` completes with the
        // power still on. The assert below stops a loop that never gets there.
        for (uint64_t cut = 1;; cut++) {
            ASSERT_LT(cut, 1000u);
            SCOPED_TRACE("torn " + std::to_string(torn) + ", cut at " +
                         std::to_string(cut));
            // A new filesystem for each cut, so that the interrupted call starts from the same
            // state and the cut point is the only difference.
            Mounted m(g);
            lfs_t *lfs = &m.lfs;
            ASSERT_EQ(lfs_mkdir(lfs, "big"), 0);
            for (int i = 0; i < 6; i++) {
                std::string p = "big/" + numbered("d", i);
                ASSERT_EQ(lfs_mkdir(lfs, p.c_str()), 0);
                ASSERT_EQ(lfs_setattr(lfs, p.c_str(), 'p', filler.data(), bloat), 0);
            }
            lfs_dir_t dir;
            ASSERT_EQ(lfs_dir_open(lfs, &dir, "big"), 0);
            ASSERT_TRUE(dir.m.split);  // "a" goes into a pair that is not the last
            ASSERT_EQ(lfs_dir_close(lfs, &dir), 0);
            const int32_t size_before = lfs_fs_size(lfs);

            m.bd->cut_power_after(cut, torn);
            // The result is ignored on purpose, since the call may fail at the cut; what counts is
            // the state found after the remount.
            lfs_mkdir(lfs, "big/a");
            // Has to be read before the power is restored, or it would be true for an interrupted
            // call too.
            const bool finished = m.bd->powered();
            m.bd->restore_power();
            m.remount();
            // the next change runs the consistency pass
            EXPECT_EQ(lfs_mkdir(lfs, "big"), LFS_ERR_EXIST);
            // Removing the probe again gives its blocks back, so the size comparison below still
            // measures "big/a" alone.
            ASSERT_EQ(lfs_mkdir(lfs, "probe"), 0);
            ASSERT_EQ(lfs_remove(lfs, "probe"), 0);

            lfs_info info;
            const bool made = lfs_stat(lfs, "big/a", &info) == 0;
            // Checked in one direction only: a cut after the commit that names the entry may leave
            // the directory made although the call did not finish.
            if (finished) {
                EXPECT_TRUE(made);
            }
            EXPECT_FALSE(lfs_gstate_has_orphans(&lfs->gstate));
            // A complete new directory adds its pair of two blocks. A pair left in the chain
            // without an entry would show up here as two blocks too many.
            EXPECT_EQ(lfs_fs_size(lfs), size_before + (made ? 2 : 0));
            std::vector<Entry> got = list_dir(lfs, "big");
            EXPECT_EQ(got.size(), made ? 7u : 6u);
            if (made) {
                EXPECT_EQ(got[0], (Entry{"a", LFS_TYPE_DIR}));
                EXPECT_EQ(lfs_mkdir(lfs, "big/a/x"), 0);
                EXPECT_EQ(list_dir(lfs, "big/a"),
                          (std::vector<Entry>{{"x", LFS_TYPE_DIR}}));
            }
            // A failure also ends the loop, so that one fault is not reported again for the later
            // cuts.
            if (finished || HasFailure()) {
                EXPECT_GT(cut, 2u);  // both commits were cut at least once
                break;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Geometries, DirScaleTest, ::testing::Values(0, 1),
                         geometry_name);

}  // namespace
