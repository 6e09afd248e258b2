// Damaged images: thousands of copies of a small valid pair list, each hit by
// flipped bits, a truncated log, random words, a random block, or a hostile
// commit whose CRC is valid (random tags of every class, tails anywhere,
// in-memory instruction types, huge splices), are fetched, looked up,
// resolved, walked and compacted. Every call must end with a result or one
// of the errors a damaged image may give, without a crash, a hang or an
// access outside its buffers (the sanitizer build checks the last).
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "lfs_fixture.h"
#include "lfs_instance.h"
#include "pair_builder.h"

namespace {

using iwtest::Commit;
using iwtest::dir_entry;
using iwtest::file_entry;
using iwtest::join;
using iwtest::userattr;

// A damaged image may yield only these (or a result).
bool acceptable(int res) {
    // A result of zero or more is a success (a tag or plain 0). A negative code outside the four
    // listed here fails the test, so a new error path in the library shows up as a failure.
    return res >= 0 || res == LFS_ERR_NOENT || res == LFS_ERR_CORRUPT ||
           res == LFS_ERR_NOTDIR || res == LFS_ERR_NOSPC;
}

// Returning 0 tells the traversal to go on, so the walk covers its whole range. `data` must point
// to an unsigned.
int count_cb(void *data, lfs_tag_t, const void *) {
    ++*static_cast<unsigned *>(data);
    return 0;
}

// SetUp builds a valid three-pair list in emulated memory and keeps a copy in `image`. Each round
// of the test restores that copy, lets damage() spoil one or two blocks and has exercise() run the
// library over the result. Both draw from the one fixed-seed `rng`, so a run repeats exactly, but
// adding, removing or reordering a draw changes the damage in the rounds that follow.
class FetchFuzz : public iwtest::LogTest {
  protected:
    static constexpr lfs_size_t kBlockSize = 512;
    static constexpr lfs_block_t kBlocks = 16;
    static constexpr lfs_block_t kUsed = 6;    // blocks 0..5 hold the list
    // Lies outside blocks 0..5, so erasing and writing it in exercise() leaves the list under test
    // untouched.
    static constexpr lfs_block_t kSpare = 10;  // compactions go here

    FetchFuzz() : LogTest(geometry()), rng(20240607) {}

    static iwtest::EmuGeometry geometry() {
        iwtest::EmuGeometry g;
        g.block_size = kBlockSize;
        g.block_count = kBlocks;
        return g;
    }

    // Gives 0..n-1; n must not be zero.
    uint32_t rnd(uint32_t n) { return (uint32_t)(rng() % n); }

    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(LogTest::SetUp());
        std::string content(40, '\0');
        for (size_t i = 0; i < content.size(); i++) {
            content[i] = (char)(i + 1);
        }
        // Ids in the root pair: 0 the superblock, 1 directory "a" kept in pair {2, 3}, 2 file "f"
        // with 40 inline bytes. The tail links the same pair {2, 3}, so it is reached both by path
        // and by walking the list.
        Commit root = join(
            {{iwtest::create_attr(0),
              iwtest::name_attr(
                  LFS_TYPE_SUPERBLOCK, 0,
                  std::string(reinterpret_cast<const char *>(LFS_SUPERBLOCK_MAGIC), 8)),
              iwtest::inline_attr(0, std::string(24, '\0'))},
             dir_entry(1, "a", 2, 3),
             file_entry(2, "f", content),
             {userattr(0, 't', "12345678"), iwtest::tail_attr(false, 2, 3)}});
        // Block 0 adds two commits to what block 1 holds and has the higher revision, 5 against 4.
        // Damage to block 0 can thus leave block 1 as an older but valid fallback. The last commit
        // creates id 3 and deletes it again, so the log contains an id that no longer exists.
        base[0] = {root,
                   {userattr(2, 't', "tttt"), iwtest::movestate_attr({0, {0, 0}})},
                   join({file_entry(3, "h"), {iwtest::delete_attr(3)}})};
        revs[0] = 5;
        base[1] = {root};
        revs[1] = 4;
        base[2] = {join({dir_entry(0, "b", 4, 5),
                         file_entry(1, "g", "gg"),
                         {userattr(1, 't', "1234"), iwtest::tail_attr(false, 4, 5)}})};
        revs[2] = 1;
        // The last pair has no tail, which ends the list.
        base[4] = {file_entry(0, "x", std::string(100, 'x'))};
        revs[4] = 1;
        // Blocks 3 and 5 have no entry yet: operator[] adds an empty commit list and revision 0,
        // which loses to revision 1 in blocks 2 and 4.
        for (lfs_block_t b = 0; b < kUsed; b++) {
            write(b, base[b]);
        }
        image = fs.bd->data;
        lfs->root[0] = 0;
        lfs->root[1] = 1;
    }

