// The RAM flash and its binding: configuration values, the callbacks' byte
// semantics, image files in whole 4-byte units, the allocation paths, and the refusals of
// sizes the tool cannot hold.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "cli/options.h"
#include "image/flash.h"
#include "run_tool.h"

using iwtest::read_file;
using iwtest::run_tool;
using iwtest::TempDir;
using iwtest::write_file;

namespace {

// Checks the RAM flash from two sides: in process, by calling the sizing, load, save and callback
// functions and looking at the bytes they leave, and from outside, by running the tool and
// matching its error output. The tests share the globals tool_settings, flash_image, fs_config and
// fs_instance, so each in-process test sets what it needs before it looks. This helper does so for
// a given geometry: settings go back to defaults first, then the image is sized, and the
// configuration is filled last because its block count depends on both sizes.
void set_geometry(int32_t image_size, int32_t block_size) {
    tool_settings = ToolSettings{};
    tool_settings.image_size = image_size;
    tool_settings.image_block_size = block_size;
    // ASSERT_TRUE returns from this helper alone, not from the calling test, so after a failed
    // sizing the configuration is not filled again.
    ASSERT_TRUE(size_flash_image((uint32_t)image_size));
    fill_fs_config();
}

}  // namespace

TEST(FlashConfig, FilledWithTheToolsFixedValues) {
    set_geometry(1000, 128);
    EXPECT_EQ(fs_config.context, nullptr);
    EXPECT_EQ(fs_config.read, flash_read);
    EXPECT_EQ(fs_config.prog, flash_prog);
    EXPECT_EQ(fs_config.erase, flash_erase);
    EXPECT_EQ(fs_config.sync, flash_sync);
    EXPECT_EQ(fs_config.read_size, 64u);
    EXPECT_EQ(fs_config.prog_size, 64u);
    EXPECT_EQ(fs_config.block_size, 128u);
    // 1000 / 128 rounds down: seven blocks cover 896 bytes and the last 104 belong to no block.
    EXPECT_EQ(fs_config.block_count, 7u);
    EXPECT_EQ(fs_config.block_cycles, 16);
    EXPECT_EQ(fs_config.cache_size, 64u);
    EXPECT_EQ(fs_config.lookahead_size, 64u);
    EXPECT_EQ(fs_config.read_buffer, nullptr);
    EXPECT_EQ(fs_config.prog_buffer, nullptr);
    EXPECT_EQ(fs_config.lookahead_buffer, nullptr);
    EXPECT_EQ(fs_config.name_max, 0u);
    EXPECT_EQ(fs_config.file_max, 0u);
    EXPECT_EQ(fs_config.attr_max, 0u);
    EXPECT_EQ(fs_config.metadata_max, 0u);
}

TEST(FlashConfig, BlockCountFollowsTheImageLength) {
    struct Case {
        int32_t size, block;
        lfs_size_t count;
    };
    // Partial blocks are dropped: 1030 / 512 gives 2 with 6 bytes over, and 4095 is one byte short
    // of a single 4096 block. A block size of 0 must give a count of 0 instead of a division by
    // zero.
    const Case cases[] = {{1000, 128, 7}, {1048576, 4096, 256}, {4095, 4096, 0},
                          {4096, 0, 0},   {8192, 4096, 2},      {1030, 512, 2}};
    for (const Case &c : cases) {
        set_geometry(c.size, c.block);
        EXPECT_EQ(fs_config.block_count, c.count) << c.size << "/" << c.block;
    }
}

TEST(FlashConfig, InstanceIsZeroedBeforeEveryUse) {
    set_geometry(8192, 4096);
    fs_instance.seed = 1234;
    // Any non-null address will do here; the test never follows it, it only needs a value that
    // zeroing must remove.
    fs_instance.mlist = reinterpret_cast<lfs_mlist *>(&fs_instance);
    fill_fs_config();
    EXPECT_EQ(fs_instance.seed, 0u);
    EXPECT_EQ(fs_instance.mlist, nullptr);
}

