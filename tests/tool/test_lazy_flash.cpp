// The RAM flash filled a part at a time: loading reads back exactly the bytes
// of an image read whole, saving after partial use writes the file an eager
// copy would, a listing reads only the parts it needs, and an image file that
// shrinks while in use fails with one line instead of crashing.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "actions/list.h"
#include "cli/options.h"
#include "fs_tree.h"
#include "image/flash.h"
#include "image/fs_lifecycle.h"
#include "image_builder.h"
#include "run_tool.h"

using iwtest::read_file;
using iwtest::TempDir;
using iwtest::write_file;

namespace {

constexpr size_t part = RamFlash::part_size;

std::string pattern(size_t length, uint32_t seed) {
    std::string s(length, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < length; i++) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        s[i] = (char)x;
    }
    return s;
}

// What the RAM flash holds for `file` loaded at `size` bytes (0: its length):
// the file's whole 4-byte units, 0xff after them.
std::string loaded_bytes(const std::string &file, size_t size) {
    size_t length = size == 0 ? file.size() : size;
    std::string bytes(length, '\xff');
    size_t whole = length / 4 * 4;
    bytes.replace(0, whole, file, 0, whole);
    return bytes;
}

void load(const std::string &path, int32_t size) {
    tool_settings = ToolSettings{};
    tool_settings.image_path = path;
    tool_settings.image_size = size;
    tool_settings.image_block_size = 4096;
    ASSERT_TRUE(load_image_file());
    fill_fs_config();
}

// Reads the whole RAM flash through the read callback in 4 KiB pieces, the
// last block first, so that parts fill out of order.
std::string read_back() {
    size_t size = flash_image.size();
    std::string bytes(size, '\0');
    for (size_t end = size; end > 0;) {
        size_t start = end > 4096 ? end - 4096 : 0;
        size_t block = start / fs_config.block_size;
        size_t off = start % fs_config.block_size;
        EXPECT_EQ(flash_read(&fs_config, (lfs_block_t)block, (lfs_off_t)off,
                             &bytes[start], (lfs_size_t)(end - start)),
                  0);
        end = start;
    }
    return bytes;
}

}  // namespace

TEST(LazyFlash, LoadReadsBackTheBytesOfAWholeRead) {
    struct Case {
        const char *what;
        size_t file_length;
        int32_t size;  // 0: the file's length
    };
    const Case cases[] = {
        {"whole parts", 3 * part, 0},
        {"ends inside a part and a unit", 2 * part + 1001, 0},
        {"shorter than one part", part - 1093, 0},
        {"empty", 0, 0},
        {"given size shorter than the file", 3 * part, (int32_t)(part + 4098)},
        {"given size past the last whole unit", 8190, 8191},
    };
    TempDir dir;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string path = dir / "image.bin";
        std::string file = pattern(c.file_length, (uint32_t)c.file_length);
        write_file(path, file);
        std::string expect = loaded_bytes(file, (size_t)c.size);

        load(path, c.size);
        EXPECT_EQ(flash_image.parts_filled(), 0u);
        ASSERT_EQ(flash_image.size(), expect.size());
        EXPECT_TRUE(read_back() == expect);
        // the bytes in memory agree with what the callback gave
        load(path, c.size);
        EXPECT_TRUE(std::string(flash_image.begin(), flash_image.end()) == expect);
        EXPECT_EQ(flash_image.parts_filled(), (expect.size() + part - 1) / part);
    }
}

// A pipe cannot be read at random: it is read whole when loaded.
TEST(LazyFlash, PipeIsReadWholeAtLoad) {
    TempDir dir;
    std::string path = dir / "pipe";
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    // 3 bytes past the file: the size needs no more than its whole units
    std::string file = pattern(part + 4096, 7);
    std::thread writer([&] {
        FILE *f = std::fopen(path.c_str(), "wb");
        if (f != nullptr) {
            std::fwrite(file.data(), 1, file.size(), f);
            std::fclose(f);
        }
    });
    load(path, (int32_t)file.size() + 3);
    writer.join();
    EXPECT_EQ(flash_image.parts_filled(), 2u);
    EXPECT_TRUE(read_back() == loaded_bytes(file, file.size() + 3));
}

