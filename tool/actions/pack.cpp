// Packing: the plan of the host tree (or list) checked against the image's
// limits, then added to the RAM flash file by file with its directories and
// times. The image file is written, by rename into place, only when every
// entry was packed; a tree that does not fit is measured in a larger RAM
// flash to say how large the image must be.
#include "actions/pack.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <set>
#include <unordered_map>
#include <vector>

#include "actions/depfile.h"
#include "actions/pack_plan.h"
#include "actions/pack_readers.h"
#include "cli/number_text.h"
#include "cli/options.h"
#include "image/flash.h"
#include "image/fs_lifecycle.h"
#include "image/host_dirs.h"
#include "image/host_file.h"
#include "lfs_readout.h"
#include "read/name_text.h"
#include "read/time_attr.h"

namespace {

constexpr size_t copy_chunk = 64 * 1024;

// Host files are read ahead up to this many bytes each (a whole number of
// chunks), and at most this many bytes are read ahead in all.
constexpr size_t read_ahead_file_bytes = 4 * copy_chunk;
constexpr size_t read_ahead_bytes = (size_t)4 << 20;

// Largest RAM flash create measures a tree in that did not fit.
constexpr uint64_t measure_bytes_max = 1u << 30;

// Set while create measures in a larger RAM flash: nothing is printed.
bool pack_muted = false;

// Host files by their paths of any length, in the plan's order.
HostPathOpener host_files;

// Lines of packing: progress on standard output (not with --quiet), errors
// on standard error; neither while measuring.
__attribute__((format(printf, 1, 2))) void progress(const char *format, ...) {
    if (pack_muted || tool_settings.quiet) {
        return;
    }
    va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
}

__attribute__((format(printf, 1, 2))) void report(const char *format, ...) {
    if (pack_muted) {
        return;
    }
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
}

// One error line: what failed on which host file, and the system's reason
// (`err`; 0 when the file ended early).
void report_host_error(const char *what, const std::string &host_path, int err) {
    report("error: %s '%s': %s\n", what, name_text(host_path).c_str(),
           err != 0 ? std::strerror(err) : "it ended before its size");
}

// Debug lines are asked for, so --quiet keeps them.
__attribute__((format(printf, 1, 2))) void debug_note(const char *format, ...) {
    if (pack_muted || tool_settings.debug_level <= 0) {
        return;
    }
    va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
}

// What packing learnt: the first core call that found no space, and the
// totals for the summary.
struct PackState {
    bool no_space = false;
    std::string no_space_path;
    uint64_t files = 0;
    uint64_t content_bytes = 0;
};
PackState pack_state;

// Notes a failed core call on `path`; running out of space stops packing.
// True for that case, whose one line (what the tree needs) comes at the end.
bool note_core_error(int err, const std::string &path) {
    if (err != LFS_ERR_NOSPC) {
        return false;
    }
    if (!pack_state.no_space) {
        pack_state.no_space = true;
        pack_state.no_space_path = path.empty() ? "/" : path;
    }
    return true;
}

// While measuring, a file's content past its first block is not written:
// its further blocks are counted by the skip-list's arithmetic instead, so
// measuring costs the memory of the metadata, not of the content.
uint64_t measure_extra_blocks = 0;

// Blocks of a skip-list file of `size` bytes in the mounted image.
uint64_t content_blocks(uint64_t size) {
    if (size == 0) {
        return 0;
    }
    return lfs_inspect_ctz_count(&fs_config, (lfs_size_t)size);
}

// A file stays inline while it is no larger than this (the core's rule).
long inline_bytes_max() {
    return (long)lfs_inline_max(&fs_config);
}

int64_t host_clock() {
    return (int64_t)time(nullptr);
}

// SOURCE_DATE_EPOCH when set: the creation time, and the latest file time
// stored.
bool epoch_set = false;
int64_t epoch_seconds = 0;

// Reads SOURCE_DATE_EPOCH; false after an error line when it is not a
// non-negative decimal number of seconds.
bool read_source_date_epoch() {
    epoch_set = false;
    const char *text = std::getenv("SOURCE_DATE_EPOCH");
    if (text == nullptr) {
        return true;
    }
    int64_t value = 0;
    bool valid = *text != '\0';
    for (const char *p = text; valid && *p != '\0'; p++) {
        if (*p < '0' || *p > '9' || value > (INT64_MAX - (*p - '0')) / 10) {
            valid = false;
        } else {
            value = value * 10 + (*p - '0');
        }
    }
    if (!valid) {
        std::fprintf(stderr,
                     "error: SOURCE_DATE_EPOCH must be a non-negative decimal number of "
                     "seconds, not '%s'\n",
                     text);
        return false;
    }
    epoch_set = true;
    epoch_seconds = value;
    return true;
}

// The bytes stored for a host file time: its low 32 bits.
void encode_file_time(int64_t mtime, uint8_t out[time_attr_width]) {
    if (epoch_set && mtime > epoch_seconds) {
        mtime = epoch_seconds;
    }
    time_attr_encode((uint32_t)(uint64_t)mtime, out, time_attr_width);
}

// Image paths for which lfs_mkdir answered 0 or LFS_ERR_EXIST during the
// mount numbered known_paths_generation. A create removes, renames and moves
// nothing, so lfs_mkdir of such a path again would only look the entry up
// and answer LFS_ERR_EXIST, writing nothing; the one repair it could begin
// with (orphans left by a failed call) is made as well by the next call that
// writes (every one repairs first). The image bytes stay those of calling it.
std::set<std::string> known_paths;
unsigned known_paths_generation = 0;

// What packing that gathers the times (not pack_stamps_each_entry) knows of
// a directory below the root, by image path.
struct DirStamp {
    size_t last = 0;         // index of the last plan entry beneath it
    bool predicted = false;  // `time`: that entry's time as the plan saw it
    bool stored = false;     // the directory was made with `time`
    uint8_t time[time_attr_width] = {};
};
using DirStamps = std::unordered_map<std::string, DirStamp>;

// Where packing works on an entry: through the open handle of the file it
// is, by `name` through the open handle of its parent (the root by "."
// through its own), or by its image path from the root where no handle is
// at hand. `path` names it in messages.
struct EntryPlace {
    lfs_file_t *file = nullptr;
    lfs_dir_t *parent = nullptr;
    const char *name = nullptr;
    std::string path;
};

// Stores `t` and then `c` on the entry; false after an error line.
bool set_times(const EntryPlace &place, const uint8_t *value, lfs_size_t size) {
    for (uint8_t type : {time_attr_modified, time_attr_created}) {
        int err;
        if (place.file != nullptr) {
            err = lfs_file_setattr(&fs_instance, place.file, type, value, size);
        } else if (place.parent != nullptr) {
            err = lfs_dir_setattr(&fs_instance, place.parent, place.name, type, value,
                                  size);
        } else {
            pack_path_lookups++;
            err = lfs_setattr(&fs_instance, place.path.c_str(), type, value, size);
        }
        if (err < 0) {
            if (!note_core_error(err, place.path)) {
                report("error: can't store the time of '%s' in the image (error %d)\n",
                       place.path.empty() ? "/" : place.path.c_str(), err);
            }
            return false;
        }
    }
    return true;
}

// Stores `t` and `c` on the entry in one commit where it is reached through
// its parent's handle; otherwise as set_times does. False after an error line.
bool set_times_together(const EntryPlace &place, const uint8_t *value, lfs_size_t size) {
    if (place.parent == nullptr || place.file != nullptr) {
        return set_times(place, value, size);
    }
    uint8_t *bytes = const_cast<uint8_t *>(value);  // only read by the core
    const lfs_attr attrs[] = {{time_attr_modified, bytes, size},
                              {time_attr_created, bytes, size}};
    int err = lfs_dir_setattrs(&fs_instance, place.parent, place.name, attrs, 2);
    if (err < 0) {
        note_core_error(err, place.path);
        report("error: can't store the time of '%s' in the image (error %d)\n",
               place.path.empty() ? "/" : place.path.c_str(), err);
        return false;
    }
    return true;
}

// The names of an image path "/a/b" ({"a", "b"}); false for a path in any
// other spelling (no leading "/", empty, "." or ".." components), which is
// then worked on by path so that the core resolves it as it always has.
bool split_image_path(const std::string &image_path, std::vector<std::string> *names) {
    names->clear();
    if (image_path.empty() || image_path[0] != '/') {
        return false;
    }
    size_t start = 1;
    for (;;) {
        size_t end = std::min(image_path.find('/', start), image_path.size());
        std::string name = image_path.substr(start, end - start);
        if (name.empty() || name == "." || name == "..") {
            return false;
        }
        names->push_back(name);
        if (end == image_path.size()) {
            return true;
        }
        start = end + 1;
    }
}

// Open handles on the directories from the root down to those of the entry
// packed last, so that the next entries of the same directories are worked
// on through them instead of by path. The core keeps every open handle
// current across the commits, splits and relocations of its pairs.
class DirChain {
  public:
    // The handle of the directory named by the first `depth` of `names` (0:
    // the root), opening what differs from the chain through the parent's
    // handle; null when one does not open (the caller then works by path and
    // meets the core's own error).
    lfs_dir_t *reach(const std::vector<std::string> &names, size_t depth) {
        if (generation_ != fs_mount_generation) {
            // a new mount starts with no open handles
            open_.clear();
            names_.clear();
            generation_ = fs_mount_generation;
        }
        size_t keep = 0;
        while (keep < names_.size() && keep < names.size() &&
               names_[keep] == names[keep]) {
            keep++;
        }
        truncate(keep);
        if (open_.empty()) {
            auto root = std::make_unique<lfs_dir_t>();
            pack_path_lookups++;
            if (lfs_dir_open(&fs_instance, root.get(), "/") < 0) {
                return nullptr;
            }
            open_.push_back(std::move(root));
        }
        while (open_.size() <= depth) {
            const std::string &name = names[open_.size() - 1];
            auto child = std::make_unique<lfs_dir_t>();
            if (lfs_dir_dir_open(&fs_instance, open_.back().get(), child.get(),
                                 name.c_str()) < 0) {
                return nullptr;
            }
            open_.push_back(std::move(child));
            names_.push_back(name);
        }
        return open_[depth].get();
    }

