// Removing and renaming: the refusals, unlinking and freeing the pair of a
// removed or replaced directory, renames within one pair and between pairs
// (content and attributes kept, no pending move left), open handles that
// follow their entries, and power cuts in the middle of either operation.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "lfs.h"
#include "lfs_fixture.h"
#include "lfs_records.h"

using iwtest::EmuBd;
using iwtest::EmuGeometry;
using iwtest::geometry_by_index;
using iwtest::geometry_name;

namespace {

// Builds n bytes that repeat with a period of 23. Since 23 does not divide a power of two, content
// displaced by a power-of-two distance does not match itself, and different seeds tell files
// apart.
std::string pattern(size_t n, char seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++) {
        s[i] = (char)(seed + (char)(i % 23));
    }
    return s;
}

// Helpers over the mounted `lfs` and the emulated device `bd` inherited from the base fixture. The
// readers return errors as text or report them through EXPECT, so they can be used inside
// comparisons, where an ASSERT could not return a value.
class EntryTest : public iwtest::GeometryTest {
  protected:
    // A new device, for tests that run a table of cases.
    void fresh() { SetUp(); }

    void write_file(const char *path, const std::string &content) {
        ASSERT_EQ(iwtest::write_file(&lfs, path, content), 0) << path;
    }
    // Content of a file, or "<error N>" when it cannot be opened.
    std::string read_file(const char *path) {
        lfs_file_t f;
        int err = lfs_file_open(&lfs, &f, path, LFS_O_RDONLY);
        if (err) {
            return "<error " + std::to_string(err) + ">";
        }
        std::string out = read_handle(&f);
        EXPECT_EQ(lfs_file_close(&lfs, &f), 0);
        return out;
    }
    std::string read_handle(lfs_file_t *f) {
        std::string out;
        // Rewinding first lets the same handle be read again and again, whatever position the last
        // call left. Afterwards the handle stands at the end of the file.
        EXPECT_EQ(lfs_file_rewind(&lfs, f), 0);
        char buf[256];
        int32_t n;
        while ((n = lfs_file_read(&lfs, f, buf, sizeof(buf))) > 0) {
            out.append(buf, (size_t)n);
        }
        // The loop also stops on a negative result, so this separates a read error from a normal
        // end of file.
        EXPECT_EQ(n, 0);
        return out;
    }
    // Names come back in the order the directory yields them, which is the stored sort order, so
    // callers compare against ordered lists and check the sorting as well.
    std::vector<std::string> names(const char *path) {
        std::vector<std::string> out;
        lfs_dir_t dir;
        EXPECT_EQ(lfs_dir_open(&lfs, &dir, path), 0) << path;
        lfs_info info;
        while (lfs_dir_read(&lfs, &dir, &info) == 1) {
            // The two dot entries are dropped, so an empty directory gives an empty list.
            if (strcmp(info.name, ".") && strcmp(info.name, "..")) {
                out.push_back(info.name);
            }
        }
        EXPECT_EQ(lfs_dir_close(&lfs, &dir), 0);
        return out;
    }
    std::set<lfs_block_t> blocks_in_use() { return iwtest::blocks_in_use(&lfs); }
    // The first pair of a directory, as a handle sees it.
    std::pair<lfs_block_t, lfs_block_t> head_of(const char *path) {
        lfs_dir_t dir;
        EXPECT_EQ(lfs_dir_open(&lfs, &dir, path), 0);
        // The two block numbers are copied out before the handle is closed, so callers can keep
        // them after the directory itself is gone.
        std::pair<lfs_block_t, lfs_block_t> head{dir.head[0], dir.head[1]};
        EXPECT_EQ(lfs_dir_close(&lfs, &dir), 0);
        return head;
    }
    std::string get_attr(const char *path, uint8_t type) {
        char buf[64];
        int32_t n = lfs_getattr(&lfs, path, type, buf, sizeof(buf));
        // n doubles as the length of the text in buf, which suits the 4-byte attributes read here.
        // A failure becomes "<error N>", so a missing attribute can be compared like a value.
        return n < 0 ? "<error " + std::to_string(n) + ">" : std::string(buf, (size_t)n);
    }
    bool exists(const char *path) { return iwtest::exists(&lfs, path); }
};

// --- remove --------------------------------------------------------------

TEST_P(EntryTest, RemoveRefusals) {
    ASSERT_EQ(lfs_mkdir(&lfs, "d"), 0);
    write_file("d/f", "x");
    write_file("f", "y");
    // The first three paths resolve to the root, which cannot be removed; "d/.." gets there by
    // cancelling d. "f/x" fails because it descends through a file, and a trailing slash does not
    // change what "d/" names.
    const struct {
        const char *path;
        int result;
    } cases[] = {
        {"/", LFS_ERR_INVAL},         {"", LFS_ERR_INVAL},
        {"d/..", LFS_ERR_INVAL},      {"missing", LFS_ERR_NOENT},
        {"missing/x", LFS_ERR_NOENT}, {"d/g", LFS_ERR_NOENT},
        {"f/x", LFS_ERR_NOTDIR},      {"d", LFS_ERR_NOTEMPTY},
        {"d/", LFS_ERR_NOTEMPTY},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(lfs_remove(&lfs, c.path), c.result) << c.path;
    }
    // None of the refused calls may have changed the tree.
    EXPECT_EQ(names("/"), (std::vector<std::string>{"d", "f"}));
    EXPECT_EQ(read_file("d/f"), "x");
}

