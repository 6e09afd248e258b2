// RAM flash and binding: the callbacks copy bytes between the core and
// flash_image (every access stays inside block_count blocks, which the core
// guarantees), and the image file is a plain copy in whole 4-byte units.
#include "flash.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <new>

#include "options.h"

// Holds a whole image in memory and lets the file-system core work on it as a block device.
// Loading settles the length, sizes flash_image and reads the file into it; fill_fs_config then
// derives the geometry from that length, so it has to run after sizing and again whenever the size
// changes. The callbacks index the vector without checks and return 0 every time. Saving copies
// the vector to a stream the caller has opened.
std::vector<uint8_t> flash_image;
lfs_t fs_instance;
lfs_config fs_config;

namespace {

// Byte address of `off` in `block`; fits in 64 bits whatever the geometry.
size_t flash_address(const lfs_config *c, lfs_block_t block, lfs_off_t off) {
    // The cast comes before the product: in 32 bits, block 1048576 of 4096 bytes would wrap to
    // address 0.
    return (size_t)block * c->block_size + off;
}

// The image length is a signed 32-bit number of bytes.
constexpr long image_length_max = INT32_MAX;

// Words of the core's fetch cache: the per-block counters, then an image's
// sixteenth (at least 256 KiB, at most 4 MiB) for the pairs it remembers.
std::vector<uint32_t> fetch_cache;

void size_fetch_cache(lfs_config &cfg) {
    // A 1 MiB image gives 64 KiB, raised to 256 KiB; 16 MiB gives 1 MiB as it is; 128 MiB gives 8
    // MiB, lowered to 4 MiB.
    size_t pairs =
        std::min<size_t>(std::max<size_t>(flash_image.size() / 16, 256 << 10), 4 << 20);
    // Needs cfg.block_count already set. assign may move the storage, so the pointer is taken
    // after it, and the byte size comes from the rounded-down word count so that it matches the
    // buffer exactly.
    fetch_cache.assign((LFS_FETCH_CACHE_MIN(cfg.block_count) + pairs) / 4, 0);
    cfg.fetch_cache_buffer = fetch_cache.data();
    cfg.fetch_cache_size = (lfs_size_t)(fetch_cache.size() * 4);
}

}  // namespace

int flash_read(const lfs_config *c, lfs_block_t block, lfs_off_t off, void *buffer,
               lfs_size_t size) {
    std::memcpy(buffer, &flash_image[flash_address(c, block, off)], size);
    return 0;
}

int flash_prog(const lfs_config *c, lfs_block_t block, lfs_off_t off, const void *buffer,
               lfs_size_t size) {
    std::memcpy(&flash_image[flash_address(c, block, off)], buffer, size);
    return 0;
}

int flash_erase(const lfs_config *c, lfs_block_t block) {
    std::memset(&flash_image[flash_address(c, block, 0)], 0x00, c->block_size);
    return 0;
}

int flash_sync(const lfs_config *) {
    // Programmed bytes are already in flash_image; they reach a file only through save_image_file.
    return 0;
}

void fill_fs_config() {
    // Wipes whatever state the core kept here, so a mounted instance has to be unmounted before
    // this call.
    std::memset(&fs_instance, 0, sizeof(fs_instance));
    lfs_size_t block_size = (lfs_size_t)tool_settings.image_block_size;
    fs_config = lfs_config{};
    fs_config.context = nullptr;
    fs_config.read = flash_read;
    fs_config.prog = flash_prog;
    fs_config.erase = flash_erase;
    fs_config.sync = flash_sync;
    fs_config.read_size = 64;
    fs_config.prog_size = 64;
    fs_config.block_size = block_size;
    // A partial block at the end is left out: 10000 bytes in blocks of 4096 give 2 blocks, with
    // 1808 bytes beyond the core's reach.
    fs_config.block_count =
        block_size == 0 ? 0 : (lfs_size_t)(flash_image.size() / block_size);
    fs_config.block_cycles = 16;
    fs_config.cache_size = 64;
    fs_config.lookahead_size = 64;
    // With null buffers littlefs allocates its own at mount or format and frees them on unmount.
    fs_config.read_buffer = nullptr;
    fs_config.prog_buffer = nullptr;
    fs_config.lookahead_buffer = nullptr;
    // Zero selects the core's built-in limits.
    fs_config.name_max = 0;
    fs_config.file_max = 0;
    fs_config.attr_max = 0;
    fs_config.metadata_max = 0;
    size_fetch_cache(fs_config);
}

