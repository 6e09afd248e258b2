// The way an image was written, read from the image itself: the byte its
// erased flash reads and the program unit of its commits. Edits (add,
// remove, mount) write on in that same way unless told otherwise, and a
// setting given that the image contradicts is refused.
#ifndef IW_WRITE_FORMAT_H
#define IW_WRITE_FORMAT_H

#include <cstdint>

#include "lfs.h"

struct WriteFormat {
    // The erased tails of the metadata blocks all read this byte (0xff or
    // 0x00); unknown when none is erased or they disagree.
    bool erase_known = false;
    uint8_t erase_value = 0xff;
    // The largest power of two, up to the block size, that divides the end
    // of every commit of the metadata list: a multiple of the unit the image
    // was programmed in. 0 when no commit was found.
    lfs_size_t prog_size = 0;
};

// Scans every metadata block on the list of the image behind `cfg` (its read
// callback, block size and count). 0, or the walk's or the device's error.
int read_write_format(const lfs_config *cfg, WriteFormat *format);

// Reads the write format of the image loaded in the RAM flash (geometry
// adopted) and takes it into tool_settings: the erase value, the program
// size (a --prog-size given must divide it) and a cache size raised to hold
// it. A given --erase-value or --prog-size the image contradicts gets one
// error line and false.
bool adopt_image_write_format();

#endif
