// Lookups on a fetched view: single attributes newest first (following the id
// shifts of creations and deletions and hiding an entry a pending move has
// copied away), cached reads of inline payloads, the global-state delta, path
// resolution from the root, and the walks over the list of metadata pairs.
// Nothing here writes to the flash.
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "lfs_fetch.h"
#include "lfs_fetch_cache.h"

// A get walking a log backwards from its end: the first match is the newest.
struct lfs_get_walk {
    lfs_tag_t mask;
    lfs_tag_t wanted;
    lfs_tag_t id_shift;
};

static void lfs_get_walk_start(lfs_t *lfs, const lfs_mdir_t *dir, struct lfs_get_walk *w,
                               lfs_tag_t mask, lfs_tag_t wanted) {
    w->mask = mask;
    w->wanted = wanted;
    w->id_shift = 0;
    // synthetic move: the searched entry is physically one id higher
    if (lfs_gstate_has_move_here(&lfs->gstate_disk, dir->pair) && lfs_tag_id(mask) != 0 &&
        lfs_tag_id(lfs->gstate_disk.tag) <= lfs_tag_id(wanted)) {
        w->id_shift -= lfs_mktag(0, 1, 0);
    }
}

// What the next older tag does to the walk: true when it ends the get, with
// `*res` the tag found (id shifted back) or LFS_ERR_NOENT.
static bool lfs_get_walk_step(struct lfs_get_walk *w, lfs_tag_t tag, lfs_stag_t *res) {
    lfs_tag_t wanted = w->wanted - w->id_shift;
    if (lfs_tag_id(w->mask) != 0 && lfs_tag_class(tag) == LFS_TYPE_SPLICE &&
        lfs_tag_id(tag) <= lfs_tag_id(wanted)) {
        if (tag == lfs_mktag(LFS_TYPE_CREATE, lfs_tag_id(wanted), 0)) {
            // where the entry was created; before it, it did not exist
            *res = LFS_ERR_NOENT;
            return true;
        }

        // before a creation at or below it the entry's id was one lower,
        // before a deletion at or below it one higher
        w->id_shift += lfs_mktag(0, (uint32_t)lfs_tag_splice(tag), 0);
        wanted = w->wanted - w->id_shift;
    }

    if (((tag ^ wanted) & w->mask) == 0) {
        *res = lfs_tag_is_delete(tag) ? LFS_ERR_NOENT : (lfs_stag_t)(tag + w->id_shift);
        return true;
    }
    return false;
}

// The get on the flash: each step goes back at least 4 bytes and never
// before offset 4. The tag found and its offset, LFS_ERR_NOENT or an error.
static lfs_stag_t lfs_get_walk_flash(lfs_t *lfs, const lfs_mdir_t *dir, lfs_tag_t mask,
                                     lfs_tag_t wanted, lfs_off_t *found) {
    struct lfs_get_walk w;
    lfs_get_walk_start(lfs, dir, &w, mask, wanted);
    lfs_off_t off = dir->off;
    lfs_tag_t older_tag = dir->end_tag;
    while (off >= 4 + lfs_tag_disk_size(older_tag)) {
        off -= lfs_tag_disk_size(older_tag);
        lfs_tag_t tag = older_tag;

        uint8_t raw[4];
        lfs->fcache.get_tags += 1;
        int err = lfs_bd_read_word(lfs, &lfs->rcache, 4, dir->pair[0], off, raw);
        if (err) {
            return err;
        }
        older_tag = (lfs_get_be32(raw) ^ tag) & LFS_TAG_CHAIN_MASK;

        lfs_stag_t res;
        if (lfs_get_walk_step(&w, tag, &res)) {
            *found = off;
            return res;
        }
    }
    return LFS_ERR_NOENT;
}

// The same walk over the fetch cache's list of the log's tags; the newest
// is the log's end tag as the view holds it.
static lfs_stag_t lfs_get_walk_list(lfs_t *lfs, const lfs_mdir_t *dir, lfs_tag_t mask,
                                    lfs_tag_t wanted, const uint32_t *tags,
                                    uint32_t ntags, lfs_off_t *found) {
    struct lfs_get_walk w;
    lfs_get_walk_start(lfs, dir, &w, mask, wanted);
    for (uint32_t i = ntags; i-- > 0;) {
        lfs_tag_t tag = i == ntags - 1 ? dir->end_tag : tags[2 * i];
        lfs_stag_t res;
        if (lfs_get_walk_step(&w, tag, &res)) {
            *found = tags[2 * i + 1];
            return res;
        }
    }
    return LFS_ERR_NOENT;
}

