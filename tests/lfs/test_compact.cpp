// Committing to one pair, driven through lfs_dir_commit on a formatted and
// mounted emulated flash: falling back from append to compaction, wear and
// bad-block relocation, halving splits (by size and by entry count), the
// superblock pair's refusal and expansion, open views following their
// entries, and a failed commit that leaves the instance usable.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "lfs.h"
#include "lfs_commit.h"
#include "lfs_fixture.h"

using iwtest::compact_now;
using iwtest::count_of;
using iwtest::EmuGeometry;
using iwtest::fetch_dir;
using iwtest::fetch_root;
using iwtest::hex_pair;
using iwtest::make_file;
using iwtest::Mounted;
using iwtest::small_geometry;
using iwtest::small_wearing_geometry;

namespace {

const lfs_block_t kSuperPair[2] = {0, 1};

// Content of the inline file at `path`, or "<error N>".
std::string read_file(lfs_t *lfs, const std::string &path) {
    lfs_mdir_t cwd;
    const char *p = path.c_str();
    uint16_t id = 0x3ff;
    lfs_stag_t tag = lfs_dir_find(lfs, &cwd, &p, &id);
    if (tag < 0) {
        return "<error " + std::to_string(tag) + ">";
    }
    std::vector<char> buf(1024);
    lfs_stag_t got = lfs_dir_get(
        lfs, &cwd, lfs_mktag(0x700, 0x3ff, 0),
        lfs_mktag(LFS_TYPE_STRUCT, lfs_tag_id((lfs_tag_t)tag), 1023), buf.data());
    if (got < 0) {
        return "<error " + std::to_string(got) + ">";
    }
    return std::string(buf.data(), lfs_tag_size((lfs_tag_t)got));
}

// Pairs of one directory's chain, following hard tails.
std::vector<lfs_mdir_t> chain_of(lfs_t *lfs, const lfs_mdir_t &first) {
    std::vector<lfs_mdir_t> out{first};
    while (out.back().split && out.size() < 64) {
        lfs_mdir_t next;
        EXPECT_EQ(lfs_dir_fetch(lfs, &next, out.back().tail), 0);
        out.push_back(next);
    }
    return out;
}

int set_user_attr(lfs_t *lfs, lfs_mdir_t *m, uint16_t id, uint8_t type,
                  const std::string &bytes) {
    const lfs_commit_entry attrs[] = {
        {lfs_mktag(LFS_TYPE_USERATTR + type, id, (lfs_size_t)bytes.size()),
         bytes.data()}};
    return lfs_dir_commit(lfs, m, attrs, 1);
}

std::string get_user_attr(lfs_t *lfs, const lfs_mdir_t *m, uint16_t id, uint8_t type) {
    std::vector<char> buf(1024);
    lfs_stag_t tag =
        lfs_dir_get(lfs, m, lfs_mktag(0x7ff, 0x3ff, 0),
                    lfs_mktag(LFS_TYPE_USERATTR + type, id, 1023), buf.data());
    if (tag < 0) {
        return "<error " + std::to_string(tag) + ">";
    }
    return std::string(buf.data(), lfs_tag_size((lfs_tag_t)tag));
}

}  // namespace

// A torn commit leaves the log unerased: the next commit must not append
// behind the damage but compact into the other block.
TEST(CompactTest, CommitToPairFetchedUnerasedCompactsIntoOtherBlock) {
    Mounted fs(small_geometry());
    lfs_mdir_t root;
    fetch_root(&fs.lfs, &root);
    ASSERT_TRUE(root.erased);

    // a tag that decodes as valid behind the log, with no CRC after it
    uint8_t *blk = fs.bd->block_ptr(root.pair[0]);
    lfs_tag_t torn = lfs_mktag(LFS_TYPE_USERATTR + 7, 0, 4);
    lfs_put_be32(blk + root.off, (torn & 0x7fffffff) ^ root.end_tag);
    memcpy(blk + root.off + 4, "junk", 4);
    fs.remount();

    lfs_mdir_t damaged;
    fetch_root(&fs.lfs, &damaged);
    ASSERT_FALSE(damaged.erased);
    std::vector<uint8_t> before(blk, blk + fs.bd->geometry.block_size);
    const lfs_block_t old[2] = {damaged.pair[0], damaged.pair[1]};
    const uint32_t rev = damaged.rev;
    const uint32_t erases_other = fs.bd->erase_count[old[1]];

    ASSERT_EQ(set_user_attr(&fs.lfs, &damaged, 0, 'x', "fresh"), 0);
    EXPECT_EQ(damaged.pair[0], old[1]);
    EXPECT_EQ(damaged.pair[1], old[0]);
    EXPECT_EQ(damaged.rev, rev + 1);
    EXPECT_EQ(fs.bd->erase_count[old[1]], erases_other + 1);
    EXPECT_EQ(std::vector<uint8_t>(blk, blk + fs.bd->geometry.block_size), before)
        << "nothing may be written behind the damaged log";

    fs.remount();
    lfs_mdir_t again;
    fetch_root(&fs.lfs, &again);
    EXPECT_EQ(again.pair[0], old[1]);
    EXPECT_EQ(get_user_attr(&fs.lfs, &again, 0, 'x'), "fresh");
    EXPECT_EQ(get_user_attr(&fs.lfs, &again, 0, 7), "<error -2>");
}

