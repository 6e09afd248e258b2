// Repairs that follow a commit, driven through lfs_dir_commit on a formatted
// and mounted emulated flash: relocated pairs renamed in parent and
// predecessor (with root and open views following), a parent relocating too
// (half-orphan), dropped continuation pairs keeping their global-state delta,
// pending moves deleted on the way (also when that empties the pair being
// rewritten), orphans and moves left by a power loss, and damaged lists.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <set>
#include <string>
#include <vector>

#include "fs_tree.h"
#include "lfs.h"
#include "lfs_commit.h"
#include "lfs_fixture.h"

using iwtest::blocks_in_use;
using iwtest::commit_tail;
using iwtest::compact_now;
using iwtest::count_of;
using iwtest::dir_struct;
using iwtest::EmuGeometry;
using iwtest::exists;
using iwtest::fetch_dir;
using iwtest::fetch_root;
using iwtest::hex_pair;
using iwtest::make_file;
using iwtest::Mounted;
using iwtest::small_geometry;

namespace {

const lfs_block_t kSuperPair[2] = {0, 1};

// Compacts `m` while programs to the `failing` blocks fail, so that the
// compaction relocates; what the core printed goes to *out.
void compact_failing(Mounted &fs, lfs_mdir_t *m,
                     std::initializer_list<lfs_block_t> failing, std::string *out) {
    fs.bd->bad_prog.insert(failing);
    testing::internal::CaptureStdout();
    int err = compact_now(&fs.lfs, m);
    *out = testing::internal::GetCapturedStdout();
    ASSERT_EQ(err, 0) << *out;
}

// The view and id of an existing entry.
void find_entry(lfs_t *lfs, const std::string &path, lfs_mdir_t *m, uint16_t *id) {
    const char *p = path.c_str();
    lfs_stag_t tag = lfs_dir_find(lfs, m, &p, id);
    ASSERT_GE(tag, 0) << path;
}

int delete_entry(lfs_t *lfs, const std::string &path) {
    lfs_mdir_t cwd;
    uint16_t id = 0x3ff;
    const char *p = path.c_str();
    lfs_stag_t tag = lfs_dir_find(lfs, &cwd, &p, &id);
    if (tag < 0) {
        return tag;
    }
    const lfs_commit_entry attrs[] = {{lfs_mktag(LFS_TYPE_DELETE, id, 0), nullptr}};
    return lfs_dir_commit(lfs, &cwd, attrs, 1);
}

int touch(lfs_t *lfs, lfs_mdir_t *m) {
    const lfs_commit_entry noop[] = {{0, nullptr}};
    return lfs_dir_commit(lfs, m, noop, 1);
}

// The metadata list from the superblock pair, as {pair, tail, split}.
std::vector<lfs_mdir_t> metadata_list(lfs_t *lfs) {
    std::vector<lfs_mdir_t> out;
    lfs_block_t tail[2] = {0, 1};
    while (!lfs_pair_isnull(tail) && out.size() < 64) {
        lfs_mdir_t m;
        EXPECT_EQ(lfs_dir_fetch(lfs, &m, tail), 0);
        out.push_back(m);
        tail[0] = m.tail[0];
        tail[1] = m.tail[1];
    }
    return out;
}

bool on_list(lfs_t *lfs, const lfs_block_t pair[2]) {
    for (const lfs_mdir_t &m : metadata_list(lfs)) {
        if (lfs_pair_cmp(m.pair, pair) == 0) {
            return true;
        }
    }
    return false;
}

// Gives the pair of `m` a non-zero global-state delta (the orphan bit) and
// `other` the same one, so the flash still holds zero in all.
void plant_delta(lfs_t *lfs, lfs_mdir_t *m, lfs_mdir_t *other) {
    lfs_fs_preporphans(lfs, +1);
    ASSERT_EQ(touch(lfs, m), 0);
    lfs_fs_preporphans(lfs, -1);
    ASSERT_EQ(touch(lfs, other), 0);
    lfs_gstate_t delta = {0, {0, 0}};
    ASSERT_EQ(lfs_dir_get_gstate(lfs, m, &delta), 0);
    ASSERT_EQ(delta.tag, 0x80000000u);
}

std::vector<std::string> list_names(lfs_t *lfs, const char *path) {
    std::vector<std::string> out;
    lfs_dir_t dir;
    EXPECT_EQ(lfs_dir_open(lfs, &dir, path), 0);
    struct lfs_info info;
    int res;
    while ((res = lfs_dir_read(lfs, &dir, &info)) == 1) {
        if (strcmp(info.name, ".") && strcmp(info.name, "..")) {
            out.push_back(info.name);
        }
    }
    EXPECT_EQ(res, 0);
    lfs_dir_close(lfs, &dir);
    return out;
}

}  // namespace

