// The RAM flash that stands for the chip, the tool's one file-system instance
// with its configuration, the four block-device callbacks over the RAM flash,
// and the steps that move an image file into and out of it.
#ifndef IW_FLASH_H
#define IW_FLASH_H

#include <cstdint>
#include <cstdio>
#include <string>

#include "flash_memory.h"
#include "host_file.h"
#include "lfs.h"

// Bytes added by sizing are 0xff; erasing a block writes the erase value
// of the settings (0xff unless asked otherwise).
extern FlashBytes flash_image;
// Block count of the file system when it is not all of flash_image (an
// image's superblock may record fewer blocks than the file holds); 0: the
// whole blocks of flash_image.
extern lfs_size_t flash_block_count;
extern lfs_t fs_instance;
extern lfs_config fs_config;

int flash_read(const lfs_config *c, lfs_block_t block, lfs_off_t off, void *buffer,
               lfs_size_t size);
int flash_prog(const lfs_config *c, lfs_block_t block, lfs_off_t off, const void *buffer,
               lfs_size_t size);
int flash_erase(const lfs_config *c, lfs_block_t block);
int flash_sync(const lfs_config *c);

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

// Reads image_path into flash_image (length image_size, or the file's length
// when that is 0) in whole 4-byte units, straight into place; the 1 to 3
// bytes past the last whole unit read 0xff. False after an error line.
bool load_image_file();

// Writes flash_image as the image file at `path`: into a new file beside it,
// renamed into place only when every byte was written, so a failure leaves
// `path` as it was. A path naming a device or pipe is written in place.
// False after an error line.
bool save_image(const std::string &path);

// Writes flash_image to the open `file` in whole 4-byte units, unbuffered (a
// few large writes), and closes it. False after an error line when the
// bytes did not all reach the file.
bool save_image_file(HostFile &file);

#endif
