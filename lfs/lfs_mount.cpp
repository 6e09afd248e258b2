// Bringing an instance into use and out of it: format writes an empty file
// system (a root pair {0, 1} holding the superblock, written twice), mount
// walks the metadata list, checks the superblock and collects the global
// state, unmount releases the buffers.
#include <inttypes.h>

#include "lfs_commit.h"

// Steps of format after lfs_init; the caller releases the instance.
static int lfs_format_root(lfs_t *lfs) {
    // an empty device: no walk, so the root pair gets blocks 0 and 1
    memset(lfs->lookahead.bitmap, 0, lfs->cfg->lookahead_size);
    lfs->lookahead.start = 0;
    lfs->lookahead.size = lfs_min(8 * lfs->cfg->lookahead_size, lfs->cfg->block_count);
    lfs->lookahead.next = 0;
    lfs_alloc_ack(lfs);

    lfs_mdir_t root;
    int err = lfs_dir_alloc(lfs, &root);
    if (err) {
        return err;
    }

    lfs_superblock_t superblock = {
        LFS_DISK_VERSION, lfs->cfg->block_size, lfs->cfg->block_count,
        lfs->name_max,    lfs->file_max,        lfs->attr_max,
    };
    uint8_t record[LFS_SUPERBLOCK_BYTES];
    lfs_superblock_encode(record, &superblock);

    const struct lfs_commit_entry attrs[] = {
        {lfs_mktag(LFS_TYPE_CREATE, 0, 0), NULL},
        {lfs_mktag(LFS_TYPE_SUPERBLOCK, 0, LFS_MAGIC_BYTES), LFS_SUPERBLOCK_MAGIC},
        {lfs_mktag(LFS_TYPE_INLINESTRUCT, 0, sizeof(record)), record},
    };
    err = lfs_dir_commit(lfs, &root, attrs, 3);
    if (err) {
        return err;
    }

    // compact once more so that both blocks hold a complete superblock
    root.erased = false;
    err = lfs_dir_commit(lfs, &root, NULL, 0);
    if (err) {
        return err;
    }

    const lfs_block_t superpair[2] = {0, 1};
    return lfs_dir_fetch(lfs, &root, superpair);
}

int lfs_format(lfs_t *lfs, const struct lfs_config *cfg) {
    int err = lfs_init(lfs, cfg);
    if (err) {
        return err;
    }
    err = lfs_format_root(lfs);
    lfs_deinit(lfs);
    return err;
}

// A recorded limit of 0 was never set and bounds nothing.
static int lfs_mount_limit(const lfs_t *lfs, lfs_size_t recorded, lfs_size_t *limit,
                           const char *name) {
    if (recorded == 0) {
        return 0;
    }
    if (recorded > *limit) {
        LFS_ERROR("Unsupported %s (%" PRIu32 " > %" PRIu32 ")", name, recorded, *limit);
        return LFS_ERR_INVAL;
    }
    *limit = recorded;
    return 0;
}

// Checks the superblock of `dir` against the build and the configuration,
// lowering the instance's limits to the recorded ones.
static int lfs_mount_superblock(lfs_t *lfs, const lfs_mdir_t *dir) {
    uint8_t record[LFS_SUPERBLOCK_BYTES];
    lfs_stag_t tag =
        lfs_dir_get(lfs, dir, LFS_MASK_TYPE_ID,
                    lfs_mktag(LFS_TYPE_INLINESTRUCT, 0, sizeof(record)), record);
    if (tag < 0) {
        return tag;
    }
    lfs_superblock_t superblock;
    lfs_superblock_decode(&superblock, record);

    uint32_t major = 0xffff & (superblock.version >> 16);
    uint32_t minor = 0xffff & (superblock.version >> 0);
    if (major != 2 || minor != 0) {
        LFS_ERROR("Invalid version v%" PRIu32 ".%" PRIu32, major, minor);
        return LFS_ERR_INVAL;
    }

    int err = lfs_mount_limit(lfs, superblock.name_max, &lfs->name_max, "name_max");
    if (!err) {
        err = lfs_mount_limit(lfs, superblock.file_max, &lfs->file_max, "file_max");
    }
    if (!err) {
        err = lfs_mount_limit(lfs, superblock.attr_max, &lfs->attr_max, "attr_max");
    }
    if (err) {
        return err;
    }

    if (superblock.block_count != lfs->cfg->block_count) {
        LFS_ERROR("Invalid block count (%" PRIu32 " != %" PRIu32 ")",
                  superblock.block_count, lfs->cfg->block_count);
        return LFS_ERR_INVAL;
    }
    if (superblock.block_size != lfs->cfg->block_size) {
        LFS_ERROR("Invalid block size (%" PRIu32 " != %" PRIu32 ")",
                  superblock.block_size, lfs->cfg->block_size);
        return LFS_ERR_INVAL;
    }
    return 0;
}

// Walks the metadata list from {0, 1}: every pair with a superblock entry is
// checked and the last one becomes the root; every delta joins the gstate.
static int lfs_mount_walk(lfs_t *lfs) {
    lfs_mdir_t dir;
    lfs_block_t pair[2];
    lfs_size_t steps = 0;
    int res;
    while ((res = lfs_fs_walk_next(lfs, &dir, &steps, pair)) == 1) {
        struct lfs_find_name magic = {lfs, LFS_SUPERBLOCK_MAGIC, 8};
        lfs_stag_t tag =
            lfs_dir_fetch_match(lfs, &dir, pair, LFS_MASK_TYPE_ID,
                                lfs_mktag(LFS_TYPE_SUPERBLOCK, 0, LFS_MAGIC_BYTES), NULL,
                                lfs_dir_find_match_cb, &magic);
        if (tag < 0) {
            return tag;
        }

        if (tag && !lfs_tag_is_delete(tag)) {
            lfs->root[0] = dir.pair[0];
            lfs->root[1] = dir.pair[1];
            int err = lfs_mount_superblock(lfs, &dir);
            if (err) {
                return err;
            }
        }

        int err = lfs_dir_get_gstate(lfs, &dir, &lfs->gstate);
        if (err) {
            return err;
        }
    }
    if (res < 0) {
        return res;
    }

    // no pair on the list held a superblock entry
    if (lfs_pair_isnull(lfs->root)) {
        return LFS_ERR_INVAL;
    }
    return 0;
}

int lfs_mount(lfs_t *lfs, const struct lfs_config *cfg) {
    int err = lfs_init(lfs, cfg);
    if (err) {
        return err;
    }

    err = lfs_mount_walk(lfs);
    if (err) {
        lfs_unmount(lfs);
        return err;
    }

    if (!lfs_gstate_is_zero(&lfs->gstate)) {
        LFS_DEBUG("Found pending gstate 0x%08" PRIx32 "%08" PRIx32 "%08" PRIx32,
                  lfs->gstate.tag, lfs->gstate.pair[0], lfs->gstate.pair[1]);
    }
    // the orphan count is stored as 0: one pending repair stands for any
    if (!lfs_tag_is_valid(lfs->gstate.tag)) {
        lfs->gstate.tag += 1;
    }
    lfs->gstate_disk = lfs->gstate;

    // start allocating at a place derived from the CRCs on disk
    lfs->lookahead.start = lfs->seed % lfs->cfg->block_count;
    lfs_alloc_drop(lfs);
    return 0;
}

int lfs_unmount(lfs_t *lfs) {
    return lfs_deinit(lfs);
}