    void write(lfs_block_t b, const std::vector<Commit> &commits) {
        ASSERT_EQ(iwtest::write_block(lfs, b, revs[b], commits), 0);
    }

    lfs_tag_t random_tag() {
        static const uint16_t types[] = {
            LFS_TYPE_REG,
            LFS_TYPE_DIR,
            LFS_TYPE_SUPERBLOCK,
            LFS_TYPE_DIRSTRUCT,
            LFS_TYPE_INLINESTRUCT,
            LFS_TYPE_CTZSTRUCT,
            LFS_TYPE_USERATTR + 't',
            LFS_TYPE_CREATE,
            LFS_TYPE_DELETE,
            LFS_TYPE_SOFTTAIL,
            LFS_TYPE_HARDTAIL,
            LFS_TYPE_MOVESTATE,
            LFS_FROM_NOOP,
            LFS_FROM_MOVE,
            LFS_FROM_USERATTRS,
            0x1ff,
            0x500,
            0x4ff - 0x80,
        };
        // Three of four tags take a type the library knows or an edge value from the table; the
        // rest take any 11-bit type.
        uint16_t type =
            rnd(4) ? types[rnd(sizeof(types) / sizeof(types[0]))] : (uint16_t)rnd(0x800);
        // Two of three ids fall in 0..4, around the ids the list really uses (0..3). The others
        // are split between 0x3ff, which means no id, and any 10-bit value.
        uint16_t id = rnd(3) ? (uint16_t)rnd(5) : (rnd(2) ? 0x3ff : (uint16_t)rnd(0x400));
        lfs_size_t size;
        switch (rnd(4)) {
            case 0:
                size = 8;
                break;
            case 1:
                size = 12;
                break;
            case 2:
                size = rnd(48);
                break;
            default:
                // Mostly 0..3 bytes, including sizes that are no multiple of a word. One time in
                // eight it is 0x3ff, the size that marks a tag as deleted.
                size = rnd(8) ? rnd(4) : 0x3ff;
                break;
        }
        return lfs_mktag(type, id, size);
    }

    // A payload that often names blocks of (or just past) the device.
    std::vector<uint8_t> random_payload(lfs_size_t size) {
        std::vector<uint8_t> p(size);
        for (lfs_size_t i = 0; i < size; i += 4) {
            // Half the words are 0..19 on a device of 16 blocks, so 16..19 point just past its
            // end. Words are stored little-endian, as block pointers are on disk: 17 becomes 11 00
            // 00 00. The inner loop cuts the last word when size is no multiple of four.
            uint32_t w = rnd(2) ? rnd(kBlocks + 4) : (uint32_t)rng();
            for (lfs_size_t k = 0; k < 4 && i + k < size; k++) {
                p[i + k] = (uint8_t)(w >> (8 * k));
            }
        }
        return p;
    }

    Commit random_commit() {
        Commit c;
        unsigned n = 1 + rnd(10);
        for (unsigned i = 0; i < n; i++) {
            lfs_tag_t tag = random_tag();
            // A deleted tag carries 0x3ff in its size field but has no payload in the log, so its
            // length must be taken as 0 here.
            lfs_size_t size = lfs_tag_is_delete(tag) ? 0 : lfs_tag_size(tag);
            c.push_back(iwtest::raw_attr(tag, random_payload(size)));
        }
        return c;
    }