// An append that passes the end of the block stops programming; whatever of
// it reached the flash has no CRC, and the compaction writes everything anew.
TEST(CompactTest, OverflowingAppendLeavesNothingReadableAndCompacts) {
    Mounted fs(small_geometry());
    lfs_mdir_t root;
    fetch_root(&fs.lfs, &root);
    // fill the log with versions of one attribute that compaction drops
    for (int i = 0; root.off < 400; i++) {
        ASSERT_EQ(set_user_attr(&fs.lfs, &root, 0, 'a', "v" + std::to_string(i)), 0);
    }
    ASSERT_TRUE(root.erased);
    const lfs_block_t old[2] = {root.pair[0], root.pair[1]};
    const lfs_off_t old_off = root.off;
    const uint32_t rev = root.rev;
    const uint8_t *blk = fs.bd->block_ptr(old[0]);
    std::vector<uint8_t> tail_before(blk + old_off, blk + fs.bd->geometry.block_size);

    // the first attribute still fits and streams out of the program cache,
    // the second passes the end
    const std::string mid(70, 'M'), big(200, 'B');
    const lfs_commit_entry attrs[] = {
        {lfs_mktag(LFS_TYPE_USERATTR + 'm', 0, 70), mid.data()},
        {lfs_mktag(LFS_TYPE_USERATTR + 'b', 0, 200), big.data()}};
    ASSERT_EQ(lfs_dir_commit(&fs.lfs, &root, attrs, 2), 0);
    EXPECT_EQ(root.pair[0], old[1]) << "the list did not fit and must have compacted";
    EXPECT_EQ(root.rev, rev + 1);
    EXPECT_NE(std::vector<uint8_t>(blk + old_off, blk + fs.bd->geometry.block_size),
              tail_before)
        << "part of the append reached the flash before it overflowed";

    // the old block alone still reads as its last good commit
    const lfs_block_t alone[2] = {old[0], old[0]};
    lfs_mdir_t old_view;
    ASSERT_EQ(lfs_dir_fetch(&fs.lfs, &old_view, alone), 0);
    EXPECT_EQ(old_view.off, old_off);
    EXPECT_EQ(get_user_attr(&fs.lfs, &old_view, 0, 'm'), "<error -2>");
    EXPECT_EQ(get_user_attr(&fs.lfs, &old_view, 0, 'b'), "<error -2>");

    fs.remount();
    fetch_root(&fs.lfs, &root);
    EXPECT_EQ(get_user_attr(&fs.lfs, &root, 0, 'm'), mid);
    EXPECT_EQ(get_user_attr(&fs.lfs, &root, 0, 'b'), big);
    EXPECT_EQ(get_user_attr(&fs.lfs, &root, 0, 'a').substr(0, 1), "v");
}