    // Closes every handle; before the instance is unmounted.
    void close() {
        if (generation_ == fs_mount_generation) {
            truncate(0);
            if (!open_.empty()) {
                lfs_dir_close(&fs_instance, open_.back().get());
            }
        }
        open_.clear();
        names_.clear();
    }

  private:
    // Keeps the root and the first `depth` directories below it open.
    void truncate(size_t depth) {
        while (names_.size() > depth) {
            lfs_dir_close(&fs_instance, open_.back().get());
            open_.pop_back();
            names_.pop_back();
        }
    }

    std::vector<std::unique_ptr<lfs_dir_t>> open_;  // [0] the root
    std::vector<std::string> names_;                // [i] the name of open_[i + 1]
    unsigned generation_ = 0;
};
DirChain pack_dirs;

// The place of the entry named by the first `depth` of `names` (0: the
// root), of image path `path`; with `by_path` it is worked on by path.
EntryPlace place_of(const std::vector<std::string> &names, size_t depth,
                    const std::string &path, bool by_path) {
    EntryPlace place;
    place.path = path;
    if (!by_path) {
        place.parent = pack_dirs.reach(names, depth == 0 ? 0 : depth - 1);
        place.name = depth == 0 ? "." : names[depth - 1].c_str();
    }
    return place;
}

// lfs_mkdir, left out where its answer is known to be LFS_ERR_EXIST. With
// `stamps` a directory below the root (at `depth` of the plain `names`) is
// made through its parent's handle, with the time it will keep when that
// time is known.
int make_image_dir(const std::string &dir, const std::vector<std::string> &names,
                   size_t depth, DirStamps *stamps) {
    if (known_paths_generation != fs_mount_generation) {
        known_paths.clear();
        known_paths_generation = fs_mount_generation;
    }
    if (known_paths.count(dir) != 0) {
        return LFS_ERR_EXIST;
    }
    int err;
    EntryPlace place;
    if (stamps != nullptr && depth > 0) {
        place = place_of(names, depth, dir, false);
    }
    if (place.parent != nullptr) {
        auto it = stamps->find(dir);
        DirStamp *stamp = it == stamps->end() ? nullptr : &it->second;
        bool with_time = stamp != nullptr && stamp->predicted;
        const lfs_attr times[] = {
            {time_attr_modified, with_time ? stamp->time : nullptr, time_attr_width},
            {time_attr_created, with_time ? stamp->time : nullptr, time_attr_width}};
        err = lfs_dir_mkdir(&fs_instance, place.parent, place.name, times,
                            with_time ? 2 : 0);
        if (err == 0 && with_time) {
            stamp->stored = true;
        }
    } else {
        pack_path_lookups++;
        err = lfs_mkdir(&fs_instance, dir.c_str());
    }
    if (err == 0 || err == LFS_ERR_EXIST) {
        known_paths.insert(dir);
    }
    return err;
}

// Hands `size` bytes to the core: one call per byte while the file may still
// be inline (so it moves into a block at the same byte as when written one
// at a time), then the rest in one call. The core lays out cache and blocks
// the same either way, and after a failure its position is just before the
// byte that failed. Negative: the core's error.
int32_t write_piece(lfs_file_t *file, const uint8_t *data, size_t size) {
    size_t i = 0;
    for (; i < size && (long)lfs_file_tell(&fs_instance, file) < inline_bytes_max();
         i++) {
        int32_t written = lfs_file_write(&fs_instance, file, &data[i], 1);
        if (written < 0) {
            return written;
        }
    }
    if (i == size) {
        return 0;
    }
    int32_t written =
        lfs_file_write(&fs_instance, file, &data[i], (lfs_size_t)(size - i));
    return written < 0 ? written : 0;
}

// Copies `length` bytes of the host file into the open image file in
// bounded chunks: those read ahead first, then the rest from the file. False
// after the messages of a failed read or write.
bool copy_content(HostRead &host, lfs_file_t *file, long length, const std::string &path,
                  const std::string &host_path) {
    static std::vector<uint8_t> buffer(copy_chunk);
    size_t ahead = 0;  // bytes of host.bytes handed over
    long left = length;
    while (left > 0) {
        size_t want = (size_t)std::min<long>(left, (long)buffer.size());
        const uint8_t *data = buffer.data();
        size_t got = 0;
        int read_err = host.read_err;
        if (ahead < host.bytes.size() || host.rest == nullptr) {
            got = std::min(want, host.bytes.size() - ahead);
            data = host.bytes.data() + ahead;
            ahead += got;
            if (host.rest != nullptr) {
                want = got;  // the next bytes come from the file
            }
        } else {
            got = read_host_bytes(host.rest->fd, buffer.data(), want, &read_err);
        }
        int32_t err = write_piece(file, data, got);
        if (err < 0) {
            if (!note_core_error(err, path)) {
                report("error: can't write '%s' in the image (error %" PRId32 ")\n",
                       path.c_str(), err);
            }
            debug_note("data left: %ld\n",
                       length - (long)lfs_file_tell(&fs_instance, file));
            return false;
        }
        left -= (long)got;
        if (got < want) {
            report_host_error("can't read", host_path, read_err);
            return false;
        }
    }
    return true;
}

// Makes every directory on `image_path` up to its last "/" (the root "" too);
// with `through_end` also `image_path` itself. Without `stamps` each is
// stamped with `time` on the way, through its parent's handle when the path
// has the plain spelling `names` (`by_path` false), by path otherwise; with
// them, new ones are made with the times `stamps` predicts.
bool make_parents(const std::string &image_path, const std::vector<std::string> &names,
                  bool by_path, const uint8_t time[time_attr_width], bool through_end,
                  DirStamps *stamps) {
    size_t slash = image_path.find('/');
    for (size_t depth = 0;; depth++) {
        bool last = slash == std::string::npos;
        if (last && !through_end) {
            return true;
        }
        std::string dir = last ? image_path : image_path.substr(0, slash);
        int err = make_image_dir(dir, names, depth, by_path ? nullptr : stamps);
        if (err < 0 && err != LFS_ERR_EXIST) {
            if (!note_core_error(err, dir)) {
                report("error: can't make directory '%s' in the image (error %d)\n",
                       dir.c_str(), err);
            }
            return false;
        }
        if (stamps == nullptr &&
            !set_times(place_of(names, depth, dir, by_path), time, time_attr_width)) {
            return false;
        }
        if (last) {
            return true;
        }
        slash = image_path.find('/', slash + 1);
    }
}

// An empty directory with its own time (left in `dir_time`); without
// `stamps` it and its parents are stamped with that time here.
bool add_directory(const std::string &image_path, int64_t mtime, DirStamps *stamps,
                   uint8_t dir_time[time_attr_width]) {
    encode_file_time(mtime, dir_time);
    std::vector<std::string> names;
    bool by_path = !split_image_path(image_path, &names);
    return make_parents(image_path, names, by_path, dir_time, true, stamps);
}

// Longest path component of `path` beyond the name limit, or npos.
bool name_too_long(const std::string &path, size_t limit, std::string *prefix) {
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) {
            end = path.size();
        }
        if (end - start > limit) {
            *prefix = path.substr(0, end);
            return true;
        }
        start = end + 1;
    }
    return false;
}