TEST_P(EntryTest, RemovedDirectoryPairIsUnlinkedAndFreed) {
    // Pairs are chained newest first behind the root: z, d, a. Removing d
    // must leave z leading to a.
    for (const char *name : {"a", "d", "z"}) {
        ASSERT_EQ(lfs_mkdir(&lfs, name), 0);
    }
    // The files in a and z make both neighbours of d in the chain recognisable by content after d
    // is unlinked.
    write_file("a/in", "inside a");
    write_file("z/in", "inside z");
    write_file("d/f", pattern(3000, 'f'));
    EXPECT_EQ(lfs_remove(&lfs, "d"), LFS_ERR_NOTEMPTY);
    // Taken while d/f exists, so the comparison after its removal shows that the 3000 bytes lived
    // in blocks of their own and were released.
    const int32_t size_with_file = lfs_fs_size(&lfs);
    ASSERT_EQ(lfs_remove(&lfs, "d/f"), 0);
    EXPECT_LT(lfs_fs_size(&lfs), size_with_file);  // the file's blocks are free

    // The pair has to be noted now, because once d is removed no path leads to it.
    auto head = head_of("d");
    const int32_t size_before = lfs_fs_size(&lfs);
    std::set<lfs_block_t> before = blocks_in_use();
    // Without this, finding neither block in use after the removal would prove nothing.
    ASSERT_TRUE(before.count(head.first) && before.count(head.second));

    ASSERT_EQ(lfs_remove(&lfs, "d"), 0);
    // Run once on the live state and once after a remount, so a result that exists in memory but
    // was never written to disk fails the second time.
    auto check = [&] {
        EXPECT_FALSE(exists("d"));
        std::set<lfs_block_t> after = blocks_in_use();
        EXPECT_EQ(after.count(head.first) + after.count(head.second), 0u);
        // A metadata pair is two blocks, and the directory was already empty, so exactly two must
        // be released.
        EXPECT_EQ(lfs_fs_size(&lfs), size_before - 2);
        EXPECT_FALSE(lfs_gstate_has_orphans(&lfs.gstate));
        EXPECT_EQ(names("/"), (std::vector<std::string>{"a", "z"}));
        EXPECT_EQ(read_file("a/in"), "inside a");
        EXPECT_EQ(read_file("z/in"), "inside z");
    };
    check();
    remount();
    check();
    // the name is free again
    ASSERT_EQ(lfs_mkdir(&lfs, "d"), 0);
    // The new d must start empty even though an earlier directory of that name had held a file.
    EXPECT_TRUE(names("d").empty());
}

TEST_P(EntryTest, RemovedFileFreesItsBlocks) {
    write_file("keep", "k");
    // Measured with just "keep" present: writing "big" must raise the size and removing it must
    // bring back exactly this figure.
    const int32_t size_before = lfs_fs_size(&lfs);
    write_file("big", pattern(5000, 'b'));
    EXPECT_GT(lfs_fs_size(&lfs), size_before);
    ASSERT_EQ(lfs_remove(&lfs, "big"), 0);
    EXPECT_EQ(lfs_fs_size(&lfs), size_before);
    EXPECT_FALSE(exists("big"));
    remount();
    EXPECT_EQ(names("/"), (std::vector<std::string>{"keep"}));
}

// --- rename --------------------------------------------------------------

TEST_P(EntryTest, RenameRefusals) {
    ASSERT_EQ(lfs_mkdir(&lfs, "d"), 0);
    write_file("f", "y");
    // At 33 characters this name is over the limit. The table uses it at the top level and below
    // d, so the length check must look at the last path component rather than at the whole path.
    const std::string name33(33, 'n');
    const struct {
        const char *from;
        std::string to;
        int result;
    } cases[] = {
        {"/", "x", LFS_ERR_INVAL},          {"", "x", LFS_ERR_INVAL},
        {"f", "/", LFS_ERR_INVAL},          {"d", "", LFS_ERR_INVAL},
        {"missing", "x", LFS_ERR_NOENT},    {"f", "missing/x", LFS_ERR_NOENT},
        {"f/x", "x", LFS_ERR_NOTDIR},       {"f", "f/x", LFS_ERR_NOTDIR},
        {"f", name33, LFS_ERR_NAMETOOLONG}, {"f", "d/" + name33, LFS_ERR_NAMETOOLONG},
        {"f", "d", LFS_ERR_ISDIR},          {"d", "f", LFS_ERR_ISDIR},
    };
    for (const auto &c : cases) {
        // The counters are cleared for each case, so the sum below belongs to this one rename. A
        // refusal has to be decided before anything is programmed or erased.
        bd->reset_counters();
        EXPECT_EQ(lfs_rename(&lfs, c.from, c.to.c_str()), c.result)
            << c.from << " -> " << c.to;
        EXPECT_EQ(bd->progs + bd->erases, 0u) << c.from << " -> " << c.to;
    }
    // "f" onto "d" and "d" onto "f" are both refused with the same error, and both entries must
    // still be there under their own names.
    EXPECT_EQ(names("/"), (std::vector<std::string>{"d", "f"}));
    EXPECT_EQ(read_file("f"), "y");
}

