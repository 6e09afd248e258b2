// Images made for a device's own file-system configuration: accepted option
// sets give images that a core configured the same way mounts and updates;
// refused ones are one line before any file is touched.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "emu_bd.h"
#include "run_tool.h"

using iwtest::run_tool;
using iwtest::TempDir;

namespace {

// One set of numbers drives both sides of a test: options_of turns it into tool options and Device
// into the core's configuration, so the two cannot drift apart. The tests fill it by position, so
// a reordered field silently shifts values.
struct DeviceConfig {
    uint32_t block_size, read_size, prog_size, cache_size, lookahead_size;
    // Signed because the core takes -1 to mean no block-level wear leveling, as the second
    // accepted set uses.
    int32_t block_cycles;
    uint32_t name_max, file_max, attr_max;
};

// Each flag and its value are separate arguments, as the tool receives them, ready to be spliced
// in before the image name.
std::vector<std::string> options_of(const DeviceConfig &c) {
    return {"-b",
            std::to_string(c.block_size),
            "--read-size",
            std::to_string(c.read_size),
            "--prog-size",
            std::to_string(c.prog_size),
            "--cache-size",
            std::to_string(c.cache_size),
            "--lookahead-size",
            std::to_string(c.lookahead_size),
            "--block-cycles",
            std::to_string(c.block_cycles),
            "--name-max",
            std::to_string(c.name_max),
            "--file-max",
            std::to_string(c.file_max),
            "--attr-max",
            std::to_string(c.attr_max)};
}

// The device: strict flash erasing to 0xff, configured like `c`.
struct Device {
    // The block count comes from the image's length: 262144 bytes in 4096-byte blocks give 64. The
    // bytes are copied straight into bd.data, not programmed, and without a bounds check, so that
    // buffer must be at least as long as the image.
    explicit Device(const DeviceConfig &c, const std::string &image)
        : bd(geometry(c, (uint32_t)(image.size() / c.block_size))) {
        std::copy(image.begin(), image.end(), bd.data.begin());
        bd.strict_prog = true;
        // geometry() does not carry the three limits, so they are set here, before a mount reads
        // them.
        bd.cfg.name_max = c.name_max;
        bd.cfg.file_max = c.file_max;
        bd.cfg.attr_max = c.attr_max;
    }
    // Static because it runs in the initializer list, before bd exists.
    static iwtest::EmuGeometry geometry(const DeviceConfig &c, uint32_t blocks) {
        iwtest::EmuGeometry g;
        g.block_size = c.block_size;
        g.block_count = blocks;
        g.read_size = c.read_size;
        g.prog_size = c.prog_size;
        g.cache_size = c.cache_size;
        g.lookahead_size = c.lookahead_size;
        g.block_cycles = c.block_cycles;
        return g;
    }
    // A mounted lfs_t keeps a pointer to bd.cfg, so the Device must outlive the mount.
    iwtest::EmuBd bd;
};

// Returns at most the first 4096 bytes. A file that does not open gives "<missing>", while a
// failed read gives an empty string, just like an empty file.
std::string read_back(lfs_t *lfs, const char *path) {
    lfs_file_t f;
    if (lfs_file_open(lfs, &f, path, LFS_O_RDONLY) != 0) {
        return "<missing>";
    }
    std::string data(4096, '\0');
    int32_t n = lfs_file_read(lfs, &f, &data[0], (lfs_size_t)data.size());
    lfs_file_close(lfs, &f);
    // A negative n is an error code; cast to size_t it would ask for a huge string.
    data.resize(n < 0 ? 0 : (size_t)n);
    return data;
}

}  // namespace

TEST(DeviceConfig, AcceptedConfigurationsMountInTheSameCoreConfiguration) {
    // The second set takes the highest accepted file_max and attr_max, 2147483647 and 1022; the
    // third takes the lowest attr_max, 8.
    const DeviceConfig configs[] = {
        {4096, 16, 16, 256, 32, 500, 16, 1048576, 64},
        {512, 1, 1, 16, 8, -1, 32, 2147483647, 1022},
        {4096, 64, 256, 256, 128, 100, 24, 65536, 8},
        {2048, 8, 32, 512, 16, 1, 20, 4096, 200},
    };
    for (const DeviceConfig &c : configs) {
        TempDir dir;
        iwtest::make_dirs(dir / "src/cfg");
        iwtest::write_file(dir / "src/cfg/net.json", "{\"dhcp\":true}");
        // Larger than every cache in the table (at most 512), so it cannot be stored inline, yet
        // below the smallest file_max, 4096.
        iwtest::write_file(dir / "src/index.html", std::string(3000, 'h'));
        auto args = options_of(c);
        std::vector<std::string> create = {"-c", "src", "-s",
                                           std::to_string(c.block_size * 64)};
        create.insert(create.end(), args.begin(), args.end());
        create.push_back("img");
        auto run = run_tool(create, dir.path());
        ASSERT_EQ(run.status, 0) << c.block_size << " " << run.err;

        Device device(c, iwtest::read_file(dir / "img"));
        lfs_t lfs;
        ASSERT_EQ(lfs_mount(&lfs, &device.bd.cfg), 0)
            << c.block_size << "/" << c.attr_max;
        // Mounting replaces the configured limits with those in the superblock and refuses higher
        // ones, so equality shows the image records exactly what was asked.
        EXPECT_EQ(lfs.name_max, c.name_max);
        EXPECT_EQ(lfs.attr_max, c.attr_max);
        EXPECT_EQ(read_back(&lfs, "/cfg/net.json"), "{\"dhcp\":true}");
        lfs_file_t f;
        ASSERT_EQ(lfs_file_open(&lfs, &f, "/cfg/new", LFS_O_WRONLY | LFS_O_CREAT), 0);
        EXPECT_EQ(lfs_file_write(&lfs, &f, "n", 1), 1);
        EXPECT_EQ(lfs_file_close(&lfs, &f), 0);
        EXPECT_EQ(lfs_unmount(&lfs), 0);
        // The second mount starts from a fresh state, so "n" must come from the device's blocks.
        ASSERT_EQ(lfs_mount(&lfs, &device.bd.cfg), 0);
        EXPECT_EQ(read_back(&lfs, "/cfg/new"), "n");
        EXPECT_EQ(lfs_unmount(&lfs), 0);
        EXPECT_EQ(device.bd.refused_progs, 0u);

        // List takes the limits the image records.
        auto listed = run_tool({"-l", "img"}, dir.path());
        EXPECT_EQ(listed.status, 0) << listed.err;
    }
}

