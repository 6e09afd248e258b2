// The block allocator and the walk over everything in use, on formatted
// emulated flash: where allocation starts, how far one cycle reaches without
// an acknowledgement, blocks held by committed and open files, and damaged
// metadata (loops, references beyond the device) that must end the walk.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "lfs_commit.h"
#include "lfs_fixture.h"

namespace {

using iwtest::EmuBd;
using iwtest::EmuGeometry;
using iwtest::stop_capture;

EmuGeometry geometry(lfs_size_t block_count, lfs_size_t lookahead_size) {
    EmuGeometry g;
    g.block_size = 512;
    g.block_count = block_count;
    g.lookahead_size = lookahead_size;
    return g;
}

int count_cb(void *data, lfs_block_t) {
    ++*static_cast<int *>(data);
    return 0;
}

int collect_cb(void *data, lfs_block_t block) {
    static_cast<std::vector<lfs_block_t> *>(data)->push_back(block);
    return 0;
}

// Each test makes its device with format_and_mount (or on its own).
class AllocTest : public ::testing::Test, public iwtest::Mounted {
  protected:
    AllocTest() : Mounted(NoDevice()) {}

    int commit_root(std::vector<lfs_commit_entry> attrs) {
        lfs_mdir_t root;
        int err = lfs_dir_fetch(&lfs, &root, lfs.root);
        if (err) {
            return err;
        }
        return lfs_dir_commit(&lfs, &root, attrs.data(), (int)attrs.size());
    }

    // Adds entry 1 "x" to the root with the given struct record.
    int commit_entry(uint16_t name_type, uint16_t struct_type, uint32_t a, uint32_t b) {
        lfs_put_le32(record, a);
        lfs_put_le32(record + 4, b);
        return commit_root({{lfs_mktag(LFS_TYPE_CREATE, 1, 0), NULL},
                            {lfs_mktag(name_type, 1, 1), "x"},
                            {lfs_mktag(struct_type, 1, 8), record}});
    }

    // Allocates without acknowledging until the allocator refuses.
    std::vector<lfs_block_t> drain(int *result) {
        std::vector<lfs_block_t> got;
        for (lfs_size_t i = 0; i <= lfs.cfg->block_count; i++) {
            lfs_block_t block;
            *result = lfs_alloc(&lfs, &block);
            if (*result) {
                break;
            }
            got.push_back(block);
        }
        return got;
    }

    // Writes a skip-list of `size` bytes the way an open file does.
    void write_list(lfs_cache_t *cache, lfs_size_t size, lfs_block_t *head) {
        lfs_off_t off = 0;
        for (lfs_off_t pos = 0; pos < size;) {
            if (pos == 0 || off == lfs.cfg->block_size) {
                ASSERT_EQ(
                    0, lfs_ctz_extend(&lfs, cache, &lfs.rcache, *head, pos, head, &off));
            }
            uint8_t chunk[512];
            lfs_size_t n = lfs_min(size - pos, lfs.cfg->block_size - off);
            memset(chunk, 0x5a, n);
            ASSERT_EQ(0,
                      lfs_bd_prog(&lfs, cache, &lfs.rcache, true, *head, off, chunk, n));
            pos += n;
            off += n;
        }
        ASSERT_EQ(0, lfs_bd_flush(&lfs, cache, &lfs.rcache, true));
    }

