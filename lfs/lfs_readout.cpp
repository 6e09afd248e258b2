// Read-only inspection (lfs_readout.h). The block scan decodes a log held
// whole in the caller's buffer, the way a fetch does (lfs_format.h pictures
// the block), but keeps every commit and the reason the log ended; the pair
// scan, the list walk and the probe build on it. The calls on a mounted
// instance wrap the fetch and lookups of lfs_fetch.h.
#include "lfs_readout.h"

#include "lfs_alloc.h"
#include "lfs_fetch.h"
#include "lfs_fetch_cache.h"

// --- the scan of one block ---------------------------------------------------

// What the commits of a block establish; the pending copy becomes the
// block's state only at a CRC attribute that holds.
struct lfs_inspect_state {
    uint16_t count;
    bool has_tail;
    bool split;
    lfs_block_t tail[2];
    bool named;  // superblock_id names the magic
    uint16_t superblock_id;
    bool has_record;  // record_id holds a superblock-sized inline struct
    uint16_t record_id;
    lfs_superblock_t record;
    bool has_gdelta;
    lfs_gstate_t gdelta;
};

// An id after a creation (+1) or deletion (-1) at `at`; false when the
// entry itself was deleted.
static bool lfs_inspect_renumber(uint16_t *id, uint16_t at, int splice) {
    if (splice > 0 && *id >= at) {
        *id = (uint16_t)(*id + 1);
    } else if (splice < 0) {
        if (*id == at) {
            return false;
        }
        if (*id > at) {
            *id = (uint16_t)(*id - 1);
        }
    }
    return true;
}

static void lfs_inspect_apply(struct lfs_inspect_state *s, lfs_tag_t tag,
                              const uint8_t *payload) {
    uint16_t type = lfs_tag_type(tag);
    uint16_t id = lfs_tag_id(tag);
    lfs_size_t size = lfs_tag_is_delete(tag) ? 0 : lfs_tag_size(tag);
    if (lfs_tag_class(tag) == LFS_TYPE_NAME) {
        if (id + 1u > s->count) {
            s->count = (uint16_t)(id + 1u);
        }
        if (type == LFS_TYPE_SUPERBLOCK) {
            s->named = size == LFS_MAGIC_BYTES &&
                       memcmp(payload, LFS_SUPERBLOCK_MAGIC, LFS_MAGIC_BYTES) == 0;
            s->superblock_id = id;
        } else if (s->named && id == s->superblock_id) {
            s->named = false;  // the entry was given another name
        }
    } else if (lfs_tag_class(tag) == LFS_TYPE_SPLICE) {
        int splice = lfs_tag_splice(tag);
        s->count = (uint16_t)(s->count + splice);
        if (s->named) {
            s->named = lfs_inspect_renumber(&s->superblock_id, id, splice);
        }
        if (s->has_record) {
            s->has_record = lfs_inspect_renumber(&s->record_id, id, splice);
        }
    } else if (type == LFS_TYPE_INLINESTRUCT && size == LFS_SUPERBLOCK_BYTES &&
               (!s->named || id == s->superblock_id)) {
        // only the named entry's record: a file's inline content of the same
        // length written after it must not stand in for it
        lfs_superblock_decode(&s->record, payload);
        s->has_record = true;
        s->record_id = id;
    } else if (lfs_tag_class(tag) == LFS_TYPE_TAIL) {
        s->has_tail = !lfs_tag_is_delete(tag) && size >= LFS_PAIR_BYTES;
        if (s->has_tail) {
            lfs_pair_decode(s->tail, payload);
            s->split = (lfs_tag_chunk(tag) & 1) != 0;
        }
    } else if (type == LFS_TYPE_MOVESTATE && size >= LFS_GSTATE_BYTES) {
        lfs_gstate_decode(&s->gdelta, payload);
        s->has_gdelta = true;
    }
}

// The scan's cursor over the block, read into the buffer as the scan comes
// to it: `have` bytes from offset 0, always a multiple of read_size or the
// whole block, so every read starts on a read unit.
struct lfs_inspect_cursor {
    const struct lfs_config *cfg;
    lfs_block_t block;
    uint8_t *bytes;
    lfs_size_t have;
    bool unreadable;  // a read reported corruption: nothing beyond `have`
    lfs_size_t block_size;
    lfs_off_t off;
    lfs_off_t commit_off;
    lfs_tag_t prev;
    uint32_t crc;
    lfs_size_t tags;
};

