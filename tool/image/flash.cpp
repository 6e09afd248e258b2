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
#include <memory>
#include <new>
#include <string>

#include "cli/options.h"
#include "image/data_stream.h"
#include "image/flash_ahead.h"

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
                       const std::string &path, uint64_t source_offset = 0) {
    try {
        flash_image.reset(size, source, source_length, path, source_offset);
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

// Words the core owns, left unwritten here: it clears what it reads before
// use (the fetch cache its counters, the rest as records are made), so pages
// it never reaches are never touched.
struct CoreWords {
    std::unique_ptr<uint32_t[]> words;
    size_t count = 0;

    uint32_t *take(size_t n) {
        if (n != count) {
            words.reset(new uint32_t[n]);
            count = n;
        }
        return words.get();
    }
};

// The core's fetch cache: the per-block counters, then an image's sixteenth
// (at least 256 KiB, at most 4 MiB) for the pairs it remembers.
CoreWords fetch_cache;

void size_fetch_cache(lfs_config &cfg) {
    size_t pairs =
        std::min<size_t>(std::max<size_t>(flash_image.size() / 16, 256 << 10), 4 << 20);
    size_t words = (LFS_FETCH_CACHE_MIN(cfg.block_count) + pairs) / 4;
    cfg.fetch_cache_buffer = fetch_cache.take(words);
    cfg.fetch_cache_size = (lfs_size_t)(words * 4);
}

// The core's compaction buffer: four blocks, so that every log of a block
// fits with room to spare.
CoreWords compact_buffer;

void size_compact_buffer(lfs_config &cfg) {
    uint32_t *words = compact_buffer.take((size_t)cfg.block_size);
    // small, so cleared: no byte of an image can come from memory left as it was
    std::fill(words, words + cfg.block_size, 0u);
    cfg.compact_buffer = words;
    cfg.compact_buffer_size = (lfs_size_t)(cfg.block_size * 4);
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
    source_offset_ = 0;
    path_.clear();
    failed_ = false;
    small_reads_direct_ = false;
}

void RamFlash::reset(size_t size, int source, size_t source_length,
                     const std::string &path, uint64_t source_offset) {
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
    source_offset_ = source_offset;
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
    read_source(off, n, memory_.data() + off);
    std::memset(&filled_[first], 1, count);
    parts_filled_ += count;
    return !failed_;
}

// Copies the image file's bytes [off, off + n) to `out`, 0xff past its
// loaded length; after a failure (its line printed) 0xff where it gave none.
void RamFlash::read_source(size_t off, size_t n, uint8_t *out) {
    size_t want = off < source_length_ ? std::min(n, source_length_ - off) : 0;
    size_t got = 0;
    while (!failed_ && got < want) {
        ssize_t r =
            pread(source_, out + got, want - got, (off_t)(source_offset_ + off + got));
        if (r > 0) {
            got += (size_t)r;
        } else if (r == 0) {
            report_read_failure("it became shorter while in use");
        } else if (errno != EINTR) {
            report_read_failure(std::strerror(errno));
        }
    }
    std::memset(out + got, 0xff, n - got);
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

bool RamFlash::read(size_t off, size_t len, bool block_start, uint8_t *out) {
    constexpr size_t small_read = 64;
    size_t part = off / part_size;
    if (small_reads_direct_ && block_start && len <= small_read && !filled_[part] &&
        (off + len - 1) / part_size == part && source_ >= 0 && !failed_) {
        read_source(off, len, out);
        return !failed_;
    }
    const uint8_t *bytes = span(off, len);
    if (bytes == nullptr) {
        return false;
    }
    std::memcpy(out, bytes, len);
    return true;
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

bool RamFlash::write_over_erased(int fd, size_t length) {
    for (size_t off = 0; off < length;) {
        size_t part = off / part_size;
        if (!filled_[part] && off < source_length_) {
            size_t file_parts = (source_length_ - off + part_size - 1) / part_size;
            fill_parts(part, std::min(unfilled_run(part), file_parts));
        }
        if (failed_) {
            return false;
        }
        // a run of parts in use or of 0xff (every part of the file is in use now)
        bool used = filled_[part];
        size_t end = part + 1;
        while (end * part_size < length && filled_[end] == used) {
            end++;
        }
        size_t n = std::min(end * part_size, length) - off;
        if (used && !write_all_at(fd, memory_.data() + off, n, (off_t)off)) {
            return false;
        }
        off += n;
    }
    return true;
}

// Once the image file has failed, every call fails: its bytes are no longer
// those of the image.
int flash_read(const lfs_config *c, lfs_block_t block, lfs_off_t off, void *buffer,
               lfs_size_t size) {
    return flash_image.read(flash_address(c, block, off), size, off == 0,
                            (uint8_t *)buffer)
               ? 0
               : flash_device_error;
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

uint64_t flash_syncs = 0;

int flash_sync(const lfs_config *) {
    flash_syncs++;
    return 0;
}

namespace {
// The core's diagnostic lines: standard error, one line each.
void print_core_line(void *, int, const char *line) {
    std::fprintf(stderr, "%s\n", line);
}
}  // namespace

lfs_self_checks *fs_self_checks = nullptr;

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
    fs_config.checks = fs_self_checks;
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

// The name of the image file in messages.
std::string image_file_name() {
    const std::string &path = tool_settings.image_path;
    return path == "-" ? "standard input" : "image file '" + path + "'";
}

void report_offset_past_end(uint64_t length) {
    std::fprintf(stderr,
                 "error: offset %" PRIu64 " is past the end of %s (%" PRIu64 " bytes)\n",
                 tool_settings.image_offset, image_file_name().c_str(), length);
}

// Reads up to `limit` bytes of the descriptor from where it stands into
// `bytes`, after skipping `skip`; false with errno set when a read failed.
// `*skipped` tells how many of `skip` the stream held.
bool read_stream(int fd, uint64_t skip, size_t limit, std::vector<uint8_t> &bytes,
                 uint64_t *skipped) {
    std::vector<uint8_t> chunk((size_t)1 << 20);
    *skipped = 0;
    for (;;) {
        size_t want = chunk.size();
        if (*skipped < skip) {
            want = (size_t)std::min<uint64_t>(want, skip - *skipped);
        } else {
            want = std::min(want, limit - bytes.size());
            if (want == 0) {
                return true;
            }
        }
        ssize_t r = read(fd, chunk.data(), want);
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r <= 0) {
            return r == 0;
        }
        if (*skipped < skip) {
            *skipped += (uint64_t)r;
        } else {
            bytes.insert(bytes.end(), chunk.data(), chunk.data() + r);
        }
    }
}

// A file that cannot be read at random (a pipe, standard input): read whole
// now, image_offset bytes skipped, up to image_size or its end.
bool load_image_stream(int fd) {
    const ToolSettings &s = tool_settings;
    size_t whole_size = (size_t)s.image_size / 4 * 4;
    size_t limit = s.image_size != 0 ? whole_size : (size_t)image_length_max + 1;
    std::vector<uint8_t> bytes;
    uint64_t skipped = 0;
    if (!read_stream(fd, s.image_offset, limit, bytes, &skipped)) {
        std::fprintf(stderr, "error: couldn't read %s: %s\n", image_file_name().c_str(),
                     std::strerror(errno));
        return false;
    }
    if (skipped < s.image_offset || (s.image_offset_set && bytes.empty())) {
        report_offset_past_end(skipped + bytes.size());
        return false;
    }
    if (s.image_size != 0 && bytes.size() < whole_size) {
        std::fprintf(stderr, "error: can't read %" PRId32 " bytes of %s: it holds %zu\n",
                     s.image_size, image_file_name().c_str(), bytes.size());
        return false;
    }
    if (bytes.size() > (size_t)image_length_max) {
        std::fprintf(stderr, "error: %s holds more than %ld bytes\n",
                     image_file_name().c_str(), image_length_max);
        return false;
    }
    uint32_t length = s.image_size != 0 ? (uint32_t)s.image_size : (uint32_t)bytes.size();
    if (!reset_flash_image(length, -1, 0, s.image_path)) {
        return false;
    }
    size_t whole = bytes.size() / 4 * 4;
    if (whole != 0) {
        std::memcpy(flash_image.span_to_overwrite(0, whole), bytes.data(), whole);
    }
    return true;
}

}  // namespace

bool load_image_file() {
    const ToolSettings &s = tool_settings;
    const char *path = s.image_path.c_str();
    if (s.image_size < 0) {
        std::fprintf(stderr, "error: invalid image size %" PRId32 "\n", s.image_size);
        return false;
    }
    bool from_stdin = s.image_path == "-";
    OwnedFd image{from_stdin ? fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0)
                             : open(path, O_RDONLY | O_CLOEXEC)};
    if (image.fd < 0) {
        std::fprintf(stderr, "error: can't open image file '%s': %s\n", path,
                     std::strerror(errno));
        return false;
    }
    struct stat st;
    bool known = fstat(image.fd, &st) == 0;
    if (known && S_ISDIR(st.st_mode)) {
        std::fprintf(stderr, "error: image file '%s' is a directory\n", path);
        return false;
    }
    off_t end = lseek(image.fd, 0, SEEK_END);
    // Files and block devices are read where first used; others now.
    bool random = known && end >= 0 && (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode));
    if (!random) {
        return load_image_stream(image.fd);
    }
    uint64_t offset = s.image_offset;
    if (s.image_offset_set && (uint64_t)end <= offset) {
        report_offset_past_end((uint64_t)end);
        return false;
    }
    uint64_t available = (uint64_t)end - offset;
    // Measured before anything is sized: a requested size the file cannot
    // fill fails without allocating it.
    int32_t length = s.image_size;
    if (length != 0 && available < (uint64_t)(length - length % 4)) {
        std::fprintf(stderr,
                     "error: can't read %" PRId32
                     " bytes of image file '%s': it holds %llu\n",
                     length, path, (unsigned long long)available);
        return false;
    }
    if (length == 0) {
        if (available > (uint64_t)image_length_max && !s.image_offset_set) {
            std::fprintf(stderr,
                         "error: image file '%s' is too large (%lld bytes; at most "
                         "%ld)\n",
                         path, (long long)end, image_length_max);
            return false;
        }
        // In a dump an image is no longer than the largest image.
        length = (int32_t)std::min<uint64_t>(available, (uint64_t)image_length_max);
    }
    size_t whole = (size_t)length / 4 * 4;
    return reset_flash_image((uint32_t)length, image.release(), whole, s.image_path,
                             offset);
}

namespace {

// Mode for a new image file: what creating it with fopen would give.
mode_t new_file_mode() {
    mode_t mask = umask(0);
    umask(mask);
    return 0666 & ~mask;
}

// Bytes of flash_image that make the image file: all of it, or of a loaded
// image written back into a larger file only its file system's blocks.
size_t image_bytes_to_save() {
    size_t length = flash_image.size();
    uint64_t fs_bytes =
        (uint64_t)flash_block_count * (uint32_t)tool_settings.image_block_size;
    if (tool_settings.image_offset_set && flash_block_count != 0 && fs_bytes < length) {
        length = (size_t)fs_bytes;
    }
    return length / 4 * 4;
}

// Writes `length` bytes of the erase value to `fd`; false with errno set.
bool write_erased(int fd, uint64_t length) {
    std::vector<uint8_t> erased((size_t)std::min<uint64_t>(length, 1u << 20),
                                tool_settings.erase_value);
    while (length > 0) {
        size_t n = (size_t)std::min<uint64_t>(length, erased.size());
        if (!write_all(fd, erased.data(), n)) {
            return false;
        }
        length -= n;
    }
    return true;
}

// Copies all of `from` to the start of `to`; false with errno set.
bool copy_file_bytes(int from, int to) {
    std::vector<uint8_t> chunk((size_t)4 << 20);
    for (off_t at = 0;;) {
        ssize_t n = pread(from, chunk.data(), chunk.size(), at);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return n == 0;
        }
        if (!write_all(to, chunk.data(), (size_t)n)) {
            return false;
        }
        at += n;
    }
}

// Writes the image bytes to `fd` where it stands, then the flash error or
// the write error as one line. False after that line.
bool write_image_bytes(int fd, size_t length, const char *where) {
    bool written = flash_image.write_to(fd, length);
    if (flash_image.failed()) {
        return false;  // the image file's error line is out
    }
    if (!written) {
        std::fprintf(stderr, "error: couldn't write the image to %s: %s\n", where,
                     std::strerror(errno));
        return false;
    }
    return true;
}

// The image on standard output, after image_offset bytes of the erase value.
bool save_image_to_stdout() {
    int fd = claim_stdout_for_data();
    if (fd < 0) {
        return false;
    }
    if (!write_erased(fd, tool_settings.image_offset)) {
        std::fprintf(stderr, "error: couldn't write the image to standard output: %s\n",
                     std::strerror(errno));
        return false;
    }
    return write_image_bytes(fd, image_bytes_to_save(), "standard output");
}

// The file a new image replaces for `path` (the file a symbolic link names,
// when `path` is one), with its directory ("" or ending in "/") and name.
struct ImageTarget {
    std::string path;
    std::string dir;
    std::string base;
};

ImageTarget image_target(const std::string &path, bool exists) {
    ImageTarget t;
    t.path = path;
    char canonical[PATH_MAX];
    if (exists && realpath(path.c_str(), canonical) != nullptr) {
        t.path = canonical;
    }
    size_t slash = t.path.rfind('/');
    t.dir = slash == std::string::npos ? "" : t.path.substr(0, slash + 1);
    t.base = slash == std::string::npos ? t.path : t.path.substr(slash + 1);
    return t;
}

// A new file beside `path` (the file a symbolic link names, when `path` is
// one) that can be renamed over it: its descriptor, with *target and *temp
// set; -1 after an error line.
int open_file_beside(const std::string &path, bool exists, std::string *target,
                     std::string *temp) {
    ImageTarget t = image_target(path, exists);
    *target = t.path;
    const std::string &dir = t.dir;
    const std::string &base = t.base;
    std::string pattern = dir + "." + base + ".XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    int fd = mkstemp(name.data());
    if (fd < 0) {
        std::fprintf(stderr, "error: can't make a new image file in '%s': %s\n",
                     dir.empty() ? "." : dir.c_str(), std::strerror(errno));
        return -1;
    }
    *temp = name.data();
    return fd;
}

// Puts the finished file `temp` in place of `target`; false after an error
// line (the new file removed).
bool put_in_place(const std::string &temp, const std::string &target,
                  const std::string &path) {
    if (rename(temp.c_str(), target.c_str()) != 0) {
        std::fprintf(stderr, "error: couldn't put the image in place as '%s': %s\n",
                     path.c_str(), std::strerror(errno));
        unlink(temp.c_str());
        return false;
    }
    return true;
}

// The new image file made ahead, once packing is done.
ImageFileAhead image_file_ahead;

// Saves into the file made ahead for `path`: true with *saved set when that
// was done (false after an error line); false with *saved unset when it
// could not be used, nothing reported and nothing left named.
bool save_into_file_ahead(const std::string &path, bool exists, const struct stat &st,
                          bool *saved) {
    ImageTarget t = image_target(path, exists);
    size_t whole = flash_image.size() / 4 * 4;
    int fd = image_file_ahead.finish(t.dir, whole);
    *saved = false;
    if (fd < 0) {
        return false;
    }
    bool written = flash_image.write_over_erased(fd, whole);
    if (flash_image.failed()) {
        image_file_ahead.drop();
        *saved = true;
        return false;  // the image file's error line is out
    }
    std::string temp;
    fchmod(fd, exists ? (st.st_mode & 07777) : new_file_mode());
    if (!written || !image_file_ahead.name(t.dir, t.base, &temp)) {
        image_file_ahead.drop();
        return false;
    }
    *saved = true;
    errno = 0;
    if (!image_file_ahead.drop()) {
        int failure = errno;
        unlink(temp.c_str());
        std::fprintf(stderr, "error: can't write image file '%s': %s\n",
                     tool_settings.image_path.c_str(),
                     failure != 0 ? std::strerror(failure) : "short write");
        return false;
    }
    return put_in_place(temp, t.path, path);
}

bool save_whole_image(const std::string &path, bool exists, const struct stat &st) {
    bool saved = false;
    bool ahead = save_into_file_ahead(path, exists, st, &saved);
    if (saved) {
        return ahead;
    }
    std::string target;
    std::string temp;
    int fd = open_file_beside(path, exists, &target, &temp);
    HostFile file(fd < 0 ? nullptr : fdopen(fd, "wb"));
    if (file.get() == nullptr) {
        if (fd >= 0) {
            int saved = errno;
            close(fd);
            unlink(temp.c_str());
            std::fprintf(stderr, "error: can't write a new image file beside '%s': %s\n",
                         path.c_str(), std::strerror(saved));
        }
        return false;
    }
    fchmod(fd, exists ? (st.st_mode & 07777) : new_file_mode());
    if (!save_image_file(file)) {
        unlink(temp.c_str());
        return false;
    }
    return put_in_place(temp, target, path);
}

// The image at image_offset of the file at `path`: a device in place,
// otherwise a copy of the file (or erased bytes before the offset, for a
// new file) with the image written in, renamed into place.
bool save_image_range(const std::string &path, bool exists, const struct stat &st) {
    uint64_t offset = tool_settings.image_offset;
    size_t length = image_bytes_to_save();
    if (exists && !S_ISREG(st.st_mode)) {
        OwnedFd device{open(path.c_str(), O_WRONLY | O_CLOEXEC)};
        if (device.fd < 0 || lseek(device.fd, (off_t)offset, SEEK_SET) < 0) {
            std::fprintf(stderr, "error: can't open image file '%s': %s\n", path.c_str(),
                         std::strerror(errno));
            return false;
        }
        return write_image_bytes(device.fd, length, path.c_str()) &&
               close(device.release()) == 0;
    }
    if (exists && !image_file_holds_range(path, length)) {
        return false;
    }
    std::string target;
    std::string temp;
    OwnedFd fd{open_file_beside(path, exists, &target, &temp)};
    if (fd.fd < 0) {
        return false;
    }
    fchmod(fd.fd, exists ? (st.st_mode & 07777) : new_file_mode());
    OwnedFd old{exists ? open(path.c_str(), O_RDONLY | O_CLOEXEC) : -1};
    bool prepared = exists ? old.fd >= 0 && copy_file_bytes(old.fd, fd.fd)
                           : write_erased(fd.fd, offset);
    if (!prepared || lseek(fd.fd, (off_t)offset, SEEK_SET) < 0) {
        std::fprintf(stderr, "error: couldn't copy image file '%s': %s\n", path.c_str(),
                     std::strerror(errno));
        unlink(temp.c_str());
        return false;
    }
    if (!write_image_bytes(fd.fd, length, path.c_str()) || close(fd.release()) != 0) {
        unlink(temp.c_str());
        return false;
    }
    return put_in_place(temp, target, path);
}

}  // namespace

