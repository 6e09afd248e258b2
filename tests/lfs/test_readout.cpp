// The read-only inspection interface on images the core made: the commits of
// a block with their CRC results and where the log ends, pairs and the walk
// of the metadata list (split directories, an expanded superblock pair, tails
// that loop or leave the device), the superblock probe at candidate block
// sizes, skip-list blocks and the global state.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "lfs_fixture.h"
#include "lfs_readout.h"

namespace {

using iwtest::EmuGeometry;
using iwtest::Mounted;
using iwtest::write_file;

// A scratch block for the raw scans.
struct Scratch {
    // One word more than the block needs, so a size that is no multiple of 4 still fits. A vector
    // of uint32_t keeps the buffer aligned for word reads. For 512-byte blocks this gives 129
    // words.
    explicit Scratch(const lfs_config &cfg) : words(cfg.block_size / 4 + 1) {}
    void *get() { return words.data(); }
    std::vector<uint32_t> words;
};

// Collects the commits the scan reports for one block, in log order. A rejected commit at the end
// is among them, so the vector can be longer than out->commits, which counts the accepted ones.
// EXPECT is used because gtest's ASSERT needs a function that returns void.
std::vector<lfs_inspect_commit> commits_of(const lfs_config &cfg, lfs_block_t block,
                                           lfs_inspect_block *out) {
    std::vector<lfs_inspect_commit> commits;
    lfs_inspect_visitor v = {};
    // The visitor takes a plain function pointer, so the lambda captures nothing and reaches the
    // vector through `data`. Returning 0 lets the scan go on.
    v.commit = [](void *data, const lfs_inspect_commit *c) {
        static_cast<std::vector<lfs_inspect_commit> *>(data)->push_back(*c);
        return 0;
    };
    v.data = &commits;
    Scratch scratch(cfg);
    EXPECT_EQ(0, lfs_inspect_block_scan(&cfg, block, scratch.get(), &v, out));
    return commits;
}

// Runs a walk from its start to its end and returns the pairs it gave. `*result` keeps the last
// return value: 0 when the list ended, or a negative error, in which case the pairs met before it
// are still returned and `walk->fault` names the reason.
std::vector<lfs_inspect_pair> walk_all(const lfs_config &cfg, lfs_inspect_walk *walk,
                                       int *result) {
    Scratch scratch(cfg);
    std::vector<lfs_inspect_pair> pairs;
    lfs_inspect_walk_start(walk);
    lfs_inspect_pair pair;
    while ((*result = lfs_inspect_walk_next(&cfg, walk, scratch.get(), &pair)) == 1) {
        pairs.push_back(pair);
    }
    return pairs;
}

// Names stored by the accepted commits of the current block of `pair`.
std::set<std::string> names_in(const lfs_config &cfg, const lfs_inspect_pair &pair) {
    std::set<std::string> names;
    lfs_inspect_visitor v = {};
    v.tag = [](void *data, const lfs_inspect_tag *t) {
        // The superblock entry has a type of its own, so its name is left out here although it
        // takes an id like a file does.
        if (t->type == LFS_TYPE_REG || t->type == LFS_TYPE_DIR) {
            // The payload is not terminated, so the length must come from the tag.
            static_cast<std::set<std::string> *>(data)->insert(
                std::string((const char *)t->payload, t->size));
        }
        return 0;
    };
    v.data = &names;
    Scratch scratch(cfg);
    lfs_inspect_block b;
    EXPECT_EQ(
        0, lfs_inspect_block_scan(&cfg, pair.pair[pair.current], scratch.get(), &v, &b));
    return names;
}

// Where the attributes of commit `index` of `block` end: its CRC attribute.
lfs_off_t attrs_end(const lfs_config &cfg, lfs_block_t block, uint32_t index) {
    // Starts at 0, which no attribute can end at since the revision count fills the first four
    // bytes. A commit index that matches nothing is therefore caught by the check below.
    struct Find {
        uint32_t index;
        lfs_off_t end;
    } find = {index, 0};
    lfs_inspect_visitor v = {};
    v.tag = [](void *data, const lfs_inspect_tag *t) {
        Find *f = static_cast<Find *>(data);
        // Each tag of the commit overwrites the value, so the last one wins. An attribute is a
        // 4-byte tag and then its payload: a tag at 20 with 5 bytes ends at 20 + 4 + 5 = 29.
        if (t->commit == f->index) {
            f->end = t->off + 4 + t->size;
        }
        return 0;
    };
    v.data = &find;
    Scratch scratch(cfg);
    lfs_inspect_block b;
    EXPECT_EQ(0, lfs_inspect_block_scan(&cfg, block, scratch.get(), &v, &b));
    EXPECT_NE(0u, find.end);
    return find.end;
}

// Formatting leaves a superblock commit in both blocks of {0, 1}, so each block must describe the
// device on its own. The revisions differ, which lets the pair scan pick a current block.
TEST(Inspect, FreshFormatHoldsTheSuperblockInBothBlocksAndEndsClean) {
    Mounted fs;
    ASSERT_EQ(0, fs.unmount());
    const lfs_config &cfg = fs.bd->cfg;
    Scratch scratch(cfg);
    const lfs_block_t superpair[2] = {0, 1};
    lfs_inspect_pair pair;
    ASSERT_EQ(0, lfs_inspect_pair_scan(&cfg, superpair, scratch.get(), &pair));
    // -1 stands for a pair without a usable block. Here and in the tests below this is checked
    // before `current` is used as an index.
    ASSERT_GE(pair.current, 0);
    EXPECT_NE(pair.blocks[0].rev, pair.blocks[1].rev);
    EXPECT_EQ(pair.blocks[1].rev > pair.blocks[0].rev ? 1 : 0, pair.current);
    for (const lfs_inspect_block &b : pair.blocks) {
        SCOPED_TRACE(b.block);
        EXPECT_TRUE(b.has_superblock);
        EXPECT_EQ(0u, b.superblock_id);
        EXPECT_EQ((uint32_t)LFS_DISK_VERSION, b.superblock.version);
        EXPECT_EQ(cfg.block_size, b.superblock.block_size);
        EXPECT_EQ(cfg.block_count, b.superblock.block_count);
        EXPECT_EQ((uint32_t)LFS_NAME_MAX, b.superblock.name_max);
        // Counts ids: the superblock entry takes id 0 and there are no files yet.
        EXPECT_EQ(1u, b.count);
        EXPECT_FALSE(b.has_tail);
        EXPECT_EQ(LFS_INSPECT_END_CLEAN, b.end_state);
        EXPECT_TRUE(b.rest_uniform);
        EXPECT_EQ(0xff, b.rest_byte);
        // A commit is padded to a whole program unit, since the next one has to start on a
        // boundary that can be programmed.
        EXPECT_EQ(0u, b.end % cfg.prog_size);
    }

    lfs_inspect_walk walk;
    // Returns 1 when a superblock is found, and leaves the walk where it found it. With no tail to
    // follow, one step is enough.
    ASSERT_EQ(1, lfs_inspect_superblock_find(&cfg, scratch.get(), &walk));
    EXPECT_EQ(0u, walk.root[0]);
    EXPECT_EQ(1u, walk.root[1]);
    EXPECT_EQ(1u, walk.steps);
    EXPECT_EQ(LFS_INSPECT_WALK_OK, walk.fault);
}

// On flash that erases to 0xff and to 0x00: commits closed in front of a
// 0x00 word carry the reset bit, which the scan must follow to read on.
class InspectErased : public ::testing::TestWithParam<int> {};

// First reads an intact log and checks that its commits lie end to end, then damages the newest
// commit in two ways. Both times the scan must still report that commit, but place the end of the
// log in front of it.
TEST_P(InspectErased, CommitsTileTheLogAndOnlyAcceptedOnesCount) {
    EmuGeometry g;
    g.erase_value = (uint8_t)GetParam();
    Mounted fs(g);
    for (int i = 0; i < 3; i++) {
        ASSERT_EQ(0, write_file(&fs.lfs, ("f" + std::to_string(i)).c_str(), "x"));
    }
    ASSERT_EQ(0, fs.unmount());
    const lfs_config &cfg = fs.bd->cfg;
    Scratch scratch(cfg);
    const lfs_block_t superpair[2] = {0, 1};
    lfs_inspect_pair pair;
    ASSERT_EQ(0, lfs_inspect_pair_scan(&cfg, superpair, scratch.get(), &pair));
    ASSERT_GE(pair.current, 0);
    lfs_block_t block = pair.pair[pair.current];

    lfs_inspect_block b;
    std::vector<lfs_inspect_commit> commits = commits_of(cfg, block, &b);
    ASSERT_GE(commits.size(), 2u);
    ASSERT_EQ(commits.size(), b.commits);
    // The first four bytes of a metadata block are its revision count, so the first commit starts
    // at offset 4. From there each commit must begin exactly where the one before it ended.
    lfs_off_t at = 4;
    for (const lfs_inspect_commit &c : commits) {
        EXPECT_EQ(LFS_INSPECT_COMMIT_VALID, c.state);
        EXPECT_EQ(at, c.off);
        EXPECT_EQ(c.crc_stored, c.crc_computed);
        at = c.off + c.size;
    }
    EXPECT_EQ(at, b.end);
    EXPECT_EQ(4u, b.count);  // superblock and three files
    EXPECT_EQ(LFS_INSPECT_END_CLEAN, b.end_state);
    EXPECT_TRUE(b.rest_uniform);
    // The unwritten rest of the block must show the erase value of this run, 0xff or 0x00.
    EXPECT_EQ(g.erase_value, b.rest_byte);

    struct Damage {
        const char *what;
        bool tear;  // erase from the last CRC tag on, else flip a payload byte
        int commit_state;
        int end_state;
    };
    const Damage damages[] = {
        {"a flipped byte in the newest commit", false, LFS_INSPECT_COMMIT_BAD_CRC,
         LFS_INSPECT_END_BAD_CRC},
        {"the newest commit torn before its CRC", true, LFS_INSPECT_COMMIT_CUT,
         LFS_INSPECT_END_CUT},
    };
    const lfs_inspect_commit last = commits.back();
    // Kept so that each kind of damage starts from the intact image and not from the one before.
    const std::vector<uint8_t> image = fs.bd->data;
    for (const Damage &d : damages) {
        SCOPED_TRACE(d.what);
        fs.bd->data = image;
        // Taken after the image is put back, because assigning a vector may move its storage.
        uint8_t *bytes = fs.bd->block_ptr(block);
        if (d.tear) {
            // as if power failed after the attributes, before the CRC
            lfs_off_t crc_at = attrs_end(cfg, block, last.index);
            // The offset is found while the block is still intact, as attrs_end reads the commit
            // through the scan. Everything from there to the end of the block then looks erased.
            std::memset(bytes + crc_at, g.erase_value, cfg.block_size - crc_at);
        } else {
            // Offset 4 lies just past the first tag of the commit. That tag still decodes, and the
            // changed bit shows up as a CRC that does not match.
            bytes[last.off + 4] ^= 0x01;
        }
        lfs_inspect_block damaged;
        std::vector<lfs_inspect_commit> seen = commits_of(cfg, block, &damaged);
        // The list holds the rejected commit too, so its length stays the same, while the count of
        // accepted commits falls by one.
        ASSERT_EQ(commits.size(), seen.size());
        EXPECT_EQ(b.commits - 1, damaged.commits);
        // The log ends where the last accepted commit stops, which is where the rejected one
        // starts.
        EXPECT_EQ(last.off, damaged.end);
        EXPECT_EQ(d.commit_state, seen.back().state);
        EXPECT_EQ(last.off, seen.back().off);
        EXPECT_EQ(d.end_state, damaged.end_state);
        EXPECT_FALSE(damaged.rest_uniform);  // the rejected commit is there
    }
}

INSTANTIATE_TEST_SUITE_P(EraseValues, InspectErased, ::testing::Values(0xff, 0x00));

// Two blocks with one revision cannot be ranked by it. The CRC over the log is what shows whether
// they are still copies or whether one has gone on.
TEST(Inspect, CopiesOfOneRevisionAreToldApartByTheirLogs) {
    Mounted fs;
    ASSERT_EQ(0, fs.unmount());
    const lfs_config &cfg = fs.bd->cfg;
    Scratch scratch(cfg);
    const lfs_block_t superpair[2] = {0, 1};
    lfs_inspect_pair pair;
    ASSERT_EQ(0, lfs_inspect_pair_scan(&cfg, superpair, scratch.get(), &pair));
    ASSERT_GE(pair.current, 0);
    // the older block becomes a copy of the newer: one revision, one log
    lfs_block_t newer = pair.pair[pair.current], older = pair.pair[1 - pair.current];
    std::memcpy(fs.bd->block_ptr(older), fs.bd->block_ptr(newer), cfg.block_size);
    ASSERT_EQ(0, lfs_inspect_pair_scan(&cfg, superpair, scratch.get(), &pair));
    EXPECT_EQ(pair.blocks[0].rev, pair.blocks[1].rev);
    EXPECT_EQ(pair.blocks[0].log_crc, pair.blocks[1].log_crc);

    // a commit appends to the block read first (block 0 on a tie) only
    ASSERT_EQ(0, lfs_mount(&fs.lfs, &cfg));
    // lfs_mount was called directly, so the fixture's flag is set by hand before its unmount is
    // used again.
    fs.mounted = true;
    ASSERT_EQ(0, write_file(&fs.lfs, "a", "x"));
    ASSERT_EQ(0, fs.unmount());
    ASSERT_EQ(0, lfs_inspect_pair_scan(&cfg, superpair, scratch.get(), &pair));
    // An append leaves the revision count alone, as that is written when a block is erased and
    // rewritten. The difference shows in the log CRC and in the end offset.
    EXPECT_EQ(pair.blocks[0].rev, pair.blocks[1].rev);
    EXPECT_NE(pair.blocks[0].log_crc, pair.blocks[1].log_crc);
    EXPECT_GT(pair.blocks[0].end, pair.blocks[1].end);
    EXPECT_EQ(0, pair.current);
}

// Fills one directory until it needs several pairs, then checks that the walk passes through all
// of them and that the names in their blocks add up to the files made.
TEST(Inspect, WalkFollowsSplitDirectoriesAndSeesEveryName) {
    Mounted fs;
    ASSERT_EQ(0, lfs_mkdir(&fs.lfs, "d"));
    std::set<std::string> made;
    for (int i = 0; i < 40; i++) {
        // Counting from 100 keeps every name at 25 characters. Forty of them take 1000 bytes, more
        // than a 512-byte block holds, so the directory has to split.
        std::string name = "file-with-a-long-name-" + std::to_string(100 + i);
        ASSERT_EQ(0, write_file(&fs.lfs, ("d/" + name).c_str(), "content"));
        made.insert(name);
    }
    ASSERT_EQ(0, fs.unmount());
    const lfs_config &cfg = fs.bd->cfg;

    lfs_inspect_walk walk;
    int result;
    std::vector<lfs_inspect_pair> pairs = walk_all(cfg, &walk, &result);
    ASSERT_EQ(0, result);
    ASSERT_GE(pairs.size(), 3u);  // the root, then d over at least two pairs
    const lfs_inspect_block &root = pairs[0].blocks[pairs[0].current];
    EXPECT_TRUE(root.has_tail);
    EXPECT_FALSE(root.split);  // the root's tail starts another directory
    std::set<std::string> found;
    size_t hard = 0;
    // Starts past the root pair, whose log holds the name "d" itself; that would spoil the
    // comparison with the files made.
    for (size_t i = 1; i < pairs.size(); i++) {
        const lfs_inspect_block &b = pairs[i].blocks[pairs[i].current];
        hard += b.split ? 1 : 0;
        EXPECT_EQ(i + 1 < pairs.size(), b.has_tail);
        for (const std::string &n : names_in(cfg, pairs[i])) {
            found.insert(n);
        }
    }
    // Of n pairs, one is the root and n - 1 belong to d. All of those but the last are joined to
    // the next by a hard tail. With 5 pairs, 4 belong to d and 3 are split.
    EXPECT_EQ(pairs.size() - 2, hard);
    EXPECT_EQ(made, found);
    EXPECT_TRUE(walk.has_root);
    EXPECT_EQ(0u, walk.root[0]);
}

// After the expansion the pair {0, 1} is an empty front that points on to the real root. The walk,
// the superblock search and the geometry probe must each find their way to the second pair.
TEST(Inspect, ExpandedSuperblockPairHandsTheRootOnThroughAHardTail) {
    // many commits on small blocks wear the superblock pair until it hands
    // its entries, the superblock's among them, on to a new pair
    Mounted fs(iwtest::tool_geometry(256, 256));
    for (int i = 0; i < 150; i++) {
        ASSERT_EQ(0, write_file(&fs.lfs, ("f" + std::to_string(i)).c_str(), "x"));
    }
    ASSERT_EQ(0, fs.unmount());
    const lfs_config &cfg = fs.bd->cfg;
    Scratch scratch(cfg);

    lfs_inspect_walk walk;
    int result;
    std::vector<lfs_inspect_pair> pairs = walk_all(cfg, &walk, &result);
    ASSERT_EQ(0, result);
    ASSERT_GE(pairs.size(), 2u);
    const lfs_inspect_block &super = pairs[0].blocks[pairs[0].current];
    EXPECT_EQ(0u, super.count) << "the superblock pair did not expand";
    EXPECT_FALSE(super.has_superblock);
    EXPECT_TRUE(super.has_tail);
    EXPECT_TRUE(super.split);
    const lfs_inspect_block &root = pairs[1].blocks[pairs[1].current];
    EXPECT_TRUE(root.has_superblock);
    size_t names = 0;
    for (size_t i = 1; i < pairs.size(); i++) {
        // Sizes are added per pair, so a name stored in two pairs would count twice and push the
        // sum past 150. The superblock's entry is in pairs[1] but is no file or directory, so it
        // does not count.
        names += names_in(cfg, pairs[i]).size();
    }
    EXPECT_EQ(150u, names);

    // Uses the same walk again: the search starts it afresh, so the pairs needed below were
    // collected before.
    ASSERT_EQ(1, lfs_inspect_superblock_find(&cfg, scratch.get(), &walk));
    EXPECT_EQ(pairs[1].pair[0], walk.root[0]);
    EXPECT_EQ(pairs[1].pair[1], walk.root[1]);
    EXPECT_EQ(256u, walk.superblock.block_size);
    EXPECT_EQ(256u, walk.superblock.block_count);

    // the current block of {0, 1} no longer tells the geometry (the older
    // one may still hold a stale copy); the probe follows the hard tail
    lfs_inspect_probe probe;
    // 0 is no error: the block could be read, but it holds no superblock.
    EXPECT_EQ(0, lfs_inspect_probe_block(&cfg, pairs[0].pair[pairs[0].current],
                                         scratch.get(), &probe));
    ASSERT_EQ(1, lfs_inspect_probe_geometry(&cfg, scratch.get(), &probe));
    EXPECT_EQ(256u, probe.superblock.block_count);
    EXPECT_EQ(walk.root[0], probe.pair[0]);
}

// The image's bytes seen as a device of another block size.
struct Reframed {
    // The read callback finds the image through cfg.context, which points back at this object. It
    // must therefore stay in place, and the image must outlive it.
    lfs_config cfg{};
    const std::vector<uint8_t> *image;
};

int reframed_read(const lfs_config *c, lfs_block_t block, lfs_off_t off, void *buffer,
                  lfs_size_t size) {
    const Reframed *r = static_cast<const Reframed *>(c->context);
    // Widened before the multiplication, so that the byte offset is not computed in the 32-bit
    // block type.
    size_t at = (size_t)block * c->block_size + off;
    // A candidate size can ask for bytes past the end of the image. That is answered with an
    // error, not with a short copy.
    if (at + size > r->image->size()) {
        return LFS_ERR_CORRUPT;
    }
    std::memcpy(buffer, r->image->data() + at, size);
    return 0;
}

// Each candidate looks at the same bytes through another block size. What counts is the byte
// offset where the block starts: a commit is found when this is the real start of a block of the
// pair, whatever size was tried.
TEST(Inspect, ProbeTellsTheRecordedGeometryOnlyWhereAValidCommitLies) {
    Mounted fs(iwtest::tool_geometry(1024, 64));
    ASSERT_EQ(0, fs.unmount());
    Reframed r;
    r.image = &fs.bd->data;
    r.cfg.context = &r;
    r.cfg.read = reframed_read;
    // Reads of one byte are allowed, so no candidate size breaks the read alignment.
    r.cfg.read_size = 1;

    struct Case {
        lfs_size_t block_size;
        lfs_block_t block;
        int expect;
    };
    // The image is 64 blocks of 1024 bytes, so the superblocks start at bytes 0 and 1024. Block 2
    // of 512 starts at 1024 and matches. Block 1 of 512 starts at 512 and block 3 of 128 at 384,
    // both inside block 0, and block 1 of 2048 starts at 2048, past the pair.
    const Case cases[] = {
        {1024, 0, 1},   // the real size
        {1024, 1, 1},   // block 1 where the size puts it
        {65536, 0, 1},  // a larger candidate: the log ends on its own
        {512, 2, 1},    // block 1 seen as block 2 of half the size
        {512, 1, 0},    // the middle of block 0
        {2048, 1, 0},   // past both blocks of the pair
        {128, 3, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.block_size) + " block " + std::to_string(c.block));
        r.cfg.block_size = c.block_size;
        // Changes with the candidate so that the device always covers the same 65536 bytes: 128
        // blocks of 512, or a single one of 65536.
        r.cfg.block_count = (lfs_size_t)(r.image->size() / c.block_size);
        std::vector<uint32_t> scratch(c.block_size / 4);
        lfs_inspect_probe probe;
        EXPECT_EQ(c.expect,
                  lfs_inspect_probe_block(&r.cfg, c.block, scratch.data(), &probe));
        // The geometry comes from the record on the image and not from the candidate, so it is the
        // same for every hit.
        if (c.expect == 1) {
            EXPECT_EQ(1024u, probe.superblock.block_size);
            EXPECT_EQ(64u, probe.superblock.block_count);
        }
    }
}