// With block_cycles 100 the modulus is 101: a new pair starts at revision 0
// and moves to a new block on the compactions that write 101, 202 and 303.
TEST(CompactTest, WearRelocatesOnRevisionsThatAreMultiplesOfTheModulus) {
    Mounted fs(small_wearing_geometry(100));
    ASSERT_EQ(lfs_mkdir(&fs.lfs, "d"), 0);
    lfs_mdir_t d;
    fetch_dir(&fs.lfs, "d", &d);
    ASSERT_EQ(d.rev, 1u) << "a new pair starts at a multiple of 101";

    std::vector<uint32_t> relocated_at;
    testing::internal::CaptureStdout();
    while (d.rev < 310) {
        const lfs_block_t old[2] = {d.pair[0], d.pair[1]};
        lfs_alloc_ack(&fs.lfs);
        ASSERT_EQ(compact_now(&fs.lfs, &d), 0);
        if (d.pair[0] != old[0] && d.pair[0] != old[1]) {
            relocated_at.push_back(d.rev);
            EXPECT_EQ(d.pair[1], old[0]) << "the block holding the old log stays";
        }
    }
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(relocated_at, (std::vector<uint32_t>{101, 202, 303}));
    EXPECT_EQ(count_of(out, "debug: Relocating {"), 3u) << out;
    EXPECT_EQ(count_of(out, "Bad block"), 0u) << "wear is no bad block";

    fs.remount();
    lfs_mdir_t again;
    fetch_dir(&fs.lfs, "d", &again);
    EXPECT_TRUE(lfs_pair_same(again.pair, d.pair));
}

TEST(CompactTest, BadBlockDuringCompactionRelocatesWithMessage) {
    Mounted fs(small_geometry());
    ASSERT_EQ(lfs_mkdir(&fs.lfs, "d"), 0);
    lfs_mdir_t d;
    fetch_dir(&fs.lfs, "d", &d);
    const lfs_block_t old[2] = {d.pair[0], d.pair[1]};
    fs.bd->bad_prog.insert(old[1]);

    testing::internal::CaptureStdout();
    ASSERT_EQ(compact_now(&fs.lfs, &d), 0);
    std::string out = testing::internal::GetCapturedStdout();
    char want[64];
    snprintf(want, sizeof want, "debug: Bad block at 0x%x\n", (unsigned)old[1]);
    EXPECT_EQ(count_of(out, want), 1u) << out;
    EXPECT_EQ(count_of(out, "debug: Relocating " + hex_pair(old) + " -> "), 1u) << out;
    EXPECT_NE(d.pair[0], old[1]);
    EXPECT_NE(d.pair[0], old[0]);
    EXPECT_EQ(d.pair[1], old[0]);
}

// Live entries of more than half a block (256 bytes here) split on the next
// compaction; exactly 256 bytes do not.
TEST(CompactTest, LiveEntriesAboveHalfABlockSplitOnCompaction) {
    struct Case {
        size_t last_content;
        bool splits;
    };
    // each entry: name tag 4 + "fN" 2 + inline tag 4 + content
    for (const Case c : {Case{54, false}, Case{55, true}}) {
        SCOPED_TRACE(c.last_content);
        Mounted fs(small_geometry());
        ASSERT_EQ(lfs_mkdir(&fs.lfs, "s"), 0);
        std::vector<std::string> contents;
        for (int i = 0; i < 4; i++) {
            contents.push_back(std::string(i == 3 ? c.last_content : 54, 'a' + i));
            ASSERT_EQ(make_file(&fs.lfs, "s/f" + std::to_string(i), contents.back()), 0);
        }
        lfs_mdir_t s;
        fetch_dir(&fs.lfs, "s", &s);
        ASSERT_FALSE(s.split) << "no compaction may have happened yet";
        ASSERT_EQ(compact_now(&fs.lfs, &s), 0);

        std::vector<lfs_mdir_t> chain = chain_of(&fs.lfs, s);
        if (c.splits) {
            ASSERT_EQ(chain.size(), 2u);
            EXPECT_EQ(chain[0].count, 2);
            EXPECT_EQ(chain[1].count, 2);
            EXPECT_FALSE(chain[1].split);
        } else {
            EXPECT_EQ(chain.size(), 1u);
            EXPECT_EQ(chain[0].count, 4);
        }
        fs.remount();
        for (int i = 0; i < 4; i++) {
            EXPECT_EQ(read_file(&fs.lfs, "s/f" + std::to_string(i)), contents[i]);
        }
    }
}