// The same walk over only the tags that can end it or move its id: those of
// the id sought, followed from the newest through the record's get index,
// while no creation or deletion at or below that id is newer. True with the
// walk's answer in `*res`; false where the list must be walked instead.
static bool lfs_get_walk_index(lfs_t *lfs, const lfs_mdir_t *dir, lfs_tag_t mask,
                               lfs_tag_t wanted, const uint32_t *tags,
                               const struct lfs_fcache_index *index, lfs_off_t *found,
                               lfs_stag_t *res) {
    if (!index->newest || lfs_tag_id(mask) != LFS_NO_ID) {
        return false;
    }
    struct lfs_get_walk w;
    lfs_get_walk_start(lfs, dir, &w, mask, wanted);
    const uint32_t id = lfs_tag_id(w.wanted - w.id_shift);
    const lfs_tag_t end = dir->end_tag;
    if (id >= LFS_NO_ID || lfs_tag_id(end) == id ||
        (lfs_tag_class(end) == LFS_TYPE_SPLICE && lfs_tag_id(end) <= id)) {
        return false;
    }
    uint32_t at = id < index->nids ? index->newest[id] : LFS_FCACHE_NONE;
    for (; at != LFS_FCACHE_NONE; at = index->older[at]) {
        // the tags skipped since the newest leave the id where it was
        if (index->splice_min[at + 1] <= id) {
            return false;
        }
        if (lfs_get_walk_step(&w, tags[2 * at], res)) {
            *found = tags[2 * at + 1];
            lfs->fcache.index_gets += 1;
            return true;
        }
    }
    if (index->splice_min[0] <= id) {
        return false;
    }
    *res = LFS_ERR_NOENT;
    lfs->fcache.index_gets += 1;
    return true;
}

// The tag a get finds (its offset in `*found`), from the fetch cache when it
// holds this view's log; in shadow mode checked against the flash walk.
static lfs_stag_t lfs_get_walk(lfs_t *lfs, const lfs_mdir_t *dir, lfs_tag_t mask,
                               lfs_tag_t wanted, lfs_off_t *found) {
    const uint32_t *tags;
    uint32_t ntags;
    struct lfs_fcache_index index;
    if (!lfs_fetch_cache_log(lfs, dir, &tags, &ntags, &index)) {
        return lfs_get_walk_flash(lfs, dir, mask, wanted, found);
    }
    lfs_stag_t res;
    if (!lfs_get_walk_index(lfs, dir, mask, wanted, tags, &index, found, &res)) {
        res = lfs_get_walk_list(lfs, dir, mask, wanted, tags, ntags, found);
    }
    if (lfs_checks_shadow(lfs)) {
        // the check's reads are not the get's: the counter stays
        uint32_t counted = lfs->fcache.get_tags;
        lfs_off_t real_off = *found;
        lfs_stag_t real = lfs_get_walk_flash(lfs, dir, mask, wanted, &real_off);
        lfs->fcache.get_tags = counted;
        if (real != res || (res >= 0 && real_off != *found)) {
            fprintf(stderr,
                    "fetch cache get differs from the log of {0x%" PRIx32 ", 0x%" PRIx32
                    "}: tag 0x%" PRIx32 "/0x%" PRIx32 ", off %" PRIu32 "/%" PRIu32 "\n",
                    dir->pair[0], dir->pair[1], (uint32_t)res, (uint32_t)real, *found,
                    real_off);
            fflush(stderr);
            abort();
        }
    }
    return res;
}

lfs_stag_t lfs_dir_get_slice(lfs_t *lfs, const lfs_mdir_t *dir, lfs_tag_t mask,
                             lfs_tag_t wanted, lfs_off_t skip, void *buffer,
                             lfs_size_t size) {
    lfs_off_t off = 0;
    lfs_stag_t res = lfs_get_walk(lfs, dir, mask, wanted, &off);
    if (res < 0) {
        return res;
    }

    // copy only payload bytes, from `skip` on; the rest is zero
    lfs_tag_t tag = (lfs_tag_t)res;
    lfs_size_t tsize = lfs_tag_size(tag);
    lfs_size_t copy_len = skip < tsize ? lfs_min(tsize - skip, size) : 0;
    if (copy_len > 0) {
        int err = lfs_bd_read(lfs, NULL, &lfs->rcache, copy_len, dir->pair[0],
                              off + 4 + skip, buffer, copy_len);
        if (err) {
            return err;
        }
    }
    if (size > copy_len) {
        memset((uint8_t *)buffer + copy_len, 0, size - copy_len);
    }
    return res;
}