// One relocation of a directory's first pair: one message, the parent entry
// and the predecessor's tail name the new blocks, open views follow, and the
// orphan count is back where it was.
TEST(RepairTest, RelocatedFirstPairIsRenamedInParentAndPredecessor) {
    Mounted fs(small_geometry());
    ASSERT_EQ(lfs_mkdir(&fs.lfs, "a"), 0);
    ASSERT_EQ(lfs_mkdir(&fs.lfs, "b"), 0);  // list: root -> b -> a
    ASSERT_EQ(make_file(&fs.lfs, "a/f", "inside"), 0);
    lfs_mdir_t a;
    fetch_dir(&fs.lfs, "a", &a);
    const lfs_block_t old[2] = {a.pair[0], a.pair[1]};

    lfs_dir_t handle;
    ASSERT_EQ(lfs_dir_open(&fs.lfs, &handle, "a"), 0);
    std::string out;
    ASSERT_NO_FATAL_FAILURE(compact_failing(fs, &a, {old[1]}, &out));
    const lfs_block_t moved[2] = {a.pair[0], a.pair[1]};
    EXPECT_EQ(moved[1], old[0]);
    EXPECT_EQ(count_of(out, "debug: Relocating "), 1u) << out;
    EXPECT_EQ(count_of(out, "debug: Relocating " + hex_pair(old) + " -> " +
                                hex_pair(moved) + "\n"),
              1u)
        << out;

    lfs_block_t named[2];
    dir_struct(&fs.lfs, "a", named);
    EXPECT_TRUE(lfs_pair_same(named, moved));
    lfs_mdir_t b;
    fetch_dir(&fs.lfs, "b", &b);
    EXPECT_TRUE(lfs_pair_same(b.tail, moved)) << "the predecessor's tail";
    EXPECT_FALSE(b.split);
    EXPECT_TRUE(lfs_pair_same(handle.m.pair, moved));
    EXPECT_TRUE(lfs_pair_same(handle.head, moved));
    EXPECT_EQ(lfs_gstate_orphan_count(&fs.lfs.gstate), 0);
    EXPECT_FALSE(lfs_gstate_has_orphans(&fs.lfs.gstate_disk));
    EXPECT_EQ(list_names(&fs.lfs, "a"), std::vector<std::string>{"f"});
    lfs_dir_close(&fs.lfs, &handle);

    std::string mount_out = fs.remount_capturing();
    EXPECT_EQ(count_of(mount_out, "Found pending gstate"), 0u) << mount_out;
    EXPECT_EQ(list_names(&fs.lfs, "a"), std::vector<std::string>{"f"});
    EXPECT_EQ(list_names(&fs.lfs, "/"), (std::vector<std::string>{"a", "b"}));
}

// After the superblock expansion the root is a continuation of {0, 1}: its
// relocation rewrites only that hard tail, `root` follows, and the orphan
// count is never raised.
TEST(RepairTest, RelocatedRootWithoutParentRewritesOnlyTheHardTail) {
    EmuGeometry g = small_geometry();
    g.block_cycles = 4;
    Mounted fs(g);
    ASSERT_EQ(make_file(&fs.lfs, "f", "data"), 0);
    lfs_mdir_t sb;
    fetch_root(&fs.lfs, &sb);
    testing::internal::CaptureStdout();
    for (int i = 0; i < 6 && lfs_pair_same(fs.lfs.root, kSuperPair); i++) {
        ASSERT_EQ(compact_now(&fs.lfs, &sb), 0);
    }
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_FALSE(lfs_pair_same(fs.lfs.root, kSuperPair)) << out;

    // no more wear from here on: only the bad block moves the root
    fs.bd->cfg.block_cycles = -1;
    fs.remount_capturing();
    lfs_mdir_t root;
    fetch_root(&fs.lfs, &root);
    const lfs_block_t old[2] = {root.pair[0], root.pair[1]};
    const uint64_t erases_before = fs.bd->erase_count[0] + fs.bd->erase_count[1];
    ASSERT_NO_FATAL_FAILURE(compact_failing(fs, &root, {old[1]}, &out));
    EXPECT_EQ(count_of(out, "debug: Relocating " + hex_pair(old) + " -> "), 1u) << out;
    EXPECT_TRUE(lfs_pair_same(fs.lfs.root, root.pair));
    EXPECT_EQ(lfs_pair_cmp(fs.lfs.root, old), 0) << "one block stays";
    EXPECT_EQ(fs.lfs.gstate.tag, 0u);
    EXPECT_EQ(fs.lfs.gstate_disk.tag, 0u);

    lfs_mdir_t head;
    ASSERT_EQ(lfs_dir_fetch(&fs.lfs, &head, kSuperPair), 0);
    EXPECT_TRUE(head.split);
    EXPECT_TRUE(lfs_pair_same(head.tail, root.pair));
    EXPECT_EQ(head.count, 0);
    EXPECT_EQ(fs.bd->erase_count[0] + fs.bd->erase_count[1], erases_before)
        << "one append to the superblock pair, no compaction";

    const lfs_block_t root_pair[2] = {root.pair[0], root.pair[1]};
    fs.remount_capturing();
    EXPECT_TRUE(lfs_pair_same(fs.lfs.root, root_pair));
    EXPECT_TRUE(exists(&fs.lfs, "f"));
}