TEST_P(EntryTest, RenameToItselfWritesNothing) {
    ASSERT_EQ(lfs_mkdir(&lfs, "d"), 0);
    write_file("d/f", "content");
    // Source and target are the same entry, partly spelled differently: doubled slashes, "."
    // components and leading or trailing slashes must be resolved before the two are compared.
    const struct {
        const char *from, *to;
    } cases[] = {{"d/f", "d/f"}, {"/d//f", "d/./f"}, {"d", "d"}, {"d", "/d/"}};
    for (const auto &c : cases) {
        bd->reset_counters();
        EXPECT_EQ(lfs_rename(&lfs, c.from, c.to), 0) << c.from;
        // Success alone is not enough: a rename to itself must return 0 without a commit.
        EXPECT_EQ(bd->progs + bd->erases, 0u) << c.from;
    }
    EXPECT_EQ(read_file("d/f"), "content");
}

TEST_P(EntryTest, RenameWithinDirectoryKeepsContentAndAttributes) {
    // "b" sorts before the old name m and "y" after it, so the new entry is placed on either side
    // of the one being removed. "ma" extends the old name and, under the order described below,
    // also sorts in front of it.
    const struct {
        const char *to;
        size_t size;  // inline and in blocks
    } cases[] = {{"b", 10}, {"b", 3000}, {"y", 10}, {"y", 3000}, {"ma", 10}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.to) + " " + std::to_string(c.size));
        fresh();
        write_file("a", "first");
        write_file("m", pattern(c.size, 'm'));
        write_file("z", "last");
        ASSERT_EQ(lfs_setattr(&lfs, "m", 't', "TIME", 4), 0);
        // z has an attribute of the same type with another value, so attributes that ended up on
        // the neighbour while entries shift would be noticed.
        ASSERT_EQ(lfs_setattr(&lfs, "z", 't', "ZZZZ", 4), 0);

        ASSERT_EQ(lfs_rename(&lfs, "m", c.to), 0);
        auto check = [&] {
            std::vector<std::string> want = {"a", c.to, "z"};
            std::sort(
                want.begin(), want.end(), [](const std::string &x, const std::string &y) {
                    // the core's order: a longer name sorts before its prefix
                    int r = memcmp(x.data(), y.data(), std::min(x.size(), y.size()));
                    // When one name is a prefix of the other, memcmp over the common length gives
                    // 0 and the length decides: "ma" (2) comes before "m" (1).
                    return r != 0 ? r < 0 : x.size() > y.size();
                });
            EXPECT_EQ(names("/"), want);
            EXPECT_FALSE(exists("m"));
            EXPECT_EQ(read_file(c.to), pattern(c.size, 'm'));
            EXPECT_EQ(get_attr(c.to, 't'), "TIME");
            EXPECT_EQ(get_attr("z", 't'), "ZZZZ");
            EXPECT_EQ(read_file("a"), "first");
        };
        check();
        remount();
        check();
    }
}