// Every name of the plan within the image's name limit and every file within
// its file limit; otherwise one line per offending path and false.
bool plan_fits_limits(const PackPlan &plan) {
    size_t name_limit =
        tool_settings.name_max != 0 ? tool_settings.name_max : LFS_NAME_MAX;
    uint64_t file_limit =
        tool_settings.file_max != 0 ? tool_settings.file_max : LFS_FILE_MAX;
    std::set<std::string> reported;
    bool fits = true;
    for (const PackEntry &e : plan.entries) {
        std::string offending;
        if (name_too_long(e.image_path, name_limit, &offending)) {
            if (reported.insert(offending).second) {
                std::fprintf(stderr,
                             "error: name in '%s' is longer than the image's name limit "
                             "of %zu bytes\n",
                             offending.c_str(), name_limit);
            }
            fits = false;
            continue;
        }
        if (e.is_dir) {
            continue;
        }
        struct stat st;
        int64_t size = e.size;
        if (size < 0 && host_files.stat(e.host_path, &st)) {
            size = (int64_t)st.st_size;
        }
        if (size >= 0 && (uint64_t)size > file_limit) {
            std::fprintf(
                stderr,
                "error: '%s' of %lld bytes is larger than the image's file limit "
                "of %" PRIu64 " bytes\n",
                e.image_path.c_str(), (long long)size, file_limit);
            fits = false;
        }
    }
    return fits;
}