// Bytes read per call beyond what the scan needs, so that a log is read in
// a few calls and a probe of a short log reads little.
#define LFS_INSPECT_READ_AHEAD 64

// Makes bytes [0, need) available: 1 when they are, 0 when the device
// reports them corrupt, or another error.
static int lfs_inspect_have(struct lfs_inspect_cursor *c, lfs_size_t need) {
    if (need <= c->have) {
        return 1;
    }
    if (c->unreadable) {
        return 0;
    }
    lfs_size_t unit = c->cfg->read_size ? c->cfg->read_size : 1;
    lfs_size_t want = lfs_max(need, c->have + LFS_INSPECT_READ_AHEAD);
    lfs_size_t upto = lfs_min(lfs_alignup(want, unit), c->block_size);
    int err = c->cfg->read(c->cfg, c->block, c->have, c->bytes + c->have, upto - c->have);
    if (err == LFS_ERR_CORRUPT) {
        c->unreadable = true;
        return 0;
    }
    if (err) {
        return err;
    }
    c->have = upto;
    return 1;
}

static int lfs_inspect_emit_commit(const struct lfs_inspect_visitor *v,
                                   const struct lfs_inspect_commit *c) {
    return v && v->commit ? v->commit(v->data, c) : 0;
}

// Scans from the revision to the end of the log, filling `out` and the state
// of the accepted commits; commits go to the visitor as they end.
static int lfs_inspect_scan_log(struct lfs_inspect_cursor *c,
                                const struct lfs_inspect_visitor *visitor,
                                struct lfs_inspect_block *out,
                                struct lfs_inspect_state *state) {
    struct lfs_inspect_state pending = *state;
    struct lfs_inspect_commit commit;
    memset(&commit, 0, sizeof(commit));
    for (;;) {
        if (c->off > c->block_size || c->block_size - c->off < LFS_TAG_BYTES) {
            out->end_state = c->tags ? LFS_INSPECT_END_CUT : LFS_INSPECT_END_FULL;
            break;
        }
        int got = lfs_inspect_have(c, c->off + LFS_TAG_BYTES);
        if (got <= 0) {
            if (got < 0) {
                return got;
            }
            out->end_state = LFS_INSPECT_END_UNREADABLE;
            break;
        }
        lfs_tag_t tag = lfs_get_be32(&c->bytes[c->off]) ^ c->prev;
        lfs_size_t disk = lfs_tag_disk_size(tag);
        bool fits = disk <= c->block_size - c->off;
        if (lfs_tag_is_valid(tag) && fits) {
            got = lfs_inspect_have(c, c->off + disk);
            if (got <= 0) {
                if (got < 0) {
                    return got;
                }
                out->end_state = LFS_INSPECT_END_UNREADABLE;
                break;
            }
        }
        if (!lfs_tag_is_valid(tag) || !fits) {
            out->end_state = c->tags || (lfs_tag_is_valid(tag) && !fits)
                                 ? LFS_INSPECT_END_CUT
                                 : LFS_INSPECT_END_CLEAN;
            break;
        }
        c->crc = lfs_crc(c->crc, &c->bytes[c->off], LFS_TAG_BYTES);
        c->prev = tag;
        if (lfs_tag_class(tag) != LFS_TYPE_CRC) {
            c->crc =
                lfs_crc(c->crc, &c->bytes[c->off + LFS_TAG_BYTES], disk - LFS_TAG_BYTES);
            lfs_inspect_apply(&pending, tag, &c->bytes[c->off + LFS_TAG_BYTES]);
            c->tags++;
            c->off += disk;
            continue;
        }
        commit.index = out->commits;
        commit.off = c->commit_off;
        commit.size = c->off + disk - c->commit_off;
        commit.crc_computed = c->crc;
        commit.crc_stored = disk >= LFS_TAG_BYTES + LFS_CRC_BYTES
                                ? lfs_get_le32(&c->bytes[c->off + LFS_TAG_BYTES])
                                : ~c->crc;
        commit.tags = c->tags;
        if (commit.crc_stored != commit.crc_computed) {
            // the scan stops at the CRC attribute that failed
            commit.state = LFS_INSPECT_COMMIT_BAD_CRC;
            out->end_state = LFS_INSPECT_END_BAD_CRC;
            return lfs_inspect_emit_commit(visitor, &commit);
        }
        commit.state = LFS_INSPECT_COMMIT_VALID;
        *state = pending;
        out->commits++;
        c->off += disk;
        out->end = c->off;
        // the chain after a CRC tag flips bit 31 when its reset bit is set
        c->prev ^= (lfs_tag_t)(lfs_tag_chunk(tag) & 1) << 31;
        c->crc = LFS_CRC_INIT;
        c->commit_off = c->off;
        c->tags = 0;
        int err = lfs_inspect_emit_commit(visitor, &commit);
        if (err) {
            return err;
        }
    }
    if (c->tags) {
        // attributes without a CRC attribute: a commit cut off
        commit.index = out->commits;
        commit.off = c->commit_off;
        commit.size = lfs_min(c->off, c->block_size) - c->commit_off;
        commit.state = LFS_INSPECT_COMMIT_CUT;
        commit.crc_stored = 0;
        commit.crc_computed = c->crc;
        commit.tags = c->tags;
        return lfs_inspect_emit_commit(visitor, &commit);
    }
    return 0;
}