TEST(FlashCallbacks, SizingFillsFfProgReplacesEraseWritesTheEraseValue) {
    set_geometry(1024, 256);
    EXPECT_EQ(tool_settings.erase_value, 0xff);
    // Changed only after sizing, so the two sources of bytes can be told apart: those already in
    // the image must stay 0xff, while the erase of block 1 below must write 0x00.
    tool_settings.erase_value = 0x00;
    for (uint8_t b : flash_image)
        ASSERT_EQ(b, 0xff);

    const uint8_t data[4] = {0x0f, 0x00, 0xf0, 0x5a};
    ASSERT_EQ(flash_prog(&fs_config, 2, 8, data, 4), 0);
    // No flash-like AND: programming 0xff over 0x00 gives 0xff.
    const uint8_t ones[2] = {0xff, 0xff};
    // Overlaps the middle of the first write: offsets 9 and 10 held 0x00 and 0xf0, which an AND
    // would have kept.
    ASSERT_EQ(flash_prog(&fs_config, 2, 9, ones, 2), 0);
    uint8_t back[4];
    ASSERT_EQ(flash_read(&fs_config, 2, 8, back, 4), 0);
    EXPECT_EQ(back[0], 0x0f);
    EXPECT_EQ(back[1], 0xff);
    EXPECT_EQ(back[2], 0xff);
    EXPECT_EQ(back[3], 0x5a);
    EXPECT_EQ(flash_image[2 * 256 + 8], 0x0f);

    ASSERT_EQ(flash_erase(&fs_config, 1), 0);
    for (size_t i = 0; i < flash_image.size(); i++) {
        // Block 1 covers bytes 256 to 511. Blocks 0 and 3 must be untouched by its erase; block 2
        // is left out of the check because it holds the programmed bytes.
        bool in_block_1 = i >= 256 && i < 512;
        if (in_block_1) {
            ASSERT_EQ(flash_image[i], 0x00) << i;
        } else if (i < 256 || i >= 768) {
            ASSERT_EQ(flash_image[i], 0xff) << i;
        }
    }
    tool_settings.erase_value = 0xff;
    // Block 3 is still all 0xff, so without this byte an erase that did nothing would pass.
    flash_image[3 * 256] = 0x12;
    ASSERT_EQ(flash_erase(&fs_config, 3), 0);
    for (size_t i = 3 * 256; i < 4 * 256; i++)
        ASSERT_EQ(flash_image[i], 0xff) << i;
    EXPECT_EQ(flash_sync(&fs_config), 0);
}

TEST(ImageFile, SavedInWholeFourByteUnits) {
    struct Case {
        int32_t size;
        long saved;
    };
    // Sizes round down to a multiple of 4: 1030 is 257 units and 2 bytes, so 1028 are saved. An
    // image of 3 bytes has no whole unit and gives an empty file.
    const Case cases[] = {{1000, 1000}, {1030, 1028}, {1031, 1028}, {1032, 1032}, {3, 0}};
    TempDir dir;
    for (const Case &c : cases) {
        set_geometry(c.size, 128);
        flash_image[0] = 0x42;
        std::string path = dir / "saved.img";
        tool_settings.image_path = path;
        HostFile file(path, "wb");
        ASSERT_NE(file.get(), nullptr);
        EXPECT_TRUE(save_image_file(file));
        // The HostFile is still in scope, so the bytes must have reached the file by the time
        // save_image_file returns.
        std::string bytes = read_file(path);
        EXPECT_EQ((long)bytes.size(), c.saved) << c.size;
        if (!bytes.empty()) {
            EXPECT_EQ((uint8_t)bytes[0], 0x42);
        }
    }
}

TEST(ImageFile, LoadTakesTheFileLengthOrTheGivenSize) {
    TempDir dir;
    std::string path = dir / "image.bin";
    std::string content(4096, '\0');
    for (size_t i = 0; i < content.size(); i++)
        content[i] = (char)(i * 7);
    write_file(path, content);

    // With image_size left at its default, the length comes from the file.
    tool_settings = ToolSettings{};
    tool_settings.image_path = path;
    ASSERT_TRUE(load_image_file());
    ASSERT_EQ(flash_image.size(), 4096u);
    EXPECT_EQ(std::string(flash_image.begin(), flash_image.end()), content);

    // A given size shorter than the file reads only that much.
    tool_settings.image_size = 1030;
    // The buffer still holds the first load, with 28 and 35 at offsets 1028 and 1029. Finding 0xff
    // there afterwards proves that the image was filled anew.
    ASSERT_TRUE(load_image_file());
    ASSERT_EQ(flash_image.size(), 1030u);
    EXPECT_EQ(std::string(flash_image.begin(), flash_image.begin() + 1028),
              content.substr(0, 1028));
    // The last bytes outside whole units stay as sizing left them.
    EXPECT_EQ(flash_image[1028], 0xff);
    EXPECT_EQ(flash_image[1029], 0xff);
}

TEST(ImageFile, ListRefusesImagesItCannotLoad) {
    TempDir dir;
    write_file(dir / "small.img", std::string(4096, 'x'));
    // A sparse file just past the signed 32-bit limit; nothing is allocated.
    {
        FILE *f = std::fopen((dir / "huge.img").c_str(), "wb");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(ftruncate(fileno(f), 2147483648LL), 0);
        std::fclose(f);
    }
    struct Case {
        std::vector<std::string> args;
        std::string err_start;
    };
    const Case cases[] = {
        {{"-l", "small.img", "-s", "8192"},
         "error: can't read 8192 bytes of image file 'small.img': it holds 4096\n"},
        {{"-l", "missing.img"},
         "error: can't open image file 'missing.img': No such file or directory\n"},
        {{"-l", "small.img", "-s", "-5"}, "error: -s '-5': not a size"},
        {{"-u", "out", "small.img", "-s", "-2147483648"}, "error: -s '-2147483648'"},
        {{"-l", "huge.img"}, "error: image file"},
    };
    for (const Case &c : cases) {
        auto run = run_tool(c.args, dir.path());
        EXPECT_EQ(run.status, 1) << c.args[1];
        // rfind with position 0 can match only at the start, so this is a prefix test; the entries
        // ending in a newline pin their whole first line.
        EXPECT_EQ(run.err.rfind(c.err_start, 0), 0u) << run.err;
        // A refused option adds the hint to --help.
        bool parse_failure = c.err_start.rfind("error: -s", 0) == 0;
        EXPECT_EQ(iwtest::lines_of(run.err).size(), parse_failure ? 2u : 1u) << run.err;
    }
    // The -u case names "out"; its size must be refused before the directory is created.
    EXPECT_FALSE(iwtest::file_exists(dir / "out"));
}