// Formats the RAM flash and packs the plan into it, the root stamped last.
// True with the instance still mounted; false after the error lines (packing
// stops at the first entry that finds no space, and in list mode at the first
// failure).
bool pack_plan(const PackPlan &plan, bool from_list) {
    if (!fs_format_and_mount()) {
        report("error: can't make a file system of %" PRIu32 " blocks of %" PRId32
               " bytes in image file '%s' (%s)\n",
               fs_config.block_count, tool_settings.image_block_size,
               tool_settings.image_path.c_str(), fs_failure_cause(fs_last_error));
        return false;
    }
    return pack_entries(plan, from_list) == 0;
}

// Blocks in use by the mounted image, by the core's own count.
lfs_size_t used_blocks() {
    auto used = lfs_fs_size(&fs_instance);
    return used < 0 ? 0 : (lfs_size_t)used;
}

// Packs the plan, muted and with content cut to a block a file, into a RAM
// flash of `blocks` blocks; the core's count of used blocks after packing,
// or 0 when it did not fit. *extra: the blocks of the content left out.
lfs_size_t pack_in_blocks(const PackPlan &plan, bool from_list, uint64_t blocks,
                          uint64_t *extra) {
    uint64_t bytes = blocks * (uint64_t)tool_settings.image_block_size;
    if (bytes > measure_bytes_max || !size_flash_image((uint32_t)bytes)) {
        return 0;
    }
    measure_extra_blocks = 0;
    lfs_size_t used = pack_plan(plan, from_list) ? used_blocks() : 0;
    *extra = measure_extra_blocks;
    fs_unmount();
    return used;
}