lfs_stag_t lfs_dir_get(lfs_t *lfs, const lfs_mdir_t *dir, lfs_tag_t mask,
                       lfs_tag_t wanted, void *buffer) {
    return lfs_dir_get_slice(lfs, dir, mask, wanted, 0, buffer, lfs_tag_size(wanted));
}

int lfs_dir_get_read(lfs_t *lfs, const lfs_mdir_t *dir, lfs_cache_t *cache,
                     lfs_size_t hint, lfs_tag_t mask, lfs_tag_t wanted, lfs_off_t off,
                     void *buffer, lfs_size_t size) {
    uint8_t *data = (uint8_t *)buffer;
    while (size > 0) {
        if (cache->block == LFS_BLOCK_INLINE && cache->off <= off &&
            off < cache->off + cache->size) {
            lfs_size_t n = lfs_min(size, cache->size - (off - cache->off));
            memcpy(data, &cache->buffer[off - cache->off], n);
            data += n;
            off += n;
            size -= n;
            continue;
        }

        // reload the cache with the payload window around `off`
        cache->block = LFS_BLOCK_INLINE;
        cache->off = lfs_aligndown(off, lfs->cfg->read_size);
        cache->size =
            lfs_min(lfs_alignup(off + hint, lfs->cfg->read_size), lfs->cfg->cache_size);
        lfs_stag_t res = lfs_dir_get_slice(lfs, dir, mask, wanted, cache->off,
                                           cache->buffer, cache->size);
        if (res < 0) {
            return res;
        }
    }

    return 0;
}

int lfs_dir_get_gstate(lfs_t *lfs, const lfs_mdir_t *dir, lfs_gstate_t *gstate) {
    uint8_t raw[LFS_GSTATE_BYTES];
    lfs_stag_t res = lfs_dir_get(lfs, dir, LFS_MASK_TYPE,
                                 lfs_mktag(LFS_TYPE_MOVESTATE, 0, sizeof(raw)), raw);
    if (res == LFS_ERR_NOENT) {
        return 0;
    }
    if (res < 0) {
        return res;
    }

    // only the newest delta counts: each one written is the pair's whole delta
    lfs_gstate_t delta;
    lfs_gstate_decode(&delta, raw);
    lfs_gstate_xor(gstate, &delta);
    return 0;
}

static bool lfs_path_is(const char *name, lfs_size_t len, const char *what) {
    return len == strlen(what) && memcmp(name, what, len) == 0;
}

// Steps `*path` over slashes to the next component; its length (0 at the end).
static lfs_size_t lfs_path_component(const char **path) {
    *path += strspn(*path, "/");
    return strcspn(*path, "/");
}

// Looks ahead for a ".." that cancels the component at `name`. Returns the
// text just past that "..", or null when none cancels it. Text alone decides:
// a/../b names b even where a does not exist.
static const char *lfs_path_cancelled(const char *name, lfs_size_t name_len) {
    const char *ahead = name + name_len;
    int level = 1;
    for (;;) {
        lfs_size_t len = lfs_path_component(&ahead);
        if (len == 0) {
            return NULL;
        }

        if (lfs_path_is(ahead, len, "..")) {
            level -= 1;
            if (level == 0) {
                return ahead + len;
            }
        } else {
            level += 1;
        }
        ahead += len;
    }
}

const char *lfs_path_cancel_end(const char *path) {
    const char *end = path;
    for (;;) {
        lfs_size_t n = lfs_path_component(&path);
        if (n == 0) {
            return end;
        }
        if (lfs_path_is(path, n, "..")) {
            end = path + n;
        }
        path += n;
    }
}

const char *lfs_path_next(const char *path, const char *cancel_end, lfs_size_t *len) {
    for (;;) {
        lfs_size_t n = lfs_path_component(&path);
        if (lfs_path_is(path, n, ".") || lfs_path_is(path, n, "..")) {
            path += n;
            continue;
        }

        // only a ".." after the component can cancel it
        const char *after = path < cancel_end ? lfs_path_cancelled(path, n) : NULL;
        if (after) {
            path = after;
            continue;
        }

        *len = n;
        return path;
    }
}