// The child relocates, and rewriting its parent relocates the parent too: the
// child's predecessor is left for the orphan pass, which finds the half-
// orphan and renames the soft tail.
TEST(RepairTest, ParentRelocatingTooEndsInHalfOrphanRepair) {
    Mounted fs(small_geometry());
    ASSERT_EQ(lfs_mkdir(&fs.lfs, "p"), 0);
    ASSERT_EQ(lfs_mkdir(&fs.lfs, "p/c"), 0);  // list: root -> p -> c
    ASSERT_EQ(make_file(&fs.lfs, "p/c/f", "deep"), 0);
    lfs_block_t c_old[2], p_old[2];
    dir_struct(&fs.lfs, "p/c", c_old);
    dir_struct(&fs.lfs, "p", p_old);
    lfs_mdir_t c, p;
    fetch_dir(&fs.lfs, "p/c", &c);
    fetch_dir(&fs.lfs, "p", &p);
    std::string out;
    ASSERT_NO_FATAL_FAILURE(
        compact_failing(fs, &c, {c.pair[1], p.pair[0], p.pair[1]}, &out));
    fs.bd->bad_prog.clear();

    lfs_block_t c_new[2], p_new[2];
    dir_struct(&fs.lfs, "p/c", c_new);
    dir_struct(&fs.lfs, "p", p_new);
    EXPECT_TRUE(lfs_pair_same(c_new, c.pair));
    EXPECT_EQ(count_of(out, "debug: Relocating " + hex_pair(c_old) + " -> "), 1u) << out;
    EXPECT_EQ(count_of(out, "debug: Relocating "), 2u) << out;
    EXPECT_EQ(count_of(out, "debug: Fixing half-orphan " + hex_pair(c_old) + " -> " +
                                hex_pair(c_new) + "\n"),
              1u)
        << out;
    EXPECT_LT(out.find("Relocating " + hex_pair(c_old)), out.find("Fixing half-orphan"));

    lfs_mdir_t p_now;
    ASSERT_EQ(lfs_dir_fetch(&fs.lfs, &p_now, p_new), 0);
    EXPECT_TRUE(lfs_pair_same(p_now.tail, c_new));
    EXPECT_FALSE(lfs_pair_same(p_new, p_old));
    lfs_mdir_t root;
    fetch_root(&fs.lfs, &root);
    EXPECT_TRUE(lfs_pair_same(root.tail, p_new));
    EXPECT_EQ(lfs_gstate_orphan_count(&fs.lfs.gstate), 0);

    ASSERT_EQ(touch(&fs.lfs, &root), 0);  // writes the cleared orphan bit
    std::string mount_out = fs.remount_capturing();
    EXPECT_EQ(count_of(mount_out, "Found pending gstate"), 0u) << mount_out;
    EXPECT_EQ(list_names(&fs.lfs, "p/c"), std::vector<std::string>{"f"});
    EXPECT_EQ(metadata_list(&fs.lfs).size(), 3u);
}

// The image a power loss leaves in the middle of renaming directory n into
// A when that commit relocates A: the parent names A's new blocks (the only
// ones holding A/m), the list still reaches A's old ones, and n's own pair
// comes earlier on the list. The repair must fix the half-orphan before it
// looks for full orphans, or it would unlink the moved directory.
TEST(RepairTest, HalfOrphansAreFixedBeforeFullOrphansAreSought) {
    Mounted fs(small_geometry());
    ASSERT_EQ(lfs_mkdir(&fs.lfs, "A"), 0);
    ASSERT_EQ(lfs_mkdir(&fs.lfs, "n"), 0);  // list: root -> n -> A
    ASSERT_EQ(make_file(&fs.lfs, "n/inner", "kept"), 0);
    lfs_block_t a_old[2], n_pair[2];
    dir_struct(&fs.lfs, "A", a_old);
    dir_struct(&fs.lfs, "n", n_pair);
    fs.bd->bad_prog.insert(a_old[0]);
    fs.bd->bad_prog.insert(a_old[1]);
    testing::internal::CaptureStdout();
    ASSERT_EQ(lfs_rename(&fs.lfs, "n", "A/m"), 0);
    testing::internal::GetCapturedStdout();
    fs.bd->bad_prog.clear();
    lfs_block_t a_new[2];
    dir_struct(&fs.lfs, "A", a_new);
    ASSERT_FALSE(lfs_pair_same(a_new, a_old));

    // back to the state before the predecessor's tail was rewritten
    lfs_mdir_t n;
    ASSERT_EQ(lfs_dir_fetch(&fs.lfs, &n, n_pair), 0);
    ASSERT_TRUE(lfs_pair_same(n.tail, a_new));
    lfs_fs_preporphans(&fs.lfs, +1);
    ASSERT_EQ(commit_tail(&fs.lfs, &n, LFS_TYPE_SOFTTAIL, a_old), 0);
    fs.remount_capturing();
    ASSERT_EQ(lfs_gstate_orphan_count(&fs.lfs.gstate), 1);

    testing::internal::CaptureStdout();
    ASSERT_EQ(lfs_fs_force_consistency(&fs.lfs), 0);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(count_of(out, "Fixing orphan"), 0u) << out;
    EXPECT_EQ(count_of(out, "debug: Fixing half-orphan " + hex_pair(a_old) + " -> " +
                                hex_pair(a_new) + "\n"),
              1u)
        << out;
    EXPECT_TRUE(on_list(&fs.lfs, n_pair)) << "the moved directory stays linked";
    EXPECT_EQ(lfs_gstate_orphan_count(&fs.lfs.gstate), 0);

    fs.remount_capturing();
    EXPECT_EQ(list_names(&fs.lfs, "/"), std::vector<std::string>{"A"});
    EXPECT_EQ(list_names(&fs.lfs, "A/m"), std::vector<std::string>{"inner"});
    // every directory's pair is on the list exactly once: root, A, A/m
    EXPECT_EQ(metadata_list(&fs.lfs).size(), 3u);
    EXPECT_EQ(lfs_fs_size(&fs.lfs), 6);
}