// The smallest block count found that takes the whole plan, or 0 when its
// metadata and first blocks fit in no RAM flash up to measure_bytes_max.
// The cut tree is packed in a flash of the image's size (or larger ones until
// it fits) to count its blocks, then in smaller ones to find the fewest
// that take it (the core needs room to move metadata). The whole tree fits
// in that many plus the content left out: at every step of its packing it
// would have as many free blocks as the cut tree had.
uint64_t needed_blocks(const PackPlan &plan, bool from_list) {
    pack_muted = true;
    uint64_t blocks = fs_config.block_count;
    uint64_t extra = 0;
    lfs_size_t used = pack_in_blocks(plan, from_list, blocks, &extra);
    for (int i = 0; i < 12 && used == 0; i++) {
        blocks *= 2;
        used = pack_in_blocks(plan, from_list, blocks, &extra);
    }
    uint64_t needed = 0;
    for (uint64_t n = used; used != 0 && n <= blocks && needed == 0;
         n += std::max<uint64_t>(1, n / 64)) {
        if (pack_in_blocks(plan, from_list, n, &extra) != 0) {
            needed = n + extra;
        }
    }
    pack_muted = false;
    return needed;
}

// The one line of a create that ran out of space: what did not fit, what the
// tree needs against what the image has, and the -s to give.
void report_needed_size(const PackPlan &plan, bool from_list) {
    uint64_t image_blocks = fs_config.block_count;
    uint64_t block_size = (uint64_t)tool_settings.image_block_size;
    std::string what =
        "error: '" + name_text(pack_state.no_space_path) + "' does not fit";
    uint64_t needed = needed_blocks(plan, from_list);
    if (needed == 0) {
        std::fprintf(
            stderr, "%s: the files fit in no image of %" PRIu64 "-byte blocks up to %s\n",
            what.c_str(), block_size, byte_text(measure_bytes_max).c_str());
        return;
    }
    uint64_t needed_bytes = needed * block_size;
    std::string advice =
        needed_bytes > (uint64_t)INT32_MAX
            ? "no image can be larger than " + std::to_string(INT32_MAX) + " bytes"
            : "use -s " + size_as_written(needed_bytes, tool_settings.image_size_text);
    std::fprintf(stderr,
                 "%s: the files need %s of %" PRIu64 " bytes (%s); the image has %" PRIu64
                 " (%s); %s\n",
                 what.c_str(), count_text(needed, "block", "blocks").c_str(), block_size,
                 bytes_and_size(needed_bytes).c_str(), image_blocks,
                 bytes_and_size(image_blocks * block_size).c_str(), advice.c_str());
}

