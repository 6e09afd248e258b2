// Format, mount and unmount on emulated flash: the exact image a format
// leaves, what a mount takes from it, the refusals of foreign or damaged
// superblocks with their messages and in their order, and the global state
// (pending move, orphans) a mount brings in.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "lfs_commit.h"
#include "lfs_fixture.h"

namespace {

using iwtest::EmuBd;
using iwtest::EmuGeometry;
using iwtest::messages;
using iwtest::stop_capture;
using iwtest::wide_wearing_geometry;

// Reads the record back through the library's own fetch, lookup and decode, so it needs an
// initialised lfs. The EXPECTs let it carry on after a failure; the zeroed record then keeps the
// decode from working on uninitialised bytes.
lfs_superblock_t read_superblock(lfs_t *lfs, const lfs_block_t pair[2]) {
    lfs_mdir_t dir;
    uint8_t record[LFS_SUPERBLOCK_BYTES] = {};
    EXPECT_EQ(0, lfs_dir_fetch(lfs, &dir, pair));
    // On success the lookup returns the tag it found, so a single comparison checks type, id 0 and
    // the length of 24 bytes, which is six 32-bit fields.
    EXPECT_EQ(lfs_mktag(LFS_TYPE_INLINESTRUCT, 0, 24),
              (lfs_tag_t)lfs_dir_get(lfs, &dir, LFS_MASK_TYPE_ID,
                                     lfs_mktag(LFS_TYPE_INLINESTRUCT, 0, 24), record));
    lfs_superblock_t sb;
    lfs_superblock_decode(&sb, record);
    return sb;
}

class MountTest : public ::testing::Test {
  protected:
    // Runs even when an ASSERT has ended the test early, so a test may finish with the file system
    // still mounted.
    void TearDown() override { unmount(); }

    // Replaces the device with a fresh one, which destroys the previous device and its cfg.
    // Unmount first when calling this in a loop, since a mounted lfs still refers to that cfg.
    void format(const EmuGeometry &g = wide_wearing_geometry()) {
        bd = std::make_unique<EmuBd>(g);
        ASSERT_EQ(0, lfs_format(&lfs, &bd->cfg));
    }

    void mount() {
        ASSERT_EQ(0, lfs_mount(&lfs, &bd->cfg));
        mounted = true;
    }

    // Does nothing when no mount is recorded, so it can be called after a refused mount as well as
    // after a successful one.
    void unmount() {
        if (mounted) {
            EXPECT_EQ(0, lfs_unmount(&lfs));
            mounted = false;
        }
    }

    // Mounts the formatted image, applies one commit to the root, unmounts.
    void commit_root(std::vector<lfs_commit_entry> attrs) {
        // The image must still be mountable here: a change that makes it unacceptable takes effect
        // at the next mount, not at this one. Buffers named in attrs have to live until the commit
        // returns.
        mount();
        lfs_mdir_t root;
        ASSERT_EQ(0, lfs_dir_fetch(&lfs, &root, lfs.root));
        ASSERT_EQ(0, lfs_dir_commit(&lfs, &root, attrs.data(), (int)attrs.size()));
        unmount();
    }

    // Replaces the superblock record of the formatted image.
    void patch_superblock(void (*patch)(lfs_superblock_t *)) {
        // Starts from the values a default format records, so a patch function breaks just the
        // fields it assigns.
        lfs_superblock_t sb = {LFS_DISK_VERSION, bd->cfg.block_size, bd->cfg.block_count,
                               LFS_NAME_MAX,     LFS_FILE_MAX,       LFS_ATTR_MAX};
        patch(&sb);
        uint8_t record[LFS_SUPERBLOCK_BYTES];
        lfs_superblock_encode(record, &sb);
        // Same type and id as the record that format wrote, so a lookup now finds this newer one.
        // Going through a regular commit keeps the log valid, and a later refusal is therefore due
        // to the field values and not to a damaged block.
        commit_root({{lfs_mktag(LFS_TYPE_INLINESTRUCT, 0, 24), record}});
    }

    // Mounts expecting the result `expected`; returns the captured output.
    std::string mount_expecting(int expected) {
        // The capture ends before the EXPECT below, so a mismatch can print what the mount said.
        testing::internal::CaptureStdout();
        int err = lfs_mount(&lfs, &bd->cfg);
        std::string out = stop_capture();
        EXPECT_EQ(expected, err) << out;
        if (err == 0) {
            // Recorded even if a refusal was expected, so that an unexpected success is still
            // unmounted.
            mounted = true;
        }
        return out;
    }