// A half-orphan whose predecessor holds the pending move's old entry: the
// orphan pass deletes that entry with the same commit.
TEST(RepairTest, HalfOrphanRepairDeletesPendingMoveInPredecessor) {
    Mounted fs(small_geometry());
    ASSERT_EQ(lfs_mkdir(&fs.lfs, "p"), 0);
    ASSERT_EQ(lfs_mkdir(&fs.lfs, "p/c"), 0);
    ASSERT_EQ(make_file(&fs.lfs, "p/m", "moved away"), 0);  // p: 0 "c", 1 "m"
    lfs_mdir_t c, p;
    fetch_dir(&fs.lfs, "p/c", &c);
    fetch_dir(&fs.lfs, "p", &p);
    fs.bd->bad_prog.insert(c.pair[1]);
    fs.bd->bad_prog.insert(p.pair[0]);
    fs.bd->bad_prog.insert(p.pair[1]);

    // the relocation loop alone: it leaves the half-orphan behind
    testing::internal::CaptureStdout();
    c.erased = false;
    const lfs_commit_entry noop[] = {{0, nullptr}};
    ASSERT_EQ(lfs_dir_orphaningcommit(&fs.lfs, &c, noop, 1), LFS_COMMIT_ORPHANED);
    fs.bd->bad_prog.clear();
    ASSERT_TRUE(lfs_gstate_has_orphans(&fs.lfs.gstate));

    lfs_block_t p_new[2];
    dir_struct(&fs.lfs, "p", p_new);
    lfs_fs_prep_move(&fs.lfs, 1, p_new);
    ASSERT_EQ(lfs_fs_deorphan(&fs.lfs, false), 0);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(count_of(out, "debug: Fixing half-orphan "), 1u) << out;
    EXPECT_EQ(count_of(out, "debug: Fixing move while fixing orphans " + hex_pair(p_new) +
                                " 0x1\n\n"),
              1u)
        << out;
    EXPECT_FALSE(exists(&fs.lfs, "p/m"));
    EXPECT_TRUE(exists(&fs.lfs, "p/c"));
    EXPECT_FALSE(lfs_gstate_has_move(&fs.lfs.gstate));
    EXPECT_EQ(lfs_gstate_orphan_count(&fs.lfs.gstate), 0);

    fs.remount_capturing();
    EXPECT_EQ(list_names(&fs.lfs, "p"), std::vector<std::string>{"c"});
    EXPECT_FALSE(lfs_gstate_has_move(&fs.lfs.gstate));
}

