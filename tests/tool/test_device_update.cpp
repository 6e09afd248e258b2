// A created image flashed into a device that programs only erased bytes (the
// emulated flash in strict mode, erasing to the image's erase value): the
// device mounts it, updates files, makes a directory, writes a file of
// several blocks, and after a remount reads everything back.
#include <gtest/gtest.h>

#include <map>

#include "emu_bd.h"
#include "run_tool.h"

using iwtest::EmuBd;
using iwtest::run_tool;
using iwtest::TempDir;

namespace {

constexpr lfs_size_t block_size = 4096;

std::string pattern(size_t size, unsigned seed) {
    std::string data(size, '\0');
    for (size_t i = 0; i < size; i++)
        data[i] = (char)((i * 131 + seed * 7 + (i >> 8)) & 0xff);
    return data;
}

// Host tree of one variant: a web root with small and multi-block files.
std::map<std::string, std::string> tree_of(unsigned variant) {
    std::map<std::string, std::string> files;
    files["/index.html"] = pattern(300 + variant * 50, variant);
    files["/config/net.json"] = pattern(40 + variant, variant + 1);
    files["/config/user.json"] = pattern(10, variant + 2);
    files["/js/app.js"] = pattern(9000 + variant * 4000, variant + 3);
    for (unsigned i = 0; i < variant * 3; i++)
        files["/img/p" + std::to_string(i)] = pattern(700 * i + 5, variant + i);
    return files;
}

std::string read_back(lfs_t *lfs, const std::string &path) {
    lfs_file_t f;
    if (lfs_file_open(lfs, &f, path.c_str(), LFS_O_RDONLY) != 0) {
        ADD_FAILURE() << "no file " << path;
        return "";
    }
    std::string data;
    char buffer[1024];
    int32_t n;
    while ((n = lfs_file_read(lfs, &f, buffer, sizeof(buffer))) > 0)
        data.append(buffer, (size_t)n);
    EXPECT_GE(n, 0) << path;
    EXPECT_EQ(lfs_file_close(lfs, &f), 0) << path;
    return data;
}

// First error of the device's updates, 0 when all of them went through.
int write_file(lfs_t *lfs, const std::string &path, const std::string &content) {
    lfs_file_t f;
    int err =
        lfs_file_open(lfs, &f, path.c_str(), LFS_O_WRONLY | LFS_O_CREAT | LFS_O_TRUNC);
    if (err != 0) {
        return err;
    }
    int32_t n = lfs_file_write(lfs, &f, content.data(), (lfs_size_t)content.size());
    int close = lfs_file_close(lfs, &f);
    return n < 0 ? n : close;
}

int device_updates(lfs_t *lfs, std::map<std::string, std::string> &files,
                   unsigned variant) {
    files["/config/net.json"] = pattern(55 + variant, 99);
    int err = write_file(lfs, "/config/net.json", files["/config/net.json"]);
    if (err == 0) {
        err = lfs_mkdir(lfs, "/logs");
    }
    files["/logs/boot.log"] = pattern(3 * block_size + 100, variant + 50);
    if (err == 0) {
        err = write_file(lfs, "/logs/boot.log", files["/logs/boot.log"]);
    }
    files["/index.html"] = pattern(2000, variant + 60);
    if (err == 0) {
        err = write_file(lfs, "/index.html", files["/index.html"]);
    }
    return err;
}

struct Outcome {
    int update_error = 0;
    uint64_t refused_progs = 0;
};

// Creates the image with `create_erase` and runs the updates on a strict
// device erasing to `device_erase`.
Outcome flash_and_update(unsigned variant, const char *create_erase,
                         uint8_t device_erase) {
    TempDir dir;
    auto files = tree_of(variant);
    for (const auto &f : files) {
        std::string path = dir / ("src" + f.first);
        iwtest::make_dirs(path.substr(0, path.rfind('/')));
        iwtest::write_file(path, f.second);
    }
    auto run = run_tool(
        {"-c", "src", "-s", "262144", "--erase-value", create_erase, "img"}, dir.path());
    EXPECT_EQ(run.status, 0) << run.err;
    std::string image = iwtest::read_file(dir / "img");

    iwtest::EmuGeometry g = iwtest::tool_geometry(block_size, 64);
    g.erase_value = device_erase;
    EmuBd bd(g);
    EXPECT_EQ(image.size(), bd.data.size());
    std::copy(image.begin(), image.end(), bd.data.begin());
    bd.strict_prog = true;

    Outcome outcome;
    lfs_t lfs;
    EXPECT_EQ(lfs_mount(&lfs, &bd.cfg), 0);
    outcome.update_error = device_updates(&lfs, files, variant);
    EXPECT_EQ(lfs_unmount(&lfs), 0);
    outcome.refused_progs = bd.refused_progs;
    if (outcome.update_error != 0) {
        return outcome;
    }
    EXPECT_EQ(lfs_mount(&lfs, &bd.cfg), 0);
    for (const auto &f : files)
        EXPECT_EQ(read_back(&lfs, f.first), f.second) << variant << " " << f.first;
    EXPECT_EQ(lfs_unmount(&lfs), 0);
    return outcome;
}

}  // namespace

TEST(DeviceUpdate, StrictDeviceUpdatesACreatedImageForEitherEraseValue) {
    struct Case {
        const char *create_erase;
        uint8_t device_erase;
    };
    for (const Case &c : {Case{"0xff", 0xff}, Case{"0x00", 0x00}}) {
        for (unsigned variant = 0; variant < 4; variant++) {
            Outcome o = flash_and_update(variant, c.create_erase, c.device_erase);
            EXPECT_EQ(o.update_error, 0) << c.create_erase << " variant " << variant;
            EXPECT_EQ(o.refused_progs, 0u) << c.create_erase << " variant " << variant;
        }
    }
}

// The fixture can fail: an image of the zero fill on a device erasing to
// 0xff meets bytes it cannot program.
TEST(DeviceUpdate, StrictDeviceRefusesTheZeroFill) {
    uint64_t refused = 0;
    for (unsigned variant = 0; variant < 4; variant++)
        refused += flash_and_update(variant, "0x00", 0xff).refused_progs;
    EXPECT_GT(refused, 0u);
}