// The same reads, programs and erases on the lazy flash and on a plain copy
// of what an eager load held give the same saved file.
TEST(LazyFlash, SaveAfterPartialUseWritesWhatAnEagerCopyWould) {
    struct Op {
        char kind;  // r: read, p: program, e: erase
        size_t block, off, size;
    };
    struct Case {
        const char *what;
        size_t file_length;  // 0: a sized image, no file
        size_t size;
        uint8_t erase_value;
        std::vector<Op> ops;
    };
    const Case cases[] = {
        {"untouched file", 24 * 4096 + 6, 0, 0xff, {}},
        {"file, parts touched here and there",
         24 * 4096 + 2,
         0,
         0x00,
         {{'r', 1, 100, 8},
          {'p', 11, 64, 128},
          {'e', 16, 0, 4096},
          {'p', 16, 0, 64},
          {'e', 23, 0, 4096}}},
        {"file shorter than one part", part / 2 + 6, 0, 0xff, {{'p', 0, 64, 64}}},
        {"sized image", 0, 24 * 4096, 0x00, {{'e', 17, 0, 4096}, {'p', 0, 0, 64}}},
        {"sized image never touched", 0, 3 * part + 3, 0xff, {}},
    };
    TempDir dir;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string source = dir / "source.img";
        std::string model;
        if (c.file_length > 0) {
            std::string file = pattern(c.file_length, 3);
            write_file(source, file);
            load(source, 0);
            model = loaded_bytes(file, 0);
        } else {
            tool_settings = ToolSettings{};
            tool_settings.image_block_size = 4096;
            ASSERT_TRUE(size_flash_image((uint32_t)c.size));
            fill_fs_config();
            model.assign(c.size, '\xff');
        }
        tool_settings.erase_value = c.erase_value;
        std::string data = pattern(4096, 11);
        std::vector<bool> touched((model.size() + part - 1) / part);
        for (const Op &op : c.ops) {
            size_t at = op.block * 4096 + op.off;
            size_t length = op.kind == 'e' ? 4096 : op.size;
            for (size_t p = at / part; p <= (at + length - 1) / part; p++) {
                touched[p] = true;
            }
            lfs_block_t b = (lfs_block_t)op.block;
            if (op.kind == 'r') {
                std::string back(op.size, '\0');
                ASSERT_EQ(flash_read(&fs_config, b, (lfs_off_t)op.off, &back[0],
                                     (lfs_size_t)op.size),
                          0);
                EXPECT_EQ(back, model.substr(at, op.size));
            } else if (op.kind == 'p') {
                ASSERT_EQ(flash_prog(&fs_config, b, (lfs_off_t)op.off, data.data(),
                                     (lfs_size_t)op.size),
                          0);
                model.replace(at, op.size, data, 0, op.size);
            } else {
                ASSERT_EQ(flash_erase(&fs_config, b), 0);
                model.replace(at, 4096, 4096, (char)c.erase_value);
            }
        }
        size_t filled = (size_t)std::count(touched.begin(), touched.end(), true);
        EXPECT_EQ(flash_image.parts_filled(), filled);
        std::string saved = dir / "saved.img";
        tool_settings.image_path = saved;
        ASSERT_TRUE(save_image(saved));
        EXPECT_TRUE(read_file(saved) == model.substr(0, model.size() / 4 * 4));
        // the image saved over its own source keeps every byte
        if (c.file_length > 0) {
            tool_settings.image_path = source;
            ASSERT_TRUE(save_image(source));
            EXPECT_TRUE(read_file(source) == model.substr(0, model.size() / 4 * 4));
        }
    }
}

// A listing reads the parts holding metadata, not the files' data: a return
// to reading the whole image fills every part and breaks the bound.
TEST(LazyFlash, ListingFillsOnlyThePartsOfItsMetadata) {
    TempDir dir;
    std::string path = dir / "image.img";
    const uint32_t blocks = 1024;  // 4 MiB: 64 parts
    {
        iwtest::ImageBuilder b(blocks, 4096);
        b.mkdir("/d");
        for (int i = 0; i < 24; i++) {
            b.file("/d/f" + std::to_string(i), pattern(100 * 1024, (uint32_t)i));
        }
        b.save(path);
    }
    fs_unmount();
    tool_settings = ToolSettings{};
    tool_settings.image_path = path;
    tool_settings.action = ToolAction::list;
    flash_image.clear();
    int status;
    {
        iwtest::QuietStdout quiet;
        status = action_list();
    }
    EXPECT_EQ(status, 0);
    size_t parts = blocks * 4096 / part;
    // the files' 2.4 MiB of data alone span 600 blocks
    EXPECT_LE(flash_image.parts_filled(), 8 * 4096 / part) << "of " << parts;
}

