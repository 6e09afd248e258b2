// The RAM flash that stands for the chip (filled a part at a time on first
// use), the tool's one file-system instance with its configuration, the four
// block-device callbacks over it, and the steps that move an image file into
// and out of it.
#ifndef IW_FLASH_H
#define IW_FLASH_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "image/flash_memory.h"
#include "image/host_file.h"
#include "lfs.h"

// The image's bytes in one block of memory (a huge-page mapping for large
// images), each part filled on its first read, program or erase: from the
// image file it was loaded from (kept open), or 0xff past the file's bytes
// and for a sized image. A run pays only for the parts it touches.
class RamFlash {
  public:
    // The unit that is filled at once: a host page, so that a listing reads
    // little beyond its metadata (larger parts measured no faster).
    static constexpr size_t part_size = 4096;

    RamFlash() = default;
    RamFlash(const RamFlash &) = delete;
    RamFlash &operator=(const RamFlash &) = delete;
    ~RamFlash() { clear(); }

    size_t size() const { return size_; }
    // Releases the memory and the image file.
    void clear();
    // `size` bytes, every part unfilled; they come from the first
    // `source_length` bytes of the open descriptor `source` (taken over; -1:
    // none) from byte `source_offset` on, named `path` in messages, and are
    // 0xff past them. Throws std::bad_alloc; the descriptor is closed
    // whatever happens.
    void reset(size_t size, int source, size_t source_length, const std::string &path,
               uint64_t source_offset = 0);

    // Fills every part of [off, off + len) not yet filled and gives its
    // bytes; nullptr once the image file failed to give what it held.
    uint8_t *span(size_t off, size_t len) {
        for (size_t p = off / part_size; p * part_size < off + len; p++) {
            if (!filled_[p]) {
                fill_part(p);
            }
        }
        return failed_ ? nullptr : memory_.data() + off;
    }
    // As span, for bytes the caller is about to overwrite all of: parts it
    // covers whole are taken as they are, without reading them.
    uint8_t *span_to_overwrite(size_t off, size_t len);
    // Copies [off, off + len) to `out`; false as span gives nullptr. With
    // small reads direct, a read of a few bytes at `block_start` in an
    // unfilled part comes from the image file and leaves the part unfilled:
    // a listing reads a pair's older block only for its revision, which
    // would otherwise hold a page for each pair.
    bool read(size_t off, size_t len, bool block_start, uint8_t *out);
    // Off again after clear() and reset().
    void set_small_reads_direct(bool on) { small_reads_direct_ = on; }
    // The whole image, filled in first (bytes that could not be read are
    // 0xff after the error line).
    uint8_t *data() { return fill_all(); }
    uint8_t *begin() { return fill_all(); }
    uint8_t *end() { return fill_all() + size_; }
    uint8_t &operator[](size_t i) { return *fill_part_of(i); }

    // True once a read of the image file came back short or failed (one
    // error line was printed then); its bytes are no longer trusted.
    bool failed() const { return failed_; }
    // Parts holding their bytes.
    size_t parts_filled() const { return parts_filled_; }

    // Writes bytes [0, length) to `fd` in a few large writes: filled parts
    // from memory, the rest from the image file or a shared 0xff buffer.
    // False when the image file failed (its error line printed) or, with
    // errno set, when the writes did not all succeed.
    bool write_to(int fd, size_t length);
    // As write_to, into a file that already holds 0xff over [0, length):
    // only the parts that differ from it are written, each at its offset.
    bool write_over_erased(int fd, size_t length);

  private:
    size_t part_count() const { return (size_ + part_size - 1) / part_size; }
    bool fill_part(size_t part) { return fill_parts(part, 1); }
    bool fill_parts(size_t first, size_t count);
    void read_source(size_t off, size_t n, uint8_t *out);
    // Unfilled parts from `first` on, up to the next filled one.
    size_t unfilled_run(size_t first) const;
    uint8_t *fill_part_of(size_t i);
    uint8_t *fill_all();
    void report_read_failure(const char *cause);

    FlashBytes memory_;
    size_t size_ = 0;
    std::vector<uint8_t> filled_;  // per part: 1 once it holds its bytes
    size_t parts_filled_ = 0;
    int source_ = -1;
    size_t source_length_ = 0;
    uint64_t source_offset_ = 0;
    std::string path_;
    bool failed_ = false;
    bool small_reads_direct_ = false;
};

// Bytes added by sizing are 0xff; erasing a block writes the erase value
// of the settings (0xff unless asked otherwise).
extern RamFlash flash_image;
// Block count of the file system when it is not all of flash_image (an
// image's superblock may record fewer blocks than the file holds); 0: the
// whole blocks of flash_image.
extern lfs_size_t flash_block_count;
extern lfs_t fs_instance;
extern lfs_config fs_config;
// Self-checks the tests give the tool's instance (lfs_config.checks); none
// otherwise.
extern lfs_self_checks *fs_self_checks;

int flash_read(const lfs_config *c, lfs_block_t block, lfs_off_t off, void *buffer,
               lfs_size_t size);
int flash_prog(const lfs_config *c, lfs_block_t block, lfs_off_t off, const void *buffer,
               lfs_size_t size);
int flash_erase(const lfs_config *c, lfs_block_t block);
int flash_sync(const lfs_config *c);
// Calls of flash_sync: the core syncs once for every commit it closes, so
// cost tests count commits by it.
extern uint64_t flash_syncs;

// Zero-fills the instance and sets every configuration field; block_count
// follows the current length of flash_image.
void fill_fs_config();

// Sizes flash_image to `size` bytes of 0xff. A size that cannot be held gets
// one error line on standard error and false.
bool size_flash_image(uint32_t size);

// True when the RAM flash holds at least two blocks of a usable block size;
// otherwise one error line about `image_path` and false. Called before the
// core sees a geometry it could not work with (block size 0 divides by 0).
bool flash_geometry_usable();

// True when the device settings (sizes, cycles, limits) and the block size
// meet the core's configuration rules; otherwise one error line naming the
// first rule broken, and false. The core then never refuses a configuration.
bool fs_settings_usable();

// Opens image_path ("-": standard input) as the source of flash_image from
// image_offset on (length image_size, or when that is 0 the rest of the
// file) in whole 4-byte units; the 1 to 3 bytes past the last whole unit
// read 0xff. A file that cannot be read at random (a pipe) is read whole
// now. False after an error line.
bool load_image_file();

// Writes flash_image as the image file at `path` ("-": standard output):
// into a new file beside it, renamed into place only when every byte was
// written, so a failure leaves `path` as it was. A path naming a device or
// pipe is written in place. With an image_offset the image goes into a copy
// of the existing file at that offset (every other byte kept), or into a
// new file after that many erased bytes; of a loaded image only its file
// system's blocks are written. False after an error line.
bool save_image(const std::string &path);

// Starts making the new image file for save_image(`path`) ahead, on a
// thread of its own while the image is packed (image_file_ahead), where
// `path` is a file or nothing yet and no image_offset is given. Whatever
// happens to it, save_image writes and reports as it would without it.
void prepare_image_file(const std::string &path);
// Lets go of the file prepare_image_file began; nothing of it stays.
void drop_prepared_image_file();

// True when an existing image file at `path` holds `length` bytes from
// image_offset on (a new file, a device or "-" always does); otherwise one
// error line and false.
bool image_file_holds_range(const std::string &path, uint64_t length);

// Writes flash_image to the open `file` in whole 4-byte units, unbuffered (a
// few large writes), and closes it. False after an error line when the
// bytes did not all reach the file or the loaded image file failed to give
// its bytes.
bool save_image_file(HostFile &file);

#endif
