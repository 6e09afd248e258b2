// RAM flash and binding: the callbacks copy bytes between the core and
// flash_image (every access stays inside block_count blocks, which the core
// guarantees), and the image file is a plain copy in whole 4-byte units,
// read a part at a time where first used and written in a few large writes.
#include "image/flash.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "cli/options.h"

RamFlash flash_image;
lfs_size_t flash_block_count = 0;
lfs_t fs_instance;
lfs_config fs_config;

namespace {

// Byte address of `off` in `block`; fits in 64 bits whatever the geometry.
size_t flash_address(const lfs_config *c, lfs_block_t block, lfs_off_t off) {
    return (size_t)block * c->block_size + off;
}

// What the callbacks return once the image file failed: a device error,
// which the core passes up as it comes.
constexpr int flash_device_error = -EIO;

// The image length is a signed 32-bit number of bytes.
constexpr long image_length_max = INT32_MAX;

// Closes a descriptor on every return unless given away.
struct OwnedFd {
    int fd;
    ~OwnedFd() {
        if (fd >= 0) {
            close(fd);
        }
    }
    int release() {
        int f = fd;
        fd = -1;
        return f;
    }
};

// Gives flash_image `size` bytes read from `source` as RamFlash::reset does;
// the old memory goes first. False after an error line.
bool reset_flash_image(uint32_t size, int source, size_t source_length,
                       const std::string &path) {
    try {
        flash_image.reset(size, source, source_length, path);
    } catch (const std::bad_alloc &) {
        std::fprintf(
            stderr, "error: not enough memory for an image of %" PRIu32 " bytes\n", size);
        return false;
    }
    return true;
}

// Writes every byte of `iov` to `fd`, as many vectors a call as the host
// takes. False with errno set when a write failed.
bool write_vectors(int fd, std::vector<iovec> &iov) {
    size_t next = 0;
    while (next < iov.size()) {
        int count = (int)std::min<size_t>(iov.size() - next, IOV_MAX);
        ssize_t n = writev(fd, &iov[next], count);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        for (size_t left = (size_t)n; left > 0;) {
            size_t step = std::min(left, iov[next].iov_len);
            iov[next].iov_base = (uint8_t *)iov[next].iov_base + step;
            iov[next].iov_len -= step;
            left -= step;
            if (iov[next].iov_len == 0) {
                next++;
            }
        }
        while (next < iov.size() && iov[next].iov_len == 0) {
            next++;
        }
    }
    return true;
}

// Bytes of 0xff that stand for every part never filled when an image is saved.
const uint8_t *erased_bytes(size_t *length) {
    static std::vector<uint8_t> bytes;
    if (bytes.empty()) {
        bytes.assign((size_t)1 << 20, 0xff);
    }
    *length = bytes.size();
    return bytes.data();
}

// Words of the core's fetch cache: the per-block counters, then an image's
// sixteenth (at least 256 KiB, at most 4 MiB) for the pairs it remembers.
std::vector<uint32_t> fetch_cache;

void size_fetch_cache(lfs_config &cfg) {
    size_t pairs =
        std::min<size_t>(std::max<size_t>(flash_image.size() / 16, 256 << 10), 4 << 20);
    fetch_cache.assign((LFS_FETCH_CACHE_MIN(cfg.block_count) + pairs) / 4, 0);
    cfg.fetch_cache_buffer = fetch_cache.data();
    cfg.fetch_cache_size = (lfs_size_t)(fetch_cache.size() * 4);
}

// Words of the core's compaction buffer: four blocks, so that every log of
// a block fits with room to spare.
std::vector<uint32_t> compact_buffer;

void size_compact_buffer(lfs_config &cfg) {
    compact_buffer.assign((size_t)cfg.block_size, 0);
    cfg.compact_buffer = compact_buffer.data();
    cfg.compact_buffer_size = (lfs_size_t)(compact_buffer.size() * 4);
}

}  // namespace

void RamFlash::clear() {
    FlashBytes().swap(memory_);
    size_ = 0;
    std::vector<uint8_t>().swap(filled_);
    parts_filled_ = 0;
    if (source_ >= 0) {
        close(source_);
    }
    source_ = -1;
    source_length_ = 0;
    path_.clear();
    failed_ = false;
}

