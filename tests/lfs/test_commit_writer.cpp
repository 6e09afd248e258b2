// Commit writer: the exact bytes of a commit's close (CRC attributes, sizes,
// reset bit, CRC values) over program units, appending behind a close on
// devices erased to 0x00 and 0xff, the space limit of one attribute, payloads
// copied from flash, and the read-back that catches a device keeping old bytes.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "lfs_instance.h"
#include "pair_builder.h"

namespace {

using iwtest::EmuGeometry;
using iwtest::TestFs;

// Bitwise reflected CRC-32 from 0xffffffff without final inversion: the
// format's CRC, computed independently of the core's table.
uint32_t ref_crc(const uint8_t *data, size_t size) {
    uint32_t crc = 0xffffffff;
    for (size_t i = 0; i < size; i++) {
        crc ^= data[i];
        for (int k = 0; k < 8; k++) {
            crc = (crc >> 1) ^ ((crc & 1) ? 0xedb88320u : 0);
        }
    }
    return crc;
}

EmuGeometry geometry_for(lfs_size_t prog_size, uint8_t erase_value = 0xff) {
    EmuGeometry g;
    g.read_size = 16;
    g.prog_size = prog_size;
    g.cache_size = prog_size < 64 ? 64 : prog_size;
    g.block_size = prog_size > 1024 ? 4096 : 512;
    g.block_count = 8;
    g.erase_value = erase_value;
    return g;
}

lfs_commit fresh_commit(lfs_t *lfs, lfs_block_t block) {
    return lfs_commit{block, 0, 0xffffffff, 0xffffffff, 0, lfs->cfg->block_size - 8};
}

// Erases `block` and starts a compaction-style commit with revision `rev`.
void start_block(lfs_t *lfs, lfs_block_t block, uint32_t rev, lfs_commit *commit) {
    ASSERT_EQ(lfs_bd_erase(lfs, block), 0);
    lfs_cache_drop(lfs, &lfs->rcache);
    *commit = fresh_commit(lfs, block);
    uint8_t rev_le[4];
    lfs_put_le32(rev_le, rev);
    ASSERT_EQ(lfs_commit_prog(lfs, commit, rev_le, 4), 0);
}

struct CloseCase {
    lfs_size_t prog_size;
    lfs_off_t attrs_end;  // offset after the last attribute
    std::vector<std::pair<lfs_off_t, lfs_size_t>> crcs;  // offset, size field
    lfs_off_t next;
};

TEST(CommitClose, CrcAttributesPadToTheProgramUnit) {
    const CloseCase cases[] = {
        {64, 100, {{100, 24}}, 128}, {64, 120, {{120, 4}}, 128},
        {64, 121, {{121, 67}}, 192}, {16, 24, {{24, 4}}, 32},
        {16, 25, {{25, 19}}, 48},    {2048, 4, {{4, 0x3fe}, {1030, 1014}}, 2048},
    };
    for (const CloseCase &c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "prog " << c.prog_size << " end " << c.attrs_end);
        TestFs fs(geometry_for(c.prog_size));
        ASSERT_EQ(fs.init_err, 0);
        lfs_t *lfs = &fs.lfs;
        lfs_commit commit;
        start_block(lfs, 2, 7, &commit);

        // one user attribute that ends exactly at attrs_end
        lfs_tag_t last = 0xffffffff;
        if (c.attrs_end > 4) {
            std::vector<uint8_t> payload(c.attrs_end - 8);
            for (size_t i = 0; i < payload.size(); i++) {
                payload[i] = (uint8_t)(i * 7 + 1);
            }
            last = lfs_mktag(LFS_TYPE_USERATTR, 0, (uint32_t)payload.size());
            ASSERT_EQ(lfs_commit_attr(lfs, &commit, last, payload.data()), 0);
        }
        ASSERT_EQ(commit.off, c.attrs_end);
        ASSERT_EQ(lfs_commit_crc(lfs, &commit), 0);
        EXPECT_EQ(commit.off, c.next);

        const uint8_t *blk = fs.bd->block_ptr(2);
        EXPECT_EQ(lfs_get_le32(blk), 7u);
        if (c.attrs_end > 4) {
            EXPECT_EQ(lfs_get_be32(blk + 4), last ^ 0xffffffff);
        }

        // decode the CRC attributes as a reader of the format would
        lfs_tag_t prev = last;
        lfs_off_t start = 0;
        for (const auto &crc : c.crcs) {
            lfs_tag_t tag = lfs_get_be32(blk + crc.first) ^ prev;
            EXPECT_EQ(tag, lfs_mktag(0x500, 0x3ff, crc.second)) << "at " << crc.first;
            EXPECT_EQ(lfs_get_le32(blk + crc.first + 4),
                      ref_crc(blk + start, crc.first + 4 - start));
            // a further CRC attribute covers only its own tag word
            prev = tag;
            start = crc.first + 4 + crc.second;
        }
        EXPECT_EQ(start, c.next);
        EXPECT_EQ(commit.prev_tag, prev);

        lfs_mdir_t dir;
        const lfs_block_t pair[2] = {2, 3};
        ASSERT_EQ(lfs_dir_fetch(lfs, &dir, pair), 0);
        EXPECT_EQ(dir.pair[0], 2u);
        EXPECT_EQ(dir.off, c.next);
        EXPECT_TRUE(dir.erased);
    }
}