// The directory "a" is the last in the list, so giving it a tail redirects the walk after the root
// and "a" have been read. The walk has to stop with a named fault instead of going round or
// reading a block that does not exist.
TEST(Inspect, WalkEndsOnATailThatLoopsOrLeavesTheDevice) {
    struct Case {
        const char *what;
        lfs_block_t tail[2];
        int fault;
    };
    const Case cases[] = {
        {"back to the superblock pair", {0, 1}, LFS_INSPECT_WALK_LOOP},
        {"beyond the device", {600, 601}, LFS_INSPECT_WALK_OUTSIDE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Made anew for each case, since the bad tail stays on the image.
        Mounted fs;
        ASSERT_EQ(0, lfs_mkdir(&fs.lfs, "a"));
        lfs_mdir_t m;
        iwtest::fetch_dir(&fs.lfs, "a", &m);
        ASSERT_EQ(0, iwtest::commit_tail(&fs.lfs, &m, LFS_TYPE_SOFTTAIL, c.tail));
        ASSERT_EQ(0, fs.unmount());

        lfs_inspect_walk walk;
        int result;
        std::vector<lfs_inspect_pair> pairs = walk_all(fs.bd->cfg, &walk, &result);
        EXPECT_EQ(LFS_ERR_CORRUPT, result);
        EXPECT_EQ(c.fault, walk.fault);
        EXPECT_LE(pairs.size(), 6u);  // found soon, not at the device's bound
        if (c.fault == LFS_INSPECT_WALK_OUTSIDE) {
            // After the fault `next` still holds the tail that could not be followed. The two
            // pairs given are the root and "a".
            EXPECT_EQ(600u, walk.next[0]);
            EXPECT_EQ(2u, pairs.size());
        }
        // The root was found before the fault, so it stays usable although the walk failed.
        EXPECT_TRUE(walk.has_root);
    }
}

// A caller must get to see the broken pair itself. The walk therefore hands it out with `current`
// at -1 first, and reports the failure on the following call.
TEST(Inspect, WalkGivesAPairWithoutAcceptedCommitThenFails) {
    Mounted fs;
    ASSERT_EQ(0, lfs_mkdir(&fs.lfs, "a"));
    lfs_block_t pair[2];
    // Asked from the core while it is mounted, before both blocks are wiped; afterwards the
    // directory's own log tells nothing.
    iwtest::dir_struct(&fs.lfs, "a", pair);
    ASSERT_EQ(0, fs.unmount());
    for (lfs_block_t b : pair) {
        std::memset(fs.bd->block_ptr(b), 0xff, fs.bd->cfg.block_size);
    }
    lfs_inspect_walk walk;
    int result;
    std::vector<lfs_inspect_pair> pairs = walk_all(fs.bd->cfg, &walk, &result);
    EXPECT_EQ(LFS_ERR_CORRUPT, result);
    EXPECT_EQ(LFS_INSPECT_WALK_UNREADABLE, walk.fault);
    ASSERT_EQ(2u, pairs.size());
    EXPECT_EQ(-1, pairs[1].current);
}

// Records the index and block of each call. `add` is static so that it can be passed as a plain
// callback with the object as `data`; its 0 lets the listing go on.
struct CtzWalk {
    std::vector<std::pair<lfs_size_t, lfs_block_t>> blocks;
    static int add(void *data, lfs_size_t index, lfs_block_t block) {
        static_cast<CtzWalk *>(data)->blocks.emplace_back(index, block);
        return 0;
    }
};

// Compares the blocks found from the raw image with those the core's own traversal gives, then
// damages the list in ways that must each yield their own fault.
TEST(Inspect, SkipListBlocksComeInIndexOrderAndDamageIsNamed) {
    Mounted fs;
    // Block n of a skip list starts with ctz(n) + 1 pointers of 4 bytes, and block 0 has none. The
    // data room is 512, 508, 504, 508, 500 and 508 bytes. Five blocks hold 2532, too few for 3000,
    // and six hold 3040.
    const std::string content(3000, 'z');  // six blocks of 512 bytes
    ASSERT_EQ(0, write_file(&fs.lfs, "big", content));
    lfs_mdir_t m;
    uint16_t id = 0;
    lfs_stag_t tag = lfs_inspect_find(&fs.lfs, &m, "big", &id);
    ASSERT_GE(tag, 0);
    uint8_t raw[8];
    // Matching by class accepts any kind of struct, so the tag returned is what shows that the
    // file is a skip list. Its 8 bytes are the head block and the file size, both little-endian.
    ASSERT_EQ((lfs_stag_t)lfs_mktag(LFS_TYPE_CTZSTRUCT, id, 8),
              lfs_inspect_get(&fs.lfs, &m, LFS_INSPECT_MATCH_CLASS, LFS_TYPE_STRUCT, id,
                              raw, sizeof(raw)));
    lfs_block_t head = lfs_get_le32(raw);
    lfs_size_t size = lfs_get_le32(raw + 4);
    ASSERT_EQ(content.size(), size);

    std::set<lfs_block_t> core;
    // The reference list has to be taken before the unmount, as it goes through the mounted
    // instance and its read cache.
    ASSERT_EQ(0, lfs_ctz_traverse(
                     &fs.lfs, nullptr, &fs.lfs.rcache, head, size,
                     [](void *data, lfs_block_t b) {
                         static_cast<std::set<lfs_block_t> *>(data)->insert(b);
                         return 0;
                     },
                     &core));
    ASSERT_EQ(0, fs.unmount());
    const lfs_config &cfg = fs.bd->cfg;
    Scratch scratch(cfg);
    // One bit per block, rounded up to whole words: 33 blocks need 2. It is handed to several
    // calls without being cleared in between, so a call must not depend on what the last one left
    // in it.
    std::vector<uint32_t> seen((cfg.block_count + 31) / 32);

    CtzWalk walk;
    int fault;
    ASSERT_EQ(0, lfs_inspect_ctz_blocks(&cfg, head, size, scratch.get(), seen.data(),
                                        CtzWalk::add, &walk, &fault));
    ASSERT_EQ(6u, walk.blocks.size());
    std::set<lfs_block_t> mine;
    for (size_t i = 0; i < walk.blocks.size(); i++) {
        // The list is followed from the head backwards, so the first block given has index 5 and
        // the last has index 0.
        EXPECT_EQ(walk.blocks.size() - 1 - i, walk.blocks[i].first);
        mine.insert(walk.blocks[i].second);
    }
    EXPECT_EQ(head, walk.blocks[0].second);
    // Also shows that no block came twice: with a repeat, the set would hold fewer than six.
    EXPECT_EQ(core, mine);

    struct Damage {
        const char *what;
        lfs_block_t pointer;  // written as pointer 0 of the head
        int fault;
    };
    const Damage damages[] = {
        {"a pointer outside the device", 5000, LFS_INSPECT_CTZ_OUTSIDE},
        {"a pointer back to the head", head, LFS_INSPECT_CTZ_LOOP},
    };
    const std::vector<uint8_t> image = fs.bd->data;
    for (const Damage &d : damages) {
        SCOPED_TRACE(d.what);
        fs.bd->data = image;
        // The pointers lie at the start of the block. The head has index 5, which is odd, so
        // pointer 0 is its only one and overwriting it leaves no other way down the list.
        lfs_put_le32(fs.bd->block_ptr(head), d.pointer);
        CtzWalk bad;
        EXPECT_EQ(LFS_ERR_CORRUPT,
                  lfs_inspect_ctz_blocks(&cfg, head, size, scratch.get(), seen.data(),
                                         CtzWalk::add, &bad, &fault));
        EXPECT_EQ(d.fault, fault);
    }
    // a size that needs more blocks than the device has
    CtzWalk huge;
    // About 2 GiB would take over four million blocks of 512 bytes. This is known from the size
    // alone, so the call fails before it gives any block. It also shows that the bitmap may be
    // null.
    EXPECT_EQ(LFS_ERR_CORRUPT,
              lfs_inspect_ctz_blocks(&cfg, head, 0x7fffffff, scratch.get(), nullptr,
                                     CtzWalk::add, &huge, &fault));
    EXPECT_EQ(LFS_INSPECT_CTZ_TOO_LONG, fault);
    EXPECT_TRUE(huge.blocks.empty());
}

// Sets up a move and an orphan that were never finished, then reads them back twice: decoded from
// the raw image, and from an instance mounted on it.
TEST(Inspect, GlobalStateOfAPendingMoveAndOfOrphans) {
    Mounted fs;
    lfs_mdir_t root;
    ASSERT_EQ(0, lfs_dir_fetch(&fs.lfs, &root, fs.lfs.root));
    ASSERT_EQ(0, iwtest::make_file(&fs.lfs, "a", ""));
    // The new file was committed to this pair, so the copy in memory is fetched again before it is
    // used for a commit.
    ASSERT_EQ(0, lfs_dir_fetch(&fs.lfs, &root, fs.lfs.root));
    // Id 1 is the file "a", as the superblock entry holds id 0.
    lfs_fs_prep_move(&fs.lfs, 1, root.pair);
    ASSERT_EQ(0, lfs_fs_preporphans(&fs.lfs, +1));
    // There are no attributes to write, but the commit carries the change in global state to disk.
    ASSERT_EQ(0, lfs_dir_commit(&fs.lfs, &root, NULL, 0));
    ASSERT_EQ(0, fs.unmount());

    lfs_inspect_walk walk;
    int result;
    walk_all(fs.bd->cfg, &walk, &result);
    // The state is gathered from the pairs along the list, so it is complete only once the walk
    // has reached the end.
    ASSERT_EQ(0, result);
    lfs_inspect_gstate stored;
    lfs_inspect_gstate_decode(&walk.gstate, &stored);
    EXPECT_TRUE(stored.orphans);
    EXPECT_TRUE(stored.move_pending);
    EXPECT_EQ(1u, stored.move_id);
    EXPECT_EQ(root.pair[0], stored.move_pair[0]);
    EXPECT_EQ(root.pair[1], stored.move_pair[1]);

    // Mounting gathers the state but leaves repairs to the first write, so the move and the orphan
    // can still be seen.
    ASSERT_EQ(0, lfs_mount(&fs.lfs, &fs.bd->cfg));
    fs.mounted = true;
    lfs_inspect_gstate mounted;
    lfs_inspect_mounted_gstate(&fs.lfs, &mounted);
    EXPECT_TRUE(mounted.orphans);
    EXPECT_EQ(1u, mounted.orphan_count);
    EXPECT_TRUE(mounted.move_pending);
    EXPECT_EQ(1u, mounted.move_id);
}

TEST(Inspect, LookupsOnAMountedInstance) {
    Mounted fs;
    ASSERT_EQ(0, lfs_mkdir(&fs.lfs, "d"));
    ASSERT_EQ(0, write_file(&fs.lfs, "d/f", "hello"));
    lfs_mdir_t m;
    uint16_t id;
    lfs_stag_t tag = lfs_inspect_find(&fs.lfs, &m, "/", &id);
    EXPECT_EQ(LFS_TYPE_DIR, lfs_inspect_tag_type((lfs_tag_t)tag));
    // The root is no entry in any directory, so there is no id to give.
    EXPECT_EQ(LFS_INSPECT_NO_ID, id);
    // A missing last name and a path that leads through a file are told apart by their error
    // codes.
    EXPECT_EQ(LFS_ERR_NOENT, lfs_inspect_find(&fs.lfs, &m, "d/g", &id));
    EXPECT_EQ(LFS_ERR_NOTDIR, lfs_inspect_find(&fs.lfs, &m, "d/f/x", &id));

    tag = lfs_inspect_find(&fs.lfs, &m, "d/f", &id);
    ASSERT_GE(tag, 0);
    EXPECT_EQ(LFS_TYPE_REG, lfs_inspect_tag_type((lfs_tag_t)tag));
    // Zeroed and larger than the name, so the single byte read is followed by a terminator.
    char name[8] = {};
    EXPECT_EQ(
        (lfs_stag_t)lfs_mktag(LFS_TYPE_REG, id, 1),
        lfs_inspect_get(&fs.lfs, &m, LFS_INSPECT_MATCH_NAME, 0, id, name, sizeof(name)));
    EXPECT_STREQ("f", name);
    // One byte more than the length passed below, which leaves the terminator in place.
    char content[3] = {};
    // a short buffer takes the first bytes; the tag tells the full size
    EXPECT_EQ((lfs_stag_t)lfs_mktag(LFS_TYPE_INLINESTRUCT, id, 5),
              lfs_inspect_get(&fs.lfs, &m, LFS_INSPECT_MATCH_TYPE, LFS_TYPE_INLINESTRUCT,
                              id, content, 2));
    EXPECT_EQ(std::string("he"), std::string(content));
    EXPECT_EQ(LFS_ERR_NOENT, lfs_inspect_get(&fs.lfs, &m, LFS_INSPECT_MATCH_TYPE,
                                             LFS_TYPE_USERATTR + 't', id, content, 2));

    lfs_block_t head[2];
    iwtest::dir_struct(&fs.lfs, "d", head);
    lfs_mdir_t found;
    uint16_t found_id;
    // Takes the first pair of a directory and a single name with its length, where
    // lfs_inspect_find takes a path. Both must arrive at the same id.
    EXPECT_GE(lfs_inspect_find_name(&fs.lfs, &found, head, "f", 1, &found_id), 0);
    EXPECT_EQ(id, found_id);
    EXPECT_EQ(LFS_ERR_NOENT,
              lfs_inspect_find_name(&fs.lfs, &found, head, "g", 1, &found_id));

    lfs_superblock_t sb;
    ASSERT_EQ(0, lfs_inspect_superblock(&fs.lfs, &sb));
    EXPECT_EQ(fs.bd->cfg.block_count, sb.block_count);
    lfs_block_t root[2];
    lfs_inspect_root(&fs.lfs, root);
    EXPECT_EQ(1u, root[0] + root[1]);  // {0, 1} in either order
}

// --- the fetch cache's word on a pair's logs ------------------------------------

// lfs_inspect_pair_clean answers from what the fetch met, and says 1 only
// where a scan of both blocks finds the newer one sound: every layout that
// scan finds fault with, or cannot rank, must get 0 so that the caller scans.
class InspectPairClean : public ::testing::Test {
  public:
    // The minimum for this device's block count, plus room for entries. It is static because the
    // constructor calls it before `fs` exists.
    static EmuGeometry cached() {
        EmuGeometry g;
        g.fetch_cache_size = LFS_FETCH_CACHE_MIN(g.block_count) + 8192;
        return g;
    }
    InspectPairClean() : fs(cached()), cfg(fs.bd->cfg) {}
    // Checked here because gtest's ASSERT cannot be used in a constructor.
    void SetUp() override { ASSERT_EQ(0, fs.init_err); }

    void write(lfs_block_t block, uint32_t rev, const std::vector<iwtest::Commit> &c) {
        ASSERT_EQ(0, iwtest::write_block(&fs.lfs, block, rev, c));
    }
    // The commits of `block` as the scan sees them.
    std::vector<lfs_inspect_commit> commits(lfs_block_t block) {
        lfs_inspect_block b;
        return commits_of(cfg, block, &b);
    }
    // Damages commit `index` of `block` behind the core's back, before any
    // fetch: a payload byte flipped, or the commit torn before its CRC.
    void flip(lfs_block_t block, uint32_t index) {
        // The commit is located by a scan of the block as it is now; `at` throws if the index does
        // not exist.
        fs.bd->block_ptr(block)[commits(block).at(index).off + 4] ^= 0x01;
    }
    void tear(lfs_block_t block, uint32_t index) {
        lfs_off_t at = attrs_end(cfg, block, index);
        std::memset(fs.bd->block_ptr(block) + at, 0xff, cfg.block_size - at);
    }
    int clean_after_fetch(const lfs_block_t pair[2]) {
        lfs_mdir_t m;
        // The fetch must succeed on damaged layouts too, by falling back to an earlier commit or
        // to the older block. The fault is then left for lfs_inspect_pair_clean to tell.
        EXPECT_EQ(0, lfs_inspect_fetch(&fs.lfs, &m, pair));
        return lfs_inspect_pair_clean(&fs.lfs, pair);
    }
    // Whether the scan finds the newer block strictly newer, with accepted
    // commits ending cleanly: nothing for a check of the logs to report.
    bool scan_finds_clean(const lfs_block_t pair[2]) {
        Scratch scratch(cfg);
        lfs_inspect_pair p;
        EXPECT_EQ(0, lfs_inspect_pair_scan(&cfg, pair, scratch.get(), &p));
        // lfs_scmp compares by signed difference, so 0 counts as newer than 0xffffffff: the
        // difference is 1. For 0 and 0x80000000 the difference is negative both ways, so neither
        // is newer and the result is -1, as it is for equal revisions.
        int newer = lfs_scmp(p.blocks[1].rev, p.blocks[0].rev) > 0   ? 1
                    : lfs_scmp(p.blocks[0].rev, p.blocks[1].rev) > 0 ? 0
                                                                     : -1;
        // The test for -1 comes first and keeps it from being used as an index.
        return newer >= 0 && p.blocks[newer].commits > 0 &&
               p.blocks[newer].end_state == LFS_INSPECT_END_CLEAN;
    }

    // Must be declared before `cfg`, which refers into it: members are initialised in the order of
    // their declaration.
    iwtest::TestFs fs;
    const lfs_config &cfg;
};

TEST_F(InspectPairClean, SaysCleanOnlyWhereTheScanOfBothBlocksFindsNothing) {
    using iwtest::file_entry;
    // Each entry becomes a commit of its own, so index 1 is the newest in `two` and index 0 is the
    // newest, and the only one, in `one`.
    const std::vector<iwtest::Commit> two = {file_entry(0, "a", "x"),
                                             file_entry(1, "b", "y")};
    const std::vector<iwtest::Commit> one = {file_entry(0, "a", "x")};
    struct Row {
        const char *what;
        std::function<void(InspectPairClean &, lfs_block_t, lfs_block_t)> make;
        int clean;
    };
    const Row rows[] = {
        {"newer block first, ends cleanly",
         [&](InspectPairClean &t, lfs_block_t a, lfs_block_t b) {
             t.write(a, 2, two);
             t.write(b, 1, one);
         },
         1},
        {"newer block second, ends cleanly",
         [&](InspectPairClean &t, lfs_block_t a, lfs_block_t b) {
             t.write(a, 7, one);
             t.write(b, 8, two);
         },
         1},
        {"revision wrapped past zero",
         [&](InspectPairClean &t, lfs_block_t a, lfs_block_t b) {
             // The step from 0xffffffff to 0 is an increase by one, so block b is newer although
             // its number is smaller.
             t.write(a, 0xffffffffu, one);
             t.write(b, 0, two);
         },
         1},
        {"one revision in both",
         [&](InspectPairClean &t, lfs_block_t a, lfs_block_t b) {
             t.write(a, 5, two);
             t.write(b, 5, one);
         },
         0},
        {"revisions half the sequence apart: neither newer",
         [&](InspectPairClean &t, lfs_block_t a, lfs_block_t b) {
             t.write(a, 0, two);
             t.write(b, 0x80000000u, one);
         },
         0},
        {"newest commit fails its CRC",
         [&](InspectPairClean &t, lfs_block_t a, lfs_block_t b) {
             t.write(a, 2, two);
             t.write(b, 1, one);
             t.flip(a, 1);
         },
         0},
        {"newest commit cut off before its CRC",
         [&](InspectPairClean &t, lfs_block_t a, lfs_block_t b) {
             t.write(a, 1, one);
             t.write(b, 2, two);
             t.tear(b, 1);
         },
         0},
        {"newer block holds no valid commit: the fetch reads the older",
         [&](InspectPairClean &t, lfs_block_t a, lfs_block_t b) {
             t.write(a, 2, one);
             t.write(b, 1, two);
             // Its single commit is damaged, so the fetch succeeds on block b. The answer must
             // still be 0, because the newer block is not sound.
             t.flip(a, 0);
         },
         0},
    };
    // Blocks 0 and 1 are the superblock pair. Each row gets two fresh blocks, so nothing the cache
    // kept from an earlier row can answer for it; eight rows use blocks 2 to 17.
    lfs_block_t next = 2;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        const lfs_block_t pair[2] = {next, next + 1};
        const lfs_block_t swapped[2] = {next + 1, next};
        next += 2;
        row.make(*this, pair[0], pair[1]);
        EXPECT_EQ(0, lfs_inspect_pair_clean(&fs.lfs, pair));  // not fetched yet
        EXPECT_EQ(row.clean, clean_after_fetch(pair));
        // The pair is the same whichever block is named first, and no further fetch is needed.
        EXPECT_EQ(row.clean, lfs_inspect_pair_clean(&fs.lfs, swapped));
        // Ties the expected answer to a full scan of the same blocks, so the table cannot drift
        // from what the scan finds.
        EXPECT_EQ(row.clean == 1, scan_finds_clean(pair));
    }
}

