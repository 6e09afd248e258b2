// Lookups on fetched pairs: payloads shorter or longer than asked, slices
// that never read past the payload, newest-first with deletions and the id
// shifts of later creations and deletions, the pending move, global-state
// deltas and cached inline reads; path resolution (dots, slashes, missing
// components, files used as directories, split directories) and the walks
// over the pair list, which end on a loop instead of running for ever.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "lfs_fixture.h"
#include "lfs_instance.h"
#include "pair_builder.h"

namespace {

using iwtest::Commit;
using iwtest::dir_entry;
using iwtest::EmuGeometry;
using iwtest::file_entry;
using iwtest::join;
using iwtest::sixteen_block_geometry;
using iwtest::userattr;
using iwtest::write_block;

const lfs_tag_t kExact = lfs_mktag(0x7ff, 0x3ff, 0);

// The superblock entry's name, which no path may ever match.
const std::string kMagic(reinterpret_cast<const char *>(LFS_SUPERBLOCK_MAGIC), 8);

class Lookup : public iwtest::LogTest {
  protected:
    Lookup() : LogTest(sixteen_block_geometry()) {}

    // Writes the log of pair {2,3} (block 2 current) and fetches it.
    void build(const std::vector<Commit> &commits) { LogTest::build(&dir, 2, commits); }

    std::string get(uint8_t type, uint16_t id, lfs_size_t size, lfs_stag_t *res) {
        std::string buf(size, '?');
        *res = lfs_dir_get_slice(lfs, &dir, kExact,
                                 lfs_mktag(LFS_TYPE_USERATTR + type, id, 0), 0, &buf[0],
                                 size);
        return buf;
    }

    lfs_mdir_t dir{};
};

TEST_F(Lookup, ShorterPayloadIsZeroFilledLongerIsCut) {
    build({join({file_entry(0, "f"), {userattr(0, 't', "abcd")}})});
    struct Case {
        lfs_size_t size;
        std::string expect;
    };
    const Case cases[] = {
        {8, std::string("abcd\0\0\0\0", 8)}, {4, "abcd"}, {2, "ab"}, {0, ""}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.size);
        lfs_stag_t res;
        EXPECT_EQ(get('t', 0, c.size, &res), c.expect);
        EXPECT_EQ(res, (lfs_stag_t)lfs_mktag(LFS_TYPE_USERATTR + 't', 0, 4));
    }
}

TEST_F(Lookup, SliceCopiesOnlyPayloadBytesFromSkipOn) {
    // the payload is followed by the commit's CRC attribute, never zero
    build({join({file_entry(0, "f"), {userattr(0, 't', "abcd")}})});
    struct Case {
        lfs_off_t skip;
        lfs_size_t size;
        std::string expect;
    };
    const Case cases[] = {
        {1, 8, std::string("bcd\0\0\0\0\0", 8)},
        {3, 2, std::string("d\0", 2)},
        {4, 4, std::string(4, '\0')},
        {1000, 4, std::string(4, '\0')},  // past the block end: no read at all
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.skip);
        std::string buf(c.size, '?');
        EXPECT_EQ(
            lfs_dir_get_slice(lfs, &dir, kExact, lfs_mktag(LFS_TYPE_USERATTR + 't', 0, 0),
                              c.skip, &buf[0], c.size),
            (lfs_stag_t)lfs_mktag(LFS_TYPE_USERATTR + 't', 0, 4));
        EXPECT_EQ(buf, c.expect);
    }
}

TEST_F(Lookup, NewestRecordWinsAndADeletionHidesTheAttribute) {
    lfs_commit st;
    ASSERT_EQ(write_block(lfs, 2, 1,
                          {join({file_entry(0, "f"), {userattr(0, 't', "v1")}})}, &st),
              0);
    ASSERT_EQ(write_block(lfs, 3, 0, {}), 0);
    const lfs_block_t pair[2] = {2, 3};
    ASSERT_EQ(lfs_dir_fetch(lfs, &dir, pair), 0);
    lfs_stag_t res;
    EXPECT_EQ(get('t', 0, 2, &res), "v1");

    ASSERT_EQ(iwtest::append_commit(lfs, &dir, {iwtest::userattr_deleted(0, 't')}), 0);
    get('t', 0, 2, &res);
    EXPECT_EQ(res, LFS_ERR_NOENT);

    ASSERT_EQ(iwtest::append_commit(lfs, &dir, {userattr(0, 't', "v2")}), 0);
    EXPECT_EQ(get('t', 0, 2, &res), "v2");
    EXPECT_EQ(res, (lfs_stag_t)lfs_mktag(LFS_TYPE_USERATTR + 't', 0, 2));

    // another type on the same id is a different attribute
    get('c', 0, 2, &res);
    EXPECT_EQ(res, LFS_ERR_NOENT);
}