lfs_stag_t lfs_dir_find(lfs_t *lfs, lfs_mdir_t *dir, const char **path, uint16_t *id) {
    LFS_COUNT(lookups, 1);
    const char *name = *path;
    if (id) {
        *id = LFS_NO_ID;
    }
    // found once, so that each component costs its own length only
    const char *cancel_end = lfs_path_cancel_end(name);
    const char *last_slash = strrchr(name, '/');

    // the root: a directory without an entry id
    dir->tail[0] = lfs->root[0];
    dir->tail[1] = lfs->root[1];
    lfs_stag_t tag = (lfs_stag_t)lfs_mktag(LFS_TYPE_DIR, LFS_NO_ID, 0);

    for (;;) {
        lfs_size_t name_len;
        name = lfs_path_next(name, cancel_end, &name_len);
        if (name[0] == '\0') {
            return tag;
        }

        *path = name;

        if (lfs_tag_type((lfs_tag_t)tag) != LFS_TYPE_DIR) {
            return LFS_ERR_NOTDIR;
        }

        if (lfs_tag_id((lfs_tag_t)tag) != LFS_NO_ID) {
            uint8_t raw[LFS_PAIR_BYTES];
            lfs_stag_t res = lfs_dir_get(
                lfs, dir, LFS_MASK_CLASS_ID,
                lfs_mktag(LFS_TYPE_STRUCT, lfs_tag_id((lfs_tag_t)tag), LFS_PAIR_BYTES),
                raw);
            if (res < 0) {
                return res;
            }
            lfs_pair_decode(dir->tail, raw);
        }

        // the id is the insertion place only for the last component
        uint16_t *last_id = last_slash != NULL && last_slash >= name ? NULL : id;
        tag = lfs_dir_find_name(lfs, dir, name, name_len, last_id);
        if (tag < 0) {
            return tag;
        }

        name += name_len;
    }
}

// Whether name `a` sorts after name `b` in a directory's order: bytewise,
// and where one is the start of the other the shorter one after.
static bool lfs_name_sorts_after(const void *a, lfs_size_t asize, const void *b,
                                 lfs_size_t bsize) {
    int res = memcmp(a, b, lfs_min(asize, bsize));
    return res != 0 ? res > 0 : asize < bsize;
}

// The pair to search `name` from in the directory whose first pair is
// `head`: the last pair the hint knows when every name before it sorts
// before `name`, otherwise `head`.
static const lfs_block_t *lfs_name_hint_start(const lfs_t *lfs, const lfs_block_t head[2],
                                              const char *name, lfs_size_t len) {
    const struct lfs_name_hint *hint = &lfs->name_hint;
    if (hint->valid && hint->head[0] == head[0] && hint->head[1] == head[1] &&
        lfs_name_sorts_after(name, len, hint->bound, hint->bound_size)) {
        return hint->last;
    }
    return head;
}

// The search for `name` over the pairs of a directory from `start`: it ends
// at the entry, or at the pair where the name would go (`last`). `*later`
// tells that a pair passed before that one offered a name after the key.
static lfs_stag_t lfs_dir_find_name_from(lfs_t *lfs, lfs_mdir_t *dir,
                                         const lfs_block_t start[2], const char *name,
                                         lfs_size_t len, uint16_t *id, bool *later,
                                         lfs_block_t last[2]) {
    struct lfs_find_name find = {lfs, name, len, false};
    dir->tail[0] = start[0];
    dir->tail[1] = start[1];
    // a directory continues over split pairs; a chain that loops is as
    // corrupt as a looping pair list
    lfs_size_t steps = 0;
    *later = false;
    for (;;) {
        int err = lfs_walk_step(lfs, &steps, 1);
        if (err) {
            return err;
        }
        last[0] = dir->tail[0];
        last[1] = dir->tail[1];
        find.later = false;
        lfs_stag_t tag = lfs_dir_fetch_match(lfs, dir, last, LFS_MASK_LISTED_NAME,
                                             lfs_mktag(LFS_TYPE_NAME, 0, len), id,
                                             lfs_dir_find_match_cb, &find);
        if (tag) {
            return tag;  // the entry, or an error
        }
        if (!dir->split) {
            return LFS_ERR_NOENT;
        }
        *later = *later || find.later;
    }
}