// The parent of the relocated pair holds the pending move's old entry below
// the child's entry: the entry goes, and the child's entry is addressed one
// lower, whether the move is already on the flash (lookups hide its entry)
// or only in memory.
TEST(RepairTest, PendingMoveInParentIsDeletedAndChildEntryAddressedOneLower) {
    for (bool on_flash : {true, false}) {
        SCOPED_TRACE(on_flash ? "move on the flash" : "move in memory only");
        Mounted fs(small_geometry());
        ASSERT_EQ(lfs_mkdir(&fs.lfs, "a"), 0);
        ASSERT_EQ(make_file(&fs.lfs, "b", "old copy"), 0);
        ASSERT_EQ(lfs_mkdir(&fs.lfs, "c"), 0);
        ASSERT_EQ(lfs_mkdir(&fs.lfs, "d"), 0);  // root: 0 sb, 1 a, 2 b, 3 c, 4 d
        lfs_block_t a_pair[2], c_pair[2], d_old[2];
        dir_struct(&fs.lfs, "a", a_pair);
        dir_struct(&fs.lfs, "c", c_pair);
        dir_struct(&fs.lfs, "d", d_old);

        lfs_block_t root_pair[2] = {fs.lfs.root[0], fs.lfs.root[1]};
        lfs_fs_prep_move(&fs.lfs, 2, root_pair);
        if (on_flash) {
            lfs_mdir_t root;
            fetch_root(&fs.lfs, &root);
            ASSERT_EQ(touch(&fs.lfs, &root), 0);
            std::string mount_out = fs.remount_capturing();
            ASSERT_EQ(count_of(mount_out, "Found pending gstate"), 1u);
            ASSERT_FALSE(exists(&fs.lfs, "b")) << "lookups hide the moved entry";
        }

        lfs_mdir_t d;
        ASSERT_EQ(lfs_dir_fetch(&fs.lfs, &d, d_old), 0);
        std::string out;
        ASSERT_NO_FATAL_FAILURE(compact_failing(fs, &d, {d.pair[1]}, &out));
        EXPECT_EQ(count_of(out, "debug: Fixing move while relocating " +
                                    hex_pair(root_pair) + " 0x2\n\n"),
                  1u)
            << out;

        lfs_block_t named[2];
        dir_struct(&fs.lfs, "d", named);
        EXPECT_TRUE(lfs_pair_same(named, d.pair)) << "d names the new blocks";
        lfs_block_t a_now[2];
        dir_struct(&fs.lfs, "a", a_now);
        EXPECT_TRUE(lfs_pair_same(a_now, a_pair)) << "a is untouched";
        lfs_block_t c_now[2];
        dir_struct(&fs.lfs, "c", c_now);
        EXPECT_TRUE(lfs_pair_same(c_now, c_pair)) << "c is untouched";
        EXPECT_FALSE(lfs_gstate_has_move(&fs.lfs.gstate));

        std::string mount_out = fs.remount_capturing();
        EXPECT_EQ(count_of(mount_out, "Found pending gstate"), 0u) << mount_out;
        EXPECT_EQ(list_names(&fs.lfs, "/"), (std::vector<std::string>{"a", "c", "d"}));
        dir_struct(&fs.lfs, "d", named);
        EXPECT_TRUE(lfs_pair_same(named, d.pair));
    }
}

// Constructed image: a -> {A1 hard A2}, A2's only entry is the pending move's
// old entry, and d's first pair follows A2 on the list. Relocating d rewrites
// A2 as its predecessor; deleting the move's entry empties A2, which must be
// dropped (A1 then points at d) instead of stopping the process.
TEST(RepairTest, PendingMoveDeletionEmptyingPredecessorDropsIt) {
    Mounted fs(small_geometry());
    ASSERT_EQ(lfs_mkdir(&fs.lfs, "d"), 0);
    ASSERT_EQ(lfs_mkdir(&fs.lfs, "a"), 0);  // list: root -> a -> d
    ASSERT_EQ(make_file(&fs.lfs, "a/k", std::string(150, 'k')), 0);
    ASSERT_EQ(make_file(&fs.lfs, "a/x", std::string(150, 'x')), 0);
    lfs_mdir_t a1;
    fetch_dir(&fs.lfs, "a", &a1);
    ASSERT_EQ(compact_now(&fs.lfs, &a1), 0);  // splits: A1 {k} -> A2 {x}
    ASSERT_TRUE(a1.split);
    lfs_mdir_t a2;
    ASSERT_EQ(lfs_dir_fetch(&fs.lfs, &a2, a1.tail), 0);
    ASSERT_EQ(a2.count, 1);
    lfs_block_t d_old[2];
    dir_struct(&fs.lfs, "d", d_old);
    ASSERT_TRUE(lfs_pair_same(a2.tail, d_old));
    const lfs_block_t a2_pair[2] = {a2.pair[0], a2.pair[1]};

    // the pending move of a/x reaches the flash with an unrelated commit
    lfs_fs_prep_move(&fs.lfs, 0, a2_pair);
    lfs_mdir_t root;
    fetch_root(&fs.lfs, &root);
    ASSERT_EQ(touch(&fs.lfs, &root), 0);
    std::string mount_out = fs.remount_capturing();
    ASSERT_EQ(count_of(mount_out, "Found pending gstate"), 1u) << mount_out;
    const size_t used_before = blocks_in_use(&fs.lfs).size();

    lfs_mdir_t d;
    ASSERT_EQ(lfs_dir_fetch(&fs.lfs, &d, d_old), 0);
    std::string out;
    ASSERT_NO_FATAL_FAILURE(compact_failing(fs, &d, {d.pair[1]}, &out));
    fs.bd->bad_prog.clear();
    EXPECT_EQ(count_of(out, "debug: Fixing move while relocating " + hex_pair(a2_pair) +
                                " 0x0\n\n"),
              1u)
        << out;

    fetch_dir(&fs.lfs, "a", &a1);
    EXPECT_FALSE(a1.split) << "A1 took over A2's soft tail";
    EXPECT_TRUE(lfs_pair_same(a1.tail, d.pair));
    EXPECT_FALSE(on_list(&fs.lfs, a2_pair));
    EXPECT_EQ(blocks_in_use(&fs.lfs).size(), used_before - 2);
    EXPECT_FALSE(lfs_gstate_has_move(&fs.lfs.gstate));
    EXPECT_EQ(lfs_gstate_orphan_count(&fs.lfs.gstate), 0);

    mount_out = fs.remount_capturing();
    EXPECT_EQ(count_of(mount_out, "Found pending gstate"), 0u) << mount_out;
    EXPECT_EQ(list_names(&fs.lfs, "a"), std::vector<std::string>{"k"});
    lfs_block_t named[2];
    dir_struct(&fs.lfs, "d", named);
    EXPECT_TRUE(lfs_pair_same(named, d.pair));
    ASSERT_EQ(lfs_mkdir(&fs.lfs, "a/new"), 0) << "the instance goes on working";
    EXPECT_EQ(list_names(&fs.lfs, "a"), (std::vector<std::string>{"k", "new"}));
}