void RamFlash::reset(size_t size, int source, size_t source_length,
                     const std::string &path) {
    OwnedFd owned{source};
    clear();
    memory_.resize(size);
    // A loaded image is filled where it is read: a listing touches a few
    // blocks of each huge page, which would be cleared whole (a quarter of
    // its time); unpacking measured the same either way.
    if (source >= 0) {
        flash_memory_prefer_small_pages(memory_.data(), size);
    }
    size_ = size;
    filled_.assign(part_count(), 0);
    path_ = path;
    source_length_ = source < 0 ? 0 : std::min(source_length, size);
    source_ = owned.release();
}

void RamFlash::report_read_failure(const char *cause) {
    failed_ = true;
    std::fprintf(stderr, "error: couldn't read image file '%s': %s\n", path_.c_str(),
                 cause);
}

// Reads the bytes of `count` unfilled parts from `first` on from the file in
// one request, 0xff past them. After a failure the parts hold 0xff where the
// file gave nothing, and false comes back.
bool RamFlash::fill_parts(size_t first, size_t count) {
    size_t off = first * part_size;
    size_t n = std::min(count * part_size, size_ - off);
    uint8_t *bytes = memory_.data() + off;
    size_t want = off < source_length_ ? std::min(n, source_length_ - off) : 0;
    size_t got = 0;
    while (!failed_ && got < want) {
        ssize_t r = pread(source_, bytes + got, want - got, (off_t)(off + got));
        if (r > 0) {
            got += (size_t)r;
        } else if (r == 0) {
            report_read_failure("it became shorter while in use");
        } else if (errno != EINTR) {
            report_read_failure(std::strerror(errno));
        }
    }
    std::memset(bytes + got, 0xff, n - got);
    std::memset(&filled_[first], 1, count);
    parts_filled_ += count;
    return !failed_;
}

size_t RamFlash::unfilled_run(size_t first) const {
    size_t end = first;
    while (end < filled_.size() && !filled_[end]) {
        end++;
    }
    return end - first;
}

uint8_t *RamFlash::span_to_overwrite(size_t off, size_t len) {
    for (size_t p = off / part_size; p * part_size < off + len; p++) {
        if (filled_[p]) {
            continue;
        }
        size_t start = p * part_size;
        size_t stop = std::min(start + part_size, size_);
        if (start >= off && stop <= off + len) {
            filled_[p] = 1;
            parts_filled_++;
        } else {
            fill_part(p);
        }
    }
    return failed_ ? nullptr : memory_.data() + off;
}

uint8_t *RamFlash::fill_part_of(size_t i) {
    if (!filled_[i / part_size]) {
        fill_part(i / part_size);
    }
    return memory_.data() + i;
}

uint8_t *RamFlash::fill_all() {
    for (size_t p = 0; p < filled_.size(); p++) {
        if (!filled_[p]) {
            fill_parts(p, unfilled_run(p));
        }
    }
    return memory_.data();
}

// Parts of the file are read in place first, so every read of the image file
// comes before the first write (a device written in place is also the source).
bool RamFlash::write_to(int fd, size_t length) {
    std::vector<iovec> iov;
    size_t erased_size = 0;
    const uint8_t *erased = nullptr;
    bool last_erased = false;
    for (size_t off = 0; off < length; off += part_size) {
        size_t part = off / part_size;
        size_t n = std::min(part_size, length - off);
        if (!filled_[part] && off < source_length_) {
            // the parts up to the file's end, in one read
            size_t file_parts = (source_length_ - off + part_size - 1) / part_size;
            fill_parts(part, std::min(unfilled_run(part), file_parts));
        }
        if (failed_) {
            return false;
        }
        if (filled_[part]) {
            uint8_t *bytes = memory_.data() + off;
            if (!iov.empty() && !last_erased &&
                (uint8_t *)iov.back().iov_base + iov.back().iov_len == bytes) {
                iov.back().iov_len += n;
            } else {
                iov.push_back(iovec{bytes, n});
            }
            last_erased = false;
            continue;
        }
        if (erased == nullptr) {
            erased = erased_bytes(&erased_size);
        }
        if (last_erased && iov.back().iov_len + n <= erased_size) {
            iov.back().iov_len += n;
        } else {
            iov.push_back(iovec{(void *)erased, n});
        }
        last_erased = true;
    }
    return write_vectors(fd, iov);
}