// One line on what the new image holds.
void print_summary() {
    size_t dirs = known_paths.size() - (known_paths.count("") ? 1 : 0);
    print_pack_summary(pack_state.files, dirs, pack_state.content_bytes);
}

// An image size that leaves a partial block is accepted; say what it costs.
void warn_partial_block() {
    uint64_t size = (uint64_t)tool_settings.image_size;
    uint64_t block = (uint64_t)tool_settings.image_block_size;
    uint64_t rest = size % block;
    if (rest == 0) {
        return;
    }
    uint64_t lower = size - rest;
    std::fprintf(stderr,
                 "warning: image size %" PRIu64
                 " is not a multiple of the block size %" PRIu64 ": its last %" PRIu64
                 " bytes are unused (nearest multiples: %" PRIu64 " and %" PRIu64 ")\n",
                 size, block, rest, lower, lower + block);
}

// Everything create checks before it packs: sizes, device settings, the
// exclusions and the source. False after the line that says why.
bool prepare_create(PackPlan &plan) {
    const ToolSettings &s = tool_settings;
    if (s.image_size == 0) {
        std::fprintf(stderr,
                     "error: image size not specified, can't create filesystem\n");
        return false;
    }
    if (s.image_size < 0) {
        std::fprintf(stderr, "error: invalid image size %" PRId32 "\n", s.image_size);
        return false;
    }
    if (!size_flash_image((uint32_t)s.image_size) || !flash_geometry_usable() ||
        !fs_settings_usable() ||
        (s.image_offset_set &&
         !image_file_holds_range(s.image_path, (uint64_t)s.image_size / 4 * 4))) {
        return false;
    }
    warn_partial_block();
    return plan_pack_source(plan);
}

// Adds one host file with its parent directories and its time (left in
// `file_time`) to the mounted image. Without `stamps` its parents are
// stamped with that time here and the file's own time takes commits of its
// own after its content; with them the time goes in the commit that closes
// the file. False after the error lines.
bool add_file(const std::string &image_path, const std::string &host_path, HostRead &host,
              DirStamps *stamps, uint8_t file_time[time_attr_width]) {
    const bool stamp = stamps == nullptr;
    if (host.open_err != 0) {
        report_host_error("can't open", host_path, host.open_err);
        return false;
    }
    if (host.stat_err != 0) {
        report_host_error("can't read the status of", host_path, host.stat_err);
        return false;
    }
    const struct stat &host_stat = host.st;
    // A directory opened as a file would pack whatever the host reports for
    // it. The root (an empty image path) is refused by lfs_file_open below.
    if (!S_ISREG(host_stat.st_mode) && !image_path.empty()) {
        report("error: %s is not a regular file\n", host_path.c_str());
        return false;
    }
    encode_file_time((int64_t)host_stat.st_mtime, file_time);
    std::vector<std::string> names;
    bool by_path = !split_image_path(image_path, &names);
    if (!make_parents(image_path, names, by_path, file_time, false, stamps)) {
        return false;
    }

    EntryPlace place = place_of(names, names.size(), image_path, by_path);
    lfs_attr times[] = {{time_attr_modified, file_time, time_attr_width},
                        {time_attr_created, file_time, time_attr_width}};
    lfs_file_config config{nullptr, times, stamp ? 0u : 2u};
    lfs_file_t file;
    const int flags = LFS_O_WRONLY | LFS_O_CREAT | LFS_O_TRUNC;
    int err;
    if (place.parent != nullptr) {
        err = lfs_dir_file_opencfg(&fs_instance, place.parent, &file, place.name, flags,
                                   &config);
    } else {
        pack_path_lookups++;
        err = lfs_file_opencfg(&fs_instance, &file, image_path.c_str(), flags, &config);
    }
    if (err < 0) {
        if (!note_core_error(err, image_path)) {
            report("error: can't open '%s' in the image (error %d)\n", image_path.c_str(),
                   err);
        }
        return false;
    }
    // The length as the open file has it; a file that changes while it is
    // read is copied up to it, or reported when it ends sooner.
    long length = (long)host_stat.st_size;
    debug_note("file size: %ld\n", length);
    long stored = length;
    if (pack_muted && length > (long)tool_settings.image_block_size) {
        stored = (long)tool_settings.image_block_size;
        measure_extra_blocks +=
            content_blocks((uint64_t)length) - content_blocks((uint64_t)stored);
    }
    if (!copy_content(host, &file, stored, image_path, host_path)) {
        host.rest.reset();
        lfs_file_close(&fs_instance, &file);
        return false;
    }
    // Synced, the file's entry is complete (with its times when the handle
    // carries them), and the close after it has nothing left to commit.
    err = lfs_file_sync(&fs_instance, &file);
    host.rest.reset();
    if (err < 0) {
        lfs_file_close(&fs_instance, &file);
        if (!note_core_error(err, image_path)) {
            report("error: can't complete '%s' in the image (error %d)\n",
                   image_path.c_str(), err);
        }
        return false;
    }
    place.file = &file;
    bool stamped = !stamp || set_times(place, file_time, time_attr_width);
    lfs_file_close(&fs_instance, &file);
    if (!stamped) {
        return false;
    }
    pack_state.files++;
    pack_state.content_bytes += (uint64_t)length;
    return true;
}