// Emptying a continuation pair drops it without writing to it; its
// predecessor takes over its tail, and its global-state delta moves into
// that commit. Emptying the directory's first pair writes normally.
TEST(RepairTest, EmptiedContinuationPairIsDroppedAndItsDeltaSurvives) {
    Mounted fs(small_geometry());
    ASSERT_EQ(lfs_mkdir(&fs.lfs, "s"), 0);
    for (int i = 0; i < 4; i++) {
        ASSERT_EQ(make_file(&fs.lfs, "s/f" + std::to_string(i), std::string(60, 'a' + i)),
                  0);
    }
    lfs_mdir_t s1;
    fetch_dir(&fs.lfs, "s", &s1);
    ASSERT_EQ(compact_now(&fs.lfs, &s1), 0);
    ASSERT_TRUE(s1.split);
    lfs_mdir_t s2;
    ASSERT_EQ(lfs_dir_fetch(&fs.lfs, &s2, s1.tail), 0);
    ASSERT_EQ(s2.count, 2);
    const lfs_block_t s2_pair[2] = {s2.pair[0], s2.pair[1]};
    const lfs_block_t s2_tail[2] = {s2.tail[0], s2.tail[1]};
    lfs_mdir_t root;
    fetch_root(&fs.lfs, &root);
    plant_delta(&fs.lfs, &s2, &root);
    ASSERT_EQ(count_of(fs.remount_capturing(), "Found pending gstate"), 0u);

    ASSERT_EQ(delete_entry(&fs.lfs, "s/f3"), 0);
    std::vector<uint8_t> b0(fs.bd->block_ptr(s2_pair[0]),
                            fs.bd->block_ptr(s2_pair[0]) + 512);
    std::vector<uint8_t> b1(fs.bd->block_ptr(s2_pair[1]),
                            fs.bd->block_ptr(s2_pair[1]) + 512);
    ASSERT_EQ(delete_entry(&fs.lfs, "s/f2"), 0);
    EXPECT_EQ(std::vector<uint8_t>(fs.bd->block_ptr(s2_pair[0]),
                                   fs.bd->block_ptr(s2_pair[0]) + 512),
              b0)
        << "nothing is written to the dropped pair";
    EXPECT_EQ(std::vector<uint8_t>(fs.bd->block_ptr(s2_pair[1]),
                                   fs.bd->block_ptr(s2_pair[1]) + 512),
              b1);

    fetch_dir(&fs.lfs, "s", &s1);
    EXPECT_EQ(s1.split, false);
    EXPECT_EQ(s1.tail[0], s2_tail[0]);
    EXPECT_EQ(s1.tail[1], s2_tail[1]);
    EXPECT_FALSE(on_list(&fs.lfs, s2_pair));
    std::set<lfs_block_t> used = blocks_in_use(&fs.lfs);
    EXPECT_EQ(used.count(s2_pair[0]) + used.count(s2_pair[1]), 0u);

    std::string mount_out = fs.remount_capturing();
    EXPECT_EQ(count_of(mount_out, "Found pending gstate"), 0u)
        << "the dropped pair's delta was carried over: " << mount_out;
    EXPECT_TRUE(lfs_gstate_is_zero(&fs.lfs.gstate));
    EXPECT_EQ(list_names(&fs.lfs, "s"), (std::vector<std::string>{"f0", "f1"}));

    // the first pair of a directory is never dropped
    ASSERT_EQ(delete_entry(&fs.lfs, "s/f0"), 0);
    ASSERT_EQ(delete_entry(&fs.lfs, "s/f1"), 0);
    fetch_dir(&fs.lfs, "s", &s1);
    EXPECT_EQ(s1.count, 0);
    EXPECT_TRUE(on_list(&fs.lfs, s1.pair));
    EXPECT_EQ(list_names(&fs.lfs, "s"), std::vector<std::string>{});
}