    // One kind of damage on one block of the list.
    void damage() {
        lfs_block_t b = rnd(kUsed);
        // Writes go straight to the emulated memory, past the library's caches; that is why the
        // read cache is dropped at the end.
        uint8_t *blk = fs.bd->block_ptr(b);
        switch (rnd(6)) {
            case 0:  // flipped bits
                for (unsigned n = 1 + rnd(8); n > 0; n--) {
                    blk[rnd(kBlockSize / 2)] ^= (uint8_t)(1u << rnd(8));
                }
                break;
            case 1: {  // log cut off, the rest erased or garbage
                // Starts at byte 4 or later, so the revision survives and the block still competes
                // with its partner.
                lfs_off_t off = 4 + rnd(kBlockSize / 2);
                for (lfs_off_t i = off; i < kBlockSize; i++) {
                    blk[i] = rnd(2) ? 0xff : (uint8_t)rng();
                }
                break;
            }
            case 2:  // random words
                for (unsigned n = 1 + rnd(4); n > 0; n--) {
                    uint32_t w = (uint32_t)rng();
                    std::memcpy(blk + rnd(kBlockSize / 2 - 4), &w, 4);
                }
                break;
            case 3:  // a random block with a winning revision
                for (lfs_off_t i = 0; i < kBlockSize; i++) {
                    blk[i] = (uint8_t)rng();
                }
                // Must follow the fill, which overwrites the revision too. For block 1 this gives
                // 14 against 5 in block 0, so the fetch has to try the garbage first.
                lfs_put_le32(blk, revs[b] + 10);
                break;
            default: {  // hostile commits with valid CRCs, newest of the pair
                std::vector<Commit> commits = base[b];
                for (unsigned n = 1 + rnd(2); n > 0; n--) {
                    commits.push_back(random_commit());
                }
                // keep what fits: a commit that does not fit is dropped whole
                uint32_t rev = revs[b];
                // Raised only while the block is written and put back afterwards; otherwise
                // revisions would drift from those in `image`, which each round restores.
                revs[b] = rev + 10;
                while (!commits.empty() &&
                       iwtest::write_block(lfs, b, revs[b], commits) == LFS_ERR_NOSPC) {
                    // Clears what the abandoned attempt may have left in the program cache before
                    // the next one. The loop ends at the latest with the base commits alone, which
                    // SetUp has already written to a block of this size.
                    lfs_cache_zero(lfs, &lfs->pcache);
                    commits.pop_back();
                }
                revs[b] = rev;
                if (rnd(3) == 0) {
                    blk[rnd(kBlockSize)] ^= (uint8_t)(1u << rnd(8));
                }
                break;
            }
        }
        lfs_cache_drop(lfs, &lfs->rcache);
    }