bool image_file_holds_range(const std::string &path, uint64_t length) {
    struct stat st;
    if (path == "-" || stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return true;
    }
    uint64_t offset = tool_settings.image_offset;
    uint64_t size = (uint64_t)st.st_size;
    if (offset >= size) {
        report_offset_past_end(size);
        return false;
    }
    if (size - offset < length) {
        std::fprintf(stderr,
                     "error: image file '%s' of %" PRIu64
                     " bytes is too short for an image of %" PRIu64
                     " bytes at offset %" PRIu64 "\n",
                     path.c_str(), size, length, offset);
        return false;
    }
    return true;
}

bool save_image(const std::string &path) {
    if (path == "-") {
        return save_image_to_stdout();
    }
    struct stat st;
    bool exists = stat(path.c_str(), &st) == 0;
    if (tool_settings.image_offset_set) {
        return save_image_range(path, exists, st);
    }
    // A device or pipe is written in place; only a file is replaced.
    if (exists && !S_ISREG(st.st_mode)) {
        HostFile file(path, "wb");
        if (file.get() == nullptr) {
            std::fprintf(stderr, "error: can't open image file '%s' for writing: %s\n",
                         path.c_str(), std::strerror(errno));
            return false;
        }
        return save_image_file(file);
    }
    return save_whole_image(path, exists, st);
}

void prepare_image_file(const std::string &path) {
    struct stat st;
    bool exists = stat(path.c_str(), &st) == 0;
    if (path == "-" || tool_settings.image_offset_set ||
        (exists && !S_ISREG(st.st_mode))) {
        return;
    }
    image_file_ahead.start(image_target(path, exists).dir, flash_image.size() / 4 * 4);
}

void drop_prepared_image_file() {
    image_file_ahead.drop();
}

bool save_image_file(HostFile &file) {
    size_t whole = flash_image.size() / 4 * 4;
    // Straight to the descriptor: nothing passes through the stream's buffer.
    errno = 0;
    bool written =
        std::fflush(file.get()) == 0 && flash_image.write_to(fileno(file.get()), whole);
    int saved = errno;
    bool closed = file.close();
    if (written && !closed) {
        saved = errno;
    }
    if (flash_image.failed()) {
        return false;  // the image file's error line is out
    }
    if (!written || !closed) {
        std::fprintf(stderr, "error: can't write image file '%s': %s\n",
                     tool_settings.image_path.c_str(),
                     saved != 0 ? std::strerror(saved) : "short write");
        return false;
    }
    return true;
}