// lfs_dir_drop unlinks an empty directory's pair and keeps its delta.
TEST(RepairTest, DropUnlinksPairAndCarriesItsDelta) {
    Mounted fs(small_geometry());
    ASSERT_EQ(lfs_mkdir(&fs.lfs, "e"), 0);  // list: root -> e
    lfs_mdir_t e, root;
    fetch_dir(&fs.lfs, "e", &e);
    fetch_root(&fs.lfs, &root);
    plant_delta(&fs.lfs, &e, &root);
    ASSERT_EQ(delete_entry(&fs.lfs, "e"), 0);
    fetch_root(&fs.lfs, &root);
    ASSERT_TRUE(lfs_pair_same(root.tail, e.pair));

    ASSERT_EQ(lfs_dir_drop(&fs.lfs, &root, &e), 0);
    EXPECT_TRUE(lfs_pair_isnull(root.tail));
    EXPECT_FALSE(on_list(&fs.lfs, e.pair));
    std::string mount_out = fs.remount_capturing();
    EXPECT_EQ(count_of(mount_out, "Found pending gstate"), 0u) << mount_out;
    EXPECT_EQ(lfs_fs_size(&fs.lfs), 2);
}

// A directory pair linked into the list without an entry (a power loss in
// the middle of making a directory): the commit-time pass leaves it, the
// pass after mount removes it.
TEST(RepairTest, FullOrphanIsRemovedOnlyAfterPowerLoss) {
    Mounted fs(small_geometry());
    lfs_mdir_t root;
    fetch_root(&fs.lfs, &root);
    lfs_mdir_t orphan;
    lfs_alloc_ack(&fs.lfs);
    ASSERT_EQ(lfs_dir_alloc(&fs.lfs, &orphan), 0);
    ASSERT_EQ(commit_tail(&fs.lfs, &orphan, LFS_TYPE_SOFTTAIL, root.tail), 0);
    lfs_fs_preporphans(&fs.lfs, +1);
    ASSERT_EQ(commit_tail(&fs.lfs, &root, LFS_TYPE_SOFTTAIL, orphan.pair), 0);
    const lfs_block_t orphan_pair[2] = {orphan.pair[0], orphan.pair[1]};

    testing::internal::CaptureStdout();
    ASSERT_EQ(lfs_fs_deorphan(&fs.lfs, false), 0);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(count_of(out, "Fixing orphan"), 0u) << out;
    EXPECT_TRUE(on_list(&fs.lfs, orphan_pair));

    std::string mount_out = fs.remount_capturing();
    ASSERT_EQ(count_of(mount_out, "Found pending gstate 0x80000000"), 1u) << mount_out;
    ASSERT_EQ(lfs_gstate_orphan_count(&fs.lfs.gstate), 1);
    testing::internal::CaptureStdout();
    ASSERT_EQ(lfs_fs_force_consistency(&fs.lfs), 0);
    out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(count_of(out, "debug: Fixing orphan " + hex_pair(orphan_pair) + "\n"), 1u)
        << out;
    EXPECT_FALSE(on_list(&fs.lfs, orphan_pair));
    EXPECT_EQ(lfs_gstate_orphan_count(&fs.lfs.gstate), 0);
    EXPECT_EQ(lfs_fs_size(&fs.lfs), 2);
}

// A move left pending by a power loss is finished by the first change: the
// old entry goes and the cleared move reaches the flash with it.
TEST(RepairTest, PendingMoveIsFinishedBeforeTheFirstChange) {
    Mounted fs(small_geometry());
    ASSERT_EQ(make_file(&fs.lfs, "a", "A"), 0);
    ASSERT_EQ(make_file(&fs.lfs, "b", "B"), 0);  // root: 0 sb, 1 a, 2 b
    const lfs_block_t root_pair[2] = {fs.lfs.root[0], fs.lfs.root[1]};
    lfs_fs_prep_move(&fs.lfs, 1, root_pair);
    lfs_mdir_t root;
    fetch_root(&fs.lfs, &root);
    ASSERT_EQ(touch(&fs.lfs, &root), 0);
    fs.remount_capturing();
    ASSERT_TRUE(lfs_gstate_has_move(&fs.lfs.gstate_disk));

    testing::internal::CaptureStdout();
    ASSERT_EQ(lfs_fs_force_consistency(&fs.lfs), 0);
    ASSERT_EQ(lfs_fs_force_consistency(&fs.lfs), 0);  // nothing left to do
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(count_of(out, "debug: Fixing move " + hex_pair(root_pair) + " 0x1\n"), 1u)
        << out;
    EXPECT_FALSE(lfs_gstate_has_move(&fs.lfs.gstate_disk));

    std::string mount_out = fs.remount_capturing();
    EXPECT_EQ(count_of(mount_out, "Found pending gstate"), 0u) << mount_out;
    EXPECT_EQ(list_names(&fs.lfs, "/"), std::vector<std::string>{"b"});
}