// More than 254 entries split even when they are small; an open listing
// follows its position into the new tail pair and reads on without loss.
TEST(CompactTest, MoreThan254EntriesAlwaysSplitAndOpenListingFollows) {
    EmuGeometry g;
    g.block_size = 8192;
    g.block_count = 32;
    Mounted fs(g);
    lfs_mdir_t root;
    fetch_root(&fs.lfs, &root);

    // 260 empty files e000..e259 in batches, appended (sorted) at the end
    const int total = 260;
    std::vector<std::string> names;
    for (int i = 0; i < total; i++) {
        char n[8];
        snprintf(n, sizeof n, "e%03d", i);
        names.push_back(n);
    }
    for (int first = 0; first < total; first += 20) {
        std::vector<lfs_commit_entry> attrs;
        for (int i = first; i < first + 20; i++) {
            uint16_t id = (uint16_t)(i + 1);  // id 0 is the superblock entry
            attrs.push_back({lfs_mktag(LFS_TYPE_CREATE, id, 0), nullptr});
            attrs.push_back({lfs_mktag(LFS_TYPE_REG, id, 4), names[i].c_str()});
            attrs.push_back({lfs_mktag(LFS_TYPE_INLINESTRUCT, id, 0), nullptr});
        }
        ASSERT_EQ(lfs_dir_commit(&fs.lfs, &root, attrs.data(), (int)attrs.size()), 0);
    }
    ASSERT_FALSE(root.split);
    ASSERT_EQ(root.count, total + 1);

    lfs_dir_t listing;
    ASSERT_EQ(lfs_dir_open(&fs.lfs, &listing, "/"), 0);
    std::vector<std::string> seen;
    lfs_info info;
    for (int i = 0; i < 2 + 200; i++) {
        ASSERT_EQ(lfs_dir_read(&fs.lfs, &listing, &info), 1);
        if (i >= 2) {
            seen.push_back(info.name);
        }
    }

    ASSERT_EQ(compact_now(&fs.lfs, &root), 0);
    std::vector<lfs_mdir_t> chain = chain_of(&fs.lfs, root);
    ASSERT_EQ(chain.size(), 2u);
    EXPECT_EQ(chain[0].count, 130);
    EXPECT_EQ(chain[1].count, 131);
    EXPECT_TRUE(lfs_pair_same(listing.m.pair, chain[1].pair))
        << "the listing's next entry moved into the tail pair";
    EXPECT_EQ(listing.id, 201 - 130);

    int res;
    while ((res = lfs_dir_read(&fs.lfs, &listing, &info)) == 1) {
        seen.push_back(info.name);
    }
    EXPECT_EQ(res, 0);
    EXPECT_EQ(seen, names);
    lfs_dir_close(&fs.lfs, &listing);

    fs.remount();
    for (const std::string &n : names) {
        lfs_mdir_t cwd;
        const char *p = n.c_str();
        uint16_t id;
        lfs_stag_t tag = lfs_dir_find(&fs.lfs, &cwd, &p, &id);
        ASSERT_GE(tag, 0) << n;
        EXPECT_EQ(lfs_tag_type((lfs_tag_t)tag), LFS_TYPE_REG) << n;
    }
}