// The time an entry of the plan will be stored with, as far as the host
// tells before it is added; false when it does not.
bool predict_time(const PackEntry &e, uint8_t time[time_attr_width]) {
    struct stat st;
    bool seen = e.is_dir || e.size >= 0;
    if (!seen && stat(e.host_path.c_str(), &st) != 0) {
        return false;
    }
    encode_file_time(seen ? e.mtime : (int64_t)st.st_mtime, time);
    return true;
}

// For each directory below the root on the plan's paths the index of the
// last entry beneath it, whose time is the one the directory keeps, and that
// time as the host tells it now. False when a path is not in the plain
// spelling: the core may resolve two spellings to one directory, so such a
// plan stamps every directory on every entry's path.
bool plan_dir_stamps(const PackPlan &plan, DirStamps *stamps) {
    std::vector<std::string> names;
    for (size_t i = 0; i < plan.entries.size(); i++) {
        const PackEntry &e = plan.entries[i];
        if (!split_image_path(e.image_path, &names)) {
            return false;
        }
        size_t dirs = e.is_dir ? names.size() : names.size() - 1;
        std::string dir;
        for (size_t d = 0; d < dirs; d++) {
            dir += "/" + names[d];
            (*stamps)[dir].last = i;
        }
    }
    std::unordered_map<size_t, DirStamp> by_entry;  // one host lookup per entry
    for (auto &[dir, stamp] : *stamps) {
        auto it = by_entry.find(stamp.last);
        if (it == by_entry.end()) {
            DirStamp entry;
            entry.predicted = predict_time(plan.entries[stamp.last], entry.time);
            it = by_entry.emplace(stamp.last, entry).first;
        }
        stamp.predicted = it->second.predicted;
        std::memcpy(stamp.time, it->second.time, time_attr_width);
    }
    return true;
}

// Stamps with `time` the directories on entry `index`'s path that no later
// entry lies beneath, deepest first, unless one was made with that time; a
// directory's last entry is never before its subdirectory's, so the first
// one still awaited ends the climb.
bool stamp_finished_dirs(const PackEntry &e, size_t index, const DirStamps &stamps,
                         const uint8_t time[time_attr_width]) {
    std::vector<std::string> names;
    split_image_path(e.image_path, &names);
    size_t depth = e.is_dir ? names.size() : names.size() - 1;
    for (; depth > 0; depth--) {
        std::string dir;
        for (size_t d = 0; d < depth; d++) {
            dir += "/" + names[d];
        }
        auto it = stamps.find(dir);
        if (it == stamps.end() || it->second.last != index) {
            return true;
        }
        const DirStamp &stamp = it->second;
        if (stamp.stored && std::memcmp(stamp.time, time, time_attr_width) == 0) {
            continue;
        }
        if (!set_times_together(place_of(names, depth, dir, false), time,
                                time_attr_width)) {
            return false;
        }
    }
    return true;
}

// Stores the creation time on the root (see stamp_creation_time); `together`
// puts `t` and `c` in one commit through the root's open handle.
bool stamp_root(bool together) {
    if (!read_source_date_epoch()) {
        return false;
    }
    int64_t created = epoch_set ? epoch_seconds : create_clock();
    uint8_t stamp[time_attr_root_width];
    time_attr_encode((uint64_t)created, stamp, sizeof(stamp));
    if (together) {
        EntryPlace root = place_of({}, 0, "/", false);
        if (root.parent != nullptr) {
            return set_times_together(root, stamp, sizeof(stamp));
        }
    }
    EntryPlace root;
    root.path = "/";
    return set_times(root, stamp, sizeof(stamp));
}

}  // namespace