TEST(CommitClose, ResetBitFollowsTheErasedWord) {
    for (uint8_t erase_value : {uint8_t(0x00), uint8_t(0xff)}) {
        SCOPED_TRACE(testing::Message() << "erase value " << int(erase_value));
        TestFs fs(geometry_for(16, erase_value));
        ASSERT_EQ(fs.init_err, 0);
        lfs_t *lfs = &fs.lfs;
        ASSERT_EQ(iwtest::write_block(lfs, 3, 1, {}), 0);  // the pair's other block

        lfs_commit commit;
        start_block(lfs, 2, 2, &commit);
        ASSERT_EQ(iwtest::put_attrs(lfs, &commit, iwtest::file_entry(0, "one")), 0);
        lfs_tag_t last = commit.prev_tag;
        lfs_off_t close_at = commit.off;
        ASSERT_EQ(lfs_commit_crc(lfs, &commit), 0);

        lfs_tag_t crc_tag = lfs_get_be32(fs.bd->block_ptr(2) + close_at) ^ last;
        if (erase_value == 0x00) {
            EXPECT_EQ(lfs_tag_type(crc_tag), 0x501);
            EXPECT_EQ(commit.prev_tag, crc_tag | 0x80000000);
        } else {
            EXPECT_EQ(lfs_tag_type(crc_tag), 0x500);
            EXPECT_EQ(commit.prev_tag, crc_tag);
        }

        // the untouched word after the close ends the log
        lfs_mdir_t dir;
        const lfs_block_t pair[2] = {2, 3};
        ASSERT_EQ(lfs_dir_fetch(lfs, &dir, pair), 0);
        EXPECT_EQ(dir.pair[0], 2u);
        EXPECT_EQ(dir.off, commit.off);
        EXPECT_EQ(dir.end_tag, commit.prev_tag);
        EXPECT_EQ(dir.count, 1);
        EXPECT_TRUE(dir.erased);

        // and a commit appended there is read back
        ASSERT_EQ(iwtest::append_commit(lfs, &dir, iwtest::file_entry(1, "two")), 0);
        lfs_mdir_t again;
        ASSERT_EQ(lfs_dir_fetch(lfs, &again, pair), 0);
        EXPECT_EQ(again.off, dir.off);
        EXPECT_EQ(again.count, 2);
        EXPECT_TRUE(again.erased);
        uint8_t name[3];
        EXPECT_EQ(lfs_dir_get(lfs, &again, lfs_mktag(0x7ff, 0x3ff, 0),
                              lfs_mktag(LFS_TYPE_REG, 1, 3), name),
                  (lfs_stag_t)lfs_mktag(LFS_TYPE_REG, 1, 3));
        EXPECT_EQ(std::memcmp(name, "two", 3), 0);
    }
}

TEST(CommitAttr, ExactFitSucceedsOneByteMoreWritesNothing) {
    struct Case {
        lfs_size_t size;
        int slack;  // commit.end - (commit.off + disk size)
        int expect;
    };
    const Case cases[] = {
        {20, 0, 0},
        {20, -1, LFS_ERR_NOSPC},
        {0, 0, 0},
        {0, -1, LFS_ERR_NOSPC},
        {0x3ff, 0, 0},  // a deleted attribute takes 4 bytes
        {0x3ff, -1, LFS_ERR_NOSPC},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "size " << c.size << " slack " << c.slack);
        TestFs fs(geometry_for(16));
        ASSERT_EQ(fs.init_err, 0);
        lfs_t *lfs = &fs.lfs;
        lfs_commit commit;
        start_block(lfs, 2, 1, &commit);
        lfs_tag_t tag = lfs_mktag(LFS_TYPE_USERATTR + 1, 0, c.size);
        lfs_size_t dsize = lfs_tag_disk_size(tag);
        commit.end = (lfs_off_t)((int)(commit.off + dsize) + c.slack);

        std::vector<uint8_t> payload(32, 0x5a);
        const lfs_commit before = commit;
        const lfs_size_t pending = lfs->pcache.size;
        int err = lfs_commit_attr(lfs, &commit, tag, payload.data());
        EXPECT_EQ(err, c.expect);
        if (err) {
            EXPECT_EQ(std::memcmp(&commit, &before, sizeof(commit)), 0);
            EXPECT_EQ(lfs->pcache.size, pending);
        } else {
            EXPECT_EQ(commit.off, before.off + dsize);
            EXPECT_EQ(commit.off, commit.end);
            EXPECT_EQ(commit.prev_tag, tag);
        }

        // what the block then holds: the attribute exactly when it fitted
        commit.end = lfs->cfg->block_size - 8;
        ASSERT_EQ(lfs_commit_crc(lfs, &commit), 0);
        lfs_mdir_t dir;
        const lfs_block_t pair[2] = {2, 3};
        ASSERT_EQ(lfs_dir_fetch(lfs, &dir, pair), 0);
        uint8_t buf[32];
        lfs_stag_t res = lfs_dir_get_slice(lfs, &dir, lfs_mktag(0x7ff, 0x3ff, 0),
                                           lfs_mktag(LFS_TYPE_USERATTR + 1, 0, 0), 0, buf,
                                           sizeof(buf));
        if (c.expect == 0 && c.size != 0x3ff) {
            EXPECT_EQ(res, (lfs_stag_t)tag);
        } else {
            EXPECT_EQ(res, LFS_ERR_NOENT);
        }
    }
}

