// Scanning reads the file once (mapped, or whole from a pipe): at every
// 128-byte aligned offset a comparison of the magic where a superblock's
// first commit names it, and only there the core's probe of the block at the
// largest block size and again at the size the superblock records, so the
// commit is believed only when its CRC holds within that block. A mount
// through the core, over the mapped bytes with writes refused, tells
// whether the image is usable.
#include "actions/scan.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "cli/options.h"
#include "image/data_stream.h"
#include "read/json_out.h"

namespace {

// Where the magic of a superblock's first commit lies: after the revision
// count and the name tag.
constexpr size_t magic_at = LFS_INSPECT_MAGIC_OFFSET;
constexpr size_t magic_len = LFS_INSPECT_MAGIC_BYTES;

// The bytes of the file as a device of one candidate geometry; blocks past
// the end of the file read erased.
struct ScanDevice {
    const uint8_t *bytes;
    size_t size;
    uint64_t base;
};

int scan_read(const lfs_config *c, lfs_block_t block, lfs_off_t off, void *buffer,
              lfs_size_t len) {
    const auto *dev = static_cast<const ScanDevice *>(c->context);
    uint64_t at = dev->base + (uint64_t)block * c->block_size + off;
    size_t have = at >= dev->size ? 0 : (size_t)std::min<uint64_t>(len, dev->size - at);
    if (have != 0) {
        std::memcpy(buffer, dev->bytes + at, have);
    }
    std::memset((uint8_t *)buffer + have, 0xff, len - have);
    return 0;
}

int scan_refuse_prog(const lfs_config *, lfs_block_t, lfs_off_t, const void *,
                     lfs_size_t) {
    return LFS_ERR_INVAL;
}

int scan_refuse_erase(const lfs_config *, lfs_block_t) {
    return LFS_ERR_INVAL;
}

int scan_sync(const lfs_config *) {
    return 0;
}

// The largest cache of at most 64 bytes that divides the block size (0:
// none, the core cannot work with such a block).
uint32_t cache_for(uint32_t block_size) {
    for (uint32_t cache = 64; cache >= 4; cache /= 2) {
        if (block_size % cache == 0) {
            return cache;
        }
    }
    return 0;
}

lfs_config device_config(ScanDevice *dev, uint32_t block_size, uint32_t block_count) {
    lfs_config cfg = {};
    cfg.context = dev;
    cfg.read = scan_read;
    cfg.prog = scan_refuse_prog;
    cfg.erase = scan_refuse_erase;
    cfg.sync = scan_sync;
    uint32_t cache = cache_for(block_size);
    cfg.read_size = cache;
    cfg.prog_size = cache;
    cfg.cache_size = cache;
    cfg.lookahead_size = 16;
    cfg.block_cycles = -1;
    cfg.block_size = block_size;
    cfg.block_count = block_count;
    return cfg;
}

// The superblock of block 0 at `base` with blocks of `block_size`; false when
// no commit within such a block names it.
bool probe_at(const uint8_t *bytes, size_t size, uint64_t base, uint32_t block_size,
              std::vector<uint32_t> &buffer, lfs_superblock_t *superblock) {
    ScanDevice dev{bytes, size, base};
    lfs_config cfg = device_config(&dev, block_size, 2);
    buffer.resize((block_size + 3) / 4);
    struct lfs_inspect_probe probe;
    if (lfs_inspect_probe_block(&cfg, 0, buffer.data(), &probe) != 1) {
        return false;
    }
    *superblock = probe.superblock;
    return true;
}

// Whether the core mounts the image found at `image.offset`.
bool image_mounts(const uint8_t *bytes, size_t size, const FoundImage &image) {
    const lfs_superblock_t &sb = image.superblock;
    if (!image.inside_file || cache_for(sb.block_size) == 0) {
        return false;
    }
    ScanDevice dev{bytes, size, image.offset};
    lfs_config cfg = device_config(&dev, sb.block_size, sb.block_count);
    lfs_t lfs;
    std::memset(&lfs, 0, sizeof(lfs));
    // The core explains a failed mount on standard output; the listing is
    // there.
    StdoutToStderr core_messages;
    if (lfs_mount(&lfs, &cfg) != 0) {
        return false;
    }
    lfs_unmount(&lfs);
    return true;
}

FoundImage found_at(const uint8_t *bytes, size_t size, uint64_t off,
                    const lfs_superblock_t &sb) {
    FoundImage image;
    image.offset = off;
    image.superblock = sb;
    image.inside_file =
        sb.block_count >= 2 && (uint64_t)sb.block_size * sb.block_count <= size - off;
    image.mounts = image_mounts(bytes, size, image);
    return image;
}

}  // namespace