TEST_F(Lookup, LaterCreationsAndDeletionsShiftTheIds) {
    build({join({file_entry(0, "m"), {userattr(0, 't', "mm")}})});
    lfs_stag_t res;

    // a creation at id 0: "m" moves up to 1; id 0 ends at its creation
    ASSERT_EQ(iwtest::append_commit(lfs, &dir, file_entry(0, "a")), 0);
    EXPECT_EQ(get('t', 1, 2, &res), "mm");
    EXPECT_EQ(res, (lfs_stag_t)lfs_mktag(LFS_TYPE_USERATTR + 't', 1, 2));
    get('t', 0, 2, &res);
    EXPECT_EQ(res, LFS_ERR_NOENT);

    // a creation above it does not move it
    ASSERT_EQ(iwtest::append_commit(lfs, &dir, file_entry(2, "z")), 0);
    EXPECT_EQ(get('t', 1, 2, &res), "mm");

    // a deletion below it moves it back down
    ASSERT_EQ(iwtest::append_commit(lfs, &dir, {iwtest::delete_attr(0)}), 0);
    EXPECT_EQ(get('t', 0, 2, &res), "mm");
    EXPECT_EQ(res, (lfs_stag_t)lfs_mktag(LFS_TYPE_USERATTR + 't', 0, 2));

    // the entry's own deletion ends it
    ASSERT_EQ(iwtest::append_commit(lfs, &dir, {iwtest::delete_attr(0)}), 0);
    get('t', 0, 2, &res);
    EXPECT_EQ(res, LFS_ERR_NOENT);

    // an entry's struct record, whatever its kind, by class
    uint8_t content[1];
    EXPECT_EQ(lfs_dir_get(lfs, &dir, lfs_mktag(0x700, 0x3ff, 0),
                          lfs_mktag(LFS_TYPE_STRUCT, 0, 0), content),
              (lfs_stag_t)lfs_mktag(LFS_TYPE_INLINESTRUCT, 0, 0));
}

TEST_F(Lookup, PendingMoveHidesTheEntryFromLookups) {
    build({join({file_entry(0, "a"),
                 {userattr(0, 't', "aa")},
                 file_entry(1, "b"),
                 {userattr(1, 't', "bb")},
                 file_entry(2, "c"),
                 {userattr(2, 't', "cc")}})});
    lfs->gstate_disk = {lfs_mktag(LFS_TYPE_DELETE, 1, 0), {3, 2}};
    lfs_stag_t res;
    EXPECT_EQ(get('t', 0, 2, &res), "aa");
    EXPECT_EQ(get('t', 1, 2, &res), "cc");
    EXPECT_EQ(res, (lfs_stag_t)lfs_mktag(LFS_TYPE_USERATTR + 't', 1, 2));
    get('t', 2, 2, &res);
    EXPECT_EQ(res, LFS_ERR_NOENT);

    // masks without id bits are not renumbered
    uint8_t name[1];
    EXPECT_EQ(lfs_dir_get(lfs, &dir, lfs_mktag(0x7ff, 0, 0x3ff),
                          lfs_mktag(LFS_TYPE_REG, 0, 1), name),
              (lfs_stag_t)lfs_mktag(LFS_TYPE_REG, 2, 1));
}

TEST_F(Lookup, GlobalStateDeltaXorsInTheNewestRecordOnly) {
    const lfs_gstate_t start = {0x80000003, {7, 9}};
    build({file_entry(0, "a")});
    lfs_gstate_t g = start;
    ASSERT_EQ(lfs_dir_get_gstate(lfs, &dir, &g), 0);
    EXPECT_EQ(std::memcmp(&g, &start, sizeof(g)), 0);

    ASSERT_EQ(
        iwtest::append_commit(lfs, &dir, {iwtest::movestate_attr({0x11, {0x22, 0x33}})}),
        0);
    ASSERT_EQ(iwtest::append_commit(
                  lfs, &dir,
                  {iwtest::movestate_attr({lfs_mktag(LFS_TYPE_DELETE, 5, 0), {4, 5}})}),
              0);
    g = start;
    ASSERT_EQ(lfs_dir_get_gstate(lfs, &dir, &g), 0);
    EXPECT_EQ(g.tag, start.tag ^ lfs_mktag(LFS_TYPE_DELETE, 5, 0));
    EXPECT_EQ(g.pair[0], 7u ^ 4u);
    EXPECT_EQ(g.pair[1], 9u ^ 5u);
}

