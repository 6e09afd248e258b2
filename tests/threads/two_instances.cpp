// Two instances of the core, each on its own RAM flash and its own thread,
// run the same workload at the same time: ThreadSanitizer reports any state
// they share, and each thread checks that it reads back what it wrote.
#include <lfs/lfs.h>

#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

namespace {

constexpr lfs_size_t kBlockSize = 512;
constexpr lfs_size_t kBlockCount = 256;

struct Device {
    std::vector<uint8_t> flash = std::vector<uint8_t>(kBlockSize * kBlockCount, 0xff);
    // the optional buffers, so their code runs on both threads too
    std::vector<uint32_t> fetch_cache = std::vector<uint32_t>(8192);
    std::vector<uint32_t> compact = std::vector<uint32_t>(kBlockSize);
};

int bd_read(const lfs_config *c, lfs_block_t b, lfs_off_t off, void *buf, lfs_size_t n) {
    memcpy(buf, &static_cast<Device *>(c->context)->flash[b * kBlockSize + off], n);
    return 0;
}
int bd_prog(const lfs_config *c, lfs_block_t b, lfs_off_t off, const void *buf,
            lfs_size_t n) {
    memcpy(&static_cast<Device *>(c->context)->flash[b * kBlockSize + off], buf, n);
    return 0;
}
int bd_erase(const lfs_config *c, lfs_block_t b) {
    memset(&static_cast<Device *>(c->context)->flash[b * kBlockSize], 0xff, kBlockSize);
    return 0;
}
int bd_sync(const lfs_config *) {
    return 0;
}

lfs_config config_for(Device *dev) {
    lfs_config cfg = {};
    cfg.context = dev;
    cfg.read = bd_read;
    cfg.prog = bd_prog;
    cfg.erase = bd_erase;
    cfg.sync = bd_sync;
    cfg.read_size = cfg.prog_size = 16;
    cfg.cache_size = 64;
    cfg.lookahead_size = 16;
    cfg.block_size = kBlockSize;
    cfg.block_count = kBlockCount;
    cfg.block_cycles = 50;  // pairs move, so relocation runs too
    cfg.fetch_cache_buffer = dev->fetch_cache.data();
    cfg.fetch_cache_size = (lfs_size_t)(dev->fetch_cache.size() * sizeof(uint32_t));
    cfg.compact_buffer = dev->compact.data();
    cfg.compact_buffer_size = (lfs_size_t)(dev->compact.size() * sizeof(uint32_t));
    return cfg;
}

// Writes, renames, reads back and removes files in two directories for a
// number of rounds; the first failure is returned as text.
const char *workload(int seed, int rounds) {
    Device dev;
    lfs_config cfg = config_for(&dev);
    lfs_t lfs;
    if (lfs_format(&lfs, &cfg) != 0 || lfs_mount(&lfs, &cfg) != 0) {
        return "format or mount failed";
    }
    if (lfs_mkdir(&lfs, "a") != 0 || lfs_mkdir(&lfs, "b") != 0) {
        return "mkdir failed";
    }
    char path[64], to[64], data[700], back[700];
    for (int r = 0; r < rounds; r++) {
        int n = r % 12;
        snprintf(path, sizeof(path), "a/f%d", n);
        snprintf(to, sizeof(to), "b/f%d", n);
        // sizes cross the inline limit and the block size
        lfs_size_t size = (lfs_size_t)((r * 37 + seed * 11) % (int)sizeof(data));
        for (lfs_size_t i = 0; i < size; i++) {
            data[i] = (char)(i * 7 + (lfs_size_t)r + (lfs_size_t)seed);
        }
        lfs_file_t f;
        if (lfs_file_open(&lfs, &f, path, LFS_O_WRONLY | LFS_O_CREAT | LFS_O_TRUNC) !=
                0 ||
            lfs_file_write(&lfs, &f, data, size) != (int32_t)size ||
            lfs_file_close(&lfs, &f) != 0) {
            return "write failed";
        }
        if (lfs_rename(&lfs, path, to) != 0) {
            return "rename failed";
        }
        if (lfs_file_open(&lfs, &f, to, LFS_O_RDONLY) != 0 ||
            lfs_file_read(&lfs, &f, back, sizeof(back)) != (int32_t)size ||
            lfs_file_close(&lfs, &f) != 0 || memcmp(data, back, size) != 0) {
            return "read back differs";
        }
        if (r % 3 == 0 && lfs_remove(&lfs, to) != 0) {
            return "remove failed";
        }
    }
    lfs_dir_t dir;
    lfs_info info;
    int entries = 0;
    if (lfs_dir_open(&lfs, &dir, "b") != 0) {
        return "dir open failed";
    }
    while (lfs_dir_read(&lfs, &dir, &info) > 0) {
        entries++;
    }
    lfs_dir_close(&lfs, &dir);
    if (entries < 3 || lfs_fs_size(&lfs) <= 0 || lfs_unmount(&lfs) != 0) {
        return "listing or unmount failed";
    }
    return nullptr;
}

}  // namespace

int main() {
    constexpr int kThreads = 2, kRounds = 400;
    const char *result[kThreads] = {};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([t, &result] { result[t] = workload(t + 1, kRounds); });
    }
    for (std::thread &t : threads) {
        t.join();
    }
    int failed = 0;
    for (int t = 0; t < kThreads; t++) {
        if (result[t] != nullptr) {
            fprintf(stderr, "instance %d: %s\n", t, result[t]);
            failed++;
        }
    }
    if (failed == 0) {
        printf("two instances on two threads: each read back what it wrote\n");
    }
    return failed == 0 ? 0 : 1;
}
