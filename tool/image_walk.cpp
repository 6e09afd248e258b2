// Name and loop guards for image walks. A stored name is usable only when it
// is a single, terminated, non-empty component other than "." and "..".
#include "image_walk.h"

#include <algorithm>
#include <cstring>

#include "lfs_alloc.h"
#include "lfs_fetch.h"

// The terminator is looked for first because strcmp below needs a terminated string. The result is
// a string literal or nullptr, so the caller has nothing to free.
const char *entry_name_problem(const lfs_info &info) {
    size_t length = strnlen(info.name, sizeof(info.name));
    if (length == sizeof(info.name)) {
        return "name longer than the limit";
    }
    // lfs_dir_read zeroes the record, so bytes after an embedded NUL show.
    for (size_t i = length; i < sizeof(info.name); i++) {
        // The scan starts on the terminator itself: for 'a', NUL, 'b' the length is 1, index 1
        // passes and index 2 finds the 'b'. A record that starts with NUL but has later bytes is
        // therefore reported here, not as an empty name.
        if (info.name[i] != '\0') {
            return "name contains a NUL byte";
        }
    }
    if (length == 0) {
        return "empty name";
    }
    if (std::strcmp(info.name, ".") == 0 || std::strcmp(info.name, "..") == 0) {
        return "name refers to a directory itself or its parent";
    }
    if (std::memchr(info.name, '/', length) != nullptr) {
        return "name contains '/'";
    }
    return nullptr;
}

const char *entry_size_problem(const lfs_t &lfs, const lfs_info &info) {
    if (info.type != LFS_TYPE_REG) {
        return nullptr;
    }
    // Widening before the multiplication matters: 1048576 blocks of 4096 bytes make 2^32, which
    // wraps to 0 in 32 bits and would fail any non-empty file.
    if ((uint64_t)info.size > (uint64_t)lfs.cfg->block_count * lfs.cfg->block_size) {
        return "stored size larger than the image";
    }
    if (info.size > lfs.file_max) {
        return "stored size over the image's file-size limit";
    }
    return nullptr;
}

namespace {
int collect_block(void *data, lfs_block_t block) {
    static_cast<std::vector<lfs_block_t> *>(data)->push_back(block);
    return 0;
}
}  // namespace

const char *file_blocks_problem(lfs_t &lfs, const lfs_file_t &file) {
    // An inline file keeps its content in the metadata, so it has no block list to follow.
    if ((file.flags & LFS_F_INLINE) != 0) {
        return nullptr;
    }
    std::vector<lfs_block_t> blocks;
    // The traversal takes its length from the stored size, so a chain that points back on itself
    // still ends and its blocks come out twice. collect_block never stops it, so a non-zero result
    // comes from the core.
    if (lfs_ctz_traverse(&lfs, nullptr, &lfs.rcache, file.ctz.head, file.ctz.size,
                         collect_block, &blocks) != 0) {
        return "data blocks outside the image";
    }
    // Sorting puts equal blocks side by side for adjacent_find: 7, 3, 7 becomes 3, 7, 7.
    std::sort(blocks.begin(), blocks.end());
    if (std::adjacent_find(blocks.begin(), blocks.end()) != blocks.end()) {
        return "data blocks that repeat";
    }
    return nullptr;
}

namespace {
// The core's name order: bytes over the common length; of a name and its
// proper prefix the longer sorts first.
bool sorts_before(const std::string &a, const std::string &b) {
    // "ab" sorts before "a": the one common byte is equal and 2 > 1. Equal names give false, so a
    // duplicate also breaks the order that scan checks.
    int res = std::memcmp(a.data(), b.data(), std::min(a.size(), b.size()));
    return res != 0 ? res < 0 : a.size() > b.size();
}
}  // namespace

int ReachedNames::scan(lfs_t &lfs, lfs_dir_t &dir) {
    ordered_ = true;
    PairChainWatch chain(dir);
    std::string last;
    bool first = true;
    lfs_info info;
    int read = 0;
    int err;
    while ((err = lfs_dir_read(&lfs, &dir, &info)) > 0) {
        if (read++ < 2) {
            continue;
        }
        std::string name = entry_name_text(info);
        // looped() stands first so that it sees each read after the dot entries; it compares
        // against the position of its previous call.
        if (chain.looped(dir) || (!first && !sorts_before(last, name))) {
            ordered_ = false;
            break;
        }
        first = false;
        last = name;
    }
    // A failed read only clears the flag, which makes reaches() search for each name; the error
    // itself is not returned.
    if (err < 0) {
        ordered_ = false;
    }
    return lfs_dir_rewind(&lfs, &dir);
}

