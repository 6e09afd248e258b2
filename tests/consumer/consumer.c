/* A C99 program on the installed core: formats a RAM device, writes a file,
 * mounts again and reads it back, and finds the superblock through the
 * inspection interface. Prints "ok" and exits 0 when all agree. */
#include <lfs/lfs.h>
#include <lfs/lfs_readout.h>
#include <stdio.h>
#include <string.h>

#define BLOCK_SIZE 4096
#define BLOCK_COUNT 16

static unsigned char flash[BLOCK_SIZE * BLOCK_COUNT];
/* One whole block, 4096 / 4 = 1024 words; declaring it as words also aligns it for 32-bit access. */
static uint32_t scratch[BLOCK_SIZE / 4];

static int bd_read(const struct lfs_config *c, lfs_block_t block, lfs_off_t off,
                   void *buffer, lfs_size_t size) {
    /* Blocks lie end to end in the array, so block 2 at offset 16 is byte 2 * 4096 + 16 = 8208. */
    memcpy(buffer, &flash[block * c->block_size + off], size);
    return 0;
}

static int bd_prog(const struct lfs_config *c, lfs_block_t block, lfs_off_t off,
                   const void *buffer, lfs_size_t size) {
    /* A plain copy replaces whatever the bytes held, so programming does not depend on an earlier
       erase here. */
    memcpy(&flash[block * c->block_size + off], buffer, size);
    return 0;
}

static int bd_erase(const struct lfs_config *c, lfs_block_t block) {
    memset(&flash[block * c->block_size], 0xff, c->block_size);
    return 0;
}

static int bd_sync(const struct lfs_config *c) {
    (void)c;
    /* Programs land in the array at once, which leaves nothing to flush. */
    return 0;
}

int main(void) {
    static const char text[] = "written from C";
    struct lfs_config cfg;
    lfs_t lfs;
    lfs_file_t file;
    char back[sizeof text];
    int32_t got;
    struct lfs_inspect_walk walk;

    /* Members not assigned below must read as zero or null, not as stack garbage. */
    memset(&cfg, 0, sizeof cfg);
    cfg.read = bd_read;
    cfg.prog = bd_prog;
    cfg.erase = bd_erase;
    cfg.sync = bd_sync;
    cfg.read_size = 16;
    cfg.prog_size = 16;
    cfg.cache_size = 64;
    /* Counted in bytes with one bit per block: 128 bits, more than the 16 blocks need. */
    cfg.lookahead_size = 16;
    cfg.block_size = BLOCK_SIZE;
    cfg.block_count = BLOCK_COUNT;
    cfg.block_cycles = 500;

    if (lfs_format(&lfs, &cfg) != LFS_ERR_OK || lfs_mount(&lfs, &cfg) != LFS_ERR_OK) {
        fprintf(stderr, "format or mount failed\n");
        return 1;
    }
    /* The || chain runs the steps in order and stops at the first failure. sizeof counts the
       terminator, so 15 bytes are written, and a short write fails too. */
    if (lfs_mkdir(&lfs, "notes") != 0 ||
        lfs_file_open(&lfs, &file, "notes/c.txt", LFS_O_WRONLY | LFS_O_CREAT) != 0 ||
        lfs_file_write(&lfs, &file, text, sizeof text) != (int32_t)sizeof text ||
        lfs_file_close(&lfs, &file) != 0 || lfs_unmount(&lfs) != 0) {
        fprintf(stderr, "write failed\n");
        return 1;
    }
    if (lfs_mount(&lfs, &cfg) != 0 ||
        lfs_file_open(&lfs, &file, "notes/c.txt", LFS_O_RDONLY) != 0) {
        fprintf(stderr, "remount failed\n");
        return 1;
    }
    /* The count is kept so that the file is closed and the volume unmounted before the result is
       judged. */
    got = lfs_file_read(&lfs, &file, back, sizeof back);
    lfs_file_close(&lfs, &file);
    lfs_unmount(&lfs);
    /* The length is tested first, since a short read would leave part of back uninitialised. */
    if (got != (int32_t)sizeof text || memcmp(back, text, sizeof text) != 0) {
        fprintf(stderr, "read back %d bytes, not the written ones\n", (int)got);
        return 1;
    }
    if (lfs_inspect_superblock_find(&cfg, scratch, &walk) != 1 ||
        walk.superblock.block_count != BLOCK_COUNT) {
        fprintf(stderr, "no superblock found by inspection\n");
        return 1;
    }
    /* back is printable as a string because its terminator was stored and compared with the text. */
    printf("ok: %s\n", back);
    return 0;
}