    uint8_t record[8];
};

TEST_F(AllocTest, FormatTakesBlocksZeroAndOneWithoutAWalk) {
    EmuBd dev(geometry(256, 64));
    testing::internal::CaptureStdout();
    int err = lfs_format(&lfs, &dev.cfg);
    std::string out = stop_capture();
    ASSERT_EQ(0, err);
    // a walk would have fetched the blank pair {0, 1} and failed on it
    EXPECT_EQ("", out);
    for (lfs_block_t b = 0; b < 256; b++) {
        EXPECT_EQ(b < 2 ? 1u : 0u, dev.erase_count[b]) << "block " << b;
    }
    EXPECT_NE(0xff, dev.block_ptr(0)[0]);  // the first compaction went to block 0
}

TEST_F(AllocTest, OneCycleOnASmallDeviceHandsOutEveryFreeBlockThenRefuses) {
    format_and_mount(geometry(100, 64));
    lfs_block_t start = lfs.seed % 100;
    int result;
    testing::internal::CaptureStdout();
    std::vector<lfs_block_t> got = drain(&result);
    std::string out = stop_capture();

    EXPECT_EQ(100u, lfs.lookahead.size);  // min(8 * 64, 100)
    EXPECT_EQ(start, lfs.lookahead.start);
    EXPECT_EQ(LFS_ERR_NOSPC, result);
    std::set<lfs_block_t> distinct(got.begin(), got.end());
    EXPECT_EQ(98u, got.size());
    EXPECT_EQ(98u, distinct.size());
    EXPECT_EQ(0u, distinct.count(0));
    EXPECT_EQ(0u, distinct.count(1));
    std::string msg = ":error: No more free space " + std::to_string(start + 100) + "\n";
    EXPECT_NE(std::string::npos, out.find(msg)) << out;

    // refused again at once, without walking; an acknowledgement opens a cycle
    uint64_t reads = bd->reads;
    lfs_block_t block;
    testing::internal::CaptureStdout();
    EXPECT_EQ(LFS_ERR_NOSPC, lfs_alloc(&lfs, &block));
    stop_capture();
    EXPECT_EQ(reads, bd->reads);
    lfs_alloc_ack(&lfs);
    EXPECT_EQ(0, lfs_alloc(&lfs, &block));
    EXPECT_GT(bd->reads, reads);
}

TEST_F(AllocTest, AllocationsWithoutAckNeverRepeatAcrossWindowMoves) {
    format_and_mount(geometry(256, 8));  // windows of 64 blocks
    std::set<lfs_block_t> starts;
    std::vector<lfs_block_t> got;
    int result = 0;
    testing::internal::CaptureStdout();
    while (got.size() <= 256) {
        lfs_block_t block;
        result = lfs_alloc(&lfs, &block);
        if (result) {
            break;
        }
        got.push_back(block);
        starts.insert(lfs.lookahead.start);
    }
    std::string out = stop_capture();
    EXPECT_EQ(LFS_ERR_NOSPC, result);
    EXPECT_NE(std::string::npos, out.find("No more free space")) << out;
    std::set<lfs_block_t> distinct(got.begin(), got.end());
    EXPECT_EQ(254u, got.size());
    EXPECT_EQ(254u, distinct.size());
    EXPECT_EQ(4u, starts.size());
}

TEST_F(AllocTest, FirstWindowAfterMountStartsAtTheSeed) {
    format_and_mount(geometry(128, 16));
    // make the seed depend on more than one commit
    ASSERT_EQ(0, commit_entry(LFS_TYPE_REG, LFS_TYPE_INLINESTRUCT, 0, 0));
    remount();
    EXPECT_EQ(0u, lfs.lookahead.size);  // dropped: the first allocation walks

    // the walk folds CRCs into the seed again: take it as the mount left it
    lfs_block_t start = lfs.seed % 128;
    lfs_block_t expected = start;
    while (expected < 2) {
        expected += 1;  // the root pair is in use
    }
    lfs_block_t block;
    ASSERT_EQ(0, lfs_alloc(&lfs, &block));
    EXPECT_EQ(start, lfs.lookahead.start);
    EXPECT_EQ(expected, block);
}

TEST_F(AllocTest, SizeAfterFormatIsTheRootPair) {
    format_and_mount(geometry(128, 16));
    EXPECT_EQ(2, lfs_fs_size(&lfs));
    std::vector<lfs_block_t> seen;
    ASSERT_EQ(0, lfs_fs_traverse(&lfs, collect_cb, &seen));
    EXPECT_EQ((std::vector<lfs_block_t>{0, 1}), seen);
}

TEST_F(AllocTest, WalkStopsOnANonZeroCallback) {
    format_and_mount(geometry(128, 16));
    int calls = 0;
    auto stop = [](void *data, lfs_block_t) {
        return ++*static_cast<int *>(data) == 1 ? 5 : 0;
    };
    EXPECT_EQ(5, lfs_fs_traverse(&lfs, stop, &calls));
    EXPECT_EQ(1, calls);
}

TEST_F(AllocTest, BlocksOfCommittedAndOpenFilesAreNotHandedOut) {
    format_and_mount(geometry(128, 16));
    std::vector<uint8_t> buf1(64, 0xff), buf2(64, 0xff), buf3(64, 0xff);

    // a committed file of three blocks
    lfs_cache_t cache = {LFS_BLOCK_NULL, 0, 0, buf1.data()};
    lfs_block_t committed;
    write_list(&cache, 1300, &committed);
    ASSERT_EQ(0, commit_entry(LFS_TYPE_REG, LFS_TYPE_CTZSTRUCT, committed, 1300));
    EXPECT_EQ(5, lfs_fs_size(&lfs));

    // an open file being written (two blocks), one with uncommitted changes
    // to a committed list (one block), one inline and a directory handle
    lfs_file_t writing{}, dirty{}, inlined{};
    lfs_dir_t dir{};
    writing.type = LFS_TYPE_REG;
    writing.flags = LFS_O_RDWR | LFS_F_WRITING;
    writing.cache = {LFS_BLOCK_NULL, 0, 0, buf2.data()};
    write_list(&writing.cache, 600, &writing.block);
    writing.pos = 600;
    dirty.type = LFS_TYPE_REG;
    dirty.flags = LFS_O_RDWR | LFS_F_DIRTY;
    dirty.cache = {LFS_BLOCK_NULL, 0, 0, buf3.data()};
    write_list(&dirty.cache, 100, &dirty.ctz.head);
    dirty.ctz.size = 100;
    inlined.type = LFS_TYPE_REG;
    inlined.flags = LFS_O_RDWR | LFS_F_DIRTY | LFS_F_WRITING | LFS_F_INLINE;
    inlined.ctz = {LFS_BLOCK_INLINE, 10};
    inlined.block = LFS_BLOCK_INLINE;
    inlined.pos = 10;
    dir.type = LFS_TYPE_DIR;
    dir.m.pair[0] = 0;
    dir.m.pair[1] = 1;
    lfs.mlist = (struct lfs_mlist *)&writing;
    writing.next = (struct lfs_mlist *)&dirty;
    dirty.next = (struct lfs_mlist *)&inlined;
    inlined.next = (struct lfs_mlist *)&dir;

    std::vector<lfs_block_t> held;
    ASSERT_EQ(0, lfs_fs_traverse(&lfs, collect_cb, &held));
    EXPECT_EQ(2u + 3u + 2u + 1u, held.size());
    std::set<lfs_block_t> in_use(held.begin(), held.end());
    EXPECT_EQ(held.size(), in_use.size());

    lfs_alloc_ack(&lfs);
    int result;
    testing::internal::CaptureStdout();
    std::vector<lfs_block_t> got = drain(&result);
    stop_capture();
    lfs.mlist = NULL;
    EXPECT_EQ(LFS_ERR_NOSPC, result);
    EXPECT_EQ(128u - in_use.size(), got.size());
    for (lfs_block_t b : got) {
        EXPECT_EQ(0u, in_use.count(b)) << "block " << b << " handed out while in use";
    }
}

TEST_F(AllocTest, LoopingMetadataListIsCorrupt) {
    format_and_mount(geometry(128, 16));
    lfs_put_le32(record, 0);
    lfs_put_le32(record + 4, 1);
    ASSERT_EQ(0, commit_root({{lfs_mktag(LFS_TYPE_SOFTTAIL, 0x3ff, 8), record}}));

    int calls = 0;
    EXPECT_EQ(LFS_ERR_CORRUPT, lfs_fs_traverse(&lfs, count_cb, &calls));
    EXPECT_EQ(128, calls);  // block_count / 2 pairs, two blocks each
    EXPECT_EQ(LFS_ERR_CORRUPT, lfs_fs_size(&lfs));

    lfs_alloc_drop(&lfs);
    lfs_block_t block;
    EXPECT_EQ(LFS_ERR_CORRUPT, lfs_alloc(&lfs, &block));
    EXPECT_EQ(0u, lfs.lookahead.size);  // dropped: the next one walks again
    EXPECT_EQ(LFS_ERR_CORRUPT, lfs_alloc(&lfs, &block));

    lfs_unmount(&lfs);
    mounted = false;
    EXPECT_EQ(LFS_ERR_CORRUPT, lfs_mount(&lfs, &bd->cfg));
}

TEST_F(AllocTest, ReferencesBeyondTheDeviceEndTheWalkWithCorrupt) {
    struct Case {
        const char *what;
        uint16_t name_type, struct_type;
        uint32_t a, b;
    };
    const Case cases[] = {
        {"tail beyond the device", 0, LFS_TYPE_SOFTTAIL, 1000, 1001},
        {"directory pair beyond the device", LFS_TYPE_DIR, LFS_TYPE_DIRSTRUCT, 5, 4000},
        {"file head beyond the device", LFS_TYPE_REG, LFS_TYPE_CTZSTRUCT, 4000, 100},
        {"file longer than the device", LFS_TYPE_REG, LFS_TYPE_CTZSTRUCT, 10, 0xfffffff0},
        {"file pointer into erased flash", LFS_TYPE_REG, LFS_TYPE_CTZSTRUCT, 10, 3 * 512},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        format_and_mount(geometry(128, 16));
        if (c.name_type == 0) {
            lfs_put_le32(record, c.a);
            lfs_put_le32(record + 4, c.b);
            ASSERT_EQ(0, commit_root({{lfs_mktag(c.struct_type, 0x3ff, 8), record}}));
        } else {
            ASSERT_EQ(0, commit_entry(c.name_type, c.struct_type, c.a, c.b));
        }

        // no block beyond the device reaches the callback
        auto inrange = [](void *, lfs_block_t block) {
            EXPECT_LT(block, 128u);
            return 0;
        };
        EXPECT_EQ(LFS_ERR_CORRUPT, lfs_fs_traverse(&lfs, inrange, NULL));
        lfs_alloc_drop(&lfs);
        lfs_block_t block;
        EXPECT_EQ(LFS_ERR_CORRUPT, lfs_alloc(&lfs, &block));
        lfs_unmount(&lfs);
        mounted = false;
    }
}

// A half-done relocation: the directory entry names a pair whose hard tail
// leads to a split-off pair, and the metadata list does not reach either yet
// (here the predecessor's soft tail skips both; orphans are counted, as they
// are in that window). The walk must still report the tail pair, or the
// next allocation hands its blocks out again.
TEST(AllocWalk, ReachesTheTailChainOfAPairADirectoryNames) {
    iwtest::Mounted m;
    ASSERT_TRUE(m.mounted);
    ASSERT_EQ(lfs_mkdir(&m.lfs, "/w"), 0);
    lfs_mdir_t w;
    iwtest::fetch_dir(&m.lfs, "/w", &w);
    for (int i = 0; w.split == false && i < 200; i++) {
        std::string name = "/w/long-file-name-" + std::to_string(i);
        ASSERT_EQ(iwtest::write_file(&m.lfs, name.c_str(), std::string(40, 'a')), 0);
        iwtest::fetch_dir(&m.lfs, "/w", &w);
    }
    ASSERT_TRUE(w.split) << "the directory never split";
    lfs_mdir_t tail;
    ASSERT_EQ(lfs_dir_fetch(&m.lfs, &tail, w.tail), 0);
    const lfs_block_t tail_pair[2] = {tail.pair[0], tail.pair[1]};

    // the root's soft tail passes over /w and its tail pair
    lfs_mdir_t root;
    iwtest::fetch_root(&m.lfs, &root);
    ASSERT_TRUE(lfs_pair_same(root.tail, w.pair));
    lfs_fs_preporphans(&m.lfs, +1);
    ASSERT_EQ(iwtest::commit_tail(&m.lfs, &root, LFS_TYPE_SOFTTAIL, tail.tail), 0);

    std::set<lfs_block_t> used = iwtest::blocks_in_use(&m.lfs);
    EXPECT_TRUE(used.count(tail_pair[0]) && used.count(tail_pair[1]))
        << "the tail pair {" << tail_pair[0] << ", " << tail_pair[1]
        << "} is not reported";
}

}  // namespace