// Once the image file has failed, every call fails: its bytes are no longer
// those of the image.
int flash_read(const lfs_config *c, lfs_block_t block, lfs_off_t off, void *buffer,
               lfs_size_t size) {
    const uint8_t *bytes = flash_image.span(flash_address(c, block, off), size);
    if (bytes == nullptr) {
        return flash_device_error;
    }
    std::memcpy(buffer, bytes, size);
    return 0;
}

int flash_prog(const lfs_config *c, lfs_block_t block, lfs_off_t off, const void *buffer,
               lfs_size_t size) {
    uint8_t *bytes = flash_image.span(flash_address(c, block, off), size);
    if (bytes == nullptr) {
        return flash_device_error;
    }
    std::memcpy(bytes, buffer, size);
    return 0;
}

int flash_erase(const lfs_config *c, lfs_block_t block) {
    uint8_t *bytes =
        flash_image.span_to_overwrite(flash_address(c, block, 0), c->block_size);
    if (bytes == nullptr) {
        return flash_device_error;
    }
    std::memset(bytes, tool_settings.erase_value, c->block_size);
    return 0;
}

int flash_sync(const lfs_config *) {
    return 0;
}

namespace {
// The core's diagnostic lines: standard error, one line each.
void print_core_line(void *, int, const char *line) {
    std::fprintf(stderr, "%s\n", line);
}
}  // namespace

void fill_fs_config() {
    std::memset(&fs_instance, 0, sizeof(fs_instance));
    lfs_size_t block_size = (lfs_size_t)tool_settings.image_block_size;
    fs_config = lfs_config{};
    fs_config.context = nullptr;
    fs_config.read = flash_read;
    fs_config.prog = flash_prog;
    fs_config.erase = flash_erase;
    fs_config.sync = flash_sync;
    const ToolSettings &s = tool_settings;
    fs_config.read_size = s.read_size;
    fs_config.prog_size = s.prog_size;
    fs_config.block_size = block_size;
    fs_config.block_count = flash_block_count != 0 ? flash_block_count
                            : block_size == 0
                                ? 0
                                : (lfs_size_t)(flash_image.size() / block_size);
    fs_config.block_cycles = s.block_cycles;
    fs_config.cache_size = s.cache_size;
    fs_config.lookahead_size = s.lookahead_size;
    fs_config.read_buffer = nullptr;
    fs_config.prog_buffer = nullptr;
    fs_config.lookahead_buffer = nullptr;
    // Only a new image takes the limits given; list and unpack take the
    // image's own (the core lowers the built-in ones to what it records).
    bool create = s.action == ToolAction::create;
    fs_config.name_max = create ? s.name_max : 0;
    fs_config.file_max = create ? s.file_max : 0;
    fs_config.attr_max = create ? s.attr_max : 0;
    fs_config.metadata_max = 0;
    // The core's own lines only when asked for (-d): the output stays the
    // tool's, and standard output stays clean for listings and JSON.
    fs_config.diag = s.debug_level > 0 ? print_core_line : nullptr;
    fs_config.diag_context = nullptr;
    size_fetch_cache(fs_config);
    size_compact_buffer(fs_config);
}

bool size_flash_image(uint32_t size) {
    flash_block_count = 0;
    return reset_flash_image(size, -1, 0, "");
}