// Views of other handles on the pair follow a committed list entry by entry.
TEST(CompactTest, OpenViewsFollowCreationsAndDeletions) {
    struct Case {
        const char *what;
        uint16_t handle_id;
        lfs_tag_t change;
        uint16_t want_id;
        bool want_null;
    };
    // root: 0 superblock, 1 "a", 2 "b", 3 "c"
    const Case cases[] = {
        {"deletion of the handle's own entry", 2, lfs_mktag(LFS_TYPE_DELETE, 2, 0), 2,
         true},
        {"deletion below the handle", 3, lfs_mktag(LFS_TYPE_DELETE, 1, 0), 2, false},
        {"deletion above the handle", 1, lfs_mktag(LFS_TYPE_DELETE, 3, 0), 1, false},
        {"creation at the handle's id", 2, lfs_mktag(LFS_TYPE_CREATE, 2, 0), 3, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Mounted fs(small_geometry());
        for (const char *n : {"a", "b", "c"}) {
            ASSERT_EQ(make_file(&fs.lfs, n, n), 0);
        }
        lfs_mlist node{};
        node.id = c.handle_id;
        node.type = 0;
        fetch_root(&fs.lfs, &node.m);
        node.next = fs.lfs.mlist;
        fs.lfs.mlist = &node;

        lfs_mdir_t root;
        fetch_root(&fs.lfs, &root);
        std::vector<lfs_commit_entry> attrs{{c.change, nullptr}};
        if (lfs_tag_type(c.change) == LFS_TYPE_CREATE) {
            attrs.push_back({lfs_mktag(LFS_TYPE_REG, lfs_tag_id(c.change), 2), "ab"});
            attrs.push_back(
                {lfs_mktag(LFS_TYPE_INLINESTRUCT, lfs_tag_id(c.change), 0), nullptr});
        }
        int err = lfs_dir_commit(&fs.lfs, &root, attrs.data(), (int)attrs.size());
        fs.lfs.mlist = node.next;
        ASSERT_EQ(err, 0);
        EXPECT_EQ(lfs_pair_isnull(node.m.pair), c.want_null);
        EXPECT_EQ(node.id, c.want_id);
        if (!c.want_null) {
            EXPECT_EQ(node.m.off, root.off) << "the view is the committed one";
            EXPECT_EQ(node.m.count, root.count);
        }
    }
}

// The superblock pair is never moved: a bad block in it is reported and the
// commit fails with LFS_ERR_NOSPC, leaving the pair and the instance usable.
TEST(CompactTest, BadSuperblockBlockIsUnwritableAndRefused) {
    Mounted fs(small_geometry());
    lfs_mdir_t root;
    fetch_root(&fs.lfs, &root);
    ASSERT_TRUE(lfs_pair_same(root.pair, kSuperPair));
    const lfs_block_t other = root.pair[1];
    fs.bd->bad_prog.insert(other);

    testing::internal::CaptureStdout();
    EXPECT_EQ(compact_now(&fs.lfs, &root), LFS_ERR_NOSPC);
    std::string out = testing::internal::GetCapturedStdout();
    char want[64];
    snprintf(want, sizeof want, "warn: Superblock 0x%x has become unwritable\n",
             (unsigned)other);
    EXPECT_EQ(count_of(out, want), 1u) << out;
    EXPECT_EQ(count_of(out, "debug: Bad block at 0x"), 1u) << out;
    EXPECT_EQ(fs.lfs.pcache.block, LFS_BLOCK_NULL);
    EXPECT_TRUE(lfs_pair_same(fs.lfs.root, kSuperPair));

    // appends to the good block still work on the same mount and after
    fetch_root(&fs.lfs, &root);
    ASSERT_EQ(set_user_attr(&fs.lfs, &root, 0, 'k', "kept"), 0);
    fs.remount();
    fetch_root(&fs.lfs, &root);
    EXPECT_EQ(get_user_attr(&fs.lfs, &root, 0, 'k'), "kept");
}

// A worn superblock pair on a device less than half full hands its entries
// to a new pair and keeps a hard tail to it; a fuller device compacts in
// place.
TEST(CompactTest, WornSuperblockExpandsOnlyWhileDeviceIsUnderHalfFull) {
    for (bool fill : {false, true}) {
        SCOPED_TRACE(fill ? "half full" : "nearly empty");
        EmuGeometry g = small_wearing_geometry(4);  // modulus 5
        g.block_count = 32;
        Mounted fs(g);
        ASSERT_EQ(make_file(&fs.lfs, "keep", "me"), 0);
        if (fill) {
            for (int i = 0; i < 8; i++) {  // 8 pairs + root = 18 of 32 blocks
                ASSERT_EQ(lfs_mkdir(&fs.lfs, ("d" + std::to_string(i)).c_str()), 0);
            }
            ASSERT_GE(lfs_fs_size(&fs.lfs), 16);
        }
        lfs_mdir_t root;
        fetch_root(&fs.lfs, &root);
        ASSERT_TRUE(lfs_pair_same(root.pair, kSuperPair));

        testing::internal::CaptureStdout();
        bool expanded = false;
        for (int i = 0; i < 6 && !expanded; i++) {
            lfs_alloc_ack(&fs.lfs);
            ASSERT_EQ(compact_now(&fs.lfs, &root), 0);
            expanded = !lfs_pair_same(fs.lfs.root, kSuperPair);
        }
        std::string out = testing::internal::GetCapturedStdout();

        if (!fill) {
            ASSERT_TRUE(expanded) << out;
            EXPECT_EQ(count_of(out, "debug: Expanding superblock at rev 4\n"), 1u) << out;
            lfs_mdir_t sb;
            ASSERT_EQ(lfs_dir_fetch(&fs.lfs, &sb, kSuperPair), 0);
            EXPECT_EQ(sb.count, 0);
            EXPECT_TRUE(sb.split);
            EXPECT_TRUE(lfs_pair_same(sb.tail, fs.lfs.root));
        } else {
            EXPECT_FALSE(expanded);
            EXPECT_EQ(count_of(out, "Expanding superblock"), 0u) << out;
        }

        const lfs_block_t root_pair[2] = {fs.lfs.root[0], fs.lfs.root[1]};
        fs.remount();
        EXPECT_TRUE(lfs_pair_same(fs.lfs.root, root_pair));
        EXPECT_EQ(read_file(&fs.lfs, "keep"), "me");
    }
}

// A commit that fails for lack of room must leave nothing queued in the
// program cache and the pair readable as its last good commit: further
// commits, reads and a remount work on the same instance.
TEST(CompactTest, CommitFailingForLackOfRoomLeavesInstanceUsable) {
    for (bool unerased : {false, true}) {
        SCOPED_TRACE(unerased ? "compaction path" : "append then compaction");
        Mounted fs(small_geometry());
        ASSERT_EQ(make_file(&fs.lfs, "f", "content"), 0);
        lfs_mdir_t root;
        fetch_root(&fs.lfs, &root);
        const lfs_off_t off = root.off;
        root.erased = !unerased;

        // larger than the block: no append, compaction or split can hold it
        ASSERT_EQ(set_user_attr(&fs.lfs, &root, 0, 'z', std::string(600, 'Z')),
                  LFS_ERR_NOSPC);
        EXPECT_EQ(fs.lfs.pcache.block, LFS_BLOCK_NULL);
        EXPECT_EQ(root.off, off) << "the caller's view is the last good commit";
        EXPECT_FALSE(root.erased) << "bytes may lie behind the log: compact next time";
        EXPECT_TRUE(lfs_gstate_is_zero(&fs.lfs.gstate_delta));

        ASSERT_EQ(set_user_attr(&fs.lfs, &root, 0, 'y', "small"), 0);
        ASSERT_EQ(make_file(&fs.lfs, "g", "more"), 0);
        ASSERT_EQ(lfs_mkdir(&fs.lfs, "dir"), 0);
        fetch_root(&fs.lfs, &root);
        EXPECT_EQ(get_user_attr(&fs.lfs, &root, 0, 'y'), "small");
        EXPECT_EQ(get_user_attr(&fs.lfs, &root, 0, 'z'), "<error -2>");
        EXPECT_EQ(read_file(&fs.lfs, "f"), "content");

        fs.remount();
        fetch_root(&fs.lfs, &root);
        EXPECT_EQ(get_user_attr(&fs.lfs, &root, 0, 'y'), "small");
        EXPECT_EQ(read_file(&fs.lfs, "g"), "more");
        struct lfs_info info;
        EXPECT_EQ(lfs_stat(&fs.lfs, "dir", &info), 0);
    }
}

// A split writes its tail pair (and with it the pending global state)
// before the head is compacted; when the head then fails, the tail is not
// linked, so the pending change must still count as unwritten and reach the
// flash with the next commit.
TEST(CompactTest, FailedSplitCompactionKeepsPendingGlobalStateUnwritten) {
    Mounted fs(small_geometry());
    for (int i = 0; i < 4; i++) {
        ASSERT_EQ(make_file(&fs.lfs, "f" + std::to_string(i), std::string(60, 'a' + i)),
                  0);
    }
    lfs_mdir_t root;
    fetch_root(&fs.lfs, &root);
    ASSERT_TRUE(lfs_pair_same(root.pair, kSuperPair));
    const lfs_block_t other = root.pair[1];
    fs.bd->bad_prog.insert(other);
    lfs_fs_preporphans(&fs.lfs, +1);
    const lfs_gstate_t disk = fs.lfs.gstate_disk;

    testing::internal::CaptureStdout();
    EXPECT_EQ(compact_now(&fs.lfs, &root), LFS_ERR_NOSPC);
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_EQ(count_of(out, "has become unwritable"), 1u) << out;
    EXPECT_EQ(memcmp(&fs.lfs.gstate_disk, &disk, sizeof disk), 0)
        << "the unlinked tail's copy of the global state does not count";
    EXPECT_EQ(fs.lfs.pcache.block, LFS_BLOCK_NULL);
    EXPECT_TRUE(lfs_pair_same(fs.lfs.root, kSuperPair));

    // the next commit appends to the good block and writes the orphan bit
    fs.bd->bad_prog.clear();
    fetch_root(&fs.lfs, &root);
    ASSERT_EQ(set_user_attr(&fs.lfs, &root, 0, 'q', "q"), 0);
    EXPECT_FALSE(root.split) << "the failed split left no trace in the pair";
    fs.remount();
    EXPECT_TRUE(lfs_gstate_has_orphans(&fs.lfs.gstate));
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(read_file(&fs.lfs, "f" + std::to_string(i)), std::string(60, 'a' + i));
    }
}