TEST(ImageFile, ListOfAnUnmountableFileExplainsInOneLine) {
    TempDir dir;
    write_file(dir / "zero.img", std::string(8192, '\0'));
    write_file(dir / "empty.img", "");
    for (const char *name : {"zero.img", "empty.img"}) {
        auto run = run_tool({"-l", name}, dir.path());
        EXPECT_EQ(run.status, 1) << name;
        auto lines = iwtest::lines_of(run.err);
        ASSERT_EQ(lines.size(), 1u) << run.err;
        EXPECT_EQ(lines[0].rfind("error: ", 0), 0u) << lines[0];
        EXPECT_NE(lines[0].find(name), std::string::npos) << lines[0];
    }
}

TEST(ImageFile, ShortFileLoadsStraightIntoPlace) {
    TempDir dir;
    std::string path = dir / "short.img";
    std::string content(4099, '\0');
    for (size_t i = 0; i < content.size(); i++)
        content[i] = (char)(i * 13 + 1);
    write_file(path, content);
    tool_settings = ToolSettings{};
    tool_settings.image_path = path;

    // the RAM flash held other bytes before: nothing of them may show through
    ASSERT_TRUE(size_flash_image(4099));
    // The size already equals the file's, so a load that skipped the refill for an unchanged
    // length would leave 0x00 in the last three bytes.
    std::memset(flash_image.data(), 0x00, flash_image.size());
    ASSERT_TRUE(load_image_file());
    ASSERT_EQ(flash_image.size(), 4099u);
    EXPECT_EQ(std::string(flash_image.begin(), flash_image.begin() + 4096),
              content.substr(0, 4096));
    for (size_t i = 4096; i < 4099; i++) {
        EXPECT_EQ(flash_image[i], 0xff) << i;
    }

    // a given size past the file's whole units is refused
    tool_settings.image_size = 4104;
    // load_image_file runs in this process, so its message has to be captured here instead of
    // being read from a run_tool result.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(load_image_file());
    EXPECT_EQ(
        testing::internal::GetCapturedStderr(),
        "error: can't read 4104 bytes of image file '" + path + "': it holds 4099\n");
}

// Small sizes come from the heap, from one huge page on a mapping aligned to
// it; either way sizing gives all 0xff, resizing keeps nothing, and a large
// image loads and saves byte for byte.
TEST(FlashMemory, SizingOnEveryAllocationPath) {
    const uint32_t sizes[] = {0,
                              100,
                              (uint32_t)flash_memory_map_min - 1,
                              (uint32_t)flash_memory_map_min,
                              (16u << 20) + 5,
                              4096};
    for (uint32_t size : sizes) {
        SCOPED_TRACE(size);
        ASSERT_TRUE(size_flash_image(size));
        ASSERT_EQ(flash_image.size(), size);
        if (flash_memory_mapped(size)) {
            EXPECT_EQ((uintptr_t)flash_image.data() % flash_memory_map_min, 0u);
        }
        for (size_t i = 0; i < size; i++) {
            ASSERT_EQ(flash_image[i], 0xff) << i;
        }
        // Leaves a pattern for the next round to find if resizing kept old bytes. Size 0 is
        // skipped because memset needs a valid pointer even for no bytes.
        if (size > 0) {
            std::memset(flash_image.data(), 0x5a, size);
        }
    }

    TempDir dir;
    std::string path = dir / "large.img";
    std::string content((3u << 20) + 2, '\0');
    // i * 31 alone repeats every 256 bytes; adding the 4096-byte page number makes neighbouring
    // pages differ, so a chunk landing one page off is noticed.
    for (size_t i = 0; i < content.size(); i++)
        content[i] = (char)(i * 31 + (i >> 12));
    write_file(path, content);
    tool_settings = ToolSettings{};
    tool_settings.image_path = path;
    ASSERT_TRUE(load_image_file());
    ASSERT_EQ(flash_image.size(), content.size());
    EXPECT_EQ((uintptr_t)flash_image.data() % flash_memory_map_min, 0u);
    // The length is 3 MiB + 2, so the final two bytes lie outside the whole units and are not
    // loaded.
    EXPECT_EQ(std::memcmp(flash_image.data(), content.data(), content.size() - 2), 0);
    EXPECT_EQ(flash_image[content.size() - 1], 0xff);

    std::string saved = dir / "saved.img";
    tool_settings.image_path = saved;
    HostFile file(saved, "wb");
    ASSERT_NE(file.get(), nullptr);
    ASSERT_TRUE(save_image_file(file));
    // The saved copy is two bytes shorter than the source, since saving drops the same incomplete
    // unit.
    EXPECT_EQ(read_file(saved), content.substr(0, content.size() - 2));
}