TEST_P(EntryTest, RenameAcrossDirectoriesLeavesNoPendingMove) {
    ASSERT_EQ(lfs_mkdir(&lfs, "from"), 0);
    ASSERT_EQ(lfs_mkdir(&lfs, "to"), 0);
    // A subdirectory is moved as well as a file, with a leaf inside it to show that its contents
    // stay reachable through the new path.
    ASSERT_EQ(lfs_mkdir(&lfs, "from/sub"), 0);
    write_file("from/sub/leaf", "leaf");
    write_file("from/f", pattern(2000, 'f'));
    write_file("from/stay", "stay");
    ASSERT_EQ(lfs_setattr(&lfs, "from/f", 'c', "CCCC", 4), 0);

    ASSERT_EQ(lfs_rename(&lfs, "from/f", "to/g"), 0);
    // A move between pairs takes more than one commit and is recorded in the global state
    // meanwhile. Once the call returns, neither copy of that state may still show it.
    EXPECT_FALSE(lfs_gstate_has_move(&lfs.gstate));
    EXPECT_FALSE(lfs_gstate_has_move(&lfs.gstate_disk));
    ASSERT_EQ(lfs_rename(&lfs, "from/sub", "to/sub2"), 0);
    EXPECT_FALSE(lfs_gstate_has_move(&lfs.gstate));
    EXPECT_FALSE(lfs_gstate_has_move(&lfs.gstate_disk));

    auto check = [&] {
        EXPECT_EQ(names("from"), (std::vector<std::string>{"stay"}));
        EXPECT_EQ(names("to"), (std::vector<std::string>{"g", "sub2"}));
        EXPECT_EQ(read_file("to/g"), pattern(2000, 'f'));
        EXPECT_EQ(get_attr("to/g", 'c'), "CCCC");
        EXPECT_EQ(read_file("to/sub2/leaf"), "leaf");
        EXPECT_EQ(read_file("from/stay"), "stay");
    };
    check();
    remount();
    // After a remount the state has been rebuilt from the disk, so a move left behind there would
    // reappear here.
    EXPECT_FALSE(lfs_gstate_has_move(&lfs.gstate));
    check();
    // and back up to the root, a directory over its own parent's level
    ASSERT_EQ(lfs_rename(&lfs, "to/sub2", "top"), 0);
    EXPECT_EQ(read_file("top/leaf"), "leaf");
    // "top" is listed before "to" because a longer name sorts before its prefix.
    EXPECT_EQ(names("/"), (std::vector<std::string>{"from", "top", "to"}));
}

TEST_P(EntryTest, RenameOverFileReplacesItAndFreesItsBlocks) {
    for (bool across : {false, true}) {
        SCOPED_TRACE(across ? "across directories" : "same directory");
        fresh();
        ASSERT_EQ(lfs_mkdir(&lfs, "d"), 0);
        // In both cases the target is the root's "dst"; the source lies either in the same
        // directory or in d.
        const char *src = across ? "d/src" : "src";
        write_file(src, pattern(3000, 's'));
        ASSERT_EQ(lfs_setattr(&lfs, src, 't', "SSSS", 4), 0);
        // Measured with the source but without the target. After the rename the size must be back
        // at this value, so the target's 5000 bytes are released and the source's blocks are
        // neither copied nor lost.
        const int32_t size_without_dst = lfs_fs_size(&lfs);
        write_file("dst", pattern(5000, 'd'));
        ASSERT_EQ(lfs_setattr(&lfs, "dst", 'x', "XXXX", 4), 0);

        ASSERT_EQ(lfs_rename(&lfs, src, "dst"), 0);
        auto check = [&] {
            EXPECT_FALSE(exists(src));
            EXPECT_EQ(read_file("dst"), pattern(3000, 's'));
            EXPECT_EQ(get_attr("dst", 't'), "SSSS");
            // The target's own attribute must disappear with the replaced file rather than pass to
            // the one that takes its name.
            EXPECT_EQ(get_attr("dst", 'x'),
                      "<error " + std::to_string(LFS_ERR_NOATTR) + ">");
            EXPECT_EQ(lfs_fs_size(&lfs), size_without_dst);
            EXPECT_FALSE(lfs_gstate_has_move(&lfs.gstate));
        };
        check();
        remount();
        check();
    }
}

TEST_P(EntryTest, DirectoryOverEmptyDirectoryReplacesItAndUnlinksItsPair) {
    for (bool across : {false, true}) {
        SCOPED_TRACE(across ? "across directories" : "same directory");
        fresh();
        ASSERT_EQ(lfs_mkdir(&lfs, "p"), 0);
        const char *src = across ? "p/x" : "x";
        ASSERT_EQ(lfs_mkdir(&lfs, src), 0);
        write_file((std::string(src) + "/child").c_str(), "child");
        ASSERT_EQ(lfs_mkdir(&lfs, "y"), 0);
        // Both pairs are noted beforehand: afterwards y must lead to the source's pair, while its
        // own former pair must be out of use.
        auto old_head = head_of("y");
        auto src_head = head_of(src);
        const int32_t size_before = lfs_fs_size(&lfs);

        ASSERT_EQ(lfs_rename(&lfs, src, "y"), 0);
        auto check = [&] {
            EXPECT_FALSE(exists(src));
            EXPECT_EQ(names("y"), (std::vector<std::string>{"child"}));
            EXPECT_EQ(read_file("y/child"), "child");
            // The directory is moved by reference: y now points to the very pair that the source
            // had, so its contents need no copying.
            EXPECT_EQ(head_of("y"), src_head);
            std::set<lfs_block_t> used = blocks_in_use();
            EXPECT_EQ(used.count(old_head.first) + used.count(old_head.second), 0u);
            // The two blocks that go are the old pair of y; the source's pair is still in use
            // under the new name.
            EXPECT_EQ(lfs_fs_size(&lfs), size_before - 2);
            EXPECT_FALSE(lfs_gstate_has_orphans(&lfs.gstate));
            EXPECT_FALSE(lfs_gstate_has_move(&lfs.gstate));
        };
        check();
        remount();
        check();
    }
}

