// Name and loop guards for image walks. A stored name is usable only when it
// is a single, terminated, non-empty component other than "." and "..".
#include "read/image_walk.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <vector>

#include "lfs_inspect.h"
#include "read/examine.h"

const char *entry_name_problem(const lfs_info &info) {
    size_t length = strnlen(info.name, sizeof(info.name));
    if (length == sizeof(info.name)) {
        return "name longer than the limit";
    }
    // lfs_dir_read zeroes the record, so bytes after an embedded NUL show.
    for (size_t i = length; i < sizeof(info.name); i++) {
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
    if ((uint64_t)info.size > (uint64_t)lfs.cfg->block_count * lfs.cfg->block_size) {
        return "stored size larger than the image";
    }
    if (info.size > lfs.file_max) {
        return "stored size over the image's file-size limit";
    }
    return nullptr;
}

const char *file_blocks_problem(lfs_t &lfs, const lfs_file_t &file) {
    if ((file.flags & LFS_F_INLINE) != 0) {
        return nullptr;
    }
    std::vector<lfs_block_t> blocks;
    if (file_data_blocks(&lfs, file.ctz.head, file.ctz.size, &blocks) != 0) {
        return "data blocks outside the image";
    }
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
        if (chain.looped(dir) || (!first && !sorts_before(last, name))) {
            ordered_ = false;
            break;
        }
        first = false;
        last = name;
    }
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
    uint16_t id;
    lfs_stag_t tag = lfs_inspect_find_name(&lfs, &found, dir.head, name.data(),
                                           (lfs_size_t)name.size(), &id);
    return tag > 0 && found.pair[0] == dir.m.pair[0] && found.pair[1] == dir.m.pair[1] &&
           id + 1 == dir.id;
}

std::string entry_name_text(const lfs_info &info) {
    return std::string(info.name, strnlen(info.name, sizeof(info.name)));
}

namespace {
std::pair<lfs_block_t, lfs_block_t> pair_key(const lfs_block_t pair[2]) {
    // Either block order names the same pair.
    return pair[0] < pair[1] ? std::make_pair(pair[0], pair[1])
                             : std::make_pair(pair[1], pair[0]);
}
}  // namespace

bool DirAncestry::enter(const lfs_block_t head[2]) {
    auto key = pair_key(head);
    if (key.second >= partner_.size()) {
        return others_.insert(key).second;
    }
    lfs_block_t &partner = partner_[key.first];
    if (partner == key.second + 1 || others_.count(key) != 0) {
        return false;
    }
    if (partner == 0) {
        partner = key.second + 1;
        return true;
    }
    return others_.insert(key).second;
}

void DirAncestry::leave(const lfs_block_t head[2]) {
    auto key = pair_key(head);
    if (key.second < partner_.size() && partner_[key.first] == key.second + 1) {
        partner_[key.first] = 0;
    } else {
        others_.erase(key);
    }
}

void PairChainWatch::start(const lfs_dir_t &dir) {
    later_.reset();
    first_ = pair_ = pair_key(dir.m.pair);
    id_ = dir.id;
}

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
    if (key == first_) {
        return true;
    }
    if (!later_) {
        later_.reset(new std::set<std::pair<lfs_block_t, lfs_block_t>>());
    }
    return !later_->insert(key).second;
}

namespace {

// One directory on the walk's stack: its handle (linked into the core's list
// of open handles, so it never moves) and the guards of its reads.
struct OpenImageDir {
    lfs_dir_t dir;
    ReachedNames reached;
    PairChainWatch chain;
    int read = 0;
};

using OpenImageDirs = std::deque<OpenImageDir>;

// Opens a directory onto the stack, as the entry `name` that `parent` has
// just read, or by `name` as a path when parent is null. False after a fault
// report when it cannot be walked.
bool enter_image_dir(lfs_t &lfs, OpenImageDirs &open, DirAncestry &ancestry,
                     lfs_dir_t *parent, const char *name, DirWalkVisitor &visitor) {
    open.emplace_back();
    lfs_dir_t &dir = open.back().dir;
    int err = parent != nullptr ? lfs_dir_dir_open(&lfs, parent, &dir, name)
                                : lfs_dir_open(&lfs, &dir, name);
    if (err < 0) {
        open.pop_back();
        visitor.fault(DirWalkFault::unopened, err);
        return false;
    }
    if (!ancestry.enter(dir.head)) {
        lfs_dir_close(&lfs, &dir);
        open.pop_back();
        visitor.fault(DirWalkFault::leads_back, 0);
        return false;
    }
    err = open.back().reached.scan(lfs, dir);
    open.back().chain.start(dir);
    if (err < 0) {
        visitor.fault(DirWalkFault::unreadable, err);
        ancestry.leave(dir.head);
        lfs_dir_close(&lfs, &dir);
        open.pop_back();
        return false;
    }
    return true;
}

// Reads the next entry of the innermost directory and does what the visitor
// asks; false when that directory's walk is over.
bool step_image_dir(lfs_t &lfs, OpenImageDirs &open, DirAncestry &ancestry,
                    DirWalkVisitor &visitor) {
    OpenImageDir &top = open.back();
    lfs_info info;
    int err = lfs_dir_read(&lfs, &top.dir, &info);
    if (err <= 0) {
        if (err < 0) {
            visitor.fault(DirWalkFault::unreadable, err);
        }
        return false;
    }
    // The first two entries are the core's own "." and "..".
    if (top.read++ < 2) {
        return true;
    }
    if (top.chain.looped(top.dir)) {
        visitor.fault(DirWalkFault::loops, 0);
        return false;
    }
    DirEntryStep step = visitor.entry(top.dir, top.reached, info);
    if (step == DirEntryStep::descend &&
        !enter_image_dir(lfs, open, ancestry, &top.dir, info.name, visitor)) {
        visitor.left();
    }
    return step != DirEntryStep::stop;
}

}  // namespace

void walk_image_directories(lfs_t &lfs, const char *path, DirWalkVisitor &visitor) {
    OpenImageDirs open;
    DirAncestry ancestry(lfs.cfg->block_count);
    if (!enter_image_dir(lfs, open, ancestry, nullptr, path, visitor)) {
        return;
    }
    while (!open.empty()) {
        if (step_image_dir(lfs, open, ancestry, visitor)) {
            continue;
        }
        lfs_dir_t &dir = open.back().dir;
        ancestry.leave(dir.head);
        lfs_dir_close(&lfs, &dir);
        open.pop_back();
        if (!open.empty()) {
            visitor.left();
        }
    }
}