// Each directory is a pair whose older block a listing needs only for its
// revision: those blocks stay unfilled, and the listing is the one a
// fully filled image gives.
TEST(LazyFlash, ListingLeavesOlderBlocksOfPairsUnfilled) {
    TempDir dir;
    std::string path = dir / "image.img";
    const uint32_t blocks = 512;
    const int dirs = 40;
    {
        iwtest::ImageBuilder b(blocks, 4096);
        for (int i = 0; i < dirs; i++) {
            b.mkdir("/d" + std::to_string(i));
            b.file("/d" + std::to_string(i) + "/f", "x");
        }
        b.save(path);
    }
    fs_unmount();
    auto list_image = [&](std::string *out) {
        tool_settings = ToolSettings{};
        tool_settings.image_path = path;
        tool_settings.action = ToolAction::list;
        flash_image.clear();
        testing::internal::CaptureStdout();
        int status = action_list();
        *out = testing::internal::GetCapturedStdout();
        return status;
    };
    std::string listed;
    ASSERT_EQ(list_image(&listed), 0);
    // one block of each directory's pair and of the root's, and the root's
    // first part read by the block-size probe; both blocks would be 82
    EXPECT_LE(flash_image.parts_filled(), (size_t)dirs + 3);
    EXPECT_GE(flash_image.parts_filled(), (size_t)dirs);

    // an image on standard input is read whole at load
    iwtest::RunOptions piped;
    piped.stdin_file = "image.img";
    auto whole = iwtest::run_tool({"-l", "-"}, dir.path(), piped);
    EXPECT_EQ(whole.status, 0) << whole.err;
    EXPECT_EQ(listed, whole.out);
    EXPECT_NE(listed.find("1\t/d39/f"), std::string::npos) << listed;
    fs_unmount();
    flash_image.clear();
}

TEST(LazyFlash, FileThatShrinksInUseFailsWithOneLine) {
    TempDir dir;
    std::string path = dir / "image.img";
    std::string file = pattern(4 * part, 5);
    write_file(path, file);
    load(path, 0);
    // Block and offset of byte `at`.
    auto read_at = [](size_t at, uint8_t *back) {
        return flash_read(&fs_config, (lfs_block_t)(at / 4096), (lfs_off_t)(at % 4096),
                          back, 16);
    };
    uint8_t back[16];
    ASSERT_EQ(read_at(0, back), 0);
    ASSERT_EQ(truncate(path.c_str(), (off_t)(part + 100)), 0);

    // part 0 is in memory and reads as before; part 1 is now short
    EXPECT_EQ(read_at(16, back), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(read_at(part, back), -EIO);
    EXPECT_EQ(read_at(3 * part, back), -EIO);
    EXPECT_EQ(read_at(0, back), -EIO);
    EXPECT_EQ(flash_prog(&fs_config, 0, 0, back, sizeof back), -EIO);
    EXPECT_EQ(flash_erase(&fs_config, 0), -EIO);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "error: couldn't read image file '" + path +
                       "': it became shorter while in use\n");
    EXPECT_TRUE(flash_image.failed());

    // nothing is saved from bytes that could not be read
    std::string saved = dir / "saved.img";
    write_file(saved, "before");
    tool_settings.image_path = saved;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(save_image(saved));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(read_file(saved), "before");

    // a save that is the first to find the file short says so once
    write_file(path, file);
    load(path, 0);
    ASSERT_EQ(truncate(path.c_str(), (off_t)(2 * part)), 0);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(save_image(saved));
    EXPECT_EQ(iwtest::lines_of(testing::internal::GetCapturedStderr()).size(), 1u);
    EXPECT_EQ(read_file(saved), "before");
}

// A small read at a block's start taken straight from the file gives the
// file's bytes, fills nothing, and fails as a fill would once the file shrank.
TEST(LazyFlash, SmallReadsStraightFromTheFile) {
    TempDir dir;
    std::string path = dir / "image.img";
    std::string file = pattern(4 * part, 9);
    write_file(path, file);
    load(path, 0);
    flash_image.set_small_reads_direct(true);
    uint8_t back[16];
    ASSERT_EQ(flash_read(&fs_config, 2, 0, back, sizeof back), 0);
    EXPECT_EQ(std::string((const char *)back, sizeof back), file.substr(2 * 4096, 16));
    EXPECT_EQ(flash_image.parts_filled(), 0u);
    // not at a block's start: filled as before
    ASSERT_EQ(flash_read(&fs_config, 2, 16, back, sizeof back), 0);
    EXPECT_EQ(flash_image.parts_filled(), 1u);

    ASSERT_EQ(truncate(path.c_str(), (off_t)(part + 100)), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(flash_read(&fs_config, 3, 0, back, sizeof back), -EIO);
    EXPECT_EQ(flash_read(&fs_config, 0, 0, back, sizeof back), -EIO);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "error: couldn't read image file '" + path +
                  "': it became shorter while in use\n");
    flash_image.clear();
}