    std::unique_ptr<EmuBd> bd;
    lfs_t lfs{};
    // Set after a successful lfs_mount and cleared by unmount(); it decides whether there is an
    // instance to release.
    bool mounted = false;
};

TEST_F(MountTest, FormatOfErasedFlashWritesTheSuperblockIntoBothBlocks) {
    format();
    // revision 0xffffffff aligns up to 0 (mod 17); each compaction adds one
    EXPECT_EQ(1u, lfs_get_le32(bd->block_ptr(0)));
    EXPECT_EQ(2u, lfs_get_le32(bd->block_ptr(1)));
    // Formatting must leave everything outside the superblock pair unerased.
    for (lfs_block_t b = 2; b < bd->cfg.block_count; b++) {
        ASSERT_EQ(0u, bd->erase_count[b]) << "block " << b;
    }

    mount();
    // The block with the newer revision comes first: block 1 holds revision 2 and block 0 holds 1,
    // so the root pair reads {1, 0}.
    EXPECT_EQ(1u, lfs.root[0]);
    EXPECT_EQ(0u, lfs.root[1]);
    for (lfs_block_t b : {0u, 1u}) {
        SCOPED_TRACE("block " + std::to_string(b));
        const lfs_block_t only[2] = {b, b};  // one block read on its own
        lfs_superblock_t sb = read_superblock(&lfs, only);
        EXPECT_EQ((uint32_t)LFS_DISK_VERSION, sb.version);
        EXPECT_EQ(512u, sb.block_size);
        EXPECT_EQ(512u, sb.block_count);
        EXPECT_EQ((uint32_t)LFS_NAME_MAX, sb.name_max);
        EXPECT_EQ((uint32_t)LFS_FILE_MAX, sb.file_max);
        EXPECT_EQ((uint32_t)LFS_ATTR_MAX, sb.attr_max);
    }
}

TEST_F(MountTest, MountAfterFormatFindsAnEmptyConsistentFileSystem) {
    format();
    uint64_t ops = bd->ops();
    std::string out = mount_expecting(0);
    ASSERT_TRUE(mounted);
    EXPECT_EQ("", out);
    EXPECT_EQ(ops, bd->ops());  // a mount writes nothing
    EXPECT_TRUE(lfs_gstate_is_zero(&lfs.gstate));
    EXPECT_TRUE(lfs_gstate_is_zero(&lfs.gstate_disk));
    EXPECT_EQ((lfs_size_t)LFS_NAME_MAX, lfs.name_max);
    EXPECT_EQ((lfs_size_t)LFS_FILE_MAX, lfs.file_max);
    EXPECT_EQ((lfs_size_t)LFS_ATTR_MAX, lfs.attr_max);
    // The two blocks are those of the root pair.
    EXPECT_EQ(2, lfs_fs_size(&lfs));
}

TEST_F(MountTest, LimitsOfTheFormatBindLaterMounts) {
    EmuGeometry g = wide_wearing_geometry();
    bd = std::make_unique<EmuBd>(g);
    bd->cfg.name_max = 20;
    bd->cfg.attr_max = 100;
    ASSERT_EQ(0, lfs_format(&lfs, &bd->cfg));
    // Zero asks for the library's default, so the 20 and 100 seen after the mount can come only
    // from the superblock.
    bd->cfg.name_max = 0;
    bd->cfg.attr_max = 0;
    mount();
    EXPECT_EQ(20u, lfs.name_max);
    EXPECT_EQ((lfs_size_t)LFS_FILE_MAX, lfs.file_max);
    EXPECT_EQ(100u, lfs.attr_max);
}

TEST_F(MountTest, RecordedLimitsLowerTheInstanceOrAreIgnoredWhenZero) {
    format();
    patch_superblock([](lfs_superblock_t *sb) {
        sb->name_max = 16;
        sb->file_max = 0;
        sb->attr_max = 0;
    });
    // Set after the patch, because patch_superblock mounts the image while its record still holds
    // LFS_ATTR_MAX, and a configured 200 would make that mount fail.
    bd->cfg.attr_max = 200;
    mount();
    // The recorded 16 is below the default and wins. The recorded zeros for the other two limits
    // leave the default file_max and the configured 200 in place.
    EXPECT_EQ(16u, lfs.name_max);
    EXPECT_EQ((lfs_size_t)LFS_FILE_MAX, lfs.file_max);
    EXPECT_EQ(200u, lfs.attr_max);
}

TEST_F(MountTest, NeverFormattedFlashIsACorruptedPair) {
    bd = std::make_unique<EmuBd>(wide_wearing_geometry());
    std::string out = mount_expecting(LFS_ERR_CORRUPT);
    EXPECT_EQ(std::vector<std::string>{"Corrupted dir pair at {0x0, 0x1}"},
              messages(out, "error"));
}

TEST_F(MountTest, ForeignSuperblocksAreRefusedInOrder) {
    struct Case {
        const char *what;
        void (*patch)(lfs_superblock_t *);
        const char *message;
    };
    // The version holds the major number in its upper 16 bits and the minor in the lower, so
    // 0x00020001 prints as v2.1. The limit cases go just past the maximum, such as 33 against 32,
    // while geometry must match exactly: 256 blocks on a 512-block device is refused although it
    // would fit.
    const Case cases[] = {
        {"minor version", [](lfs_superblock_t *sb) { sb->version = 0x00020001; },
         "Invalid version v2.1"},
        {"major version", [](lfs_superblock_t *sb) { sb->version = 0x00010000; },
         "Invalid version v1.0"},
        {"name_max", [](lfs_superblock_t *sb) { sb->name_max = 33; },
         "Unsupported name_max (33 > 32)"},
        {"file_max", [](lfs_superblock_t *sb) { sb->file_max = 0x80000000; },
         "Unsupported file_max (2147483648 > 2147483647)"},
        {"attr_max", [](lfs_superblock_t *sb) { sb->attr_max = 1023; },
         "Unsupported attr_max (1023 > 1022)"},
        {"block count", [](lfs_superblock_t *sb) { sb->block_count = 256; },
         "Invalid block count (256 != 512)"},
        {"block size", [](lfs_superblock_t *sb) { sb->block_size = 4096; },
         "Invalid block size (4096 != 512)"},
        // the first broken rule is the only one reported
        {"version before limits and geometry",
         [](lfs_superblock_t *sb) {
             sb->version = 0x00030000;
             sb->name_max = 33;
             sb->block_count = 1;
         },
         "Invalid version v3.0"},
        {"name_max before file_max and attr_max",
         [](lfs_superblock_t *sb) {
             sb->name_max = 40;
             sb->file_max = 0xffffffff;
             sb->attr_max = 2000;
         },
         "Unsupported name_max (40 > 32)"},
        {"file_max before attr_max",
         [](lfs_superblock_t *sb) {
             sb->file_max = 0xffffffff;
             sb->attr_max = 2000;
         },
         "Unsupported file_max (4294967295 > 2147483647)"},
        {"limits before geometry",
         [](lfs_superblock_t *sb) {
             // attr_max is the last limit checked, so reporting it while both geometry fields are
             // wrong places the limits ahead of the geometry.
             sb->attr_max = 2000;
             sb->block_count = 1;
             sb->block_size = 1;
         },
         "Unsupported attr_max (2000 > 1022)"},
        {"block count before block size",
         [](lfs_superblock_t *sb) {
             sb->block_count = 1;
             sb->block_size = 1;
         },
         "Invalid block count (1 != 512)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        format();
        patch_superblock(c.patch);
        std::string out = mount_expecting(LFS_ERR_INVAL);
        // Comparing the whole list also fails if a second error is printed.
        EXPECT_EQ(std::vector<std::string>{c.message}, messages(out, "error"));
        unmount();
    }
}

TEST_F(MountTest, LimitAboveTheConfiguredOneIsRefused) {
    format();
    // The format recorded 32. A recorded limit above the configured one is refused, whereas a
    // lower one is adopted.
    bd->cfg.name_max = 20;
    std::string out = mount_expecting(LFS_ERR_INVAL);
    EXPECT_EQ(std::vector<std::string>{"Unsupported name_max (32 > 20)"},
              messages(out, "error"));
}

TEST_F(MountTest, ListWithoutSuperblockIsRefusedSilently) {
    format();
    // Deletes entry 0, the superblock itself. The pair stays readable, so the result is
    // LFS_ERR_INVAL and not LFS_ERR_CORRUPT.
    commit_root({{lfs_mktag(LFS_TYPE_DELETE, 0, 0), NULL}});
    std::string out = mount_expecting(LFS_ERR_INVAL);
    EXPECT_EQ("", out);
}

TEST_F(MountTest, PendingMoveIsReportedAndRepairedByTheFirstChange) {
    format();
    mount();
    lfs_mdir_t root;
    ASSERT_EQ(0, lfs_dir_fetch(&lfs, &root, lfs.root));
    // Entry 0 is the superblock, so the new file takes id 1: create the id, name it "a", give it
    // empty inline content.
    const lfs_commit_entry entry[] = {
        {lfs_mktag(LFS_TYPE_CREATE, 1, 0), NULL},
        {lfs_mktag(LFS_TYPE_REG, 1, 1), "a"},
        {lfs_mktag(LFS_TYPE_INLINESTRUCT, 1, 0), ""},
    };
    ASSERT_EQ(0, lfs_dir_commit(&lfs, &root, entry, 3));
    // as if a rename had copied entry 1 and lost power before deleting it
    lfs_fs_prep_move(&lfs, 1, root.pair);
    // The prepared move is so far held in memory; a commit without attributes carries it to flash.
    ASSERT_EQ(0, lfs_dir_commit(&lfs, &root, NULL, 0));
    unmount();

    std::string out = mount_expecting(0);
    ASSERT_TRUE(mounted);
    char expected[64];
    // Three words of eight hex digits: the delete tag for entry 1, then the two blocks of the root
    // pair.
    snprintf(expected, sizeof(expected), "Found pending gstate 0x%08x%08x%08x",
             (unsigned)lfs_mktag(LFS_TYPE_DELETE, 1, 0), (unsigned)lfs.root[0],
             (unsigned)lfs.root[1]);
    EXPECT_EQ(std::vector<std::string>{expected}, messages(out, "debug"));
    EXPECT_TRUE(lfs_gstate_has_move_here(&lfs.gstate_disk, lfs.root));

    testing::internal::CaptureStdout();
    int err = lfs_fs_force_consistency(&lfs);
    out = stop_capture();
    ASSERT_EQ(0, err);
    EXPECT_NE(std::string::npos, out.find("Fixing move")) << out;
    unmount();

    // No output means the repair also cleared the pending move on flash.
    out = mount_expecting(0);
    EXPECT_EQ("", out);
    ASSERT_EQ(0, lfs_dir_fetch(&lfs, &root, lfs.root));
    EXPECT_EQ(1u, root.count);  // the superblock entry alone
}

TEST_F(MountTest, OrphanBitMountsWithACountOfOne) {
    format();
    mount();
    ASSERT_EQ(0, lfs_fs_preporphans(&lfs, +3));
    lfs_mdir_t root;
    ASSERT_EQ(0, lfs_dir_fetch(&lfs, &root, lfs.root));
    // As with the move, an empty commit writes out the global state, here the orphan mark.
    ASSERT_EQ(0, lfs_dir_commit(&lfs, &root, NULL, 0));
    unmount();

    std::string out = mount_expecting(0);
    ASSERT_TRUE(mounted);
    // only the bit reaches the flash; a mount counts it as one
    EXPECT_EQ(std::vector<std::string>{"Found pending gstate 0x800000000000000000000000"},
              messages(out, "debug"));
    // Three orphans were counted before the unmount, but the count itself is not stored, so 3
    // comes back as 1.
    EXPECT_EQ(1u, lfs_gstate_orphan_count(&lfs.gstate));
    EXPECT_TRUE(lfs_gstate_has_orphans(&lfs.gstate_disk));
}

TEST_F(MountTest, LoopingOrEscapingListFailsTheMount) {
    struct Case {
        const char *what;
        lfs_block_t tail[2];
    };
    // {0, 1} makes the list loop back to its start; 600 and 601 lie past the last block, 511.
    const Case cases[] = {
        {"tail back to the superblock pair", {0, 1}},
        {"tail beyond the device", {600, 601}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        format();
        uint8_t tail[8];
        lfs_put_le32(tail, c.tail[0]);
        lfs_put_le32(tail + 4, c.tail[1]);
        // The id 0x3ff marks a tag that belongs to the directory as a whole and not to an entry.
        // Its 8 bytes are the two little-endian block numbers.
        commit_root({{lfs_mktag(LFS_TYPE_SOFTTAIL, 0x3ff, 8), tail}});
        mount_expecting(LFS_ERR_CORRUPT);
    }
}

TEST_F(MountTest, FormatOfAOneBlockDeviceFindsNoRoomForTheRootPair) {
    EmuGeometry g = wide_wearing_geometry();
    g.block_count = 1;
    bd = std::make_unique<EmuBd>(g);
    testing::internal::CaptureStdout();
    // Called directly because the format() helper asserts success.
    int err = lfs_format(&lfs, &bd->cfg);
    std::string out = stop_capture();
    EXPECT_EQ(LFS_ERR_NOSPC, err);
    EXPECT_EQ(std::vector<std::string>{"No more free space 1"}, messages(out, "error"));
    // The root pair needs two blocks, and the shortage is found before anything is erased.
    EXPECT_EQ(0u, bd->erases);
}

}  // namespace