// Gives the attributes of the accepted commits, [4, end), to the visitor.
static int lfs_inspect_emit_tags(const uint8_t *bytes, lfs_block_t block, lfs_off_t end,
                                 const struct lfs_inspect_visitor *visitor) {
    lfs_tag_t prev = LFS_TAG_CHAIN_START;
    uint32_t index = 0;
    for (lfs_off_t off = LFS_REV_BYTES; off < end;) {
        lfs_tag_t tag = lfs_get_be32(&bytes[off]) ^ prev;
        prev = tag;
        if (lfs_tag_class(tag) == LFS_TYPE_CRC) {
            prev ^= (lfs_tag_t)(lfs_tag_chunk(tag) & 1) << 31;
            index++;
        } else {
            struct lfs_inspect_tag t;
            t.tag = tag;
            t.type = lfs_tag_type(tag);
            t.id = lfs_tag_id(tag);
            t.size = lfs_tag_is_delete(tag) ? 0 : lfs_tag_size(tag);
            t.block = block;
            t.off = off;
            t.commit = index;
            t.payload = &bytes[off + LFS_TAG_BYTES];
            int err = visitor->tag(visitor->data, &t);
            if (err) {
                return err;
            }
        }
        off += lfs_tag_disk_size(tag);
    }
    return 0;
}

// Whether the bytes after the log all read one value (an erased rest).
static int lfs_inspect_rest(struct lfs_inspect_cursor *c, struct lfs_inspect_block *out) {
    lfs_off_t from = out->end ? out->end : LFS_REV_BYTES;
    out->rest_uniform = false;
    int got = lfs_inspect_have(c, c->block_size);
    if (got <= 0) {
        return got;
    }
    out->rest_uniform = true;
    out->rest_byte = from < c->block_size ? c->bytes[from] : 0xff;
    for (lfs_off_t off = from; off < c->block_size; off++) {
        if (c->bytes[off] != out->rest_byte) {
            out->rest_uniform = false;
            break;
        }
    }
    return 0;
}

static void lfs_inspect_take_state(const struct lfs_inspect_state *s,
                                   struct lfs_inspect_block *out) {
    out->count = s->count;
    out->has_tail = s->has_tail;
    out->split = s->split;
    out->tail[0] = s->has_tail ? s->tail[0] : LFS_BLOCK_NULL;
    out->tail[1] = s->has_tail ? s->tail[1] : LFS_BLOCK_NULL;
    out->has_superblock = s->named && s->has_record && s->record_id == s->superblock_id;
    out->superblock_id = s->superblock_id;
    if (out->has_superblock) {
        out->superblock = s->record;
    }
    out->has_gdelta = s->has_gdelta;
    out->gdelta = s->gdelta;
}