TEST_F(Lookup, InlinePayloadReadsThroughTheCache) {
    std::string content(300, '\0');
    for (size_t i = 0; i < content.size(); i++) {
        content[i] = (char)(i * 13 + 1);
    }
    build({file_entry(0, "f", content)});
    std::vector<uint8_t> cache_buf(lfs->cfg->cache_size);
    lfs_cache_t cache = {LFS_BLOCK_NULL, 0, 0, cache_buf.data()};
    const lfs_tag_t mask = lfs_mktag(0x7ff, 0x3ff, 0);
    const lfs_tag_t wanted = lfs_mktag(LFS_TYPE_INLINESTRUCT, 0, 0);

    std::string got(content.size(), '?');
    for (lfs_off_t off = 0; off < content.size(); off += 37) {
        lfs_size_t n = std::min<lfs_size_t>(37, (lfs_size_t)content.size() - off);
        ASSERT_EQ(lfs_dir_get_read(lfs, &dir, &cache, (lfs_size_t)content.size() - off,
                                   mask, wanted, off, &got[off], n),
                  0);
        EXPECT_EQ(cache.block, LFS_BLOCK_INLINE);
    }
    EXPECT_EQ(got, content);

    // a window that ends past the payload reads as zeros there, not as flash
    std::string tail(20, '?');
    ASSERT_EQ(lfs_dir_get_read(lfs, &dir, &cache, 512, mask, wanted, 290, &tail[0], 20),
              0);
    EXPECT_EQ(tail, content.substr(290) + std::string(10, '\0'));

    cache.block = LFS_BLOCK_NULL;
    uint8_t b;
    EXPECT_EQ(lfs_dir_get_read(lfs, &dir, &cache, 1, mask,
                               lfs_mktag(LFS_TYPE_INLINESTRUCT, 5, 0), 0, &b, 1),
              LFS_ERR_NOENT);
}

// A small tree: root {0,1} holds the superblock entry, directory "a" ->
// {2,3} and file "f"; "a" holds directory "b" -> {4,5} and file "g"; "b" is
// empty. Directory "d" -> {6,7} is split: "a", "c" there, "e", "g" in {8,9}.
class Paths : public Lookup {
  protected:
    void SetUp() override {
        Lookup::SetUp();
        Commit root = join(
            {{iwtest::create_attr(0), iwtest::name_attr(LFS_TYPE_SUPERBLOCK, 0, kMagic),
              iwtest::inline_attr(0, std::string(24, '\0'))},
             dir_entry(1, "a", 2, 3),
             dir_entry(2, "d", 6, 7),
             file_entry(3, "f", "hello")});
        ASSERT_EQ(write_block(lfs, 0, 1, {root}), 0);
        ASSERT_EQ(
            write_block(lfs, 2, 1, {join({dir_entry(0, "b", 4, 5), file_entry(1, "g")})}),
            0);
        ASSERT_EQ(write_block(lfs, 4, 1, {{}}), 0);
        ASSERT_EQ(write_block(lfs, 6, 1,
                              {join({file_entry(0, "a"),
                                     file_entry(1, "c"),
                                     {iwtest::tail_attr(true, 8, 9)}})}),
                  0);
        ASSERT_EQ(
            write_block(lfs, 8, 1, {join({file_entry(0, "e"), file_entry(1, "g")})}), 0);
        for (lfs_block_t b : {1u, 3u, 5u, 7u, 9u}) {
            ASSERT_EQ(write_block(lfs, b, 0, {}), 0);
        }
        lfs->root[0] = 0;
        lfs->root[1] = 1;
    }
};