// Once the superblock pair has handed its entries to the root pair it holds
// only a tail: wearing it out again must not expand it again, each time
// chaining another empty pair in front of the root.
TEST(SuperblockExpansion, HappensOnceHoweverOftenTheSuperblockWears) {
    EmuGeometry g;
    g.block_size = 128;
    g.block_cycles = 2;
    Mounted m(g);
    ASSERT_TRUE(m.mounted);
    int32_t first = lfs_fs_size(&m.lfs);
    for (int i = 0; i < 4000; i++) {
        char value[8];
        memset(value, 'a' + i % 26, sizeof(value));
        ASSERT_EQ(lfs_setattr(&m.lfs, "/", (uint8_t)(0x10 + i % 3), value,
                              1 + (lfs_size_t)i % 8),
                  0)
            << "write " << i;
    }
    EXPECT_GT(first, 0);
    EXPECT_EQ(lfs_fs_size(&m.lfs), first);
    m.remount();
    EXPECT_EQ(lfs_fs_size(&m.lfs), first);
}

// --- the compaction buffer ---------------------------------------------------

TEST(CompactBufferInit, BufferMustHoldABlockAligned) {
    struct Case {
        const char *what;
        lfs_size_t size;  // relative to block_size
        size_t misalign;
        int expect;
    };
    const Case cases[] = {
        {"one block", 0, 0, 0},
        {"one byte short", (lfs_size_t)-1, 0, LFS_ERR_INVAL},
        {"not word aligned", 0, 2, LFS_ERR_INVAL},
    };
    for (const Case &c : cases) {
        iwtest::EmuBd bd;
        iwtest::WordStorage words(bd.cfg.block_size / 4 + 4);
        bd.cfg.compact_buffer = words.at(c.misalign);
        bd.cfg.compact_buffer_size = bd.cfg.block_size + c.size;
        iwtest::expect_format_result(bd.cfg, c.expect, "compact_buffer", c.what);
    }

    // no buffer: off, whatever the size
    iwtest::EmuBd bd;
    bd.cfg.compact_buffer_size = 12;
    lfs_t lfs{};
    EXPECT_EQ(lfs_format(&lfs, &bd.cfg), 0);
}