std::vector<FoundImage> scan_image_bytes(const uint8_t *bytes, size_t size,
                                         uint64_t start) {
    std::vector<FoundImage> found;
    std::vector<uint32_t> buffer;
    for (uint64_t off = start; off + magic_at + magic_len <= size;
         off += scan_block_min) {
        if (std::memcmp(bytes + off + magic_at, lfs_inspect_magic(), magic_len) != 0) {
            continue;
        }
        // A commit never reaches past its block: probed at the largest size
        // for the record, then at the recorded size to hold it to its block.
        lfs_superblock_t wide;
        lfs_superblock_t sb;
        if (!probe_at(bytes, size, off, scan_block_max, buffer, &wide) ||
            wide.block_size < scan_block_min || wide.block_size > scan_block_max ||
            !probe_at(bytes, size, off, wide.block_size, buffer, &sb) ||
            std::memcmp(&sb, &wide, sizeof(sb)) != 0) {
            continue;
        }
        // Block 1 of a superblock pair holds the superblock too: the image
        // starts a block before it when that block holds the same record.
        lfs_superblock_t before;
        if (off >= sb.block_size &&
            probe_at(bytes, size, off - sb.block_size, sb.block_size, buffer, &before) &&
            std::memcmp(&before, &sb, sizeof(sb)) == 0) {
            continue;
        }
        FoundImage image = found_at(bytes, size, off, sb);
        // A block 0 caught while being rewritten leaves the superblock in
        // block 1 only: the image starts a block earlier when only that
        // reading mounts.
        if (!image.mounts && off >= sb.block_size) {
            FoundImage earlier = found_at(bytes, size, off - sb.block_size, sb);
            if (earlier.mounts) {
                image = earlier;
            }
        }
        found.push_back(image);
    }
    return found;
}

namespace {

// The file's bytes, mapped when it can be, otherwise read whole (a pipe).
class ScanInput {
  public:
    ~ScanInput() {
        if (mapped_ != nullptr) {
            munmap(mapped_, size_);
        }
    }
    // False after an error line.
    bool open(const std::string &path) {
        bool from_stdin = path == "-";
        int fd =
            from_stdin ? dup(STDIN_FILENO) : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            std::fprintf(stderr, "error: can't open '%s': %s\n", path.c_str(),
                         std::strerror(errno));
            return false;
        }
        struct stat st;
        bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
        bool done = regular ? map(fd, (size_t)st.st_size) : read_all(fd);
        close(fd);
        if (!done) {
            std::fprintf(stderr, "error: couldn't read %s: %s\n",
                         from_stdin ? "standard input" : ("'" + path + "'").c_str(),
                         std::strerror(errno));
        }
        return done;
    }
    const uint8_t *data() const { return mapped_ != nullptr ? mapped_ : copy_.data(); }
    size_t size() const { return size_; }

  private:
    bool map(int fd, size_t size) {
        size_ = size;
        if (size == 0) {
            return true;
        }
        void *p = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
        if (p == MAP_FAILED) {
            return false;
        }
        mapped_ = static_cast<uint8_t *>(p);
        madvise(p, size, MADV_SEQUENTIAL);
        return true;
    }
    bool read_all(int fd) {
        uint8_t chunk[1 << 16];
        for (;;) {
            ssize_t n = read(fd, chunk, sizeof(chunk));
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0) {
                return false;
            }
            if (n == 0) {
                size_ = copy_.size();
                return true;
            }
            copy_.insert(copy_.end(), chunk, chunk + n);
        }
    }

    uint8_t *mapped_ = nullptr;
    std::vector<uint8_t> copy_;
    size_t size_ = 0;
};

std::string version_text(uint32_t version) {
    return std::to_string(version >> 16) + "." + std::to_string(version & 0xffff);
}

void print_found_text(const std::vector<FoundImage> &found) {
    for (const FoundImage &f : found) {
        const lfs_superblock_t &sb = f.superblock;
        std::printf(
            "offset %" PRIu64 " (0x%" PRIx64 "): block size %" PRIu32 ", %" PRIu32
            " blocks (%" PRIu64 " bytes), version %s, name max %" PRIu32
            ", file max %" PRIu32 ", attr max %" PRIu32 ", %s\n",
            f.offset, f.offset, sb.block_size, sb.block_count,
            (uint64_t)sb.block_size * sb.block_count, version_text(sb.version).c_str(),
            sb.name_max, sb.file_max, sb.attr_max,
            f.mounts        ? "mounts"
            : f.inside_file ? "does not mount"
                            : "does not mount (it extends past the end of the file)");
    }
}

void print_found_json(const std::vector<FoundImage> &found, size_t file_size) {
    Json d;
    put_text(d, "file", tool_settings.image_path);
    d["size"] = file_size;
    Json images = Json::array();
    for (const FoundImage &f : found) {
        const lfs_superblock_t &sb = f.superblock;
        Json image;
        image["offset"] = f.offset;
        image["block_size"] = sb.block_size;
        image["block_count"] = sb.block_count;
        image["version"] = version_text(sb.version);
        image["name_max"] = sb.name_max;
        image["file_max"] = sb.file_max;
        image["attr_max"] = sb.attr_max;
        image["inside_file"] = f.inside_file;
        image["mounts"] = f.mounts;
        images.push_back(image);
    }
    d["images"] = images;
    print_json(d);
}

}  // namespace

int action_scan() {
    const ToolSettings &s = tool_settings;
    ScanInput input;
    if (!input.open(s.image_path)) {
        return 1;
    }
    if (s.image_offset_set && s.image_offset >= input.size()) {
        std::fprintf(stderr,
                     "error: offset %" PRIu64 " is past the end of %s (%zu bytes)\n",
                     s.image_offset,
                     s.image_path == "-" ? "standard input"
                                         : ("image file '" + s.image_path + "'").c_str(),
                     input.size());
        return 1;
    }
    std::vector<FoundImage> found =
        scan_image_bytes(input.data(), input.size(), s.image_offset);
    if (s.json_output) {
        print_found_json(found, input.size());
    } else {
        print_found_text(found);
    }
    if (found.empty()) {
        std::fprintf(
            stderr, "error: no file-system image found in %s\n",
            s.image_path == "-" ? "standard input" : ("'" + s.image_path + "'").c_str());
        return 1;
    }
    return 0;
}