TEST_F(InspectPairClean, ForgetsAPairThatChangedUntilItIsFetchedAgain) {
    const lfs_block_t pair[2] = {2, 3};
    write(2, 2, {iwtest::file_entry(0, "a", "x")});
    // The older block has a revision but no commits, which does not matter as long as the newer
    // block is sound.
    write(3, 1, {});
    lfs_mdir_t m;
    ASSERT_EQ(0, lfs_inspect_fetch(&fs.lfs, &m, pair));
    ASSERT_EQ(1, lfs_inspect_pair_clean(&fs.lfs, pair));
    ASSERT_EQ(0, iwtest::append_commit(&fs.lfs, &m, iwtest::file_entry(1, "b", "y")));
    EXPECT_EQ(0, lfs_inspect_pair_clean(&fs.lfs, pair));
    // the fetch reads only what was appended, and ends cleanly after it
    ASSERT_EQ(0, lfs_inspect_fetch(&fs.lfs, &m, pair));
    EXPECT_EQ(1, lfs_inspect_pair_clean(&fs.lfs, pair));
    EXPECT_TRUE(scan_finds_clean(pair));

    // an append torn before its CRC is met by the next fetch
    ASSERT_EQ(0, iwtest::append_commit(&fs.lfs, &m, iwtest::file_entry(2, "c", "z")));
    // Taken from a scan before the block is torn, since tear needs the index of a commit that is
    // still whole.
    uint32_t last = (uint32_t)commits(2).size() - 1;
    ASSERT_EQ(0, lfs_inspect_fetch(&fs.lfs, &m, pair));
    tear(2, last);  // behind the counters: only a fresh instance sees it
    iwtest::TestFs fresh(cached());
    // The fresh instance has its own cache, with nothing in it about this pair, so its fetch has
    // to read the torn log from the copied image.
    fresh.bd->data = fs.bd->data;
    lfs_mdir_t fm;
    ASSERT_EQ(0, lfs_inspect_fetch(&fresh.lfs, &fm, pair));
    EXPECT_EQ(0, lfs_inspect_pair_clean(&fresh.lfs, pair));
    EXPECT_FALSE(scan_finds_clean(pair));
}

// The layout is one that gets 1 when there is a cache. Without one there is no record of what the
// fetch met, so the answer is 0 and the caller has to scan.
TEST(InspectPairCleanOff, WithoutAFetchCacheTheCallerScans) {
    iwtest::TestFs fs;
    ASSERT_EQ(0, fs.init_err);
    ASSERT_EQ(0, iwtest::write_block(&fs.lfs, 2, 2, {iwtest::file_entry(0, "a", "x")}));
    ASSERT_EQ(0, iwtest::write_block(&fs.lfs, 3, 1, {}));
    const lfs_block_t pair[2] = {2, 3};
    lfs_mdir_t m;
    ASSERT_EQ(0, lfs_inspect_fetch(&fs.lfs, &m, pair));
    EXPECT_EQ(0, lfs_inspect_pair_clean(&fs.lfs, pair));
}

}  // namespace