// The scan behind lfs_inspect_block_scan; `rest` reads the whole block to
// tell whether the rest is erased, a probe reads only the log.
static int lfs_inspect_scan(const struct lfs_config *cfg, lfs_block_t block, void *buffer,
                            const struct lfs_inspect_visitor *visitor, bool rest,
                            struct lfs_inspect_block *out) {
    memset(out, 0, sizeof(*out));
    out->block = block;
    out->tail[0] = LFS_BLOCK_NULL;
    out->tail[1] = LFS_BLOCK_NULL;
    if (block >= cfg->block_count || cfg->block_size < 2 * LFS_TAG_BYTES) {
        return LFS_ERR_INVAL;
    }
    struct lfs_inspect_cursor c;
    c.cfg = cfg;
    c.block = block;
    c.bytes = (uint8_t *)buffer;
    c.have = 0;
    c.unreadable = false;
    c.block_size = cfg->block_size;
    int got = lfs_inspect_have(&c, LFS_REV_BYTES);
    if (got <= 0) {
        out->end_state = LFS_INSPECT_END_UNREADABLE;
        return got;
    }
    out->rev = lfs_get_le32(c.bytes);
    c.off = LFS_REV_BYTES;
    c.commit_off = LFS_REV_BYTES;
    c.prev = LFS_TAG_CHAIN_START;
    c.crc = lfs_crc(LFS_CRC_INIT, c.bytes, LFS_REV_BYTES);
    c.tags = 0;
    struct lfs_inspect_state state;
    memset(&state, 0, sizeof(state));
    int err = lfs_inspect_scan_log(&c, visitor, out, &state);
    out->stop = lfs_min(c.off, cfg->block_size);
    lfs_inspect_take_state(&state, out);
    out->log_crc = out->end ? lfs_crc(LFS_CRC_INIT, c.bytes, out->end) : 0;
    if (err) {
        return err;
    }
    if (rest) {
        err = lfs_inspect_rest(&c, out);
        if (err) {
            return err;
        }
    }
    if (visitor && visitor->tag && out->end) {
        return lfs_inspect_emit_tags(c.bytes, block, out->end, visitor);
    }
    return 0;
}

int lfs_inspect_block_scan(const struct lfs_config *cfg, lfs_block_t block, void *buffer,
                           const struct lfs_inspect_visitor *visitor,
                           struct lfs_inspect_block *out) {
    return lfs_inspect_scan(cfg, block, buffer, visitor, true, out);
}

// --- pairs and the list ------------------------------------------------------

int lfs_inspect_pair_scan(const struct lfs_config *cfg, const lfs_block_t pair[2],
                          void *buffer, struct lfs_inspect_pair *out) {
    out->pair[0] = pair[0];
    out->pair[1] = pair[1];
    out->current = -1;
    for (int i = 0; i < 2; i++) {
        int err = lfs_inspect_block_scan(cfg, pair[i], buffer, NULL, &out->blocks[i]);
        if (err) {
            return err;
        }
    }
    // the fetch's order: the newer revision first, pair[0] on a tie
    int first = lfs_scmp(out->blocks[1].rev, out->blocks[0].rev) > 0 ? 1 : 0;
    if (out->blocks[first].commits) {
        out->current = first;
    } else if (out->blocks[1 - first].commits) {
        out->current = 1 - first;
    }
    return 0;
}

void lfs_inspect_walk_start(struct lfs_inspect_walk *walk) {
    memset(walk, 0, sizeof(*walk));
    walk->next[0] = 0;
    walk->next[1] = 1;
    walk->mark[0] = LFS_BLOCK_NULL;
    walk->mark[1] = LFS_BLOCK_NULL;
    walk->mark_span = 1;
}

static int lfs_inspect_walk_fail(struct lfs_inspect_walk *walk, int fault) {
    walk->fault = fault;
    return LFS_ERR_CORRUPT;
}

// A list that loops comes back to the marked pair: the mark moves to the
// current pair after 1, 2, 4, ... steps, so a loop is met within twice its
// length after the walk enters it.
static bool lfs_inspect_walk_loops(struct lfs_inspect_walk *walk) {
    if (lfs_pair_cmp(walk->next, walk->mark) == 0) {
        return true;
    }
    if (++walk->mark_steps >= walk->mark_span) {
        walk->mark[0] = walk->next[0];
        walk->mark[1] = walk->next[1];
        walk->mark_steps = 0;
        walk->mark_span *= 2;
    }
    return false;
}

