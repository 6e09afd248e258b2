// The device geometry the tool assumes unless told otherwise: the RAM flash
// binding starts from it, and the tests' emulated flash and the fuzz seeds
// use it so that their images are those the tool makes and reads by default.
#ifndef IW_DEVICE_DEFAULTS_H
#define IW_DEVICE_DEFAULTS_H

#include <cstdint>

#include "lfs.h"

struct DeviceDefaults {
    uint32_t read_size;
    uint32_t prog_size;
    uint32_t cache_size;
    uint32_t lookahead_size;
    int32_t block_cycles;
};

constexpr DeviceDefaults device_defaults = {64, 64, 64, 64, 16};

// Sets the five fields of `cfg` that device_defaults names.
inline void apply_device_defaults(lfs_config *cfg) {
    cfg->read_size = device_defaults.read_size;
    cfg->prog_size = device_defaults.prog_size;
    cfg->cache_size = device_defaults.cache_size;
    cfg->lookahead_size = device_defaults.lookahead_size;
    cfg->block_cycles = device_defaults.block_cycles;
}

#endif