bool size_flash_image(uint32_t size) {
    try {
        // Replaces all earlier contents, so bytes that a load doesn't fill stay 0xff.
        flash_image.assign(size, 0xff);
    } catch (const std::bad_alloc &) {
        std::fprintf(
            stderr, "error: not enough memory for an image of %" PRIu32 " bytes\n", size);
        return false;
    }
    return true;
}

bool flash_geometry_usable() {
    int32_t block_size = tool_settings.image_block_size;
    // Checked before the cast below, which would turn a negative size into a huge divisor, and
    // before the division, which 0 would break.
    if (block_size <= 0) {
        std::fprintf(stderr, "error: invalid block size %" PRId32 " (must be positive)\n",
                     block_size);
        return false;
    }
    size_t blocks = flash_image.size() / (size_t)block_size;
    // littlefs keeps its superblock in a pair of blocks, 0 and 1. An image of 6000 bytes with
    // 4096-byte blocks holds 1 and is refused.
    if (blocks < 2) {
        std::fprintf(stderr,
                     "error: image '%s' of %zu bytes holds %zu block(s) of %" PRId32
                     " bytes; a file system needs at least 2\n",
                     tool_settings.image_path.c_str(), flash_image.size(), blocks,
                     block_size);
        return false;
    }
    return true;
}

// Returns 0 on success and 1 after an error line. Once sizing has begun, a failure doesn't bring
// back the previous image.
int load_image_file() {
    const char *path = tool_settings.image_path.c_str();
    if (tool_settings.image_size < 0) {
        std::fprintf(stderr, "error: invalid image size %" PRId32 "\n",
                     tool_settings.image_size);
        return 1;
    }
    FILE *file = std::fopen(path, "rb");
    if (file == nullptr) {
        std::fprintf(stderr, "error: failed to open image file\n");
        return 1;
    }
    int32_t length = tool_settings.image_size;
    if (length == 0) {
        // Stays -1 when the seek fails, so a failed seek and a failed ftell share one error path.
        long end = -1;
        if (std::fseek(file, 0, SEEK_END) == 0) {
            end = std::ftell(file);
        }
        // Keeps the narrowing to int32_t below lossless.
        if (end < 0 || end > image_length_max) {
            if (end < 0) {
                std::fprintf(stderr, "error: can't find the length of image file '%s'\n",
                             path);
            } else {
                std::fprintf(stderr,
                             "error: image file '%s' is too large (%ld bytes; at most "
                             "%ld)\n",
                             path, end, image_length_max);
            }
            std::fclose(file);
            return 1;
        }
        length = (int32_t)end;
        // Measuring left the position at the end, where the read would find nothing.
        std::fseek(file, 0, SEEK_SET);
    }
    if (!size_flash_image((uint32_t)length)) {
        std::fclose(file);
        return 1;
    }
    size_t units = (size_t)length / 4;
    // A length of 10 reads 2 units and leaves the last 2 bytes at 0xff. A requested size beyond
    // the file's whole units fails here, while an empty file passes with 0 units and is left for
    // flash_geometry_usable to refuse.
    if (std::fread(flash_image.data(), 4, units, file) < units) {
        std::fprintf(stderr, "error: couldn't read image file\n");
        std::fclose(file);
        return 1;
    }
    std::fclose(file);
    return 0;
}

// Takes over `file` and closes it whether or not the write succeeds.
int save_image_file(FILE *file) {
    size_t units = flash_image.size() / 4;
    bool written = std::fwrite(flash_image.data(), 4, units, file) == units;
    // Closing flushes buffered bytes, so a full disk may show only here; a complete fwrite alone
    // doesn't prove success.
    bool closed = std::fclose(file) == 0;
    if (!written || !closed) {
        std::fprintf(stderr, "error: couldn't write image file '%s'\n",
                     tool_settings.image_path.c_str());
        return 1;
    }
    return 0;
}
