// The block device over an image file: bytes land where the core puts them
// (erases write the erase value), a read-only device refuses every change,
// the lock keeps a second holder out, and power cut after any write leaves a
// file that mounts with the tree of the last step committed before the cut
// or of the step cut short (never a mix).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "fs_tree.h"
#include "image/file_bd.h"
#include "run_tool.h"

using iwtest::Tree;

namespace {

constexpr lfs_size_t kBlockSize = 512;
constexpr lfs_size_t kBlockCount = 64;

// A memory-backed directory where there is one: every commit syncs the file.
std::string fast_temp_base() {
    return access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
}

// An image file of `blocks` blocks holding `fill`, open read-write.
int make_image_file(const std::string &path, uint8_t fill) {
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    EXPECT_GE(fd, 0) << path;
    std::vector<uint8_t> bytes((size_t)kBlockSize * kBlockCount, fill);
    EXPECT_EQ(pwrite(fd, bytes.data(), bytes.size(), 0), (ssize_t)bytes.size());
    return fd;
}

// Programs and erases pass to the file device until `writes_left` runs out;
// from then on they are dropped as a device without power drops them.
struct CutDevice {
    FileBd bd;
    lfs_config inner{};  // the file device itself
    lfs_config cfg{};    // what the core is given
    bool counting = false;
    uint64_t writes = 0;
    uint64_t writes_left = 0;
    bool cut = false;

