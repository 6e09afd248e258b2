// The lifecycle helpers on the tool's own instance: fs_mounted mirrors the
// instance, a mounted instance is never mounted again, and an instance the
// core has released is never unmounted again (ASan would see the double
// free).
#include <gtest/gtest.h>

#include "cli/options.h"
#include "image/flash.h"
#include "image/fs_lifecycle.h"

namespace {

class Lifecycle : public testing::Test {
  protected:
    void SetUp() override {
        fs_unmount();
        tool_settings = ToolSettings{};
        tool_settings.image_block_size = 4096;
    }
    void TearDown() override { fs_unmount(); }

    void size_blocks(uint32_t blocks) { ASSERT_TRUE(size_flash_image(blocks * 4096u)); }
};

}  // namespace

TEST_F(Lifecycle, FormatAndMountLeavesAMountedUsableInstance) {
    size_blocks(16);
    ASSERT_TRUE(fs_format_and_mount());
    EXPECT_TRUE(fs_mounted);
    EXPECT_EQ(lfs_mkdir(&fs_instance, "docs"), 0);
    fs_unmount();
    EXPECT_FALSE(fs_mounted);

    // What was written survives in the RAM flash and mounts again.
    ASSERT_TRUE(fs_mount());
    EXPECT_TRUE(fs_mounted);
    lfs_info info;
    EXPECT_EQ(lfs_stat(&fs_instance, "docs", &info), 0);
    EXPECT_EQ(info.type, LFS_TYPE_DIR);
}

TEST_F(Lifecycle, MountIfNeededDoesNotMountAMountedInstanceAgain) {
    size_blocks(16);
    ASSERT_TRUE(fs_format_and_mount());
    lfs_dir_t dir;
    ASSERT_EQ(lfs_dir_open(&fs_instance, &dir, "/"), 0);
    // A second mount would zero the instance and lose the open handle.
    EXPECT_TRUE(fs_mount_if_needed());
    EXPECT_EQ(fs_instance.mlist, reinterpret_cast<lfs_mlist *>(&dir));
    EXPECT_TRUE(fs_mounted);
    lfs_dir_close(&fs_instance, &dir);
}

TEST_F(Lifecycle, MountIfNeededMountsAnUnmountedInstance) {
    size_blocks(16);
    ASSERT_TRUE(fs_format_and_mount());
    fs_unmount();
    EXPECT_TRUE(fs_mount_if_needed());
    EXPECT_TRUE(fs_mounted);
}

TEST_F(Lifecycle, FailedMountLeavesNothingToUnmount) {
    size_blocks(16);  // all 0xff: never formatted
    EXPECT_FALSE(fs_mount());
    EXPECT_FALSE(fs_mounted);
    EXPECT_EQ(fs_last_error, LFS_ERR_CORRUPT);
    EXPECT_FALSE(fs_mount_if_needed());
    fs_unmount();
    fs_unmount();
    EXPECT_FALSE(fs_mounted);
}

TEST_F(Lifecycle, FormatOfOneBlockFailsAndStaysUnmounted) {
    size_blocks(1);
    EXPECT_FALSE(fs_format_and_mount());
    EXPECT_FALSE(fs_mounted);
    EXPECT_LT(fs_last_error, 0);
    fs_unmount();
    EXPECT_FALSE(fs_mounted);
}

TEST_F(Lifecycle, RefusedBlockSizeFailsFormatAndMountWithoutStopping) {
    tool_settings.image_block_size = 100;
    ASSERT_TRUE(size_flash_image(100 * 64));
    EXPECT_FALSE(fs_format_and_mount());
    EXPECT_EQ(fs_last_error, LFS_ERR_INVAL);
    EXPECT_FALSE(fs_mount());
    EXPECT_EQ(fs_last_error, LFS_ERR_INVAL);
    EXPECT_FALSE(fs_mounted);
}

TEST_F(Lifecycle, FormatAndMountUnmountsFirst) {
    size_blocks(16);
    ASSERT_TRUE(fs_format_and_mount());
    ASSERT_EQ(lfs_mkdir(&fs_instance, "old"), 0);
    // Formatting again from a mounted state releases the old mount first and
    // starts from an empty file system.
    ASSERT_TRUE(fs_format_and_mount());
    lfs_info info;
    EXPECT_EQ(lfs_stat(&fs_instance, "old", &info), LFS_ERR_NOENT);
}