TEST_P(EntryTest, DirectoryOverNonEmptyDirectoryIsRefused) {
    ASSERT_EQ(lfs_mkdir(&lfs, "x"), 0);
    ASSERT_EQ(lfs_mkdir(&lfs, "y"), 0);
    write_file("x/a", "xa");
    // A single entry, here a subdirectory, is enough to make y non-empty.
    ASSERT_EQ(lfs_mkdir(&lfs, "y/inner"), 0);
    bd->reset_counters();
    EXPECT_EQ(lfs_rename(&lfs, "x", "y"), LFS_ERR_NOTEMPTY);
    // The emptiness of the target has to be checked before the first write, so the refusal leaves
    // neither a commit nor an orphan count behind.
    EXPECT_EQ(bd->progs + bd->erases, 0u);
    EXPECT_FALSE(lfs_gstate_has_orphans(&lfs.gstate));
    EXPECT_EQ(names("x"), (std::vector<std::string>{"a"}));
    EXPECT_EQ(names("y"), (std::vector<std::string>{"inner"}));
}

// --- open handles --------------------------------------------------------

TEST_P(EntryTest, OpenHandlesFollowTheirEntriesThroughOtherChanges) {
    ASSERT_EQ(lfs_mkdir(&lfs, "sub"), 0);
    for (const char *name : {"a", "b", "c", "d", "e", "f", "g", "h"}) {
        write_file(name, std::string("content of ") + name);
    }
    // b, d and h sit at the low end, the middle and the high end of the names, so each change
    // below shifts the handles differently.
    lfs_file_t hb, hd, hh;
    ASSERT_EQ(lfs_file_open(&lfs, &hb, "b", LFS_O_RDONLY), 0);
    ASSERT_EQ(lfs_file_open(&lfs, &hd, "d", LFS_O_RDWR), 0);
    ASSERT_EQ(lfs_file_open(&lfs, &hh, "h", LFS_O_RDONLY), 0);
    auto check = [&](const char *step) {
        SCOPED_TRACE(step);
        EXPECT_EQ(read_handle(&hb), "content of b");
        EXPECT_EQ(read_handle(&hd), "content of d");
        EXPECT_EQ(read_handle(&hh), "content of h");
    };
    // Every later entry moves down by one place: b goes from 1 to 0 and d from 3 to 2. A handle
    // that kept its old position would now read its neighbour.
    ASSERT_EQ(lfs_remove(&lfs, "a"), 0);  // below every handle
    check("remove a");
    // Position counts follow from the sort order: the list b c d e f g h sub becomes b d e f g h i
    // sub. So b stays at 0, d drops from 2 to 1 and h from 6 to 5.
    ASSERT_EQ(lfs_rename(&lfs, "c", "i"), 0);  // from between b and d to the end
    check("rename c i");
    // "bb" sorts before "b", which pushes b from 0 to 1 and d from 1 to 2. h stays at 5, because
    // one entry arrives below it and one leaves.
    ASSERT_EQ(lfs_rename(&lfs, "g", "bb"), 0);  // from above d to below b
    check("rename g bb");
    ASSERT_EQ(lfs_rename(&lfs, "e", "sub/e"), 0);  // out of the pair
    check("rename e sub/e");
    // "h2" sorts just before "h", so the entry is first placed next to an open handle's entry and
    // then removed from there, which moves h down once more.
    ASSERT_EQ(lfs_rename(&lfs, "f", "h2"), 0);
    ASSERT_EQ(lfs_remove(&lfs, "h2"), 0);
    check("remove f as h2");

    // A write through a handle still lands on its own entry.
    ASSERT_EQ(lfs_file_seek(&lfs, &hd, 0, LFS_SEEK_END), 12);
    // The seek returned 12, the length of "content of d", so the new byte is appended. It is the
    // close below that must bring it to disk, under the entry's current position.
    ASSERT_EQ(lfs_file_write(&lfs, &hd, "!", 1), 1);
    EXPECT_EQ(lfs_file_close(&lfs, &hd), 0);
    EXPECT_EQ(lfs_file_close(&lfs, &hb), 0);
    EXPECT_EQ(lfs_file_close(&lfs, &hh), 0);
    remount();
    EXPECT_EQ(names("/"), (std::vector<std::string>{"bb", "b", "d", "h", "i", "sub"}));
    EXPECT_EQ(read_file("d"), "content of d!");
    EXPECT_EQ(read_file("bb"), "content of g");
    EXPECT_EQ(read_file("i"), "content of c");
    EXPECT_EQ(read_file("sub/e"), "content of e");
    EXPECT_EQ(read_file("b"), "content of b");
    EXPECT_EQ(read_file("h"), "content of h");
}