namespace {

int count_item(void *n, lfs_tag_t, const void *) {
    *(uint32_t *)n += 1;
    return 0;
}

// What one compaction of the root costs in walk steps, and the block it wrote.
struct CompactRun {
    uint64_t steps;
    uint32_t records;
    std::vector<uint8_t> block;
};

// Fills the root of a 16 KiB-block device with files whose attributes are
// rewritten, then compacts it once.
CompactRun compact_busy_root(bool one_pass) {
    EmuGeometry g = iwtest::tool_geometry(16384, 32);
    g.compact_buffer_size = 4 * g.block_size;
    Mounted fs(g);
    for (int i = 0; i < 40; i++) {
        std::string name = "f" + std::to_string(i);
        EXPECT_EQ(make_file(&fs.lfs, name, "x"), 0);
        for (uint8_t v = 0; v < 3; v++) {
            EXPECT_EQ(lfs_setattr(&fs.lfs, name.c_str(), 'm', &v, 1), 0);
        }
    }
    EXPECT_EQ(lfs_remove(&fs.lfs, "f3"), 0);
    lfs_mdir_t root;
    fetch_root(&fs.lfs, &root);

    CompactRun run{};
    EXPECT_EQ(lfs_dir_traverse(&fs.lfs, {&root, 0, 0xffffffff, nullptr, 0, 0, 0, 0, 0, 0,
                                         count_item, &run.records, nullptr}),
              0);
    fs.bd->checks.no_one_pass = !one_pass;
    uint64_t before = fs.bd->checks.traverse_items;
    EXPECT_EQ(compact_now(&fs.lfs, &root), 0);
    run.steps = fs.bd->checks.traverse_items - before;
    const uint8_t *blk = fs.bd->block_ptr(root.pair[0]);
    run.block.assign(blk, blk + g.block_size);
    return run;
}

}  // namespace

// The one-pass filter takes each record of the log a few times; comparing
// every record with every later one takes them hundreds of times. Both
// write the same block.
TEST(CompactCost, OnePassFilterTakesEachRecordAFewTimes) {
    CompactRun fast = compact_busy_root(true), slow = compact_busy_root(false);
    ASSERT_GT(fast.records, 200u);
    EXPECT_EQ(fast.records, slow.records);
    EXPECT_LE(fast.steps, 8u * fast.records);
    EXPECT_GT(slow.steps, 50u * slow.records);
    EXPECT_TRUE(fast.block == slow.block);
    printf("%u records: %llu walk steps in one pass, %llu comparing\n", fast.records,
           (unsigned long long)fast.steps, (unsigned long long)slow.steps);
}