TEST(CommitAttr, DeletedAttributeFromFlashTakesFourBytesAndNoPayload) {
    TestFs fs(geometry_for(16));
    ASSERT_EQ(fs.init_err, 0);
    lfs_commit commit;
    start_block(&fs.lfs, 2, 1, &commit);
    // the location names bytes past the device: reading them would fail
    const lfs_disk_loc nowhere = {fs.lfs.cfg->block_count, 0};
    lfs_tag_t tag = lfs_mktag(LFS_TYPE_USERATTR + 9, 3, 0x3ff);
    ASSERT_EQ(lfs_commit_attr(&fs.lfs, &commit, tag | 0x80000000, &nowhere), 0);
    EXPECT_EQ(commit.off, 8u);
    EXPECT_EQ(commit.prev_tag, tag);
}

TEST(CommitAttr, PayloadCopiedFromFlashEqualsPayloadFromMemory) {
    for (lfs_size_t size : {1u, 63u, 64u, 300u, 1022u}) {
        SCOPED_TRACE(testing::Message() << "size " << size);
        EmuGeometry g = geometry_for(16);
        g.block_size = 2048;
        TestFs fs(g);
        ASSERT_EQ(fs.init_err, 0);
        lfs_t *lfs = &fs.lfs;
        std::vector<uint8_t> payload(size);
        for (size_t i = 0; i < size; i++) {
            payload[i] = (uint8_t)(i * 31 + 5);
        }
        lfs_tag_t tag = lfs_mktag(LFS_TYPE_INLINESTRUCT, 2, size);

        // from memory into block 2, behind a short attribute so the payload
        // starts off any cache boundary
        lfs_commit a;
        start_block(lfs, 2, 9, &a);
        ASSERT_EQ(lfs_commit_attr(lfs, &a, lfs_mktag(LFS_TYPE_REG, 2, 3), "abc"), 0);
        lfs_off_t payload_off = a.off + 4;
        ASSERT_EQ(lfs_commit_attr(lfs, &a, tag, payload.data()), 0);
        ASSERT_EQ(lfs_commit_crc(lfs, &a), 0);

        // the same attributes into block 3, the payload copied from block 2
        lfs_commit b;
        start_block(lfs, 3, 9, &b);
        ASSERT_EQ(lfs_commit_attr(lfs, &b, lfs_mktag(LFS_TYPE_REG, 2, 3), "abc"), 0);
        const lfs_disk_loc loc = {2, payload_off};
        ASSERT_EQ(lfs_commit_attr(lfs, &b, tag | 0x80000000, &loc), 0);
        EXPECT_EQ(b.prev_tag, tag);
        ASSERT_EQ(lfs_commit_crc(lfs, &b), 0);

        ASSERT_EQ(a.off, b.off);
        EXPECT_EQ(std::memcmp(fs.bd->block_ptr(2), fs.bd->block_ptr(3), a.off), 0);
    }
}

TEST(CommitCrc, DeviceKeepingOldBytesFailsTheReadBack) {
    TestFs fs(geometry_for(16));
    ASSERT_EQ(fs.init_err, 0);
    lfs_commit commit;
    start_block(&fs.lfs, 2, 1, &commit);
    ASSERT_EQ(iwtest::put_attrs(&fs.lfs, &commit, iwtest::file_entry(0, "lost")), 0);
    fs.bd->keep_old_bytes = true;
    EXPECT_EQ(lfs_commit_crc(&fs.lfs, &commit), LFS_ERR_CORRUPT);
}