int64_t (*create_clock)() = host_clock;
uint64_t pack_path_lookups = 0;
bool pack_stamps_each_entry = false;

int pack_entries(const PackPlan &plan, bool from_list) {
    pack_state = PackState{};
    DirStamps stamps;
    bool each_entry = pack_stamps_each_entry || !plan_dir_stamps(plan, &stamps);
    DirStamps *gathered = each_entry ? nullptr : &stamps;
    unsigned jobs = tool_jobs();
    std::unique_ptr<PackReaders> readers;
    if (jobs > 1) {
        readers = std::make_unique<PackReaders>(plan, jobs, read_ahead_file_bytes,
                                                read_ahead_bytes);
    }
    int result = 0;
    for (size_t i = 0; i < plan.entries.size(); i++) {
        const PackEntry &e = plan.entries[i];
        uint8_t time[time_attr_width];
        if (e.is_dir) {
            if (!add_directory(e.image_path, e.mtime, gathered, time) ||
                (!each_entry && !stamp_finished_dirs(e, i, stamps, time))) {
                if (!pack_state.no_space) {
                    report("error adding directory %s\n", e.image_path.c_str());
                }
                result = 1;
            }
        } else {
            if (!from_list) {
                progress("%s\n", e.image_path.c_str());
            }
            HostRead host = readers != nullptr
                                ? readers->take(i)
                                : read_host_file(host_files, e.host_path, copy_chunk);
            if (!add_file(e.image_path, e.host_path, host, gathered, time) ||
                (!each_entry && !stamp_finished_dirs(e, i, stamps, time))) {
                if (pack_state.no_space) {
                    // said once, with what the tree needs, when packing ends
                } else if (from_list) {
                    report("error adding file %s\n", e.image_path.c_str());
                } else {
                    report("error adding file!\n");
                    debug_note("\n");
                }
                result = 1;
                if (from_list) {
                    break;
                }
            }
        }
        if (pack_state.no_space) {
            break;
        }
    }
    if (result == 0 && !each_entry && !stamp_root(true)) {
        result = 1;
    }
    pack_dirs.close();
    if (result == 0 && each_entry && !stamp_root(false)) {
        result = 1;
    }
    return result;
}

bool stamp_creation_time() {
    return stamp_root(false);
}

const std::string *pack_no_space_path() {
    return pack_state.no_space ? &pack_state.no_space_path : nullptr;
}

void print_pack_summary(uint64_t files, uint64_t directories, uint64_t content_bytes) {
    lfs_size_t total = fs_config.block_count;
    lfs_size_t used = used_blocks();
    uint64_t block_size = (uint64_t)tool_settings.image_block_size;
    progress("%s, %s, %s; %" PRIu32 " of %s used (%.1f%%), %s free\n",
             count_text(files, "file", "files").c_str(),
             count_text(directories, "directory", "directories").c_str(),
             byte_text(content_bytes).c_str(), used,
             count_text(total, "block", "blocks").c_str(),
             total == 0 ? 0.0 : 100.0 * used / total,
             byte_text((uint64_t)(total - used) * block_size).c_str());
}

bool plan_pack_source(PackPlan &plan) {
    const ToolSettings &s = tool_settings;
    host_files.reset();
    ExcludePatterns patterns;
    if (!read_source_date_epoch() || !load_exclusions(patterns)) {
        return false;
    }
    bool read = s.list_file.empty()
                    ? plan_directory(s.host_dir, patterns, plan, tool_jobs())
                    : plan_from_list(s.host_dir, s.list_file, patterns, plan);
    if (read) {
        warn_unmatched_exclusions(patterns);
    }
    return read && plan_fits_limits(plan);
}

int action_create() {
    const ToolSettings &s = tool_settings;
    PackPlan plan;
    bool from_list = !s.list_file.empty();
    bool written = false;
    bool depended = false;
    if (prepare_create(plan)) {
        if (tool_jobs() > 1) {
            // Filled while the tree is packed (started during the walk, it
            // slowed the walk down more than it saved).
            prepare_image_file(s.image_path);
        }
        bool packed = pack_plan(plan, from_list) && !plan.incomplete;
        if (packed) {
            print_summary();
        }
        fs_unmount();
        if (packed) {
            written = save_image(s.image_path);
            depended = written && write_depfile(plan);
        } else {
            drop_prepared_image_file();
            if (pack_state.no_space) {
                report_needed_size(plan, from_list);
            }
        }
    }
    drop_prepared_image_file();
    if (!written) {
        std::fprintf(stderr, "error: no image written; '%s' is left as it was\n",
                     s.image_path.c_str());
    }
    return written && depended ? 0 : 1;
}
