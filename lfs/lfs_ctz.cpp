// Skip-lists of file data. Block n >= 1 of a file starts with ctz(n) + 1
// little-endian pointers, pointer k naming block n - 2^k; block 0 holds data
// only. A list is named by its last block (head) and its length in bytes.
#include <inttypes.h>

#include "lfs_alloc.h"

// Index of the highest set bit (a != 0).
static uint32_t lfs_ctz_log2(uint32_t a) {
    return 31 - (uint32_t)__builtin_clz(a);
}

static int lfs_ctz_read_ptr(lfs_t *lfs, const lfs_cache_t *pcache, lfs_cache_t *rcache,
                            lfs_block_t block, lfs_off_t off, lfs_block_t *ptr) {
    uint8_t buf[4];
    int err = lfs_bd_read(lfs, pcache, rcache, sizeof(buf), block, off, buf, sizeof(buf));
    if (err) {
        return err;
    }
    *ptr = lfs_get_le32(buf);
    return 0;
}

int lfs_ctz_index(lfs_t *lfs, lfs_off_t *off) {
    lfs_off_t size = *off;
    lfs_off_t b = lfs->cfg->block_size - 2 * 4;
    lfs_off_t i = size / b;
    if (i == 0) {
        return 0;
    }

    i = (size - 4 * (lfs_popc(i - 1) + 2)) / b;
    *off = size - b * i - 4 * lfs_popc(i);
    return (int)i;
}

int lfs_ctz_find(lfs_t *lfs, lfs_cache_t *rcache, lfs_block_t head, lfs_size_t size,
                 lfs_size_t pos, lfs_block_t *block, lfs_off_t *off) {
    if (size == 0) {
        *block = LFS_BLOCK_NULL;
        *off = 0;
        return 0;
    }

    lfs_off_t last = size - 1;
    lfs_off_t current = (lfs_off_t)lfs_ctz_index(lfs, &last);
    lfs_off_t target = (lfs_off_t)lfs_ctz_index(lfs, &pos);

    while (current > target) {
        // the longest jump that neither passes the target nor lacks a pointer
        lfs_size_t skip = lfs_min(lfs_ctz_log2(current - target), lfs_ctz_bits(current));
        int err = lfs_ctz_read_ptr(lfs, NULL, rcache, head, 4 * skip, &head);
        if (err) {
            return err;
        }
        current -= 1U << skip;
    }

    // a damaged last pointer is refused here, not handed to a writer
    if (head >= lfs->cfg->block_count) {
        return LFS_ERR_CORRUPT;
    }

    *block = head;
    *off = pos;
    return 0;
}

// Fills a freshly allocated block as the successor of the list {head, size}:
// either a copy of a partly filled last block, or the pointers of the next
// index. 0, LFS_ALLOC_BAD_BLOCK, or an error (read errors are never bad blocks).
static int lfs_ctz_fill(lfs_t *lfs, lfs_cache_t *pcache, lfs_cache_t *rcache,
                        lfs_block_t head, lfs_size_t size, lfs_block_t nblock,
                        lfs_off_t *off) {
    int err = lfs_bd_erase(lfs, nblock);
    if (err) {
        return err == LFS_ERR_CORRUPT ? LFS_ALLOC_BAD_BLOCK : err;
    }

    if (size == 0) {
        *off = 0;
        return 0;
    }

    lfs_off_t noff = size - 1;
    lfs_off_t index = (lfs_off_t)lfs_ctz_index(lfs, &noff);
    noff = noff + 1;

    // the last block is partly filled: the new block takes its place, with
    // the same index and so the same pointers
    if (noff != lfs->cfg->block_size) {
        for (lfs_off_t i = 0; i < noff; i++) {
            uint8_t byte;
            err = lfs_bd_read(lfs, NULL, rcache, noff - i, head, i, &byte, 1);
            if (err) {
                return err;
            }
            err = lfs_bd_prog(lfs, pcache, rcache, true, nblock, i, &byte, 1);
            if (err) {
                return err == LFS_ERR_CORRUPT ? LFS_ALLOC_BAD_BLOCK : err;
            }
        }
        *off = noff;
        return 0;
    }

    // the last block is full: append index + 1, following the old pointers
    // to find each block 2^k back
    index += 1;
    lfs_size_t skips = lfs_ctz_bits(index) + 1;
    lfs_block_t ptr = head;
    for (lfs_off_t k = 0; k < skips; k++) {
        uint8_t buf[4];
        lfs_put_le32(buf, ptr);
        err = lfs_bd_prog(lfs, pcache, rcache, true, nblock, 4 * k, buf, sizeof(buf));
        if (err) {
            return err == LFS_ERR_CORRUPT ? LFS_ALLOC_BAD_BLOCK : err;
        }
        if (k != skips - 1) {
            err = lfs_ctz_read_ptr(lfs, NULL, rcache, ptr, 4 * k, &ptr);
            if (err) {
                return err;
            }
        }
    }
    *off = 4 * skips;
    return 0;
}

