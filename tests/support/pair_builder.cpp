// Metadata blocks from attribute lists: see pair_builder.h.
#include "pair_builder.h"

#include "lfs_instance.h"

namespace iwtest {

// Turns lists of attributes into metadata logs on the flash by way of the commit writer. The small
// builders pair a tag with its payload, and the entry builders group them into the records of one
// directory entry. put_attrs feeds such a list into an open commit, which write_block starts on a
// freshly erased block and append_commit starts at the end of a fetched view. The lfs_commit
// carries the offset, previous tag and checksum from one write to the next, so commits must be
// written in log order.
Attr raw_attr(lfs_tag_t tag, const std::vector<uint8_t> &payload) {
    return Attr{tag, payload};
}

// Size 0x3ff marks a deletion (see userattr_deleted), so `bytes` must stay shorter than 1023.
Attr bytes_attr(uint16_t type, uint16_t id, const std::string &bytes) {
    return Attr{lfs_mktag(type, id, (uint32_t)bytes.size()),
                std::vector<uint8_t>(bytes.begin(), bytes.end())};
}

Attr create_attr(uint16_t id) {
    return Attr{lfs_mktag(LFS_TYPE_CREATE, id, 0), {}};
}

Attr delete_attr(uint16_t id) {
    return Attr{lfs_mktag(LFS_TYPE_DELETE, id, 0), {}};
}

Attr name_attr(uint16_t type, uint16_t id, const std::string &name) {
    return bytes_attr(type, id, name);
}

static std::vector<uint8_t> le_words(std::initializer_list<uint32_t> words) {
    std::vector<uint8_t> out;
    for (uint32_t w : words) {
        uint8_t b[4];
        lfs_put_le32(b, w);
        out.insert(out.end(), b, b + 4);
    }
    return out;
}

Attr dirstruct_attr(uint16_t id, lfs_block_t b0, lfs_block_t b1) {
    return Attr{lfs_mktag(LFS_TYPE_DIRSTRUCT, id, 8), le_words({b0, b1})};
}

Attr inline_attr(uint16_t id, const std::string &content) {
    return bytes_attr(LFS_TYPE_INLINESTRUCT, id, content);
}

Attr userattr(uint16_t id, uint8_t type, const std::string &bytes) {
    return bytes_attr((uint16_t)(LFS_TYPE_USERATTR + type), id, bytes);
}

Attr userattr_deleted(uint16_t id, uint8_t type) {
    return Attr{lfs_mktag(LFS_TYPE_USERATTR + type, id, 0x3ff), {}};
}

Attr tail_attr(bool hard, lfs_block_t b0, lfs_block_t b1) {
    // Id 0x3ff ties the record to the whole pair and not to one of its entries.
    return Attr{lfs_mktag(hard ? LFS_TYPE_HARDTAIL : LFS_TYPE_SOFTTAIL, 0x3ff, 8),
                le_words({b0, b1})};
}

Attr movestate_attr(const lfs_gstate_t &delta) {
    return Attr{lfs_mktag(LFS_TYPE_MOVESTATE, 0x3ff, 12),
                le_words({delta.tag, delta.pair[0], delta.pair[1]})};
}

Commit file_entry(uint16_t id, const std::string &name, const std::string &content) {
    return {create_attr(id), name_attr(LFS_TYPE_REG, id, name), inline_attr(id, content)};
}

Commit dir_entry(uint16_t id, const std::string &name, lfs_block_t b0, lfs_block_t b1) {
    return {create_attr(id), name_attr(LFS_TYPE_DIR, id, name),
            dirstruct_attr(id, b0, b1)};
}

int put_attrs(lfs_t *lfs, lfs_commit *commit, const Commit &attrs) {
    for (const Attr &a : attrs) {
        // the writer copies exactly the tag's payload length from memory
        std::vector<uint8_t> payload = a.payload;
        // Cuts or zero-fills the payload to the size the tag claims, less the 4 bytes of the tag
        // itself, so a mismatched tag cannot make the writer read past the vector. A tag of size
        // 12 with 3 payload bytes is written as those 3 bytes and 9 zeros.
        payload.resize(lfs_tag_disk_size(a.tag) - 4, 0);
        int err = lfs_commit_attr(lfs, commit, a.tag & 0x7fffffff, payload.data());
        if (err) {
            return err;
        }
    }
    return 0;
}

// Keeps the last 8 bytes of the log free for the record that closes a commit, a tag and a CRC of 4
// bytes each. With metadata_max at 0 and blocks of 512 bytes, attributes must end by 504.
static lfs_off_t commit_end(const lfs_t *lfs) {
    lfs_size_t max =
        lfs->cfg->metadata_max ? lfs->cfg->metadata_max : lfs->cfg->block_size;
    return max - 8;
}

int write_block(lfs_t *lfs, lfs_block_t block, uint32_t rev,
                const std::vector<Commit> &commits, lfs_commit *state) {
    int err = lfs_bd_erase(lfs, block);
    if (err) {
        return err;
    }
    // the read cache may still hold the block as it was before the erase
    lfs_cache_drop(lfs, &lfs->rcache);

    lfs_commit commit = {block, 0, 0xffffffff, 0xffffffff, 0, commit_end(lfs)};
    uint8_t rev_le[4];
    lfs_put_le32(rev_le, rev);
    err = lfs_commit_prog(lfs, &commit, rev_le, sizeof(rev_le));
    if (err) {
        return err;
    }

    for (const Commit &attrs : commits) {
        err = put_attrs(lfs, &commit, attrs);
        if (err) {
            return err;
        }
        err = lfs_commit_crc(lfs, &commit);
        if (err) {
            return err;
        }
        // The next commit begins where this one ended. Its tags stay chained to prev_tag, but its
        // CRC starts again from all ones.
        commit = {block,      commit.off, commit.prev_tag,
                  0xffffffff, commit.off, commit_end(lfs)};
    }

    // a block left with no commit still gets its revision programmed
    err = lfs_bd_flush(lfs, &lfs->pcache, &lfs->rcache, false);
    if (err) {
        return err;
    }

    if (state) {
        *state = commit;
    }
    return 0;
}

int append_commit(lfs_t *lfs, lfs_mdir_t *dir, const Commit &attrs) {
    lfs_commit commit = {dir->pair[0], dir->off, dir->end_tag,
                         0xffffffff,   dir->off, commit_end(lfs)};
    int err = put_attrs(lfs, &commit, attrs);
    if (err) {
        return err;
    }
    err = lfs_commit_crc(lfs, &commit);
    if (err) {
        return err;
    }
    // The view moves forward only after the CRC is written, so a failed append leaves it at the
    // old end of the log.
    dir->off = commit.off;
    dir->end_tag = commit.prev_tag;
    return 0;
}

TestFs::TestFs(const EmuGeometry &g) : bd(new EmuBd(g)) {
    // The result is stored for the owner to check, since a constructor cannot return it;
    // LogTest::SetUp asserts on it.
    init_err = lfs_init(&lfs, &bd->cfg);
}

TestFs::~TestFs() {
    if (init_err == 0) {
        lfs_deinit(&lfs);
    }
}

}  // namespace iwtest
