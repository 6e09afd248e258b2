// Fuzz target (a), shared by the libFuzzer entry and the replay test: a
// mutated image is mounted in memory with the tool's geometry (256-byte
// blocks), its whole tree listed, every file read (start to end, and its
// last byte through a seek), and every block walked with lfs_fs_traverse.
// Nothing may crash, hang, touch the flash outside the device, or write.
#ifndef IW_FUZZ_MOUNT_TARGET_H
#define IW_FUZZ_MOUNT_TARGET_H

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "lfs.h"
#include "tool/image/device_defaults.h"

namespace iwfuzz {

// Block size of every seed image and of both targets.
constexpr lfs_size_t kBlockSize = 256;
// Larger inputs are cut: a few dozen blocks reach every code path.
constexpr size_t kMaxImage = 64 * 1024;

struct MountRun {
    std::vector<uint8_t> flash;
    std::string violation;      // first broken rule of the device contract
    uint64_t bytes_budget = 0;  // file bytes still to read in this run
};

inline MountRun *run_of(const lfs_config *c) {
    return static_cast<MountRun *>(c->context);
}

inline bool inside(const lfs_config *c, lfs_block_t block, lfs_off_t off,
                   lfs_size_t size) {
    return block < c->block_count && off <= c->block_size && size <= c->block_size - off;
}

inline int fuzz_read(const lfs_config *c, lfs_block_t block, lfs_off_t off, void *buffer,
                     lfs_size_t size) {
    MountRun *run = run_of(c);
    if (!inside(c, block, off, size)) {
        run->violation = "read outside the device: block " + std::to_string(block) +
                         " off " + std::to_string(off) + " size " + std::to_string(size);
        return LFS_ERR_CORRUPT;
    }
    std::memcpy(buffer, &run->flash[(size_t)block * c->block_size + off], size);
    return 0;
}

inline int fuzz_prog(const lfs_config *c, lfs_block_t block, lfs_off_t, const void *,
                     lfs_size_t) {
    run_of(c)->violation = "a read-only walk programmed block " + std::to_string(block);
    return LFS_ERR_CORRUPT;
}

inline int fuzz_erase(const lfs_config *c, lfs_block_t block) {
    run_of(c)->violation = "a read-only walk erased block " + std::to_string(block);
    return LFS_ERR_CORRUPT;
}

inline int fuzz_sync(const lfs_config *) {
    return 0;
}

inline void read_file(lfs_t *lfs, const std::string &path, lfs_size_t size,
                      MountRun *run) {
    lfs_file_t file;
    if (lfs_file_open(lfs, &file, path.c_str(), LFS_O_RDONLY) != 0) {
        return;
    }
    static uint8_t buffer[4096];
    uint64_t left = size < run->bytes_budget ? size : run->bytes_budget;
    while (left > 0) {
        int32_t n =
            lfs_file_read(lfs, &file, buffer,
                          (lfs_size_t)(left < sizeof buffer ? left : sizeof buffer));
        if (n <= 0) {
            break;
        }
        left -= (uint64_t)n;
        run->bytes_budget -= (uint64_t)n;
    }
    if (size > 0 && lfs_file_seek(lfs, &file, (int32_t)(size - 1), LFS_SEEK_SET) >= 0) {
        lfs_file_read(lfs, &file, buffer, 1);
    }
    lfs_file_close(lfs, &file);
}

inline void walk(lfs_t *lfs, const std::string &path, int depth, int *entries,
                 MountRun *run) {
    lfs_dir_t dir;
    if (depth > 24 || lfs_dir_open(lfs, &dir, path.c_str()) != 0) {
        return;
    }
    std::vector<std::pair<std::string, lfs_info>> children;
    lfs_info info;
    while (*entries < 2000 && lfs_dir_read(lfs, &dir, &info) > 0) {
        ++*entries;
        info.name[LFS_NAME_MAX] = '\0';
        std::string name = info.name;
        if (name == "." || name == ".." || name.empty() ||
            name.find('/') != std::string::npos) {
            continue;
        }
        children.emplace_back((path == "/" ? "/" : path + "/") + name, info);
    }
    lfs_dir_close(lfs, &dir);
    for (const auto &child : children) {
        uint8_t t[8];
        lfs_getattr(lfs, child.first.c_str(), 0x74, t, sizeof t);
        lfs_info st;
        lfs_stat(lfs, child.first.c_str(), &st);
        if (child.second.type == LFS_TYPE_DIR) {
            walk(lfs, child.first, depth + 1, entries, run);
        } else if (child.second.type == LFS_TYPE_REG) {
            read_file(lfs, child.first, child.second.size, run);
        }
    }
}

// Runs one input; returns "" or the violated rule (the caller aborts on it).
inline std::string mount_one(const uint8_t *data, size_t size) {
    MountRun run;
    size_t len = size < kMaxImage ? size : kMaxImage;
    len -= len % kBlockSize;
    if (len < 2 * kBlockSize) {
        return "";
    }
    run.flash.assign(data, data + len);
    run.bytes_budget = 4 * (uint64_t)len + 65536;

    lfs_config cfg{};
    cfg.context = &run;
    cfg.read = fuzz_read;
    cfg.prog = fuzz_prog;
    cfg.erase = fuzz_erase;
    cfg.sync = fuzz_sync;
    apply_device_defaults(&cfg);
    cfg.block_size = kBlockSize;
    cfg.block_count = (lfs_size_t)(len / kBlockSize);
    // the fetch cache as the tool uses it, small enough to evict (every hit
    // is checked against the real scan in the sanitizer build)
    std::vector<uint32_t> fetch_cache((LFS_FETCH_CACHE_MIN(cfg.block_count) + 16384) / 4);
    cfg.fetch_cache_buffer = fetch_cache.data();
    cfg.fetch_cache_size = (lfs_size_t)(fetch_cache.size() * 4);

    lfs_t lfs;
    if (lfs_mount(&lfs, &cfg) != 0) {
        return run.violation;
    }
    int entries = 0;
    walk(&lfs, "/", 0, &entries, &run);
    uint8_t created[8];
    lfs_getattr(&lfs, "/", 0x74, created, sizeof created);
    uint64_t visits = 0;
    lfs_fs_traverse(
        &lfs,
        [](void *data, lfs_block_t) {
            // a damaged list is bounded by the core; this bounds the callback
            return ++*static_cast<uint64_t *>(data) > 1000000 ? 1 : 0;
        },
        &visits);
    lfs_fs_size(&lfs);
    lfs_unmount(&lfs);
    return run.violation;
}

}  // namespace iwfuzz

#endif