lfs_stag_t lfs_dir_find_name(lfs_t *lfs, lfs_mdir_t *dir, const char *name,
                             lfs_size_t len, uint16_t *id) {
    const lfs_block_t head[2] = {dir->tail[0], dir->tail[1]};
    const lfs_block_t *start = lfs_name_hint_start(lfs, head, name, len);
    bool later;
    lfs_block_t last[2];
    lfs_stag_t tag = lfs_dir_find_name_from(lfs, dir, start, name, len, id, &later, last);
    if (lfs_checks_shadow(lfs) && start != head && (tag >= 0 || tag == LFS_ERR_NOENT)) {
        // the answer of the whole search: the same tag, id and view
        lfs_mdir_t real;
        uint16_t real_id = LFS_NO_ID;
        bool real_later;
        lfs_block_t real_last[2];
        lfs_stag_t real_tag = lfs_dir_find_name_from(
            lfs, &real, head, name, len, id ? &real_id : NULL, &real_later, real_last);
        if (real_tag != tag || (id && real_id != *id) ||
            lfs_pair_cmp(real.pair, dir->pair) != 0) {
            fprintf(stderr, "name hint search differs from the whole search\n");
            fflush(stderr);
            abort();
        }
    }
    if (tag == LFS_ERR_NOENT && !later && len <= LFS_NAME_MAX) {
        struct lfs_name_hint *hint = &lfs->name_hint;
        hint->valid = true;
        hint->head[0] = head[0];
        hint->head[1] = head[1];
        hint->last[0] = last[0];
        hint->last[1] = last[1];
        hint->bound_size = len;
        memcpy(hint->bound, name, len);
    }
    return tag;
}

int lfs_walk_step(const lfs_t *lfs, lfs_size_t *steps, lfs_size_t visits) {
    if (*steps >= (uint64_t)visits * lfs->cfg->block_count / LFS_PAIR_BLOCKS) {
        return LFS_ERR_CORRUPT;
    }
    *steps += 1;
    return 0;
}

int lfs_fs_walk_next(lfs_t *lfs, const lfs_mdir_t *dir, lfs_size_t *steps,
                     lfs_block_t pair[2]) {
    if (*steps == 0) {
        pair[0] = 0;
        pair[1] = 1;
    } else if (lfs_pair_isnull(dir->tail)) {
        return 0;
    } else {
        pair[0] = dir->tail[0];
        pair[1] = dir->tail[1];
    }
    int err = lfs_walk_step(lfs, steps, 1);
    return err ? err : 1;
}

int lfs_fs_pred(lfs_t *lfs, const lfs_block_t pair[2], lfs_mdir_t *pdir) {
    const lfs_block_t target[2] = {pair[0], pair[1]};
    pdir->tail[0] = 0;
    pdir->tail[1] = 1;

    lfs_block_t next[2];
    lfs_size_t steps = 0;
    int res;
    while ((res = lfs_fs_walk_next(lfs, pdir, &steps, next)) == 1) {
        if (lfs_pair_cmp(next, target) == 0) {
            return 0;
        }

        int err = lfs_dir_fetch(lfs, pdir, next);
        if (err) {
            return err;
        }
    }

    return res ? res : LFS_ERR_NOENT;
}

// Record of the parent matcher: the pair whose directory entry is searched.
struct lfs_fs_parent_match {
    lfs_t *lfs;
    lfs_block_t pair[2];
};

// Matches a directory struct that names a block of the searched pair.
static int lfs_fs_parent_match_cb(void *data, lfs_tag_t tag,
                                  const struct lfs_disk_loc *location) {
    (void)tag;
    const struct lfs_fs_parent_match *match = (const struct lfs_fs_parent_match *)data;
    lfs_t *lfs = match->lfs;

    // through the program cache too: a pair being written may be searched
    uint8_t raw[LFS_PAIR_BYTES];
    int err = lfs_bd_read(lfs, &lfs->pcache, &lfs->rcache, lfs->cfg->block_size,
                          location->block, location->off, raw, sizeof(raw));
    if (err) {
        return err;
    }

    lfs_block_t child[2];
    lfs_pair_decode(child, raw);
    return lfs_pair_cmp(child, match->pair) == 0 ? LFS_CMP_EQ : LFS_CMP_LT;
}

lfs_stag_t lfs_fs_parent(lfs_t *lfs, const lfs_block_t pair[2], lfs_mdir_t *parent) {
    struct lfs_fs_parent_match match = {lfs, {pair[0], pair[1]}};
    parent->tail[0] = 0;
    parent->tail[1] = 1;

    lfs_block_t next[2];
    lfs_size_t steps = 0;
    int res;
    while ((res = lfs_fs_walk_next(lfs, parent, &steps, next)) == 1) {
        lfs_stag_t tag =
            lfs_dir_fetch_match(lfs, parent, next, LFS_MASK_TYPE_SIZE,
                                lfs_mktag(LFS_TYPE_DIRSTRUCT, 0, LFS_PAIR_BYTES), NULL,
                                lfs_fs_parent_match_cb, &match);
        if (tag && tag != LFS_ERR_NOENT) {
            return tag;
        }
    }

    return res ? res : LFS_ERR_NOENT;
}