// Damaged images end the repairs with LFS_ERR_CORRUPT, never with a stop or
// an endless walk.
TEST(RepairTest, DeorphanOnLoopingListEndsWithCorrupt) {
    Mounted fs(small_geometry());
    ASSERT_EQ(lfs_mkdir(&fs.lfs, "d"), 0);
    lfs_mdir_t d;
    fetch_dir(&fs.lfs, "d", &d);
    ASSERT_EQ(commit_tail(&fs.lfs, &d, LFS_TYPE_HARDTAIL, d.pair), 0);
    lfs_fs_preporphans(&fs.lfs, +1);
    EXPECT_EQ(lfs_fs_deorphan(&fs.lfs, true), LFS_ERR_CORRUPT);
}

TEST(RepairTest, PendingMoveBeyondThePairsEntriesIsCorrupt) {
    Mounted fs(small_geometry());
    ASSERT_EQ(lfs_mkdir(&fs.lfs, "d"), 0);
    lfs_block_t d_pair[2];
    dir_struct(&fs.lfs, "d", d_pair);
    lfs_fs_prep_move(&fs.lfs, 3, d_pair);  // d has no entries at all
    lfs_mdir_t root;
    fetch_root(&fs.lfs, &root);
    ASSERT_EQ(touch(&fs.lfs, &root), 0);
    fs.remount_capturing();

    testing::internal::CaptureStdout();
    EXPECT_EQ(lfs_fs_force_consistency(&fs.lfs), LFS_ERR_CORRUPT);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(lfs_mkdir(&fs.lfs, "e"), LFS_ERR_CORRUPT);
}

TEST(RepairTest, HalfOrphanNamingBlocksBeyondTheDeviceIsRefused) {
    Mounted fs(small_geometry());
    ASSERT_EQ(lfs_mkdir(&fs.lfs, "d"), 0);
    lfs_mdir_t root;
    uint16_t id;
    find_entry(&fs.lfs, "d", &root, &id);
    lfs_block_t d_pair[2];
    dir_struct(&fs.lfs, "d", d_pair);
    // the entry shares one block with the listed pair, the other is bogus
    uint8_t bogus[8];
    lfs_put_le32(bogus, d_pair[0]);
    lfs_put_le32(bogus + 4, 5000);
    const lfs_commit_entry attrs[] = {{lfs_mktag(LFS_TYPE_DIRSTRUCT, id, 8), bogus}};
    ASSERT_EQ(lfs_dir_commit(&fs.lfs, &root, attrs, 1), 0);
    lfs_fs_preporphans(&fs.lfs, +1);

    testing::internal::CaptureStdout();
    EXPECT_EQ(lfs_fs_deorphan(&fs.lfs, true), LFS_ERR_CORRUPT);
    testing::internal::GetCapturedStdout();
    fetch_root(&fs.lfs, &root);
    EXPECT_TRUE(lfs_pair_same(root.tail, d_pair)) << "the list is left as it was";
}

// The orphan flag on the flash with nothing orphaned: what a repair commit
// written before the count was lowered leaves behind. The first change after
// the next mount finds nothing to repair; it must clear the flag (with its
// own commit), so that the mount after that finds none and a file create
// costs a few dozen device reads, not a walk of the whole tree for orphans.
TEST(OrphanFlag, FlagWithNothingOrphanedIsClearedByTheNextChange) {
    Mounted m;
    ASSERT_TRUE(m.mounted);
    for (int i = 0; i < 20; i++) {
        std::string d = "/d" + std::to_string(i);
        ASSERT_EQ(lfs_mkdir(&m.lfs, d.c_str()), 0);
        ASSERT_EQ(iwtest::write_file(&m.lfs, (d + "/f").c_str(), "data"), 0);
    }
    lfs_fs_preporphans(&m.lfs, +1);
    lfs_mdir_t root;
    fetch_root(&m.lfs, &root);
    ASSERT_EQ(compact_now(&m.lfs, &root), 0);
    lfs_fs_preporphans(&m.lfs, -1);

    m.remount();
    ASSERT_TRUE(lfs_gstate_has_orphans(&m.lfs.gstate)) << "the flag reached the flash";
    ASSERT_EQ(iwtest::write_file(&m.lfs, "/first", "x"), 0);
    for (int round = 0; round < 3; round++) {
        m.remount();
        EXPECT_FALSE(lfs_gstate_has_orphans(&m.lfs.gstate)) << "round " << round;
        m.bd->reset_counters();
        std::string name = "/c" + std::to_string(round);
        ASSERT_EQ(iwtest::write_file(&m.lfs, name.c_str(), "x"), 0);
        EXPECT_LT(m.bd->reads, 100u) << "round " << round;
    }
}