TEST_P(EntryTest, HandleOfDeletedEntryClosesWithoutCommitting) {
    const struct {
        const char *what;
        bool by_rename;  // replaced by a rename instead of removed
    } cases[] = {{"removed", false}, {"replaced by rename", true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        fresh();
        write_file("other", "other");
        lfs_file_t f;
        ASSERT_EQ(lfs_file_open(&lfs, &f, "x", LFS_O_RDWR | LFS_O_CREAT), 0);
        // The data is written to the handle but not synced, so the close would normally have
        // something to commit.
        ASSERT_EQ(lfs_file_write(&lfs, &f, "pending", 7), 7);
        if (c.by_rename) {
            ASSERT_EQ(lfs_rename(&lfs, "other", "x"), 0);
        } else {
            ASSERT_EQ(lfs_remove(&lfs, "x"), 0);
        }
        // Cleared after the remove or rename, so that just the close is measured.
        bd->reset_counters();
        // The entry is gone, so close must succeed and drop the 7 pending bytes. Committing them
        // would bring x back or, in the rename case, overwrite the file that took its place.
        EXPECT_EQ(lfs_file_close(&lfs, &f), 0);
        EXPECT_EQ(bd->progs + bd->erases, 0u);
        auto check = [&] {
            if (c.by_rename) {
                EXPECT_EQ(names("/"), (std::vector<std::string>{"x"}));
                EXPECT_EQ(read_file("x"), "other");
            } else {
                EXPECT_EQ(names("/"), (std::vector<std::string>{"other"}));
            }
        };
        check();
        remount();
        check();
    }
}

TEST_P(EntryTest, DirectoryCannotMoveIntoItsOwnSubtree) {
    ASSERT_EQ(lfs_mkdir(&lfs, "a"), 0);
    ASSERT_EQ(lfs_mkdir(&lfs, "a/b"), 0);
    write_file("a/b/f", "kept");
    write_file("g", "file");
    struct Case {
        const char *from, *to;
        int expected;
    };
    // The check has to work on resolved paths: "//a/./b/x" lies below a, and "a/b/c/../d" lies
    // below a/b although c does not exist. The last row differs, since g is a file and the path
    // through it fails earlier with NOTDIR.
    const Case cases[] = {
        {"a", "a/c", LFS_ERR_INVAL},         {"a", "a/b/c", LFS_ERR_INVAL},
        {"/a/", "//a/./b/x", LFS_ERR_INVAL}, {"a/b", "a/b/c/../d", LFS_ERR_INVAL},
        {"g", "g/x", LFS_ERR_NOTDIR},
    };
    for (const Case &c : cases) {
        bd->reset_counters();
        EXPECT_EQ(lfs_rename(&lfs, c.from, c.to), c.expected) << c.from << " -> " << c.to;
        EXPECT_EQ(bd->progs, 0u) << c.from << " -> " << c.to;
    }
    // Moving next to itself, or out of a cancelled path, is still a rename.
    ASSERT_EQ(lfs_rename(&lfs, "a/b", "a/b/../c"), 0);
    remount();
    // "a/b/../c" begins with the source's own path but resolves to a/c, a sibling, so a plain
    // prefix comparison would have refused it.
    EXPECT_EQ(read_file("a/c/f"), "kept");
}

INSTANTIATE_TEST_SUITE_P(Geometries, EntryTest, ::testing::Values(0, 1), geometry_name);

// --- power cuts ----------------------------------------------------------

// Cuts the power at every program or erase of one operation in turn (the
// cutting program dropped whole, or torn after half a program unit), then
// mounts again and lets the next change run the consistency pass. The
// preparation runs with a growing number of filler commits, so that the
// operation's own commits meet logs at every degree of fullness and some of
// them compact or split.
class PowerCutTest : public ::testing::TestWithParam<int> {
  protected:
    // prepare(lfs, fill) builds the starting state, act(lfs) is the operation under test, and
    // check(lfs, finished) inspects the result after the remount. prepare runs anew for every cut,
    // so it must give the same state for the same fill; otherwise the cut numbers would not line
    // up from one round to the next.
    template <typename Prepare, typename Act, typename Check>
    void at_every_cut(Prepare prepare, Act act, Check check) {
        const EmuGeometry g = geometry_by_index(GetParam());
        const int max_fill = 36;  // a whole log's worth of filler commits
        uint64_t most_cuts = 0;
        int compacting_runs = 0;
        // Levels 0 to 36 with two torn sizes make 74 runs, and each run repeats the operation once
        // per cut point and then once uncut.
        for (int fill = 0; fill <= max_fill; fill++) {
            for (lfs_size_t torn : {(lfs_size_t)0, g.prog_size / 2}) {
                // There is no fixed upper bound: the loop ends with the first round in which the
                // operation completes before its cut. The assertion below stops an operation that
                // never does.
                for (uint64_t cut = 1;; cut++) {
                    ASSERT_LT(cut, 1000u) << "the operation never finished";
                    SCOPED_TRACE("fill " + std::to_string(fill) + ", torn " +
                                 std::to_string(torn) + ", power cut at operation " +
                                 std::to_string(cut));
                    // A new device for every round, so that damage from one cut cannot carry over
                    // into the next.
                    EmuBd bd(g);
                    lfs_t lfs{};
                    ASSERT_EQ(lfs_format(&lfs, &bd.cfg), 0);
                    ASSERT_EQ(lfs_mount(&lfs, &bd.cfg), 0);
                    prepare(&lfs, fill);
                    // A failed ASSERT inside prepare returns from that callback alone, so the
                    // failure has to be picked up here before acting on a half-built state.
                    if (HasFatalFailure()) {
                        lfs_unmount(&lfs);
                        return;
                    }
                    // Armed after the preparation, so formatting, mounting and filler commits run
                    // with full power and the cut falls within act.
                    bd.cut_power_after(cut, torn);
                    const uint64_t erases_before = bd.erases;
                    // The operation's result is not looked at, because with the power cut it may
                    // well report an error; what counts is the state found after the remount.
                    act(&lfs);
                    const bool act_erased = bd.erases > erases_before;
                    // Must be read before restore_power: afterwards the device has power again and
                    // a cut round would look like a finished one.
                    const bool finished = bd.powered();
                    bd.restore_power();
                    // Drops the in-memory state, so the mount that follows sees nothing but what
                    // reached the device.
                    lfs_unmount(&lfs);
                    ASSERT_EQ(lfs_mount(&lfs, &bd.cfg), 0);
                    // Removing a missing name is a modifying call that leaves the tree alone. It
                    // is there to make the consistency pass run, after which no move or orphan may
                    // be left.
                    EXPECT_EQ(lfs_remove(&lfs, "probe-that-does-not-exist"),
                              LFS_ERR_NOENT);
                    EXPECT_FALSE(lfs_gstate_has_move(&lfs.gstate));
                    EXPECT_FALSE(lfs_gstate_has_orphans(&lfs.gstate));
                    check(&lfs, finished);
                    EXPECT_EQ(lfs_unmount(&lfs), 0);
                    if (HasFailure()) {
                        return;  // one failing cut is enough to read
                    }
                    if (finished) {
                        EXPECT_GT(cut, 1u);  // it was cut at least once
                        // When round `cut` is the first to finish, the cut points were 1 to cut -
                        // 1: an operation with 5 programs and erases is cut in rounds 1 to 5 and
                        // finishes in round 6.
                        most_cuts = std::max(most_cuts, cut - 1);
                        // An erase during the uncut operation is taken as the sign that it
                        // compacted a pair. Just the finished round counts, so a run adds at most
                        // one.
                        compacting_runs += act_erased ? 1 : 0;
                        break;
                    }
                }
            }
        }
        // some fill level must make the operation itself compact a pair
        EXPECT_GT(compacting_runs, 0);
        std::printf("at most %u cut points in one run; %d runs compacted\n",
                    (unsigned)most_cuts, compacting_runs);
    }
};

// Returns "<missing>" instead of failing, as after a cut either path may legitimately be absent.
// No file in these tests has that text as its content.
std::string slurp(lfs_t *lfs, const char *path) {
    return iwtest::read_file_or(lfs, path, "<missing>", 128);
}

void put(lfs_t *lfs, const char *path, const std::string &content) {
    ASSERT_EQ(iwtest::write_file(lfs, path, content, LFS_O_WRONLY | LFS_O_CREAT), 0)
        << path;
}

// Filler commits: rewrites of an attribute that the checks do not look at,
// sized so that about 32 of them fill a metadata block of either geometry.
void fill_log(lfs_t *lfs, const char *path, int n) {
    // The value size follows the program size, because with large program units each commit takes
    // up more of the log.
    const size_t size = lfs->cfg->prog_size >= 64 ? 100 : 12;
    for (int i = 0; i < n; i++) {
        std::string v = pattern(size, (char)('a' + i % 20));
        ASSERT_EQ(lfs_setattr(lfs, path, 'p', v.data(), (lfs_size_t)v.size()), 0);
    }
}

TEST_P(PowerCutTest, PowerCutDuringRenameAcrossDirectoriesKeepsOneEntry) {
    const std::string content = pattern(700, 'r');
    at_every_cut(
        [&](lfs_t *lfs, int fill) {
            // The rename commits to the pairs of both a and b, so both get filler commits; either
            // log can then be the one that is nearly full.
            ASSERT_EQ(lfs_mkdir(lfs, "a"), 0);
            ASSERT_EQ(lfs_mkdir(lfs, "b"), 0);
            put(lfs, "a/f", content);
            put(lfs, "b/other", "other");
            ASSERT_EQ(lfs_setattr(lfs, "a/f", 't', "TTTT", 4), 0);
            fill_log(lfs, "a/f", fill);
            fill_log(lfs, "b/other", fill);
        },
        [&](lfs_t *lfs) { lfs_rename(lfs, "a/f", "b/g"); },
        [&](lfs_t *lfs, bool finished) {
            std::string old_copy = slurp(lfs, "a/f");
            std::string new_copy = slurp(lfs, "b/g");
            // Comparing the two flags with != acts as an exclusive or: neither losing the file nor
            // keeping it under both names passes.
            EXPECT_TRUE((old_copy == "<missing>") != (new_copy == "<missing>"))
                << "old " << old_copy.size() << " new " << new_copy.size();
            // An interrupted rename may end on either side, but a completed one must have taken
            // effect.
            if (finished) {
                EXPECT_EQ(old_copy, "<missing>");
            }
            const char *kept = old_copy != "<missing>" ? "a/f" : "b/g";
            EXPECT_EQ(slurp(lfs, kept), content);
            char t[4];
            // The attribute has to arrive together with the content, whichever name survived.
            EXPECT_EQ(lfs_getattr(lfs, kept, 't', t, 4), 4);
            EXPECT_EQ(memcmp(t, "TTTT", 4), 0);
            EXPECT_EQ(slurp(lfs, "b/other"), "other");
        });
}

TEST_P(PowerCutTest, PowerCutDuringRenameOverDirectoryKeepsOneOfThem) {
    at_every_cut(
        [&](lfs_t *lfs, int fill) {
            ASSERT_EQ(lfs_mkdir(lfs, "p"), 0);
            ASSERT_EQ(lfs_mkdir(lfs, "p/x"), 0);
            put(lfs, "p/x/child", "child");
            ASSERT_EQ(lfs_mkdir(lfs, "y"), 0);
            // Attributes are stored with the entry, so these commits grow the pair that holds it:
            // p's pair for p/x and the root's for y, the two that the rename changes.
            fill_log(lfs, "p/x", fill);
            fill_log(lfs, "y", fill);
        },
        [&](lfs_t *lfs) { lfs_rename(lfs, "p/x", "y"); },
        [&](lfs_t *lfs, bool finished) {
            lfs_info info;
            // Decides where the child must be and how many pairs are live. With p/x still there,
            // the root, p, p/x and y make 4 pairs or 8 blocks; after the move the old pair of y is
            // gone, which leaves 6.
            bool old_there = lfs_stat(lfs, "p/x", &info) == 0;
            std::string child = slurp(lfs, old_there ? "p/x/child" : "y/child");
            EXPECT_EQ(child, "child");
            EXPECT_EQ(lfs_stat(lfs, "y", &info), 0);  // y is never lost
            if (finished) {
                EXPECT_FALSE(old_there);
            }
            // only the live pairs are in use (the child is inline)
            EXPECT_EQ(lfs_fs_size(lfs), old_there ? 8 : 6);
        });
}

TEST_P(PowerCutTest, PowerCutDuringDirectoryRemoveLeavesItOrUnlinksIt) {
    // These two carry what prepare measured over to check. They live outside both callbacks and
    // are set again in every round.
    int32_t size_before = 0;
    std::pair<lfs_block_t, lfs_block_t> head;
    at_every_cut(
        [&](lfs_t *lfs, int fill) {
            for (const char *name : {"a", "d", "z"}) {
                ASSERT_EQ(lfs_mkdir(lfs, name), 0);
            }
            put(lfs, "z/in", "z");
            fill_log(lfs, "d", fill);     // the pair holding d's entry
            fill_log(lfs, "z/in", fill);  // d's predecessor in the chain
            lfs_dir_t dir;
            ASSERT_EQ(lfs_dir_open(lfs, &dir, "d"), 0);
            head = {dir.head[0], dir.head[1]};
            ASSERT_EQ(lfs_dir_close(lfs, &dir), 0);
            // Taken last, so any blocks added by the filler commits are already included.
            size_before = lfs_fs_size(lfs);
        },
        [&](lfs_t *lfs) { lfs_remove(lfs, "d"); },
        [&](lfs_t *lfs, bool finished) {
            lfs_info info;
            bool still_there = lfs_stat(lfs, "d", &info) == 0;
            if (finished) {
                EXPECT_FALSE(still_there);
            }
            std::set<lfs_block_t> used = iwtest::blocks_in_use(lfs);
            // Both blocks or neither: a pair still in use without its entry would be an orphan
            // left behind, and an entry without its pair would be a broken directory.
            EXPECT_EQ(used.count(head.first) + used.count(head.second),
                      still_there ? 2u : 0u);
            EXPECT_EQ(lfs_fs_size(lfs), still_there ? size_before : size_before - 2);
            EXPECT_EQ(slurp(lfs, "z/in"), "z");
            // The tree must also accept new changes: a followed d in the chain, so creating a
            // directory in it shows that this part still works after the unlink.
            EXPECT_EQ(lfs_mkdir(lfs, "a/after"), 0);
        });
}

INSTANTIATE_TEST_SUITE_P(Geometries, PowerCutTest, ::testing::Values(0, 1),
                         geometry_name);

}  // namespace