bool ReachedNames::reaches(lfs_t &lfs, const lfs_dir_t &dir, const lfs_info &info) const {
    if (ordered_) {
        return true;
    }
    // the search a path ending in the name makes in its last directory
    std::string name = entry_name_text(info);
    lfs_mdir_t found;
    // Only the tail of `found` is set before the search, which makes the directory's first pair
    // its starting point.
    found.tail[0] = dir.head[0];
    found.tail[1] = dir.head[1];
    uint16_t id;
    lfs_stag_t tag =
        lfs_dir_find_name(&lfs, &found, name.data(), (lfs_size_t)name.size(), &id);
    // The handle's id has already moved past the entry just read: entry 3 leaves dir.id at 4. A
    // search that fails or finds nothing counts as not reached.
    return tag > 0 && found.pair[0] == dir.m.pair[0] && found.pair[1] == dir.m.pair[1] &&
           id + 1 == dir.id;
}

std::string entry_name_text(const lfs_info &info) {
    return std::string(info.name, strnlen(info.name, sizeof(info.name)));
}

bool DirAncestry::contains(const lfs_block_t head[2]) const {
    for (const auto &h : heads_) {
        if ((h.first == head[0] && h.second == head[1]) ||
            (h.first == head[1] && h.second == head[0])) {
            return true;
        }
    }
    return false;
}

namespace {
std::pair<lfs_block_t, lfs_block_t> pair_key(const lfs_block_t pair[2]) {
    // Either block order names the same pair.
    return pair[0] < pair[1] ? std::make_pair(pair[0], pair[1])
                             : std::make_pair(pair[1], pair[0]);
}
}  // namespace

bool walk_image_directory(lfs_t &lfs, const char *path, lfs_dir_t *parent,
                          const char *name, DirAncestry &ancestry,
                          const DirEntryVisit &visit, const DirFaultReport &report) {
    lfs_dir_t dir;
    int err = parent != nullptr ? lfs_dir_dir_open(&lfs, parent, &dir, name)
                                : lfs_dir_open(&lfs, &dir, path);
    if (err < 0) {
        report(DirWalkFault::unopened, err);
        return false;
    }
    // This check must come before the push, or the directory would match itself. Both early
    // returns leave `ancestry` as it was.
    if (ancestry.contains(dir.head)) {
        lfs_dir_close(&lfs, &dir);
        report(DirWalkFault::leads_back, 0);
        return false;
    }
    ancestry.push(dir.head);
    ReachedNames reached;
    // scan() leaves the handle rewound, so the loop below starts at the first entry again. If the
    // rewind fails, the loop is skipped and the error is reported as unreadable.
    err = reached.scan(lfs, dir);
    PairChainWatch chain(dir);
    bool ok = true;
    lfs_info info;
    int read = 0;
    while (err >= 0 && (err = lfs_dir_read(&lfs, &dir, &info)) > 0) {
        // The first two entries are the core's own "." and "..".
        if (read++ < 2) {
            continue;
        }
        if (chain.looped(dir)) {
            report(DirWalkFault::loops, 0);
            ok = false;
            break;
        }
        // A visitor that ends the walk leaves err positive, so this is no fault and the result
        // stays true.
        if (!visit(dir, reached, info)) {
            break;
        }
    }
    if (err < 0) {
        report(DirWalkFault::unreadable, err);
        ok = false;
    }
    ancestry.pop();
    lfs_dir_close(&lfs, &dir);
    return ok;
}

PairChainWatch::PairChainWatch(const lfs_dir_t &dir)
    : pair_(pair_key(dir.m.pair)), id_(dir.id) {
    seen_.insert(pair_);
}

// Ids grow while reads stay in one pair. After ids 1, 2, 3, a tail to the same pair gives id 1,
// and 1 <= 3 shows the new fetch. Equality counts too, since a pair with a single entry gives 1
// again.
bool PairChainWatch::looped(const lfs_dir_t &dir) {
    auto key = pair_key(dir.m.pair);
    // A new fetch shows as another pair, or as the same pair read from its
    // start again (a tail naming its own pair).
    bool fetched = key != pair_ || dir.id <= id_;
    pair_ = key;
    id_ = dir.id;
    if (!fetched) {
        return false;
    }
    // The insert fails exactly when the pair was already seen, the starting pair included.
    return !seen_.insert(key).second;
}