int lfs_inspect_walk_next(const struct lfs_config *cfg, struct lfs_inspect_walk *walk,
                          void *buffer, struct lfs_inspect_pair *out) {
    if (walk->fault) {
        return LFS_ERR_CORRUPT;
    }
    if (lfs_pair_isnull(walk->next)) {
        return 0;
    }
    if (walk->next[0] >= cfg->block_count || walk->next[1] >= cfg->block_count) {
        return lfs_inspect_walk_fail(walk, LFS_INSPECT_WALK_OUTSIDE);
    }
    if (lfs_inspect_walk_loops(walk) ||
        walk->steps >= cfg->block_count / LFS_PAIR_BLOCKS) {
        return lfs_inspect_walk_fail(walk, LFS_INSPECT_WALK_LOOP);
    }
    int err = lfs_inspect_pair_scan(cfg, walk->next, buffer, out);
    if (err) {
        return err;
    }
    walk->steps++;
    if (out->current < 0) {
        walk->fault = LFS_INSPECT_WALK_UNREADABLE;
        return 1;
    }
    const struct lfs_inspect_block *b = &out->blocks[out->current];
    if (b->has_gdelta) {
        lfs_gstate_xor(&walk->gstate, &b->gdelta);
    }
    if (b->has_superblock) {
        walk->has_root = true;
        walk->root[0] = walk->next[0];
        walk->root[1] = walk->next[1];
        walk->superblock = b->superblock;
    }
    walk->next[0] = b->tail[0];
    walk->next[1] = b->tail[1];
    return 1;
}

int lfs_inspect_superblock_find(const struct lfs_config *cfg, void *buffer,
                                struct lfs_inspect_walk *walk) {
    lfs_inspect_walk_start(walk);
    struct lfs_inspect_pair pair;
    int res;
    while ((res = lfs_inspect_walk_next(cfg, walk, buffer, &pair)) == 1) {
    }
    if (res < 0) {
        return res;
    }
    return walk->has_root ? 1 : 0;
}

void lfs_inspect_gstate_decode(const lfs_gstate_t *stored,
                               struct lfs_inspect_gstate *out) {
    out->orphans = (stored->tag & LFS_GSTATE_ORPHANS) != 0;
    out->orphan_count = lfs_gstate_orphan_count(stored);
    out->move_pending = lfs_gstate_has_move(stored);
    out->move_id = out->move_pending ? lfs_tag_id(stored->tag) : 0;
    out->move_pair[0] = stored->pair[0];
    out->move_pair[1] = stored->pair[1];
}

// --- probing for a superblock -----------------------------------------------------

int lfs_inspect_probe_block(const struct lfs_config *cfg, lfs_block_t block, void *buffer,
                            struct lfs_inspect_probe *out) {
    struct lfs_inspect_block scan;
    memset(out, 0, sizeof(*out));
    int err = lfs_inspect_scan(cfg, block, buffer, NULL, false, &scan);
    if (err == LFS_ERR_INVAL) {
        return 0;
    }
    if (err) {
        return err;
    }
    out->rev = scan.rev;
    out->commits = scan.commits;
    out->count = scan.count;
    out->has_tail = scan.has_tail;
    out->split = scan.split;
    out->tail[0] = scan.tail[0];
    out->tail[1] = scan.tail[1];
    out->pair[0] = block;
    out->pair[1] = LFS_BLOCK_NULL;
    if (!scan.has_superblock) {
        return 0;
    }
    out->superblock = scan.superblock;
    return 1;
}

// The newer of the two blocks of `pair` that holds the superblock, as a
// probe: 1, 0 or an error.
static int lfs_inspect_probe_pair(const struct lfs_config *cfg, const lfs_block_t pair[2],
                                  void *buffer, struct lfs_inspect_probe *out) {
    int found = 0;
    for (int i = 0; i < 2; i++) {
        struct lfs_inspect_probe p;
        int res = lfs_inspect_probe_block(cfg, pair[i], buffer, &p);
        if (res < 0) {
            return res;
        }
        if (res && (!found || lfs_scmp(p.rev, out->rev) > 0)) {
            *out = p;
            found = 1;
        }
    }
    if (found) {
        out->pair[0] = pair[0];
        out->pair[1] = pair[1];
    }
    return found;
}