int lfs_alloc_filled(lfs_t *lfs, lfs_cache_t *pcache, lfs_alloc_fill_cb fill, void *data,
                     lfs_block_t *block) {
    while (true) {
        lfs_block_t nblock;
        int err = lfs_alloc(lfs, &nblock);
        if (err) {
            return err;
        }

        err = fill(lfs, data, nblock);
        if (err != LFS_ALLOC_BAD_BLOCK) {
            if (err == 0) {
                *block = nblock;
            }
            return err;
        }

        LFS_DEBUG("Bad block at 0x%" PRIx32, nblock);
        lfs_cache_drop(lfs, pcache);
    }
}

// The arguments of lfs_ctz_fill for lfs_alloc_filled.
struct lfs_ctz_fill_args {
    lfs_cache_t *pcache;
    lfs_cache_t *rcache;
    lfs_block_t head;
    lfs_size_t size;
    lfs_off_t *off;
};

static int lfs_ctz_fill_cb(lfs_t *lfs, void *data, lfs_block_t nblock) {
    const struct lfs_ctz_fill_args *a = (const struct lfs_ctz_fill_args *)data;
    return lfs_ctz_fill(lfs, a->pcache, a->rcache, a->head, a->size, nblock, a->off);
}

int lfs_ctz_extend(lfs_t *lfs, lfs_cache_t *pcache, lfs_cache_t *rcache, lfs_block_t head,
                   lfs_size_t size, lfs_block_t *block, lfs_off_t *off) {
    struct lfs_ctz_fill_args args = {pcache, rcache, head, size, off};
    return lfs_alloc_filled(lfs, pcache, lfs_ctz_fill_cb, &args, block);
}

int lfs_ctz_traverse(lfs_t *lfs, const lfs_cache_t *pcache, lfs_cache_t *rcache,
                     lfs_block_t head, lfs_size_t size, lfs_block_cb cb, void *data) {
    if (size == 0) {
        return 0;
    }

    lfs_off_t last = size - 1;
    lfs_off_t index = (lfs_off_t)lfs_ctz_index(lfs, &last);
    // a list of more blocks than the device holds is damaged
    if (index >= lfs->cfg->block_count) {
        return LFS_ERR_CORRUPT;
    }

    while (true) {
        if (head >= lfs->cfg->block_count) {
            return LFS_ERR_CORRUPT;
        }
        int err = cb(data, head);
        if (err) {
            return err;
        }

        if (index == 0) {
            return 0;
        }

        // once the index is even it stays even: one read per two blocks
        lfs_size_t count = 2 - (index & 1);
        uint8_t buf[8];
        err = lfs_bd_read(lfs, pcache, rcache, count * 4, head, 0, buf, count * 4);
        if (err) {
            return err;
        }

        if (count == 2) {
            lfs_block_t prev = lfs_get_le32(buf);
            if (prev >= lfs->cfg->block_count) {
                return LFS_ERR_CORRUPT;
            }
            err = cb(data, prev);
            if (err) {
                return err;
            }
        }

        head = lfs_get_le32(buf + 4 * (count - 1));
        index -= count;
    }
}
