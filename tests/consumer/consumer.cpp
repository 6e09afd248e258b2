// A C++ program on the installed core: formats a RAM device owned by a
// class, writes a file, mounts again and reads it back; prints "ok".
#include <lfs/lfs.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// cfg.context holds this object's own address, so the device must stay where it was constructed
// while cfg is in use; the cfg of a copy would still lead to the original's bytes.
struct RamDevice {
    static constexpr lfs_size_t block_size = 512;
    static constexpr lfs_size_t block_count = 64;
    std::vector<unsigned char> bytes =
        std::vector<unsigned char>(block_size * block_count);
    lfs_config cfg{};

    // The callbacks are lambdas without captures, as plain C function pointers require, so context
    // is their only way back to the device.
    static RamDevice &of(const lfs_config *c) {
        return *static_cast<RamDevice *>(c->context);
    }

    RamDevice() {
        cfg.context = this;
        cfg.read = [](const lfs_config *c, lfs_block_t b, lfs_off_t off, void *buf,
                      lfs_size_t size) {
            std::memcpy(buf, &of(c).bytes[b * block_size + off], size);
            return 0;
        };
        cfg.prog = [](const lfs_config *c, lfs_block_t b, lfs_off_t off, const void *buf,
                      lfs_size_t size) {
            std::memcpy(&of(c).bytes[b * block_size + off], buf, size);
            return 0;
        };
        cfg.erase = [](const lfs_config *c, lfs_block_t b) {
            std::memset(&of(c).bytes[b * block_size], 0xff, block_size);
            return 0;
        };
        cfg.sync = [](const lfs_config *) { return 0; };
        cfg.read_size = cfg.prog_size = 16;
        cfg.cache_size = 64;
        // 8 bytes give 64 bits, exactly one for each of the 64 blocks.
        cfg.lookahead_size = 8;
        cfg.block_size = block_size;
        cfg.block_count = block_count;
        cfg.block_cycles = 100;
    }
};

}  // namespace

int main() {
    RamDevice dev;
    // Larger than a block, so the file's data leaves the metadata pair.
    std::string text;
    // Lines of 7, 8 and 9 bytes (10, 90 and 100 of them) make 1690 bytes, more than three 512-byte
    // blocks.
    for (int i = 0; i < 200; ++i)
        text += "line " + std::to_string(i) + "\n";

    lfs_t lfs;
    lfs_file_t file;
    if (lfs_format(&lfs, &dev.cfg) != 0 || lfs_mount(&lfs, &dev.cfg) != 0 ||
        lfs_file_open(&lfs, &file, "cpp.txt", LFS_O_WRONLY | LFS_O_CREAT) != 0 ||
        lfs_file_write(&lfs, &file, text.data(), lfs_size_t(text.size())) !=
            int32_t(text.size()) ||
        lfs_file_close(&lfs, &file) != 0 || lfs_unmount(&lfs) != 0) {
        std::fprintf(stderr, "format or write failed\n");
        return 1;
    }
    // One byte more than was written, so a file that came back too long would read as 1691 bytes
    // instead of being cut to the expected length.
    std::string back(text.size() + 1, '\0');
    lfs_info info;
    if (lfs_mount(&lfs, &dev.cfg) != 0 || lfs_stat(&lfs, "cpp.txt", &info) != 0 ||
        lfs_file_open(&lfs, &file, "cpp.txt", LFS_O_RDONLY) != 0) {
        std::fprintf(stderr, "remount failed\n");
        return 1;
    }
    int32_t got = lfs_file_read(&lfs, &file, &back[0], lfs_size_t(back.size()));
    lfs_file_close(&lfs, &file);
    lfs_unmount(&lfs);
    // Trims the spare byte after a good read; an error code becomes an empty string, which cannot
    // equal text.
    back.resize(got < 0 ? 0 : size_t(got));
    // Checks the size reported by lfs_stat as well as the bytes read.
    if (info.size != text.size() || back != text) {
        std::fprintf(stderr, "read back %d bytes, not the written ones\n", int(got));
        return 1;
    }
    std::printf("ok: %u bytes\n", unsigned(info.size));
    return 0;
}