namespace {

// The configuration the settings give, as far as the core's rules read it.
lfs_config settings_config(const ToolSettings &s) {
    lfs_config cfg{};
    cfg.read_size = s.read_size;
    cfg.prog_size = s.prog_size;
    cfg.block_size = (lfs_size_t)s.image_block_size;
    cfg.block_cycles = s.block_cycles;
    cfg.cache_size = s.cache_size;
    cfg.lookahead_size = s.lookahead_size;
    bool create = s.action == ToolAction::create;
    cfg.name_max = create ? s.name_max : 0;
    cfg.file_max = create ? s.file_max : 0;
    cfg.attr_max = create ? s.attr_max : 0;
    return cfg;
}

// The first rule of the core's configuration that the settings break, in
// the options' words, or an empty text.
std::string config_problem(const ToolSettings &s) {
    uint32_t block = (uint32_t)s.image_block_size;
    auto multiple = [](const char *what, uint32_t value, const char *of, uint32_t unit) {
        return what + std::string(" ") + std::to_string(value) +
               " is not a multiple of " + of + " " + std::to_string(unit);
    };
    std::string attr_range = "--attr-max " + std::to_string(s.attr_max) +
                             " is outside 8 to " + std::to_string(LFS_ATTR_MAX) +
                             " (the image stores 8-byte times)";
    lfs_config cfg = settings_config(s);
    int rule = LFS_RULE_NONE;
    const char *reason = "";
    if (lfs_config_check(&cfg, &rule, &reason) != 0) {
        switch (rule) {
            case LFS_RULE_READ_SIZE:
            case LFS_RULE_PROG_SIZE:
            case LFS_RULE_CACHE_SIZE:
                return "--read-size, --prog-size and --cache-size must not be 0";
            case LFS_RULE_CACHE_READ:
                return multiple("--cache-size", s.cache_size, "--read-size", s.read_size);
            case LFS_RULE_CACHE_PROG:
                return multiple("--cache-size", s.cache_size, "--prog-size", s.prog_size);
            case LFS_RULE_BLOCK_CACHE:
                return multiple("block size", block, "--cache-size", s.cache_size);
            case LFS_RULE_SKIPLIST:
                return "block size " + std::to_string(block) +
                       " is too small (at least 104)";
            case LFS_RULE_BLOCK_CYCLES:
                return "--block-cycles must not be 0 (-1 disables moving metadata)";
            case LFS_RULE_LOOKAHEAD_SIZE:
            case LFS_RULE_LOOKAHEAD_ALIGN:
                return "--lookahead-size " + std::to_string(s.lookahead_size) +
                       " is not a positive multiple of 8";
            case LFS_RULE_NAME_MAX:
                return "--name-max " + std::to_string(s.name_max) + " is above " +
                       std::to_string(LFS_NAME_MAX);
            case LFS_RULE_FILE_MAX:
                return "--file-max " + std::to_string(s.file_max) + " is above " +
                       std::to_string(LFS_FILE_MAX);
            case LFS_RULE_ATTR_MAX:
                return attr_range;
            default:
                return std::string("the core refuses the configuration: ") + reason;
        }
    }
    // Packing stores 8-byte times on the root: a rule of the tool's own.
    if (s.action == ToolAction::create && s.attr_max != 0 && s.attr_max < 8) {
        return attr_range;
    }
    return "";
}

}  // namespace

bool fs_settings_usable() {
    std::string problem = config_problem(tool_settings);
    if (!problem.empty()) {
        std::fprintf(stderr, "error: %s\n", problem.c_str());
        return false;
    }
    return true;
}