// The probe's record taken from a scanned block.
static void lfs_inspect_probe_take(const struct lfs_inspect_block *b,
                                   const lfs_block_t pair[2],
                                   struct lfs_inspect_probe *out) {
    out->count = b->count;
    out->has_tail = b->has_tail;
    out->split = b->split;
    out->tail[0] = b->tail[0];
    out->tail[1] = b->tail[1];
    out->rev = b->rev;
    out->superblock = b->superblock;
    out->commits = b->commits;
    out->pair[0] = pair[0];
    out->pair[1] = pair[1];
}

int lfs_inspect_probe_geometry(const struct lfs_config *cfg, void *buffer,
                               struct lfs_inspect_probe *out) {
    const lfs_block_t superpair[2] = {0, 1};
    struct lfs_inspect_block b[2];
    for (int i = 0; i < 2; i++) {
        int err = lfs_inspect_scan(cfg, superpair[i], buffer, NULL, false, &b[i]);
        if (err && err != LFS_ERR_INVAL) {
            return err;
        }
    }
    // the block a fetch reads, then its partner
    int first = lfs_scmp(b[1].rev, b[0].rev) > 0 ? 1 : 0;
    const struct lfs_inspect_block *cur = b[first].commits ? &b[first] : &b[1 - first];
    const struct lfs_inspect_block *other = cur == &b[0] ? &b[1] : &b[0];
    int res = 0;
    if (cur->has_superblock) {
        lfs_inspect_probe_take(cur, superpair, out);
        res = 1;
    } else if (cur->commits && cur->has_tail && cur->split && cur->count == 0) {
        // expanded: the superblock moved on with the root's entries
        res = lfs_inspect_probe_pair(cfg, cur->tail, buffer, out);
    } else if (other->has_superblock) {
        lfs_inspect_probe_take(other, superpair, out);
        res = 1;
    }
    if (res <= 0) {
        return res;
    }
    return out->superblock.block_size == cfg->block_size ? 1 : 0;
}

// --- skip-lists ----------------------------------------------------------------

// The head's index of a list of `size` bytes (size > 0) in blocks of
// `block_size`: the file position formula applied to size - 1.
static lfs_size_t lfs_inspect_ctz_last(lfs_size_t block_size, lfs_size_t size) {
    lfs_off_t b = block_size - 2 * LFS_CTZ_PTR_BYTES;
    lfs_off_t pos = size - 1;
    lfs_off_t i = pos / b;
    if (i == 0) {
        return 0;
    }
    return (pos - LFS_CTZ_PTR_BYTES * (lfs_popc(i - 1) + 2)) / b;
}

// Reads the first pointer of `block` (a read of read_size bytes at 0).
static int lfs_inspect_ctz_ptr(const struct lfs_config *cfg, lfs_block_t block,
                               void *buffer, lfs_block_t *ptr) {
    lfs_size_t n = lfs_max(cfg->read_size, LFS_CTZ_PTR_BYTES);
    int err = cfg->read(cfg, block, 0, buffer, lfs_min(n, cfg->block_size));
    if (err) {
        return err;
    }
    *ptr = lfs_get_le32(buffer);
    return 0;
}

static bool lfs_inspect_seen(uint32_t *seen, lfs_block_t block) {
    uint32_t bit = 1u << (block % 32);
    bool was = (seen[block / 32] & bit) != 0;
    seen[block / 32] |= bit;
    return was;
}

int lfs_inspect_ctz_blocks(const struct lfs_config *cfg, lfs_block_t head,
                           lfs_size_t size, void *buffer, uint32_t *seen,
                           int (*cb)(void *data, lfs_size_t index, lfs_block_t block),
                           void *data, int *fault) {
    *fault = LFS_INSPECT_CTZ_OK;
    if (size == 0) {
        return 0;
    }
    if (cfg->block_size <= 2 * LFS_CTZ_PTR_BYTES) {
        return LFS_ERR_INVAL;
    }
    lfs_size_t index = lfs_inspect_ctz_last(cfg->block_size, size);
    if (index >= cfg->block_count) {
        *fault = LFS_INSPECT_CTZ_TOO_LONG;
        return LFS_ERR_CORRUPT;
    }
    if (seen) {
        memset(seen, 0, ((cfg->block_count + 31) / 32) * sizeof(uint32_t));
    }
    for (;;) {
        if (head >= cfg->block_count) {
            *fault = LFS_INSPECT_CTZ_OUTSIDE;
            return LFS_ERR_CORRUPT;
        }
        if (seen && lfs_inspect_seen(seen, head)) {
            *fault = LFS_INSPECT_CTZ_LOOP;
            return LFS_ERR_CORRUPT;
        }
        int err = cb(data, index, head);
        if (err) {
            return err;
        }
        if (index == 0) {
            return 0;
        }
        // pointer 0 of block n names block n - 1
        err = lfs_inspect_ctz_ptr(cfg, head, buffer, &head);
        if (err) {
            return err;
        }
        index--;
    }
}