// A device keeping old bytes over a block that already holds a commit of the
// same shape: where the old bytes before the first CRC value differ, the
// whole range may still close to 0, so only the check against the CRC that
// was written catches it; where only a CRC value differs, the range does not
// close to 0.
TEST(CommitCrc, OldBytesInPlaceFailTheReadBack) {
    struct Case {
        const char *what;
        lfs_size_t prog_size;
        const char *old_payload;  // of the commit already in the block
        lfs_off_t flip;           // byte of the old commit flipped, or 0
    };
    const Case cases[] = {
        {"older commit, other payload", 16, "AAAA", 0},
        {"same commit, first CRC value differs", 16, "BBBB", 4 + 4 + 4 + 4},
        {"same commit, second CRC value differs", 2048, "BBBB", 1030 + 4},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TestFs fs(geometry_for(c.prog_size));
        ASSERT_EQ(fs.init_err, 0);
        lfs_t *lfs = &fs.lfs;
        ASSERT_EQ(
            iwtest::write_block(lfs, 2, 1, {{iwtest::userattr(0, 1, c.old_payload)}}), 0);
        if (c.flip) {
            fs.bd->block_ptr(2)[c.flip] ^= 0x01;
        }

        fs.bd->keep_old_bytes = true;
        lfs_cache_drop(lfs, &lfs->rcache);
        lfs_commit commit = fresh_commit(lfs, 2);
        uint8_t rev_le[4];
        lfs_put_le32(rev_le, 1);
        ASSERT_EQ(lfs_commit_prog(lfs, &commit, rev_le, 4), 0);
        ASSERT_EQ(iwtest::put_attrs(lfs, &commit, {iwtest::userattr(0, 1, "BBBB")}), 0);
        EXPECT_EQ(lfs_commit_crc(lfs, &commit), LFS_ERR_CORRUPT);
    }
}

// The CRC goes in as runs of whatever the program cache holds: attributes of
// random sizes from memory and from flash, across window ends at every
// alignment and over several commits, must still close each commit with the
// CRC of its bytes as the flash holds them, and the log must fetch whole.
TEST(CommitCrc, RandomAttributesCloseWithTheCrcOfTheirBytes) {
    for (lfs_size_t prog_size : {16u, 64u, 256u}) {
        SCOPED_TRACE(testing::Message() << "prog " << prog_size);
        EmuGeometry g = geometry_for(prog_size);
        g.block_size = 4096;
        TestFs fs(g);
        ASSERT_EQ(fs.init_err, 0);
        lfs_t *lfs = &fs.lfs;
        std::mt19937 rng(prog_size);

        // block 3: one long attribute whose payload the others copy from
        std::vector<uint8_t> bytes(1000);
        for (auto &b : bytes) {
            b = (uint8_t)rng();
        }
        lfs_commit src;
        start_block(lfs, 3, 1, &src);
        const lfs_off_t src_off = src.off + 4;
        ASSERT_EQ(lfs_commit_attr(lfs, &src, lfs_mktag(LFS_TYPE_USERATTR, 0, 1000),
                                  bytes.data()),
                  0);
        ASSERT_EQ(lfs_commit_crc(lfs, &src), 0);

        lfs_commit commit;
        start_block(lfs, 2, 5, &commit);
        for (int c = 0; c < 4; c++) {
            for (int i = 0; i < 10; i++) {
                lfs_size_t size = (lfs_size_t)(rng() % 120);
                lfs_off_t from = (lfs_off_t)(rng() % (1000 - size));
                lfs_tag_t tag = lfs_mktag(LFS_TYPE_USERATTR + (uint32_t)i, 0, size);
                const lfs_disk_loc loc = {3, src_off + from};
                int err = rng() % 2
                              ? lfs_commit_attr(lfs, &commit, tag, &bytes[from])
                              : lfs_commit_attr(lfs, &commit, tag | 0x80000000, &loc);
                ASSERT_EQ(err, 0);
            }
            const lfs_off_t crc_off = commit.off + 4;
            ASSERT_EQ(lfs_commit_crc(lfs, &commit), 0);
            const uint8_t *block = fs.bd->block_ptr(2);
            EXPECT_EQ(lfs_get_le32(block + crc_off),
                      ref_crc(block + commit.begin, crc_off - commit.begin))
                << "commit " << c;
            commit.begin = commit.off;
            commit.crc = 0xffffffff;
        }

        lfs_mdir_t dir;
        const lfs_block_t pair[2] = {2, 4};
        ASSERT_EQ(lfs_dir_fetch(lfs, &dir, pair), 0);
        EXPECT_EQ(dir.off, commit.off);
    }
}

}  // namespace
