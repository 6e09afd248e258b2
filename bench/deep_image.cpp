// Writes an image holding one chain of directories LEVELS deep, for the
// benchmark's deep tree: host paths that deep pass PATH_MAX, so create (which
// walks the host tree by path) cannot build it. Same device geometry as the
// tool's defaults; directories carry no time attributes.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "image/device_defaults.h"
#include "lfs.h"

namespace {

std::vector<uint8_t> flash;

int flash_read(const lfs_config *c, lfs_block_t block, lfs_off_t off, void *buffer,
               lfs_size_t size) {
    std::memcpy(buffer, &flash[(size_t)block * c->block_size + off], size);
    return 0;
}

int flash_prog(const lfs_config *c, lfs_block_t block, lfs_off_t off, const void *buffer,
               lfs_size_t size) {
    std::memcpy(&flash[(size_t)block * c->block_size + off], buffer, size);
    return 0;
}

int flash_erase(const lfs_config *c, lfs_block_t block) {
    std::memset(&flash[(size_t)block * c->block_size], 0xff, c->block_size);
    return 0;
}

int flash_sync(const lfs_config *) {
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: deep_image OUT LEVELS BLOCK_SIZE IMAGE_SIZE\n");
        return 2;
    }
    long levels = std::atol(argv[2]);
    lfs_size_t block_size = (lfs_size_t)std::atol(argv[3]);
    size_t image_size = (size_t)std::atol(argv[4]);
    flash.assign(image_size, 0xff);

    lfs_config cfg = {};
    cfg.read = flash_read;
    cfg.prog = flash_prog;
    cfg.erase = flash_erase;
    cfg.sync = flash_sync;
    apply_device_defaults(&cfg);
    cfg.block_size = block_size;
    cfg.block_count = (lfs_size_t)(image_size / block_size);
    // a fetch cache keeps the lookups from the root affordable
    static std::vector<uint32_t> fetch_cache(1 << 20);
    cfg.fetch_cache_buffer = fetch_cache.data();
    cfg.fetch_cache_size = (lfs_size_t)(fetch_cache.size() * sizeof(uint32_t));

    lfs_t lfs;
    if (lfs_format(&lfs, &cfg) != 0 || lfs_mount(&lfs, &cfg) != 0) {
        std::fprintf(stderr, "deep_image: format or mount failed\n");
        return 1;
    }
    std::string path;
    for (long level = 0; level < levels; level++) {
        path += "/d";
        int err = lfs_mkdir(&lfs, path.c_str());
        if (err != 0) {
            std::fprintf(stderr, "deep_image: mkdir at level %ld failed (%d)\n", level,
                         err);
            return 1;
        }
    }
    if (lfs_unmount(&lfs) != 0) {
        return 1;
    }
    FILE *out = std::fopen(argv[1], "wb");
    if (out == nullptr ||
        std::fwrite(flash.data(), 1, flash.size(), out) != flash.size() ||
        std::fclose(out) != 0) {
        std::fprintf(stderr, "deep_image: can't write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
