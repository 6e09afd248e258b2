// Block-device layer: the read and program caches in front of the four
// device callbacks, byte comparison against flash, and the format's CRC-32.
// Every other layer of the core touches the flash only through these.
//
// The contract every fast path keeps (speed work changes how, never what):
//   1. Image bytes: the same operations on the same configuration leave the
//      same image, byte for byte.
//      (tests/tool/test_image_bytes.cpp pins a digest; test_reproducible.cpp)
//   2. Device calls: the read, prog, erase and sync calls, with their block,
//      offset, size and order, are those of the plain path (reads of one
//      byte through the caches, programs through the program cache).
//      (ImageBytes.PackingMatchesTheCallSequenceAndThePinnedDigest,
//      BdReadRun.SameBytesAndDeviceCallsAsOneByteReads, test_bd.cpp)
//   3. Read results: every read gives the bytes and the error the plain path
//      gives, a failing device call included.
//      (test_bd.cpp, test_fetch_fuzz.cpp, test_powerloss.cpp)
// A fast path cites the rule it keeps ("contract 2") instead of re-arguing it.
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
// ... would (contract 2 and 3), stopping after the bytes the read cache then
// holds; `hint` is the first byte's. `*got` (1 to `size` unless `size` is 0)
// receives the count. Lets byte-wise scans take whole runs per call.
int lfs_bd_read_run(lfs_t *lfs, lfs_cache_t *rcache, lfs_size_t hint, lfs_block_t block,
                    lfs_off_t off, void *buffer, lfs_size_t size, lfs_size_t *got);

// True when the read cache holds [off, off + size) of `block`.
static inline bool lfs_bd_cache_holds(const lfs_cache_t *rcache, lfs_block_t block,
                                      lfs_off_t off, lfs_size_t size) {
    return rcache->block == block && off >= rcache->off &&
           off - rcache->off + size <= rcache->size;
}

// lfs_bd_read of one 4-byte word without a program cache, for the scans
// that read a log tag by tag: a cached word is copied inline, anything else
// goes to lfs_bd_read (contract 2 and 3).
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

// Change counters per block (struct lfs_bd_changes): every program, erase
// and failed program moves a block's counter; a program below the block's
// floor, or an erase, is also a rewrite (its bytes may have changed
// anywhere, not only grown at the end). Kept in `words` (3 * block_count,
// zeroed by the caller) from now on; NULL keeps none.
void lfs_bd_changes_attach(lfs_t *lfs, uint32_t *words);

// CRC-32 (reflected 0xedb88320, no final inversion), continued from `crc`;
// lfs_crc.cpp says how it is computed.
uint32_t lfs_crc(uint32_t crc, const void *buffer, size_t size);

// lfs_crc of `crc` over `size` zero bytes, at a cost that does not grow with
// `size` (lfs_crc_zeros.cpp).
uint32_t lfs_crc_zeros(uint32_t crc, uint64_t size);

#endif