// --- a mounted instance -------------------------------------------------------

int lfs_inspect_fetch(lfs_t *lfs, lfs_mdir_t *dir, const lfs_block_t pair[2]) {
    return lfs_dir_fetch(lfs, dir, pair);
}

int lfs_inspect_pair_clean(lfs_t *lfs, const lfs_block_t pair[2]) {
    return lfs_fetch_cache_clean(lfs, pair) ? 1 : 0;
}

lfs_stag_t lfs_inspect_get(lfs_t *lfs, const lfs_mdir_t *dir, int match, uint16_t type,
                           uint16_t id, void *buffer, lfs_size_t size) {
    lfs_tag_t mask = LFS_MASK_TYPE_ID;
    if (match == LFS_INSPECT_MATCH_CLASS) {
        mask = LFS_MASK_CLASS_ID;
    } else if (match == LFS_INSPECT_MATCH_NAME) {
        mask = LFS_MASK_LISTED_NAME_ID;
        type = LFS_TYPE_NAME;
    } else if (match != LFS_INSPECT_MATCH_TYPE) {
        return LFS_ERR_INVAL;
    }
    if (type > 0x7ff || id > LFS_NO_ID) {
        return LFS_ERR_INVAL;
    }
    return lfs_dir_get(lfs, dir, mask,
                       lfs_mktag(type, id, lfs_min(size, LFS_SIZE_DELETED - 1)), buffer);
}

lfs_stag_t lfs_inspect_find(lfs_t *lfs, lfs_mdir_t *dir, const char *path, uint16_t *id) {
    return lfs_dir_find(lfs, dir, &path, id);
}

lfs_stag_t lfs_inspect_find_name(lfs_t *lfs, lfs_mdir_t *dir, const lfs_block_t head[2],
                                 const char *name, lfs_size_t len, uint16_t *id) {
    dir->tail[0] = head[0];
    dir->tail[1] = head[1];
    return lfs_dir_find_name(lfs, dir, name, len, id);
}

void lfs_inspect_mounted_gstate(const lfs_t *lfs, struct lfs_inspect_gstate *out) {
    lfs_inspect_gstate_decode(&lfs->gstate, out);
}

void lfs_inspect_root(const lfs_t *lfs, lfs_block_t root[2]) {
    root[0] = lfs->root[0];
    root[1] = lfs->root[1];
}

int lfs_inspect_superblock(lfs_t *lfs, lfs_superblock_t *out) {
    lfs_mdir_t root;
    int err = lfs_dir_fetch(lfs, &root, lfs->root);
    if (err) {
        return err;
    }
    uint8_t raw[LFS_SUPERBLOCK_BYTES];
    lfs_stag_t tag = lfs_dir_get(lfs, &root, LFS_MASK_TYPE_ID,
                                 lfs_mktag(LFS_TYPE_INLINESTRUCT, 0, sizeof(raw)), raw);
    if (tag < 0) {
        return tag;
    }
    lfs_superblock_decode(out, raw);
    return 0;
}

lfs_size_t lfs_inspect_ctz_count(const struct lfs_config *cfg, lfs_size_t size) {
    if (size == 0) {
        return 0;
    }
    lfs_t lfs;
    lfs.cfg = cfg;
    lfs_off_t last = size - 1;
    return (lfs_size_t)lfs_ctz_index(&lfs, &last) + 1;
}

const uint8_t *lfs_inspect_magic(void) {
    return LFS_SUPERBLOCK_MAGIC;
}
