// User attributes: lengths returned and copied, zero fill, the attr_max
// limit, removal, the root's attributes (kept on the superblock entry),
// attributes following their entry when ids shift, and persistence across
// compaction and remount.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lfs.h"
#include "lfs_commit.h"
#include "lfs_fixture.h"

using iwtest::EmuBd;
using iwtest::EmuGeometry;
using iwtest::geometry_name;

namespace {

class AttrTest : public iwtest::GeometryTest {
  protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(GeometryTest::SetUp());
        ASSERT_EQ(lfs_mkdir(&lfs, "d"), 0);
    }
    // The stored value of attribute `type`, read with a generous buffer.
    std::vector<uint8_t> get(const char *path, uint8_t type) {
        std::vector<uint8_t> buf(LFS_ATTR_MAX);
        int32_t n = lfs_getattr(&lfs, path, type, buf.data(), (lfs_size_t)buf.size());
        EXPECT_GE(n, 0) << path << " " << (int)type;
        buf.resize(n < 0 ? 0 : (size_t)n);
        return buf;
    }
};

std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
    std::vector<uint8_t> v;
    v.reserve(n);
    for (size_t i = 0; i < n; i++) {
        v.push_back((uint8_t)(seed + i * 7));
    }
    return v;
}

TEST_P(AttrTest, ShortBufferGetsPrefixAndFullLength) {
    const uint8_t eight[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_EQ(lfs_setattr(&lfs, "d", 't', eight, 8), 0);
    uint8_t buf[8];
    memset(buf, 0xaa, sizeof(buf));
    EXPECT_EQ(lfs_getattr(&lfs, "d", 't', buf, 4), 8);
    const uint8_t want[8] = {1, 2, 3, 4, 0xaa, 0xaa, 0xaa, 0xaa};
    EXPECT_EQ(memcmp(buf, want, 8), 0);  // nothing written past the request
}

TEST_P(AttrTest, LongBufferIsZeroFilledPastStoredLength) {
    const uint8_t four[4] = {9, 8, 7, 6};
    ASSERT_EQ(lfs_setattr(&lfs, "d", 't', four, 4), 0);
    uint8_t buf[8];
    memset(buf, 0xaa, sizeof(buf));
    EXPECT_EQ(lfs_getattr(&lfs, "d", 't', buf, 8), 4);
    const uint8_t want[8] = {9, 8, 7, 6, 0, 0, 0, 0};
    EXPECT_EQ(memcmp(buf, want, 8), 0);
    // an empty attribute exists, with length 0
    ASSERT_EQ(lfs_setattr(&lfs, "d", 'e', NULL, 0), 0);
    memset(buf, 0xaa, sizeof(buf));
    EXPECT_EQ(lfs_getattr(&lfs, "d", 'e', buf, 2), 0);
    EXPECT_EQ(buf[0], 0);
    EXPECT_EQ(buf[1], 0);
}

TEST_P(AttrTest, SizeLimitIsAttrMax) {
    std::vector<uint8_t> big = pattern(LFS_ATTR_MAX + 1, 3);
    std::vector<uint8_t> stored(big.begin(), big.end() - 1);
    if (GetParam() == 0) {
        ASSERT_EQ(lfs_setattr(&lfs, "d", 'a', big.data(), LFS_ATTR_MAX), 0);
    } else {
        // Allowed by attr_max, but no 512-byte metadata block can hold it:
        // the commit fails and the entry is left as it was.
        EXPECT_EQ(lfs_setattr(&lfs, "d", 'a', big.data(), LFS_ATTR_MAX), LFS_ERR_NOSPC);
        uint8_t b;
        EXPECT_EQ(lfs_getattr(&lfs, "d", 'a', &b, 1), LFS_ERR_NOATTR);
        stored.resize(200);
        ASSERT_EQ(lfs_setattr(&lfs, "d", 'a', stored.data(), 200), 0);
    }
    EXPECT_EQ(get("d", 'a'), stored);

    bd->reset_counters();
    EXPECT_EQ(lfs_setattr(&lfs, "d", 'a', big.data(), LFS_ATTR_MAX + 1), LFS_ERR_NOSPC);
    EXPECT_EQ(lfs_setattr(&lfs, "d", 'b', big.data(), 0xffffffffu), LFS_ERR_NOSPC);
    EXPECT_EQ(bd->progs + bd->erases, 0u);  // refused before anything is written
    EXPECT_EQ(get("d", 'a'), stored);
    uint8_t b;
    EXPECT_EQ(lfs_getattr(&lfs, "d", 'b', &b, 1), LFS_ERR_NOATTR);
    remount();
    EXPECT_EQ(get("d", 'a'), stored);
    EXPECT_EQ(lfs_mkdir(&lfs, "d/still-writable"), 0);
}

TEST_P(AttrTest, RecordedAttrMaxLimitsSetAndGet) {
    mounted = false;
    ASSERT_EQ(lfs_unmount(&lfs), 0);
    bd->cfg.attr_max = 8;
    ASSERT_EQ(lfs_format(&lfs, &bd->cfg), 0);
    bd->cfg.attr_max = 0;  // the superblock's limit applies on mount
    ASSERT_EQ(lfs_mount(&lfs, &bd->cfg), 0);
    mounted = true;
    ASSERT_EQ(lfs_mkdir(&lfs, "d"), 0);
    const std::vector<uint8_t> nine = pattern(9, 1);
    EXPECT_EQ(lfs_setattr(&lfs, "d", 'x', nine.data(), 9), LFS_ERR_NOSPC);
    ASSERT_EQ(lfs_setattr(&lfs, "d", 'x', nine.data(), 8), 0);
    uint8_t buf[16];
    memset(buf, 0xaa, sizeof(buf));
    EXPECT_EQ(lfs_getattr(&lfs, "d", 'x', buf, 16), 8);
    EXPECT_EQ(memcmp(buf, nine.data(), 8), 0);
    EXPECT_EQ(buf[8], 0xaa);  // a request larger than attr_max is cut to it
}

TEST_P(AttrTest, RemovedAttributeIsGone) {
    const uint8_t v[3] = {1, 2, 3};
    uint8_t buf[4];
    ASSERT_EQ(lfs_setattr(&lfs, "d", 'r', v, 3), 0);
    ASSERT_EQ(lfs_removeattr(&lfs, "d", 'r'), 0);
    EXPECT_EQ(lfs_getattr(&lfs, "d", 'r', buf, 4), LFS_ERR_NOATTR);
    EXPECT_EQ(lfs_getattr(&lfs, "d", 'n', buf, 4), LFS_ERR_NOATTR);  // never set
    EXPECT_EQ(lfs_removeattr(&lfs, "d", 'n'), 0);
    remount();
    EXPECT_EQ(lfs_getattr(&lfs, "d", 'r', buf, 4), LFS_ERR_NOATTR);
    // set again after removal: the newest record wins
    ASSERT_EQ(lfs_setattr(&lfs, "d", 'r', v + 1, 2), 0);
    EXPECT_EQ(get("d", 'r'), (std::vector<uint8_t>{2, 3}));
}

TEST_P(AttrTest, MissingPathsAreReported) {
    uint8_t buf[4] = {0};
    EXPECT_EQ(lfs_setattr(&lfs, "none", 't', buf, 4), LFS_ERR_NOENT);
    EXPECT_EQ(lfs_getattr(&lfs, "none", 't', buf, 4), LFS_ERR_NOENT);
    EXPECT_EQ(lfs_removeattr(&lfs, "none", 't'), LFS_ERR_NOENT);
    EXPECT_EQ(lfs_getattr(&lfs, "d/none", 't', buf, 4), LFS_ERR_NOENT);
}

TEST_P(AttrTest, RootAttributesAreTheSameThroughEverySpelling) {
    const uint8_t when[8] = {0x10, 0x20, 0x30, 0x40, 0, 0, 0, 0x80};
    ASSERT_EQ(lfs_setattr(&lfs, "/", 't', when, 8), 0);
    for (const char *root : {"/", "", ".", "d/.."}) {
        EXPECT_EQ(get(root, 't'), std::vector<uint8_t>(when, when + 8)) << root;
    }
    const uint8_t c4[4] = {4, 3, 2, 1};
    ASSERT_EQ(lfs_setattr(&lfs, "", 'c', c4, 4), 0);
    EXPECT_EQ(get("/", 'c'), std::vector<uint8_t>(c4, c4 + 4));
    // the root's attributes are not those of its entries
    uint8_t buf[8];
    EXPECT_EQ(lfs_getattr(&lfs, "d", 't', buf, 8), LFS_ERR_NOATTR);
    remount();
    EXPECT_EQ(get("", 't'), std::vector<uint8_t>(when, when + 8));
    EXPECT_EQ(get("/", 'c'), std::vector<uint8_t>(c4, c4 + 4));
    // they do not turn the superblock entry into a listed one
    lfs_dir_t dir;
    lfs_info info;
    ASSERT_EQ(lfs_dir_open(&lfs, &dir, "/"), 0);
    ASSERT_EQ(lfs_dir_seek(&lfs, &dir, 2), 0);
    ASSERT_EQ(lfs_dir_read(&lfs, &dir, &info), 1);
    EXPECT_STREQ(info.name, "d");
    EXPECT_EQ(lfs_dir_read(&lfs, &dir, &info), 0);
    EXPECT_EQ(lfs_dir_close(&lfs, &dir), 0);
}

TEST_P(AttrTest, AttributesFollowTheirEntryWhenIdsShift) {
    // "b" and "c" share the root pair with "d"; new names shift their ids.
    for (const char *name : {"b", "c"}) {
        ASSERT_EQ(lfs_mkdir(&lfs, name), 0);
        ASSERT_EQ(lfs_setattr(&lfs, name, 't', name, 1), 0);
    }
    ASSERT_EQ(lfs_setattr(&lfs, "d", 't', "d", 1), 0);
    for (const char *name : {"a", "bb", "cc", "e"}) {  // before and between
        ASSERT_EQ(lfs_mkdir(&lfs, name), 0);
    }
    ASSERT_EQ(lfs_setattr(&lfs, "cc", 't', "x", 1), 0);
    auto check = [&] {
        for (const char *name : {"b", "c", "d"}) {
            EXPECT_EQ(get(name, 't'), std::vector<uint8_t>{(uint8_t)name[0]}) << name;
        }
        EXPECT_EQ(get("cc", 't'), std::vector<uint8_t>{'x'});
        uint8_t buf[1];
        for (const char *name : {"a", "bb", "e"}) {
            EXPECT_EQ(lfs_getattr(&lfs, name, 't', buf, 1), LFS_ERR_NOATTR) << name;
        }
    };
    check();
    remount();
    check();
}

TEST_P(AttrTest, TypesAreIndependentAndNewestValueWins) {
    for (int round = 0; round < 3; round++) {
        for (int type : {0, 1, (int)'t', (int)'c', 255}) {
            std::vector<uint8_t> v =
                pattern((size_t)(type % 13 + round), (uint8_t)(type + round));
            ASSERT_EQ(
                lfs_setattr(&lfs, "d", (uint8_t)type, v.data(), (lfs_size_t)v.size()), 0);
        }
    }
    for (int type : {0, 1, (int)'t', (int)'c', 255}) {
        EXPECT_EQ(get("d", (uint8_t)type),
                  pattern((size_t)(type % 13 + 2), (uint8_t)(type + 2)))
            << type;
    }
}

TEST_P(AttrTest, ManyUpdatesSurviveCompactionAndRemount) {
    // Enough rewrites to fill the pair's log several times over.
    const int rounds = GetParam() == 0 ? 400 : 120;
    for (int i = 0; i < rounds; i++) {
        std::vector<uint8_t> v = pattern(24, (uint8_t)i);
        ASSERT_EQ(lfs_setattr(&lfs, "d", 't', v.data(), 24), 0) << i;
        ASSERT_EQ(lfs_setattr(&lfs, "/", 't', v.data(), 8), 0) << i;
    }
    EXPECT_GT(bd->erases, 0u);  // the log was compacted
    remount();
    EXPECT_EQ(get("d", 't'), pattern(24, (uint8_t)(rounds - 1)));
    EXPECT_EQ(get("/", 't'), pattern(8, (uint8_t)(rounds - 1)));
}

// A pair left on the list without a name by a power cut is removed before an
// attribute commit, which may allocate, runs.
TEST(AttrRepairTest, SetattrAfterPowerCutRemovesOrphansFirst) {
    EmuBd bd{EmuGeometry()};
    lfs_t lfs{};
    ASSERT_EQ(lfs_format(&lfs, &bd.cfg), 0);
    ASSERT_EQ(lfs_mount(&lfs, &bd.cfg), 0);
    // The first half of making a directory: its pair linked, not named.
    lfs_mdir_t root, orphan;
    ASSERT_EQ(lfs_dir_fetch(&lfs, &root, lfs.root), 0);
    lfs_alloc_ack(&lfs);
    ASSERT_EQ(lfs_dir_alloc(&lfs, &orphan), 0);
    ASSERT_EQ(lfs_dir_commit(&lfs, &orphan, nullptr, 0), 0);
    ASSERT_EQ(lfs_fs_preporphans(&lfs, +1), 0);
    ASSERT_EQ(iwtest::commit_tail(&lfs, &root, LFS_TYPE_SOFTTAIL, orphan.pair), 0);
    ASSERT_EQ(lfs_unmount(&lfs), 0);

    ASSERT_EQ(lfs_mount(&lfs, &bd.cfg), 0);
    ASSERT_TRUE(lfs_gstate_has_orphans(&lfs.gstate));
    testing::internal::CaptureStdout();
    const uint8_t value[4] = {1, 2, 3, 4};
    int err = lfs_setattr(&lfs, "/", 't', value, sizeof(value));
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_EQ(err, 0);
    EXPECT_NE(out.find("Fixing orphan"), std::string::npos) << out;
    EXPECT_FALSE(lfs_gstate_has_orphans(&lfs.gstate));
    EXPECT_EQ(lfs_fs_size(&lfs), 2);
    ASSERT_EQ(lfs_unmount(&lfs), 0);
}

INSTANTIATE_TEST_SUITE_P(Geometries, AttrTest, ::testing::Values(0, 1), geometry_name);

}  // namespace