    CutDevice(int fd, uint8_t erase_value) {
        bd.fd = fd;
        bd.block_size = kBlockSize;
        bd.erase_value = erase_value;
        file_bd_bind(&inner, &bd);
        cfg = inner;
        cfg.context = this;
        cfg.read = [](const lfs_config *c, lfs_block_t b, lfs_off_t o, void *buf,
                      lfs_size_t n) {
            return file_bd_read(&self(c).inner, b, o, buf, n);
        };
        cfg.prog = [](const lfs_config *c, lfs_block_t b, lfs_off_t o, const void *buf,
                      lfs_size_t n) {
            return self(c).let_write() ? file_bd_prog(&self(c).inner, b, o, buf, n) : 0;
        };
        cfg.erase = [](const lfs_config *c, lfs_block_t b) {
            return self(c).let_write() ? file_bd_erase(&self(c).inner, b) : 0;
        };
        cfg.sync = [](const lfs_config *c) { return file_bd_sync(&self(c).inner); };
        cfg.read_size = 16;
        cfg.prog_size = 16;
        cfg.block_size = kBlockSize;
        cfg.block_count = kBlockCount;
        cfg.block_cycles = 4;
        cfg.cache_size = 64;
        cfg.lookahead_size = 16;
    }
    static CutDevice &self(const lfs_config *c) {
        return *static_cast<CutDevice *>(c->context);
    }
    bool let_write() {
        writes++;
        if (!counting) {
            return true;
        }
        if (writes_left == 0) {
            cut = true;
        }
        if (cut) {
            return false;
        }
        writes_left--;
        return true;
    }
};

// One step of the workload: what it does through the core, and what it does
// to the model when it completes.
struct Step {
    std::string what;
    std::function<int(lfs_t *)> run;
    std::function<void(Tree &)> apply;
};

int write_whole(lfs_t *lfs, const std::string &path, const std::string &content) {
    lfs_file_t file;
    int err =
        lfs_file_open(lfs, &file, path.c_str(), LFS_O_WRONLY | LFS_O_CREAT | LFS_O_TRUNC);
    if (err) {
        return err;
    }
    int32_t n = lfs_file_write(lfs, &file, content.data(), (lfs_size_t)content.size());
    int closed = lfs_file_close(lfs, &file);
    return n < 0 ? n : closed;
}

// Small and outlined files, overwritten, renamed over each other, removed,
// and a file grown with a sync after each part, in a tree two levels deep.
std::vector<Step> workload() {
    std::vector<Step> steps;
    auto mkdir = [&](const std::string &p) {
        steps.push_back({"mkdir " + p, [p](lfs_t *l) { return lfs_mkdir(l, p.c_str()); },
                         [p](Tree &t) { t[p].dir = true; }});
    };
    // A new file is made empty first (one commit), then written (another).
    auto made = std::make_shared<std::set<std::string>>();
    auto put = [&steps, made](const std::string &p, const std::string &c) {
        if (made->insert(p).second) {
            steps.push_back({"create " + p,
                             [p](lfs_t *l) { return write_whole(l, p, ""); },
                             [p](Tree &t) { t[p].data = ""; }});
        }
        steps.push_back({"write " + p, [p, c](lfs_t *l) { return write_whole(l, p, c); },
                         [p, c](Tree &t) { t[p].data = c; }});
    };
    mkdir("/etc");
    mkdir("/etc/net");
    mkdir("/log");
    for (int i = 0; i < 6; i++) {
        put("/etc/f" + std::to_string(i),
            iwtest::pattern((uint32_t)i, i % 2 ? 40 + (size_t)i : 700 + 100 * (size_t)i));
    }
    put("/etc/net/cfg", iwtest::pattern(50, 90));
    put("/etc/f1", iwtest::pattern(51, 1500));
    steps.push_back({"rename over",
                     [](lfs_t *l) { return lfs_rename(l, "/etc/f2", "/etc/f3"); },
                     [](Tree &t) {
                         t["/etc/f3"] = t["/etc/f2"];
                         t.erase("/etc/f2");
                     }});
    steps.push_back({"move dir",
                     [](lfs_t *l) { return lfs_rename(l, "/etc/net", "/log/net"); },
                     [](Tree &t) {
                         t["/log/net"] = t["/etc/net"];
                         t["/log/net/cfg"] = t["/etc/net/cfg"];
                         t.erase("/etc/net");
                         t.erase("/etc/net/cfg");
                     }});
    steps.push_back({"remove", [](lfs_t *l) { return lfs_remove(l, "/etc/f0"); },
                     [](Tree &t) { t.erase("/etc/f0"); }});
    // a log grown part by part, each part synced: one step per sync
    // (its cache is ours, so a handle left open by a cut holds no memory)
    auto grown = std::make_shared<std::string>();
    auto file = std::make_shared<lfs_file_t>();
    auto cache = std::make_shared<std::vector<uint8_t>>(64);
    auto file_cfg = std::make_shared<lfs_file_config>();
    file_cfg->buffer = cache->data();
    steps.push_back({"open log",
                     [file, cache, file_cfg](lfs_t *l) {
                         return lfs_file_opencfg(l, file.get(), "/log/run",
                                                 LFS_O_WRONLY | LFS_O_CREAT,
                                                 file_cfg.get());
                     },
                     [](Tree &t) { t["/log/run"].data = ""; }});
    for (int i = 0; i < 8; i++) {
        std::string part = iwtest::pattern(100 + (uint32_t)i, 300);
        steps.push_back({"sync log part " + std::to_string(i),
                         [file, part](lfs_t *l) {
                             int32_t n = lfs_file_write(l, file.get(), part.data(),
                                                        (lfs_size_t)part.size());
                             return n < 0 ? n : lfs_file_sync(l, file.get());
                         },
                         [grown, part](Tree &t) {
                             *grown += part;
                             t["/log/run"].data = *grown;
                         }});
    }
    steps.push_back({"close log",
                     [file](lfs_t *l) { return lfs_file_close(l, file.get()); },
                     [](Tree &) {}});
    return steps;
}

struct CutResult {
    bool cut = false;
    std::string problem;
};

// Formats a fresh image file, runs the workload with the power cut after
// `writes_left` writes (unlimited when `counting` is off), remounts it from
// the file and compares. *writes gets the writes the run made.
CutResult run_with_cut(const std::string &path, uint8_t erase_value, bool counting,
                       uint64_t writes_left, uint64_t *writes) {
    CutResult result;
    int fd = make_image_file(path, erase_value);
    CutDevice dev(fd, erase_value);
    lfs_t lfs;
    iwtest::QuietStdout quiet;
    if (lfs_format(&lfs, &dev.cfg) != 0 || lfs_mount(&lfs, &dev.cfg) != 0) {
        close(fd);
        result.problem = "format or mount failed";
        return result;
    }
    dev.writes = 0;
    dev.counting = counting;
    dev.writes_left = writes_left;
    Tree model = iwtest::empty_tree(), before, after;
    std::string cut_step;
    std::vector<Step> steps = workload();
    for (const Step &step : steps) {
        int err = step.run(&lfs);
        if (dev.cut) {
            before = model;
            after = model;
            step.apply(after);
            cut_step = step.what;
            result.cut = true;
            break;
        }
        if (err != 0) {
            result.problem = step.what + " gave " + std::to_string(err);
            break;
        }
        step.apply(model);
    }
    *writes = dev.writes;
    lfs_unmount(&lfs);  // releases the instance; the cut device writes nothing
    if (!result.problem.empty()) {
        close(fd);
        return result;
    }
    if (!result.cut) {
        before = after = model;
    }
    // The file as the cut left it, mounted afresh through the file device.
    CutDevice again(fd, erase_value);
    int err = lfs_mount(&lfs, &again.cfg);
    if (err != 0) {
        result.problem =
            "mount after cut in '" + cut_step + "' gave " + std::to_string(err);
        close(fd);
        return result;
    }
    Tree got;
    std::string snap = iwtest::snapshot_tree(&lfs, &got);
    if (!snap.empty()) {
        result.problem = "after cut in '" + cut_step + "': " + snap;
    } else if (got != before && got != after) {
        result.problem = "after cut in '" + cut_step + "' the tree is neither state:\n" +
                         iwtest::tree_diff(before, got) + iwtest::tree_diff(after, got);
    } else if ((err = lfs_mkdir(&lfs, "/after")) != 0) {
        result.problem =
            "mkdir after cut in '" + cut_step + "' gave " + std::to_string(err);
    }
    lfs_unmount(&lfs);
    close(fd);
    return result;
}

TEST(FileBd, BytesLandWhereTheCoreWritesThemAndErasesWriteTheEraseValue) {
    iwtest::TempDir dir;
    for (uint8_t erase_value : {uint8_t(0xff), uint8_t(0x00)}) {
        std::string path = dir / "img";
        int fd = make_image_file(path, 0x5a);
        FileBd bd;
        bd.fd = fd;
        bd.block_size = kBlockSize;
        bd.erase_value = erase_value;
        lfs_config cfg{};
        file_bd_bind(&cfg, &bd);
        ASSERT_EQ(file_bd_erase(&cfg, 3), 0);
        const uint8_t data[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
        ASSERT_EQ(file_bd_prog(&cfg, 3, 32, data, sizeof(data)), 0);
        ASSERT_EQ(file_bd_sync(&cfg), 0);
        std::string bytes = iwtest::read_file(path);
        size_t start = 3 * kBlockSize;
        EXPECT_EQ((uint8_t)bytes[start - 1], 0x5a) << "block 2 untouched";
        EXPECT_EQ((uint8_t)bytes[start + 31], erase_value);
        EXPECT_EQ(bytes.substr(start + 32, 16), std::string((const char *)data, 16));
        EXPECT_EQ((uint8_t)bytes[start + 48], erase_value);
        EXPECT_EQ((uint8_t)bytes[start + kBlockSize], 0x5a) << "block 4 untouched";
        uint8_t back[16];
        ASSERT_EQ(file_bd_read(&cfg, 3, 32, back, sizeof(back)), 0);
        EXPECT_EQ(0, memcmp(back, data, sizeof(data)));
        // a read past the file's end is an error, not stale bytes
        EXPECT_EQ(file_bd_read(&cfg, kBlockCount, 0, back, sizeof(back)), -EIO);
        close(fd);
    }
}

TEST(FileBd, ReadOnlyDeviceRefusesEveryChangeAndTheLockKeepsASecondHolderOut) {
    iwtest::TempDir dir;
    std::string path = dir / "img";
    int fd = make_image_file(path, 0xff);
    FileBd bd;
    bd.fd = fd;
    bd.block_size = kBlockSize;
    bd.read_only = true;
    lfs_config cfg{};
    file_bd_bind(&cfg, &bd);
    uint8_t data[16] = {0};
    EXPECT_EQ(file_bd_prog(&cfg, 0, 0, data, sizeof(data)), -EROFS);
    EXPECT_EQ(file_bd_erase(&cfg, 0), -EROFS);
    EXPECT_EQ(iwtest::read_file(path),
              std::string((size_t)kBlockSize * kBlockCount, '\xff'));

    ASSERT_TRUE(lock_image_file(fd, path));
    int second = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(lock_image_file(second, path));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("is in use"), std::string::npos) << err;
    close(fd);  // the lock goes with the holder
    EXPECT_TRUE(lock_image_file(second, path));
    close(second);
}

// The cut at every write of the workload, for both erase values.
TEST(FileBdPowerLoss, CutAfterEveryWriteMountsWithOneCommittedState) {
    iwtest::TempDir dir(fast_temp_base());
    for (uint8_t erase_value : {uint8_t(0xff), uint8_t(0x00)}) {
        std::string path = dir / "img";
        uint64_t total = 0;
        CutResult whole = run_with_cut(path, erase_value, false, 0, &total);
        ASSERT_EQ(whole.problem, "") << "uncut run";
        ASSERT_GT(total, 50u);
        int failures = 0;
        for (uint64_t k = 0; k < total && failures < 3; k++) {
            uint64_t writes = 0;
            CutResult r = run_with_cut(path, erase_value, true, k, &writes);
            if (!r.problem.empty() || !r.cut) {
                failures++;
                ADD_FAILURE() << "erase " << (int)erase_value << ", cut after write " << k
                              << " of " << total << ": "
                              << (r.cut ? r.problem : "the run ended before the cut");
            }
        }
    }
}

}  // namespace