// Without the device's attribute limit the image records the built-in one,
// which a device configured lower refuses: the reason for the options.
TEST(DeviceConfig, DefaultLimitsAreRefusedByADeviceConfiguredLower) {
    TempDir dir;
    iwtest::make_dirs(dir / "src");
    iwtest::write_file(dir / "src/a", "a");
    auto run = run_tool({"-c", "src", "-s", "262144", "img"}, dir.path());
    ASSERT_EQ(run.status, 0) << run.err;
    // Only attr_max is below what the image records, so neither the name nor the file limit can
    // cause the refusal.
    DeviceConfig c{4096, 64, 64, 64, 64, 16, 32, 2147483647, 64};
    Device device(c, iwtest::read_file(dir / "img"));
    lfs_t lfs;
    // The core prints its error through printf by default, so capturing must start before the
    // mount.
    testing::internal::CaptureStdout();
    EXPECT_EQ(lfs_mount(&lfs, &device.bd.cfg), LFS_ERR_INVAL);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Unsupported attr_max"),
              std::string::npos);
}

TEST(DeviceConfig, RefusedConfigurationsTouchNothing) {
    struct Case {
        std::vector<std::string> options;
        std::string line;
    };
    // Each case breaks one rule and leaves the rest at defaults. With 96, the cache is a multiple
    // of 32, but 4096 / 96 leaves 64.
    const Case cases[] = {
        {{"--cache-size", "96", "--read-size", "32", "--prog-size", "32"},
         "error: block size 4096 is not a multiple of --cache-size 96"},
        {{"--read-size", "0"},
         "error: --read-size, --prog-size and --cache-size must not be 0"},
        {{"--prog-size", "128"},
         "error: --cache-size 64 is not a multiple of --prog-size 128"},
        {{"--lookahead-size", "12"},
         "error: --lookahead-size 12 is not a positive multiple of 8"},
        {{"--block-cycles", "0"}, "error: --block-cycles must not be 0"},
        {{"--name-max", "33"}, "error: --name-max 33 is above 32"},
        {{"--file-max", "2147483648"},
         "error: --file-max 2147483648 is above 2147483647"},
        {{"--attr-max", "1023"}, "error: --attr-max 1023 is outside 8 to 1022"},
        {{"--attr-max", "4"}, "error: --attr-max 4 is outside 8 to 1022"},
    };
    TempDir dir;
    iwtest::make_dirs(dir / "src");
    iwtest::write_file(dir / "src/a", "a");
    iwtest::write_file(dir / "img", "previous image");
    // All cases share one directory, so the old image must survive every refusal.
    for (const Case &c : cases) {
        std::vector<std::string> args = {"-c", "src", "-s", "65536"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.push_back("img");
        auto run = run_tool(args, dir.path());
        EXPECT_EQ(run.status, 1) << c.line;
        auto lines = iwtest::lines_of(run.err);
        // An assertion, since the next checks index both lines.
        ASSERT_EQ(lines.size(), 2u) << run.err;
        // rfind from position 0 is a prefix test; the tool may add text after it.
        EXPECT_EQ(lines[0].rfind(c.line, 0), 0u) << lines[0];
        EXPECT_EQ(lines[1], "error: no image written; 'img' is left as it was");
        EXPECT_EQ(iwtest::read_file(dir / "img"), "previous image");
    }
    // Nothing new beside the image.
    size_t entries = 0;
    for (auto it = std::filesystem::directory_iterator(dir.path());
         it != std::filesystem::directory_iterator(); ++it)
        entries++;
    // Just "src" and "img": a temporary file left beside the image would make three.
    EXPECT_EQ(entries, 2u);
}