TEST_F(Paths, ResolveAsTheResultContractSays) {
    const lfs_stag_t root = (lfs_stag_t)lfs_mktag(LFS_TYPE_DIR, 0x3ff, 0);
    const lfs_stag_t a = (lfs_stag_t)lfs_mktag(LFS_TYPE_DIR, 1, 1);
    const lfs_stag_t b = (lfs_stag_t)lfs_mktag(LFS_TYPE_DIR, 0, 1);
    struct Case {
        const char *path;
        lfs_stag_t result;
        uint16_t id;
        const char *rest;   // where *path is left
        lfs_block_t pair0;  // dir.pair[0] when a pair was fetched, else 0
    };
    const Case cases[] = {
        {"a", a, 1, "a", 0},
        {"//a//b", b, 0, "b", 2},
        {"./a/./b", b, 0, "b", 2},
        {"a/b/", b, 0x3ff, "b/", 2},
        {"a/b/..", a, 0x3ff, "a/b/..", 0},
        {"a/./..", a, 0x3ff, "a/./..", 0},  // "." counts as a level ahead
        {"a/b/../..", root, 0x3ff, "a/b/../..", 0},
        {"../../a", a, 1, "a", 0},
        {"a/../a/./b/../g", (lfs_stag_t)lfs_mktag(LFS_TYPE_REG, 1, 1), 1, "g", 2},
        {"x/../a", a, 1, "a", 0},
        {"a/x/y/../../b", b, 0, "b", 2},  // one ".." each, both ahead of "b"
        {"a/b/x/..", b, 0x3ff, "b/x/..", 2},
        {"", root, 0x3ff, "", 0},
        {"/", root, 0x3ff, "/", 0},
        {".", root, 0x3ff, ".", 0},
        {"..", root, 0x3ff, "..", 0},
        {"a/zz", LFS_ERR_NOENT, 2, "zz", 2},
        {"a/c", LFS_ERR_NOENT, 1, "c", 2},
        {"a/zz/", LFS_ERR_NOENT, 0x3ff, "zz/", 2},
        {"zz/b", LFS_ERR_NOENT, 0x3ff, "zz/b", 0},
        {kMagic.c_str(), LFS_ERR_NOENT, 4, kMagic.c_str(), 0},
        {"f/x", LFS_ERR_NOTDIR, 0x3ff, "x", 0},
        {"a/g/x/y", LFS_ERR_NOTDIR, 0x3ff, "x/y", 2},
        {"d/c", (lfs_stag_t)lfs_mktag(LFS_TYPE_REG, 1, 1), 1, "c", 6},
        {"d/b", LFS_ERR_NOENT, 1, "b", 6},
        {"d/e", (lfs_stag_t)lfs_mktag(LFS_TYPE_REG, 0, 1), 0, "e", 8},
        {"d/f", LFS_ERR_NOENT, 1, "f", 8},
        {"d/z", LFS_ERR_NOENT, 2, "z", 8},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        const char *path = c.path;
        uint16_t id = 0x1234;
        lfs_mdir_t dir;
        EXPECT_EQ(lfs_dir_find(lfs, &dir, &path, &id), c.result);
        EXPECT_EQ(id, c.id);
        EXPECT_STREQ(path, c.rest);
        if (c.pair0) {
            EXPECT_EQ(dir.pair[0], c.pair0);
        }
    }
}

TEST_F(Paths, RootWithoutIdLeavesOnlyTheTail) {
    const char *path = "/";
    lfs_mdir_t dir;
    std::memset(&dir, 0, sizeof(dir));
    EXPECT_EQ(lfs_dir_find(lfs, &dir, &path, nullptr),
              (lfs_stag_t)lfs_mktag(LFS_TYPE_DIR, 0x3ff, 0));
    EXPECT_EQ(dir.tail[0], 0u);
    EXPECT_EQ(dir.tail[1], 1u);
    EXPECT_EQ(dir.off, 0u);
}

// Pairs {0,1} -> {2,3} -> {4,5} by soft tails; "a" in the root names {2,3},
// "b" in {2,3} names {4,5}.
class PairList : public Lookup {
  protected:
    void SetUp() override {
        Lookup::SetUp();
        ASSERT_EQ(
            write_block(
                lfs, 0, 1,
                {join({dir_entry(0, "a", 2, 3), {iwtest::tail_attr(false, 2, 3)}})}),
            0);
        ASSERT_EQ(write_block(lfs, 2, 1,
                              {join({file_entry(0, "0"),
                                     dir_entry(1, "b", 4, 5),
                                     {iwtest::tail_attr(false, 4, 5)}})}),
                  0);
        ASSERT_EQ(write_block(lfs, 4, 1, {{}}), 0);
        for (lfs_block_t b : {1u, 3u, 5u}) {
            ASSERT_EQ(write_block(lfs, b, 0, {}), 0);
        }
    }
};