bool flash_geometry_usable() {
    int32_t block_size = tool_settings.image_block_size;
    if (block_size <= 0) {
        std::fprintf(stderr, "error: invalid block size %" PRId32 " (must be positive)\n",
                     block_size);
        return false;
    }
    size_t blocks = flash_image.size() / (size_t)block_size;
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

namespace {

// Reads `length` bytes of the descriptor from where it stands into the
// flash, for a file that cannot be read at random. False when it gave fewer.
bool read_image_whole(int fd, size_t length) {
    uint8_t *bytes = flash_image.span_to_overwrite(0, length);
    size_t got = 0;
    while (got < length) {
        ssize_t r = read(fd, bytes + got, length - got);
        if (r > 0) {
            got += (size_t)r;
        } else if (r == 0 || errno != EINTR) {
            return false;
        }
    }
    return true;
}

}  // namespace

bool load_image_file() {
    const char *path = tool_settings.image_path.c_str();
    if (tool_settings.image_size < 0) {
        std::fprintf(stderr, "error: invalid image size %" PRId32 "\n",
                     tool_settings.image_size);
        return false;
    }
    OwnedFd image{open(path, O_RDONLY | O_CLOEXEC)};
    if (image.fd < 0) {
        std::fprintf(stderr, "error: failed to open image file\n");
        return false;
    }
    struct stat st;
    bool known = fstat(image.fd, &st) == 0;
    if (known && S_ISDIR(st.st_mode)) {
        std::fprintf(stderr, "error: image file '%s' is a directory\n", path);
        return false;
    }
    // Measured before anything is sized: a requested size the file cannot
    // fill fails without allocating it.
    off_t end = lseek(image.fd, 0, SEEK_END);
    lseek(image.fd, 0, SEEK_SET);
    int32_t length = tool_settings.image_size;
    if (length != 0 && end >= 0 && end < (off_t)(length - length % 4)) {
        std::fprintf(stderr, "error: couldn't read image file\n");
        return false;
    }
    if (length == 0) {
        if (end < 0 || end > image_length_max) {
            if (end < 0) {
                std::fprintf(stderr, "error: can't find the length of image file '%s'\n",
                             path);
            } else {
                std::fprintf(stderr,
                             "error: image file '%s' is too large (%lld bytes; at most "
                             "%ld)\n",
                             path, (long long)end, image_length_max);
            }
            return false;
        }
        length = (int32_t)end;
    }
    size_t whole = (size_t)length / 4 * 4;
    // Files and block devices are read where first used; others now.
    bool random = known && end >= 0 && (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode));
    if (random) {
        return reset_flash_image((uint32_t)length, image.release(), whole,
                                 tool_settings.image_path);
    }
    if (!reset_flash_image((uint32_t)length, -1, 0, tool_settings.image_path)) {
        return false;
    }
    if (!read_image_whole(image.fd, whole)) {
        std::fprintf(stderr, "error: couldn't read image file\n");
        return false;
    }
    return true;
}

namespace {

// Mode for a new image file: what creating it with fopen would give.
mode_t new_file_mode() {
    mode_t mask = umask(0);
    umask(mask);
    return 0666 & ~mask;
}

}  // namespace

bool save_image(const std::string &path) {
    struct stat st;
    bool exists = stat(path.c_str(), &st) == 0;
    // A device or pipe is written in place; only a file is replaced.
    if (exists && !S_ISREG(st.st_mode)) {
        HostFile file(path, "wb");
        if (file.get() == nullptr) {
            std::fprintf(stderr, "error: failed to open image file\n");
            return false;
        }
        return save_image_file(file);
    }
    // Through a symbolic link the file it names is replaced, not the link.
    std::string target = path;
    char canonical[PATH_MAX];
    if (exists && realpath(path.c_str(), canonical) != nullptr) {
        target = canonical;
    }
    size_t slash = target.rfind('/');
    std::string dir = slash == std::string::npos ? "." : target.substr(0, slash + 1);
    std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    std::string temp = (slash == std::string::npos ? "" : dir) + "." + base + ".XXXXXX";
    std::vector<char> name(temp.begin(), temp.end());
    name.push_back('\0');
    int fd = mkstemp(name.data());
    HostFile file(fd < 0 ? nullptr : fdopen(fd, "wb"));
    if (file.get() == nullptr) {
        if (fd >= 0) {
            close(fd);
            unlink(name.data());
        }
        std::fprintf(stderr, "error: failed to open image file\n");
        return false;
    }
    fchmod(fd, exists ? (st.st_mode & 07777) : new_file_mode());
    if (!save_image_file(file)) {
        unlink(name.data());
        return false;
    }
    if (rename(name.data(), target.c_str()) != 0) {
        std::fprintf(stderr, "error: couldn't put the image in place as '%s': %s\n",
                     path.c_str(), std::strerror(errno));
        unlink(name.data());
        return false;
    }
    return true;
}

bool save_image_file(HostFile &file) {
    size_t whole = flash_image.size() / 4 * 4;
    // Straight to the descriptor: nothing passes through the stream's buffer.
    bool written =
        std::fflush(file.get()) == 0 && flash_image.write_to(fileno(file.get()), whole);
    bool closed = file.close();
    if (flash_image.failed()) {
        return false;  // the image file's error line is out
    }
    if (!written || !closed) {
        std::fprintf(stderr, "error: couldn't write image file '%s'\n",
                     tool_settings.image_path.c_str());
        return false;
    }
    return true;
}