    void exercise() {
        // {1, 0} is the root pair again with its blocks swapped: the order in which a pair is
        // named must not matter.
        static const lfs_block_t pairs[][2] = {{0, 1}, {2, 3}, {4, 5}, {1, 0}};
        // One run in four pretends that a move out of one of the three pairs is pending, with an
        // id that may not exist (0..5). The other branch clears the state so that it does not
        // carry over from an earlier run.
        if (rnd(4) == 0) {
            lfs_block_t b = rnd(3) * 2;
            lfs->gstate_disk = {lfs_mktag(LFS_TYPE_DELETE, rnd(6), 0), {b, b + 1}};
        } else {
            lfs->gstate_disk = {0, {0, 0}};
        }

        for (const auto &pair : pairs) {
            lfs_mdir_t dir;
            int err = lfs_dir_fetch(lfs, &dir, pair);
            ASSERT_TRUE(acceptable(err)) << err;
            if (err) {
                continue;
            }
            // The checks below use `dir` as a fetched pair, so its end of log must lie inside the
            // block.
            ASSERT_GT(dir.off, 0u);
            ASSERT_LE(dir.off, kBlockSize);

            const std::string magic(reinterpret_cast<const char *>(LFS_SUPERBLOCK_MAGIC),
                                    8);
            for (const std::string &name :
                 {std::string("a"), std::string("f"), std::string("zz"), magic}) {
                lfs_mdir_t m;
                uint16_t id;
                lfs_find_name find = {lfs, name.data(), (lfs_size_t)name.size()};
                // The mask leaves out id and size, so names of any id and length reach the
                // callback. `find` points into `name`, which must outlive the call.
                lfs_stag_t res =
                    lfs_dir_fetch_match(lfs, &m, pair, lfs_mktag(0x780, 0, 0),
                                        lfs_mktag(LFS_TYPE_NAME, 0, find.size), &id,
                                        lfs_dir_find_match_cb, &find);
                ASSERT_TRUE(acceptable(res)) << res;
            }

            for (int k = 0; k < 6; k++) {
                lfs_size_t size = rnd(70);
                // Exactly as large as the size passed, which may be 0, so that the sanitizer sees
                // a write even one byte too far.
                std::vector<uint8_t> buf(size);
                lfs_tag_t mask =
                    rnd(2) ? lfs_mktag(0x7ff, 0x3ff, 0) : lfs_mktag(0x700, 0x3ff, 0);
                lfs_tag_t wanted = lfs_mktag(
                    rnd(2) ? LFS_TYPE_USERATTR + 't' : LFS_TYPE_STRUCT, rnd(5), 0);
                lfs_off_t skip = rnd(4) ? 0 : rnd(600);
                lfs_stag_t res =
                    lfs_dir_get_slice(lfs, &dir, mask, wanted, skip, buf.data(), size);
                ASSERT_TRUE(acceptable(res)) << res;
            }

            std::vector<uint8_t> cache_buf(lfs->cfg->cache_size);
            lfs_cache_t cache = {LFS_BLOCK_NULL, 0, 0, cache_buf.data()};
            uint8_t data[50];
            // Reads 50 bytes from offset 0..59, so a read can start inside the 40 bytes of "f" and
            // run past them, or start beyond them.
            int err2 = lfs_dir_get_read(
                lfs, &dir, &cache, 1 + rnd(600), lfs_mktag(0x7ff, 0x3ff, 0),
                lfs_mktag(LFS_TYPE_INLINESTRUCT, rnd(4), 0), rnd(60), data, sizeof(data));
            ASSERT_TRUE(acceptable(err2)) << err2;

            lfs_gstate_t g = {0, {0, 0}};
            ASSERT_TRUE(acceptable(lfs_dir_get_gstate(lfs, &dir, &g)));

            // a compaction of the whole pair, measured and written, with a
            // move out of it in the list
            const lfs_commit_entry move = {lfs_mktag(LFS_FROM_MOVE, 1, rnd(5)), &dir};
            lfs_size_t measured = 0;
            int res = lfs_dir_traverse(
                lfs, {&dir, 0, 0xffffffff, &move, 1, lfs_mktag(0x400, 0x3ff, 0), 0, 0,
                      dir.count, 0, lfs_commit_size_cb, &measured, nullptr});
            ASSERT_TRUE(acceptable(res)) << res;
            unsigned items = 0;
            res = lfs_dir_traverse(lfs, {&dir, 0, 0xffffffff, &move, 1, 0, 0, 0, 0, 0,
                                         count_cb, &items, nullptr});
            ASSERT_TRUE(acceptable(res)) << res;

            ASSERT_EQ(lfs_bd_erase(lfs, kSpare), 0);
            // The read cache may still hold bytes of the spare block from before the erase.
            lfs_cache_drop(lfs, &lfs->rcache);
            // Starts at offset 0 without a revision word, so that commit.off can be compared
            // directly with the measured size. The end leaves 8 of the 512 bytes free for the
            // closing CRC.
            lfs_commit commit = {kSpare, 0, 0xffffffff, 0xffffffff, 0, kBlockSize - 8};
            lfs_commit_attr_ctx ctx = {lfs, &commit};
            res = lfs_dir_traverse(
                lfs, {&dir, 0, 0xffffffff, &move, 1, lfs_mktag(0x400, 0x3ff, 0), 0, 0,
                      dir.count, 0, lfs_commit_attr_cb, &ctx, nullptr});
            ASSERT_TRUE(acceptable(res)) << res;
            if (res == 0) {
                // The measuring pass has to predict the written size to the byte, whatever the
                // damage, since compaction relies on it to know what fits.
                ASSERT_EQ(commit.off, measured);
                ASSERT_EQ(lfs_commit_crc(lfs, &commit), 0);
            }
            // A traversal that stopped early leaves unwritten data for the spare block in the
            // program cache; it must not reach the next pair's commit.
            lfs_cache_zero(lfs, &lfs->pcache);
        }

        // Covers missing names, files used as directories ("a/g/x"), a trailing slash and ".."
        // that climbs above the root or cancels a missing name.
        for (const char *path : {"a", "a/b", "a/g", "a/g/x", "f", "../a/./g", "zz/",
                                 "a/b/x", "x/../a/b/.."}) {
            lfs_mdir_t m;
            const char *p = path;
            uint16_t id;
            lfs_stag_t res = lfs_dir_find(lfs, &m, &p, &id);
            ASSERT_TRUE(acceptable(res)) << path << ": " << res;
            // The lookup moves `p` along the path; it may stop at the terminator but not beyond.
            ASSERT_TRUE(p >= path && p <= path + strlen(path));
        }

        for (const auto &pair : pairs) {
            lfs_mdir_t m;
            ASSERT_TRUE(acceptable(lfs_fs_pred(lfs, pair, &m)));
            ASSERT_TRUE(acceptable(lfs_fs_parent(lfs, pair, &m)));
        }
        // The valid list does not name this pair, so a search for it has to run to the end of the
        // list, where a damaged tail could send it in circles.
        const lfs_block_t absent[2] = {8, 9};
        lfs_mdir_t m;
        ASSERT_TRUE(acceptable(lfs_fs_pred(lfs, absent, &m)));
        ASSERT_TRUE(acceptable(lfs_fs_parent(lfs, absent, &m)));
    }

