// Block-device layer: the read and program caches in front of the four
// device callbacks, byte comparison against flash, and the format's CRC-32.
// Every other layer of the core touches the flash only through these.
#ifndef LFS_BD_H
#define LFS_BD_H

#include <stddef.h>
#include <string.h>

#include "lfs_instance.h"

// Comparison results of lfs_bd_cmp and of fetch callbacks.
enum lfs_cmp {
    LFS_CMP_EQ = 0,
    LFS_CMP_LT = 1,
    LFS_CMP_GT = 2,
};

// Copies `size` bytes at `off` of `block`; bytes pending in `pcache` (may be
// null) win over the flash. `hint` sizes the read-cache load.
int lfs_bd_read(lfs_t *lfs, const lfs_cache_t *pcache, lfs_cache_t *rcache,
                lfs_size_t hint, lfs_block_t block, lfs_off_t off, void *buffer,
                lfs_size_t size);

// Reads what one-byte lfs_bd_read calls (no program cache) at off, off + 1,
// ... would, with the same device calls, stopping after the bytes the read
// cache then holds: `hint` is the first byte's, and the later bytes are cache
// hits, which use no hint. `*got` (1 to `size` unless `size` is 0) receives
// the count. Lets byte-wise scans take whole runs per call.
int lfs_bd_read_run(lfs_t *lfs, lfs_cache_t *rcache, lfs_size_t hint, lfs_block_t block,
                    lfs_off_t off, void *buffer, lfs_size_t size, lfs_size_t *got);

// True when the read cache holds [off, off + size) of `block`.
static inline bool lfs_bd_cache_holds(const lfs_cache_t *rcache, lfs_block_t block,
                                      lfs_off_t off, lfs_size_t size) {
    return rcache->block == block && off >= rcache->off &&
           off - rcache->off + size <= rcache->size;
}

// lfs_bd_read of one 4-byte word without a program cache, for the scans
// that read a log tag by tag: a word the read cache holds is copied here,
// inline; anything else, errors included, is left to lfs_bd_read, so the
// bytes and the device calls are the same.
static inline int lfs_bd_read_word(lfs_t *lfs, lfs_cache_t *rcache, lfs_size_t hint,
                                   lfs_block_t block, lfs_off_t off, uint8_t word[4]) {
    // a dropped cache keeps its size: the block test keeps such a cache out
    if (block < lfs->cfg->block_count && lfs_bd_cache_holds(rcache, block, off, 4)) {
        memcpy(word, &rcache->buffer[off - rcache->off], 4);
        return 0;
    }
    return lfs_bd_read(lfs, NULL, rcache, hint, block, off, word, 4);
}

// Compares flash bytes with `buffer`: LFS_CMP_EQ/LT/GT or a negative error.
int lfs_bd_cmp(lfs_t *lfs, lfs_cache_t *rcache, lfs_size_t hint, lfs_block_t block,
               lfs_off_t off, const void *buffer, lfs_size_t size);

// Queues bytes in `pcache`, programming the window whenever it fills.
int lfs_bd_prog(lfs_t *lfs, lfs_cache_t *pcache, lfs_cache_t *rcache, bool validate,
                lfs_block_t block, lfs_off_t off, const void *buffer, lfs_size_t size);

// Programs what `pcache` holds (padded to prog_size), optionally read back.
int lfs_bd_flush(lfs_t *lfs, lfs_cache_t *pcache, lfs_cache_t *rcache, bool validate);

// Drops `rcache`, flushes `pcache`, then syncs the device.
int lfs_bd_sync(lfs_t *lfs, lfs_cache_t *pcache, lfs_cache_t *rcache, bool validate);

int lfs_bd_erase(lfs_t *lfs, lfs_block_t block);

// CRC-32 (reflected 0xedb88320, 4-bit table), continued from `crc`.
uint32_t lfs_crc(uint32_t crc, const void *buffer, size_t size);

#endif
