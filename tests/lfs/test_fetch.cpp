// Fetching a pair: which block wins (revision order with wrap, a newer block
// without a valid commit), torn and damaged commits, when a log may take an
// appended commit, the match bookkeeping (deleted, stale and shifted matches,
// the pending move), tails, seed folding, the name order of a directory, and
// a pair with no valid commit at all.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "lfs_instance.h"
#include "pair_builder.h"

namespace {

using iwtest::Commit;
using iwtest::EmuGeometry;
using iwtest::file_entry;
using iwtest::sixteen_block_geometry;
using iwtest::TestFs;
using iwtest::write_block;

// The order counts: with equal revisions the block named first is chosen.
const lfs_block_t kPair[2] = {2, 3};

// Searches `name` the way path resolution does.
lfs_stag_t find_name(lfs_t *lfs, lfs_mdir_t *dir, const lfs_block_t pair[2],
                     const std::string &name, uint16_t *id) {
    // The mask has no id or size bits, so names of other lengths are compared too. A hit returns
    // the entry's tag. LFS_ERR_NOENT means a later-sorting entry exists and id is the place to
    // insert; 0 means none does, and id is the entry count.
    lfs_find_name find = {lfs, name.data(), (lfs_size_t)name.size()};
    return lfs_dir_fetch_match(lfs, dir, pair, lfs_mktag(0x780, 0, 0),
                               lfs_mktag(LFS_TYPE_NAME, 0, (lfs_size_t)name.size()), id,
                               lfs_dir_find_match_cb, &find);
}

// Ids follow the argument order and nothing is sorted here, so the caller must list names in
// directory order where a search depends on it.
Commit entries(std::initializer_list<std::string> names) {
    Commit c;
    uint16_t id = 0;
    for (const std::string &n : names) {
        Commit e = file_entry(id++, n);
        c.insert(c.end(), e.begin(), e.end());
    }
    return c;
}

// Fills a view with what a fetch must overwrite: every byte 0xa5, the flags
// set, so a field the fetch forgets to write fails the checks.
void scramble(lfs_mdir_t *view) {
    std::memset(view, 0xa5, sizeof(*view));
    // 0xa5 is not a valid bool, so the flags get a real value, and it is the opposite of what the
    // callers expect for erased.
    view->erased = true;
    view->split = true;
}

// Tests put known logs into blocks 2 and 3 of a 16-block device, then fetch the pair. fs is
// declared before lfs because the pointer is taken from it.
class Fetch : public testing::Test {
  protected:
    Fetch() : fs(sixteen_block_geometry()), lfs(&fs.lfs) {}
    // An ASSERT cannot leave a constructor, so the setup error is checked here, which keeps the
    // test body from running on a failed instance.
    void SetUp() override { ASSERT_EQ(fs.init_err, 0); }
    // Gives the raw storage, behind the back of the instance's caches. After changing bytes
    // through it, drop lfs->rcache before the next fetch, or old bytes may be read.
    uint8_t *blk(lfs_block_t b) { return fs.bd->block_ptr(b); }
    TestFs fs;
    lfs_t *lfs;
    lfs_mdir_t dir{};
};

TEST_F(Fetch, NewerRevisionWinsWithWrapAndTiesGoToTheFirstBlock) {
    struct Case {
        uint32_t rev2, rev3;
        lfs_block_t pair0, pair1;  // the pair as given
        lfs_block_t chosen;
    };
    // Revisions compare by their wrapped difference: 0 - 0xffffffff is 1, so 0 is newer, and
    // 0x80000000 beats 0x7fffffff by 1 as well. The two 1, 1 rows differ only in pair order and so
    // settle the tie rule.
    const Case cases[] = {
        {1, 1, 2, 3, 2},          {1, 1, 3, 2, 3},
        {5, 6, 2, 3, 3},          {6, 5, 2, 3, 2},
        {0xffffffff, 0, 2, 3, 3}, {0, 0xffffffff, 2, 3, 2},
        {0xffffffff, 1, 3, 2, 3}, {0x80000000, 0x7fffffff, 2, 3, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.rev2 << " " << c.rev3 << " pair "
                                        << c.pair0 << "," << c.pair1);
        ASSERT_EQ(write_block(lfs, 2, c.rev2, {entries({"two"})}), 0);
        // Block 3 gets two entries and block 2 one, so the count shows whose log was read, not
        // just whose revision was reported.
        ASSERT_EQ(write_block(lfs, 3, c.rev3, {entries({"three", "more"})}), 0);
        const lfs_block_t pair[2] = {c.pair0, c.pair1};
        ASSERT_EQ(lfs_dir_fetch(lfs, &dir, pair), 0);
        EXPECT_EQ(dir.pair[0], c.chosen);
        EXPECT_EQ(dir.pair[1], c.chosen == 2 ? 3u : 2u);
        EXPECT_EQ(dir.rev, c.chosen == 2 ? c.rev2 : c.rev3);
        EXPECT_EQ(dir.count, c.chosen == 2 ? 1 : 2);
    }
}

TEST_F(Fetch, DamagedLastCommitLeavesTheEarlierStateAndNoAppend) {
    enum Damage { kPayloadBit, kCrcValue, kTruncated, kRunsPastBlock, kCrcPastBlock };
    for (Damage damage :
         {kPayloadBit, kCrcValue, kTruncated, kRunsPastBlock, kCrcPastBlock}) {
        SCOPED_TRACE(testing::Message() << "damage " << damage);
        lfs_commit st;
        ASSERT_EQ(write_block(lfs, 2, 1, {entries({"a"})}, &st), 0);
        const lfs_off_t first_end = st.off;
        // A tag is stored XORed with the one before it, so forging the next tag below needs the
        // last tag of the first commit.
        const lfs_tag_t first_end_tag = st.prev_tag;
        ASSERT_EQ(iwtest::put_attrs(lfs, &st, file_entry(1, "b")), 0);
        const lfs_off_t crc_at = st.off;
        ASSERT_EQ(lfs_commit_crc(lfs, &st), 0);
        // Block 3 is older and has no commit, so it cannot stand in for block 2: what the fetch
        // returns must come from the first commit there.
        ASSERT_EQ(write_block(lfs, 3, 0, {}), 0);

        switch (damage) {
            case kPayloadBit:
                // The second commit starts with a 4-byte create tag and a 4-byte name tag, which
                // puts the name at +8.
                blk(2)[first_end + 8] ^= 0x01;  // first byte of the name "b"
                break;
            case kCrcValue:
                blk(2)[crc_at + 4] ^= 0x80;
                break;
            case kTruncated:
                // Keeps the create tag and half of the name tag; the rest of the 512-byte block
                // looks erased, as after a torn program.
                std::memset(blk(2) + first_end + 6, 0xff, 512 - (first_end + 6));
                break;
            case kRunsPastBlock:
                // the create tag re-encoded with a size that passes the block end
                lfs_put_be32(blk(2) + first_end,
                             lfs_mktag(LFS_TYPE_USERATTR, 0, 0x3fe) ^ first_end_tag);
                break;
            case kCrcPastBlock: {
                // a CRC record whose CRC matches but whose padding passes the end
                uint8_t *at = blk(2) + first_end;
                lfs_put_be32(at, lfs_mktag(LFS_TYPE_CRC, 0x3ff, 0x3fe) ^ first_end_tag);
                // The commit begins at this tag, so its CRC covers just these 4 bytes and is
                // correct. Only the size, 0x3fe or 1022 bytes in a 512-byte block, can give the
                // record away.
                lfs_put_le32(at + 4, lfs_crc(0xffffffff, at, 4));
                break;
            }
        }
        // The damage went straight into the storage, so cached bytes could still show the intact
        // commit.
        lfs_cache_drop(lfs, &lfs->rcache);

        uint16_t id = 0;
        scramble(&dir);
        // The result is 0 and not LFS_ERR_NOENT because the surviving "a" sorts before "b": the
        // name would go at the end, id 1.
        EXPECT_EQ(find_name(lfs, &dir, kPair, "b", &id), 0);
        EXPECT_EQ(id, 1);
        EXPECT_EQ(dir.pair[0], 2u);
        EXPECT_EQ(dir.off, first_end);
        EXPECT_EQ(dir.end_tag, first_end_tag);
        EXPECT_EQ(dir.count, 1);
        // What follows first_end is no longer erased flash, so an append there would program over
        // used bytes.
        EXPECT_FALSE(dir.erased);
        EXPECT_EQ(find_name(lfs, &dir, kPair, "a", &id),
                  (lfs_stag_t)lfs_mktag(LFS_TYPE_REG, 0, 1));
    }
}

TEST_F(Fetch, NewerBlockWithoutValidCommitGivesWayToTheOther) {
    for (bool revision_only : {true, false}) {
        SCOPED_TRACE(revision_only ? "revision only" : "torn first commit");
        ASSERT_EQ(write_block(lfs, 2, 9, {entries({"old"})}), 0);
        if (revision_only) {
            ASSERT_EQ(write_block(lfs, 3, 10, {}), 0);
        } else {
            ASSERT_EQ(write_block(lfs, 3, 10, {entries({"new"})}), 0);
            // Offset 12 lies behind the revision, the create tag and the name tag, 4 bytes each.
            blk(3)[4 + 4 + 4] ^= 0x20;  // a byte of the name "new"
            lfs_cache_drop(lfs, &lfs->rcache);
        }
        ASSERT_EQ(lfs_dir_fetch(lfs, &dir, kPair), 0);
        EXPECT_EQ(dir.pair[0], 2u);
        EXPECT_EQ(dir.pair[1], 3u);
        // The revision must come from the block that won in the end, not stay at the 10 that was
        // tried first.
        EXPECT_EQ(dir.rev, 9u);
        EXPECT_EQ(dir.count, 1);
        // The damage is in the other block; the log in block 2 is whole and followed by erased
        // space, so it may still grow.
        EXPECT_TRUE(dir.erased);
    }
}

TEST_F(Fetch, LogEndingOffTheProgramUnitTakesNoAppend) {
    // written with 16-byte program units, read by an instance using 64
    ASSERT_EQ(write_block(lfs, 2, 1, {entries({"a"})}), 0);
    ASSERT_EQ(write_block(lfs, 3, 0, {}), 0);
    ASSERT_EQ(lfs_dir_fetch(lfs, &dir, kPair), 0);
    // Revision 4, create tag 4, name tag 4, name 1 and CRC record 8 make 21 bytes, padded to the
    // next multiple of 16.
    ASSERT_EQ(dir.off, 32u);
    EXPECT_TRUE(dir.erased);

    lfs_config cfg64 = fs.bd->cfg;
    // 32 is not a multiple of 64, so an append would have to start inside a program unit. The same
    // log that could grow above must now be refused.
    cfg64.prog_size = 64;
    lfs_t lfs64;
    ASSERT_EQ(lfs_init(&lfs64, &cfg64), 0);
    lfs_mdir_t dir64;
    scramble(&dir64);
    EXPECT_EQ(lfs_dir_fetch(&lfs64, &dir64, kPair), 0);
    EXPECT_EQ(dir64.off, 32u);
    EXPECT_FALSE(dir64.erased);
    lfs_deinit(&lfs64);
}

TEST_F(Fetch, PendingMoveHidesTheEntryAndShiftsTheIdsAbove) {
    ASSERT_EQ(write_block(lfs, 2, 1, {entries({"a", "b", "c"})}), 0);
    ASSERT_EQ(write_block(lfs, 3, 0, {}), 0);
    struct Case {
        lfs_block_t move_pair[2];
        std::string name;
        lfs_stag_t result;
        uint16_t id;
    };
    // The pending delete names id 1, which is "b". Where it applies, "b" is missing, "c" moves
    // from 2 to 1 and "a" stays at 0. One block in common is enough for it to apply, as the {3, 9}
    // row shows.
    const Case cases[] = {
        {{2, 3}, "a", (lfs_stag_t)lfs_mktag(LFS_TYPE_REG, 0, 1), 0},
        {{2, 3}, "b", LFS_ERR_NOENT, 1},
        {{2, 3}, "c", (lfs_stag_t)lfs_mktag(LFS_TYPE_REG, 1, 1), 1},
        {{3, 9}, "c", (lfs_stag_t)lfs_mktag(LFS_TYPE_REG, 1, 1), 1},  // shares a block
        {{4, 5}, "b", (lfs_stag_t)lfs_mktag(LFS_TYPE_REG, 1, 1), 1},  // elsewhere
        {{4, 5}, "c", (lfs_stag_t)lfs_mktag(LFS_TYPE_REG, 2, 1), 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.name << " move in " << c.move_pair[0]);
        // Set in memory only; the log on the device holds no trace of the move.
        lfs->gstate_disk = {lfs_mktag(LFS_TYPE_DELETE, 1, 0),
                            {c.move_pair[0], c.move_pair[1]}};
        uint16_t id = 0xffff;
        EXPECT_EQ(find_name(lfs, &dir, kPair, c.name, &id), c.result);
        EXPECT_EQ(id, c.id);
        // The move changes what the search reports, not the directory, which still counts three
        // entries.
        EXPECT_EQ(dir.count, 3);
    }
}

TEST_F(Fetch, MatchBookkeepingFollowsLaterCommits) {
    struct Case {
        const char *what;
        std::vector<Commit> commits;
        lfs_stag_t result;
        uint16_t id;
    };
    // With "x" deleted, the remaining "y" takes id 0 and sorts after it, hence LFS_ERR_NOENT with
    // id 0. A rename in place drops the match and ends at 0 with the count, 1. A create at id 0
    // pushes "x" up to 1, and a delete there pulls it from 1 to 0.
    const Case cases[] = {
        {"deleted, nothing after", {entries({"x"}), {iwtest::delete_attr(0)}}, 0, 0},
        {"deleted, entries after",
         {entries({"x", "y"}), {iwtest::delete_attr(0)}},
         LFS_ERR_NOENT,
         0},
        {"renamed in place is stale",
         {entries({"x"}), {iwtest::name_attr(LFS_TYPE_REG, 0, "z")}},
         0,
         1},
        {"shifted by a create below",
         {entries({"x"}), file_entry(0, "a")},
         (lfs_stag_t)lfs_mktag(LFS_TYPE_REG, 1, 1),
         1},
        {"shifted by a delete below",
         {entries({"a", "x"}), {iwtest::delete_attr(0)}},
         (lfs_stag_t)lfs_mktag(LFS_TYPE_REG, 0, 1),
         0},
        {"only in a commit without its CRC", {entries({"a"})}, 0, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        lfs_commit st;
        ASSERT_EQ(write_block(lfs, 2, 1, c.commits, &st), 0);
        // a further commit holding "x" whose CRC is never written
        ASSERT_EQ(iwtest::put_attrs(lfs, &st, file_entry(0, "x")), 0);
        // Without the CRC step the last bytes may still sit in the program cache; the flush puts
        // them on the device for the fetch to meet. If the fetch kept that match, the first case
        // would find "x" instead of returning 0.
        ASSERT_EQ(lfs_bd_flush(lfs, &lfs->pcache, &lfs->rcache, false), 0);
        ASSERT_EQ(write_block(lfs, 3, 0, {}), 0);
        uint16_t id = 0xffff;
        EXPECT_EQ(find_name(lfs, &dir, kPair, "x", &id), c.result);
        EXPECT_EQ(id, c.id);
        // The unfinished commit has used the space behind the last valid one.
        EXPECT_FALSE(dir.erased);
    }
}

TEST_F(Fetch, TailsAndSplitFollowTheNewestTail) {
    lfs_commit st;
    ASSERT_EQ(write_block(lfs, 2, 1, {entries({"a"})}, &st), 0);
    ASSERT_EQ(write_block(lfs, 3, 0, {}), 0);
    ASSERT_EQ(lfs_dir_fetch(lfs, &dir, kPair), 0);
    EXPECT_EQ(dir.tail[0], LFS_BLOCK_NULL);
    EXPECT_EQ(dir.tail[1], LFS_BLOCK_NULL);
    EXPECT_FALSE(dir.split);

    // An append continues from the offset and last tag in dir, so the pair is fetched again before
    // each one.
    ASSERT_EQ(iwtest::append_commit(lfs, &dir, {iwtest::tail_attr(true, 6, 7)}), 0);
    ASSERT_EQ(lfs_dir_fetch(lfs, &dir, kPair), 0);
    EXPECT_EQ(dir.tail[0], 6u);
    EXPECT_EQ(dir.tail[1], 7u);
    EXPECT_TRUE(dir.split);

    // Four different bytes make a wrong byte order show. The block lies far outside the 16-block
    // device, yet the fetch reports the tail as stored.
    ASSERT_EQ(iwtest::append_commit(lfs, &dir, {iwtest::tail_attr(false, 0x12345678, 9)}),
              0);
    ASSERT_EQ(lfs_dir_fetch(lfs, &dir, kPair), 0);
    EXPECT_EQ(dir.tail[0], 0x12345678u);
    EXPECT_EQ(dir.tail[1], 9u);
    EXPECT_FALSE(dir.split);
}

TEST_F(Fetch, EveryValidCommitCrcIsFoldedIntoTheSeed) {
    ASSERT_EQ(lfs_bd_erase(lfs, 2), 0);
    lfs_cache_drop(lfs, &lfs->rcache);
    // Built by hand so that the position of each CRC word is known. Tag and CRC both start at
    // 0xffffffff, and the end leaves 8 bytes free for the CRC record.
    lfs_commit c = {2, 0, 0xffffffff, 0xffffffff, 0, 512 - 8};
    uint8_t rev[4] = {1, 0, 0, 0};
    // The revision goes through the commit, so the first CRC covers it; later commits do not
    // include it.
    ASSERT_EQ(lfs_commit_prog(lfs, &c, rev, 4), 0);
    ASSERT_EQ(iwtest::put_attrs(lfs, &c, file_entry(0, "a")), 0);
    // The next thing written is the CRC tag, so the value stands 4 bytes on.
    const lfs_off_t crc1 = c.off + 4;
    ASSERT_EQ(lfs_commit_crc(lfs, &c), 0);
    // A new commit restarts its range and CRC, but prev_tag is left alone because the tag chain
    // runs through the whole log.
    c.begin = c.off;
    c.crc = 0xffffffff;
    ASSERT_EQ(iwtest::put_attrs(lfs, &c, file_entry(1, "b")), 0);
    const lfs_off_t crc2 = c.off + 4;
    ASSERT_EQ(lfs_commit_crc(lfs, &c), 0);
    ASSERT_EQ(write_block(lfs, 3, 0, {}), 0);

    // Set right before the fetch, so nothing the writes did to the seed can enter the expected
    // value.
    lfs->seed = 0x1234;
    ASSERT_EQ(lfs_dir_fetch(lfs, &dir, kPair), 0);
    // Only the 4 stored CRC bytes of each commit are folded, in log order. Block 3 has no commit
    // and adds nothing.
    uint32_t expect = lfs_crc(lfs_crc(0x1234, blk(2) + crc1, 4), blk(2) + crc2, 4);
    EXPECT_EQ(lfs->seed, expect);
}

TEST_F(Fetch, NamesSortByteWiseWithTheLongerOfAPrefixPairFirst) {
    // stored bytes against searched keys, compared by the name matcher
    struct Cmp {
        const char *stored, *key;
        int result;
    };
    // The result places the stored name relative to the key: LFS_CMP_LT means the stored one sorts
    // first, as "ab" does before its prefix "a". The "\xff" row fails if bytes are compared as
    // signed chars.
    const Cmp cmps[] = {
        {"ab", "a", LFS_CMP_LT}, {"a", "ab", LFS_CMP_GT}, {"a", "b", LFS_CMP_LT},
        {"b", "ab", LFS_CMP_GT}, {"a", "a", LFS_CMP_EQ},  {"\xff", "a", LFS_CMP_GT},
    };
    for (const Cmp &c : cmps) {
        SCOPED_TRACE(testing::Message() << c.stored << " vs " << c.key);
        ASSERT_EQ(
            write_block(lfs, 4, 1, {{iwtest::name_attr(LFS_TYPE_REG, 0, c.stored)}}), 0);
        lfs_find_name find = {lfs, c.key, (lfs_size_t)strlen(c.key)};
        // This block holds a name without a create tag, so the name starts at 8 and not at 12.
        const lfs_disk_loc loc = {4, 4 + 4};  // behind the revision and the tag
        EXPECT_EQ(lfs_dir_find_match_cb(
                      &find, lfs_mktag(LFS_TYPE_REG, 0, strlen(c.stored)), &loc),
                  c.result);
    }

    // a directory listing ab, a, b: where each key is found or would go
    ASSERT_EQ(write_block(lfs, 2, 1, {entries({"ab", "a", "b"})}), 0);
    ASSERT_EQ(write_block(lfs, 3, 0, {}), 0);
    struct Find {
        const char *key;
        lfs_stag_t result;
        uint16_t id;
    };
    // "abc" goes before its prefix "ab", so at 0. "ac" comes after "ab" but before its own prefix
    // "a", so at 1, and "ba" before "b", at 2. "c" sorts behind all three: 0 with id 3.
    const Find finds[] = {
        {"ab", (lfs_stag_t)lfs_mktag(LFS_TYPE_REG, 0, 2), 0},
        {"a", (lfs_stag_t)lfs_mktag(LFS_TYPE_REG, 1, 1), 1},
        {"b", (lfs_stag_t)lfs_mktag(LFS_TYPE_REG, 2, 1), 2},
        {"abc", LFS_ERR_NOENT, 0},
        {"aa", LFS_ERR_NOENT, 0},
        {"ac", LFS_ERR_NOENT, 1},
        {"ba", LFS_ERR_NOENT, 2},
        {"c", 0, 3},
    };
    for (const Find &f : finds) {
        SCOPED_TRACE(f.key);
        uint16_t id = 0xffff;
        EXPECT_EQ(find_name(lfs, &dir, kPair, f.key, &id), f.result);
        EXPECT_EQ(id, f.id);
    }
}

TEST_F(Fetch, PairWithoutValidCommitIsReportedCorrupt) {
    ASSERT_EQ(write_block(lfs, 2, 1, {}), 0);
    ASSERT_EQ(write_block(lfs, 3, 2, {entries({"x"})}), 0);
    // Spoils the first tag behind the revision, so the newer block has no valid commit, and block
    // 2 holds only a revision to fall back on.
    blk(3)[4] ^= 0xff;  // the first tag word
    lfs_cache_drop(lfs, &lfs->rcache);

    testing::internal::CaptureStdout();
    EXPECT_EQ(lfs_dir_fetch(lfs, &dir, kPair), LFS_ERR_CORRUPT);
    std::string out = testing::internal::GetCapturedStdout();
    const std::string prefix = "lfs/lfs:";
    const std::string message = ":error: Corrupted dir pair at {0x3, 0x2}\n";
    // Keeps the substr calls below in range; being strictly greater, it also demands at least one
    // character between prefix and message.
    ASSERT_GT(out.size(), prefix.size() + message.size()) << out;
    EXPECT_EQ(out.substr(0, prefix.size()), prefix);
    EXPECT_EQ(out.substr(out.size() - message.size()), message);
    // What is left in the middle is the source line number, checked only for being digits so that
    // edits to the core do not break the test.
    std::string line =
        out.substr(prefix.size(), out.size() - prefix.size() - message.size());
    EXPECT_EQ(line.find_first_not_of("0123456789"), std::string::npos) << out;
    // The newer block stays first even though both failed, matching the order in the message.
    EXPECT_EQ(dir.pair[0], 3u);
    EXPECT_EQ(dir.pair[1], 2u);
    EXPECT_EQ(dir.off, 0u);
}

TEST_F(Fetch, BlockOutsideTheDeviceIsCorruptAndLeavesTheViewAlone) {
    // With 16 blocks, 16 is the first number outside. The bad block is tried in both positions.
    const lfs_block_t pairs[][2] = {{2, 16}, {16, 2}, {LFS_BLOCK_NULL, 3}};
    for (const auto &p : pairs) {
        lfs_mdir_t view;
        std::memset(&view, 0xa5, sizeof(view));
        uint8_t before[sizeof(view)];
        // A byte copy of the whole view, so a write to a single field shows even if the fetch
        // fails afterwards.
        std::memcpy(before, &view, sizeof(view));
        testing::internal::CaptureStdout();
        EXPECT_EQ(lfs_dir_fetch(lfs, &view, p), LFS_ERR_CORRUPT);
        // Unlike a pair without a valid commit, this case returns the same error without printing
        // a message.
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(std::memcmp(&view, before, sizeof(view)), 0);
    }
}

}  // namespace