TEST_F(PairList, PredecessorIsThePairWhoseTailItIs) {
    struct Case {
        lfs_block_t pair[2];
        int result;
        lfs_block_t pred0;  // pdir.pair[0] when found after a fetch
    };
    const Case cases[] = {
        {{4, 5}, 0, 2}, {{5, 4}, 0, 2}, {{2, 3}, 0, 0}, {{8, 9}, LFS_ERR_NOENT, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.pair[0]);
        lfs_mdir_t pdir{};
        EXPECT_EQ(lfs_fs_pred(lfs, c.pair, &pdir), c.result);
        if (c.result == 0) {
            EXPECT_EQ(pdir.pair[0], c.pred0);
        }
    }

    // the superblock pair is its own answer, found before anything is fetched
    lfs_mdir_t pdir;
    std::memset(&pdir, 0, sizeof(pdir));
    pdir.off = 77;
    const lfs_block_t sb[2] = {1, 0};
    EXPECT_EQ(lfs_fs_pred(lfs, sb, &pdir), 0);
    EXPECT_EQ(pdir.off, 77u);
}

TEST_F(PairList, ParentIsThePairWithTheDirectoryStruct) {
    struct Case {
        lfs_block_t pair[2];
        lfs_stag_t result;
        lfs_block_t parent0;
    };
    const Case cases[] = {
        {{4, 5}, (lfs_stag_t)lfs_mktag(LFS_TYPE_DIRSTRUCT, 1, 8), 2},
        {{5, 9}, (lfs_stag_t)lfs_mktag(LFS_TYPE_DIRSTRUCT, 1, 8), 2},  // shares a block
        {{2, 3}, (lfs_stag_t)lfs_mktag(LFS_TYPE_DIRSTRUCT, 0, 8), 0},
        {{0, 1}, LFS_ERR_NOENT, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.pair[0]);
        lfs_mdir_t parent{};
        EXPECT_EQ(lfs_fs_parent(lfs, c.pair, &parent), c.result);
        if (c.result >= 0) {
            EXPECT_EQ(parent.pair[0], c.parent0);
        }
    }
}

TEST_F(Lookup, ListFillingTheWholeDeviceIsNoLoop) {
    // 16 blocks: eight pairs {0,1} -> {2,3} -> ... -> {14,15}, the most a
    // device can hold, each naming the next as a directory; walked to the
    // end without reaching the step bound
    for (lfs_block_t b = 0; b < 16; b += 2) {
        Commit c = file_entry(0, "f");
        if (b + 2 < 16) {
            c = join({dir_entry(0, "x", b + 2, b + 3),
                      {iwtest::tail_attr(false, b + 2, b + 3)}});
        }
        ASSERT_EQ(write_block(lfs, b, 1, {c}), 0);
        ASSERT_EQ(write_block(lfs, b + 1, 0, {}), 0);
    }
    lfs_mdir_t m;
    const lfs_block_t last[2] = {14, 15};
    EXPECT_EQ(lfs_fs_pred(lfs, last, &m), 0);
    EXPECT_EQ(m.pair[0], 12u);
    EXPECT_EQ(lfs_fs_parent(lfs, last, &m),
              (lfs_stag_t)lfs_mktag(LFS_TYPE_DIRSTRUCT, 0, 8));
    EXPECT_EQ(m.pair[0], 12u);

    const lfs_block_t absent[2] = {16, 17};
    EXPECT_EQ(lfs_fs_pred(lfs, absent, &m), LFS_ERR_NOENT);
    EXPECT_EQ(lfs_fs_parent(lfs, absent, &m), LFS_ERR_NOENT);
}

TEST_F(Lookup, LoopingTailChainsAreCorruptForEveryWalk) {
    const lfs_block_t absent[2] = {8, 9};
    for (bool hard : {false, true}) {
        SCOPED_TRACE(hard ? "hard tails" : "soft tails");
        ASSERT_EQ(
            write_block(lfs, 0, 1,
                        {join({file_entry(0, "a"), {iwtest::tail_attr(hard, 2, 3)}})}),
            0);
        ASSERT_EQ(
            write_block(lfs, 2, 1,
                        {join({file_entry(0, "b"), {iwtest::tail_attr(hard, 1, 0)}})}),
            0);
        ASSERT_EQ(write_block(lfs, 1, 0, {}), 0);
        ASSERT_EQ(write_block(lfs, 3, 0, {}), 0);
        lfs_mdir_t m;
        EXPECT_EQ(lfs_fs_pred(lfs, absent, &m), LFS_ERR_CORRUPT);
        EXPECT_EQ(lfs_fs_parent(lfs, absent, &m), LFS_ERR_CORRUPT);

        // a directory whose split pairs loop: a name after every entry
        lfs->root[0] = 0;
        lfs->root[1] = 1;
        const char *path = "zzz";
        uint16_t id;
        EXPECT_EQ(lfs_dir_find(lfs, &m, &path, &id),
                  hard ? LFS_ERR_CORRUPT : LFS_ERR_NOENT);
    }
}

}  // namespace