namespace {

// The block a forced compaction of the root writes when it commits `attrs`
// (built by `list` for the root of three files with rewritten attributes),
// and the walk steps it took.
struct ListRun {
    std::vector<uint8_t> block;
    uint64_t steps;
    int err;
};

ListRun compact_root_with(
    bool one_pass, std::vector<lfs_commit_entry> (*list)(std::vector<lfs_attr> *)) {
    EmuGeometry g = small_geometry();
    g.compact_buffer_size = 4 * g.block_size;
    Mounted fs(g);
    for (const char *name : {"a", "b", "c"}) {
        EXPECT_EQ(make_file(&fs.lfs, name, name), 0);
        for (uint8_t v = 0; v < 2; v++) {
            EXPECT_EQ(lfs_setattr(&fs.lfs, name, 'm', &v, 1), 0);
        }
    }
    lfs_mdir_t root;
    fetch_root(&fs.lfs, &root);
    root.erased = false;
    std::vector<lfs_attr> user;
    std::vector<lfs_commit_entry> attrs = list(&user);

    fs.bd->checks.no_one_pass = !one_pass;
    uint64_t before = fs.bd->checks.traverse_items;
    ListRun run{};
    run.err = lfs_dir_commit(&fs.lfs, &root, attrs.data(), (int)attrs.size());
    run.steps = fs.bd->checks.traverse_items - before;
    const uint8_t *blk = fs.bd->block_ptr(root.pair[0]);
    run.block.assign(blk, blk + g.block_size);
    return run;
}

// ids of the root: 0 the superblock, 1 to 3 the files a, b and c.
std::vector<lfs_commit_entry> create_at_front_and_remove_last(std::vector<lfs_attr> *) {
    return {{lfs_mktag(LFS_TYPE_CREATE, 1, 0), nullptr},
            {lfs_mktag(LFS_TYPE_REG, 1, 1), "z"},
            {lfs_mktag(LFS_TYPE_INLINESTRUCT, 1, 2), "zz"},
            {lfs_mktag(LFS_TYPE_USERATTR + 'm', 3, 0x3ff), nullptr}};
}

std::vector<lfs_commit_entry> list_then_newer_attr(std::vector<lfs_attr> *user) {
    static const char one[] = "1", two[] = "22";
    *user = {{'m', (void *)one, 1}, {'n', (void *)two, 2}};
    return {{lfs_mktag(LFS_FROM_USERATTRS, 2, 2), user->data()},
            {lfs_mktag(LFS_TYPE_USERATTR + 'n', 2, 1), "3"}};
}

std::vector<lfs_commit_entry> delete_middle_entry(std::vector<lfs_attr> *) {
    return {{lfs_mktag(LFS_TYPE_DELETE, 2, 0), nullptr}};
}

std::vector<lfs_commit_entry> removal_followed_by_more(std::vector<lfs_attr> *) {
    return {{lfs_mktag(LFS_TYPE_USERATTR + 'm', 1, 0x3ff), nullptr},
            {lfs_mktag(LFS_TYPE_USERATTR + 'k', 1, 1), "k"},
            {0, nullptr}};
}

}  // namespace

// Lists that shift, delete, expand and remove: the one-pass filter writes
// the same block as the comparing one, in fewer steps.
TEST(CompactCost, OnePassFilterKeepsWhatTheComparingFilterKeeps) {
    struct Case {
        const char *what;
        std::vector<lfs_commit_entry> (*list)(std::vector<lfs_attr> *);
    };
    const Case cases[] = {
        {"creation at the front, removal record last", create_at_front_and_remove_last},
        {"user-attribute list, then a newer attribute", list_then_newer_attr},
        {"deletion of a middle entry", delete_middle_entry},
        {"removal record with items after it", removal_followed_by_more},
    };
    for (const Case &c : cases) {
        ListRun fast = compact_root_with(true, c.list);
        ListRun slow = compact_root_with(false, c.list);
        EXPECT_EQ(fast.err, 0) << c.what;
        EXPECT_EQ(slow.err, 0) << c.what;
        EXPECT_TRUE(fast.block == slow.block) << c.what;
        EXPECT_LT(fast.steps, slow.steps) << c.what;
    }
}