    std::mt19937 rng;
    std::map<lfs_block_t, std::vector<Commit>> base;
    std::map<lfs_block_t, uint32_t> revs;
    std::vector<uint8_t> image;
};

TEST_F(FetchFuzz, DamagedCopiesOfAValidListNeverCrashOrHang) {
    // the undamaged list passes the same checks
    testing::internal::CaptureStdout();
    // Also shows that a later failure comes from the damage and not from the checks; the valid
    // list must not print anything either.
    exercise();
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(out, "");

    unsigned failed_fetches = 0;
    testing::internal::CaptureStdout();
    // A failed ASSERT inside exercise() returns from that function alone, so the loop has to test
    // for it to stop at the first bad round.
    for (int iter = 0; iter < 3000 && !HasFatalFailure(); iter++) {
        SCOPED_TRACE(iter);
        fs.bd->data = image;
        lfs_cache_drop(lfs, &lfs->rcache);
        damage();
        if (rnd(3) == 0) {
            // The second hit may land on the other block of the same pair and take away its
            // fallback.
            damage();
        }
        // Makes the limit on reads below apply to one round, not to the sum of all.
        fs.bd->reset_counters();
        exercise();
        // every walk is bounded by the device: far fewer reads than this
        ASSERT_LT(fs.bd->reads, 2000000u);
    }
    out = testing::internal::GetCapturedStdout();
    // Counts messages, not rounds: one damaged pair can be reported several times as exercise()
    // comes back to it.
    for (size_t at = out.find("Corrupted dir pair"); at != std::string::npos;
         at = out.find("Corrupted dir pair", at + 1)) {
        failed_fetches++;
    }
    // the damage reaches past the CRCs often enough to matter
    EXPECT_GT(failed_fetches, 100u);
}

}  // namespace
