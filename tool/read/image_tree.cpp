// The one walk. Entries are read with lfs_inspect_get from each pair of a
// directory's chain, the way lfs_dir_read reads them, but keeping the exact
// stored name, the structure and the attribute widths, and each entry is
// judged by the same rules for every action. Every directory is fetched pair
// by pair with a bound on the chain and its pairs' logs checked; an entry
// leading back to a directory being walked, or to a pair walked before, is
// not followed, so the walk always ends and reads each pair once.
#include "read/image_tree.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <set>

#include "lfs_readout.h"
#include "read/image_walk.h"
#include "read/name_text.h"
#include "read/pair_log.h"

namespace {

uint32_t le32(const uint8_t *b) {
    return (uint32_t)b[0] | (uint32_t)b[1] << 8 | (uint32_t)b[2] << 16 |
           (uint32_t)b[3] << 24;
}

// Why a time attribute as stored cannot be used, or "".
std::string time_problem(const StoredTime &time, uint8_t type, bool root,
                         lfs_size_t attr_max) {
    bool width_fits =
        time.width == time_attr_width || (root && time.width == time_attr_root_width);
    if (!time.present || (width_fits && time.width <= attr_max)) {
        return "";
    }
    std::string what = std::string("time attribute '") + (char)type + "' is " +
                       std::to_string(time.width) + " bytes";
    if (!width_fits) {
        return what + (root ? " (expected 8 or 4)" : " (expected 4)");
    }
    return what + ", more than the image's attribute limit (" + std::to_string(attr_max) +
           ")";
}

// The regular file's stored size against the device and the image's limit.
std::string size_problem(lfs_t *lfs, const TreeEntry &e) {
    uint64_t device = (uint64_t)lfs->cfg->block_count * lfs->cfg->block_size;
    if (e.size > device) {
        return "stored size " + std::to_string(e.size) + " is larger than the device (" +
               std::to_string(device) + " bytes)";
    }
    if (e.size > lfs->file_max) {
        return "stored size " + std::to_string(e.size) +
               " is over the image's file-size limit (" + std::to_string(lfs->file_max) +
               " bytes)";
    }
    return "";
}

std::string structure_problem(const TreeEntry &e) {
    if (!e.listed()) {
        return "entry has no structure";
    }
    if (e.is_dir()) {
        return e.struct_type == LFS_TYPE_DIRSTRUCT
                   ? ""
                   : "directory entry holds file contents";
    }
    if (e.type != LFS_TYPE_REG || e.struct_type == LFS_TYPE_DIRSTRUCT) {
        return "entry of type " + std::to_string(e.type) + " with structure " +
               std::to_string(e.struct_type);
    }
    return "";
}

// The listed name of entry `id` of `m`: its tag with the name in `name`,
// LFS_ERR_NOENT when it has none, or an error. Names fit a short buffer
// (the get clears the rest of it) unless the image is damaged; a longer one
// is read again whole.
lfs_stag_t read_name(lfs_t *lfs, const lfs_mdir_t &m, uint16_t id, std::string *name) {
    uint8_t bytes[0x3fe];
    const lfs_size_t room = 64;
    lfs_stag_t tag = lfs_inspect_get(lfs, &m, LFS_INSPECT_MATCH_NAME, 0, id, bytes, room);
    if (tag >= 0 && lfs_inspect_tag_size((lfs_tag_t)tag) > room) {
        tag =
            lfs_inspect_get(lfs, &m, LFS_INSPECT_MATCH_NAME, 0, id, bytes, sizeof(bytes));
    }
    if (tag >= 0) {
        name->assign((const char *)bytes, lfs_inspect_tag_size((lfs_tag_t)tag));
    }
    return tag;
}

// Clears `e` for the next entry read into it; its strings and list keep
// their room, so that a walk reading one entry after another allocates little.
void reset_entry(TreeEntry *e) {
    e->parent.clear();
    e->path.clear();
    e->name.clear();
    e->problems.clear();
    e->type = 0;
    e->name_problem = nullptr;
    e->struct_type = 0;
    e->size = 0;
    e->ctz = lfs_ctz{0, 0};
    e->dir_pair = BlockPair(0, 0);
    e->time = StoredTime();
    e->created = StoredTime();
    e->time_shown = false;
    e->pair = BlockPair(0, 0);
    e->id = 0;
    e->dir_head = BlockPair(0, 0);
    e->m = nullptr;
    e->followed = false;
}

// Entry `id` of `m` whose name read gave `tag` and `name`; 1 when it has a
// visible name, 0 when not, or an error.
int read_named_entry(lfs_t *lfs, const lfs_mdir_t &m, uint16_t id,
                     const std::string &parent, lfs_stag_t tag, const std::string &name,
                     TreeEntry *e) {
    if (tag == LFS_ERR_NOENT) {
        return 0;
    }
    if (tag < 0) {
        return tag;
    }
    reset_entry(e);
    e->parent.assign(parent);
    e->name.assign(name);
    e->path.assign(parent).append(1, '/').append(e->name);
    e->type = lfs_inspect_tag_type((lfs_tag_t)tag);
    e->name_problem = stored_name_problem(e->name, lfs->name_max);
    e->pair = BlockPair(m.pair[0], m.pair[1]);
    e->id = id;
    e->m = &m;

    uint8_t raw[8];
    tag = lfs_inspect_get(lfs, &m, LFS_INSPECT_MATCH_CLASS, LFS_TYPE_STRUCT, id, raw,
                          sizeof(raw));
    if (tag >= 0) {
        e->struct_type = lfs_inspect_tag_type((lfs_tag_t)tag);
        if (e->struct_type == LFS_TYPE_CTZSTRUCT) {
            e->ctz = lfs_ctz{le32(raw), le32(raw + 4)};
            e->size = e->ctz.size;
        } else if (e->struct_type == LFS_TYPE_INLINESTRUCT) {
            e->size = lfs_inspect_tag_size((lfs_tag_t)tag);
        } else if (e->struct_type == LFS_TYPE_DIRSTRUCT) {
            e->dir_pair = BlockPair(le32(raw), le32(raw + 4));
        }
    } else if (tag != LFS_ERR_NOENT) {
        return tag;
    }
    e->time = time_attr_get(lfs, m, id, time_attr_modified);
    e->created = time_attr_get(lfs, m, id, time_attr_created);
    return 1;
}

// Entry `id` of `m`; 1 when it has a visible name, 0 when not, or an error.
int read_entry(lfs_t *lfs, const lfs_mdir_t &m, uint16_t id, const std::string &parent,
               TreeEntry *e) {
    std::string name;
    lfs_stag_t tag = read_name(lfs, m, id, &name);
    return read_named_entry(lfs, m, id, parent, tag, name, e);
}

// Whether id `id` of `m`, which has no listed name, holds contents under no
// name at all (the superblock's id has a name of its own type).
bool nameless_contents(lfs_t *lfs, const lfs_mdir_t &m, uint16_t id) {
    uint8_t raw[8];
    lfs_stag_t name =
        lfs_inspect_get(lfs, &m, LFS_INSPECT_MATCH_CLASS, LFS_TYPE_NAME, id, raw, 0);
    if (name != LFS_ERR_NOENT) {
        return false;
    }
    return lfs_inspect_get(lfs, &m, LFS_INSPECT_MATCH_CLASS, LFS_TYPE_STRUCT, id, raw,
                           sizeof(raw)) >= 0;
}

// The names of one directory: when they are unique and in the core's order
// (a sound directory) every name leads to its entry; otherwise each name is
// looked up as a path ending in it would be, and the counts tell duplicates.
class DirNames {
  public:
    // What scan read of one id: the name get's tag (or error) and the name.
    struct StoredName {
        lfs_stag_t tag;
        std::string name;
    };

    // Reads the name of every id of every pair of the chain, kept for the
    // entries read next.
    void scan(lfs_t *lfs, const std::vector<lfs_mdir_t> &chain) {
        ordered_ = true;
        size_t last = SIZE_MAX;  // the last name read, none yet
        for (const lfs_mdir_t &m : chain) {
            starts_.push_back(names_.size());
            for (uint16_t id = 0; id < m.count; id++) {
                names_.emplace_back();
                StoredName &n = names_.back();
                n.tag = read_name(lfs, m, id, &n.name);
                if (n.tag < 0) {
                    continue;
                }
                if (last != SIZE_MAX &&
                    directory_name_order(names_[last].name, n.name) >= 0) {
                    ordered_ = false;
                }
                last = names_.size() - 1;
            }
        }
        if (!ordered_) {
            counts_.reset(new std::map<std::string, int>());
            for (const StoredName &n : names_) {
                if (n.tag >= 0) {
                    (*counts_)[n.name]++;
                }
            }
        }
    }

    // What scan read of entry `id` of pair `link` of the chain; null beyond.
    const StoredName *name_of(size_t link, uint16_t id) const {
        if (link >= starts_.size()) {
            return nullptr;
        }
        size_t end = link + 1 < starts_.size() ? starts_[link + 1] : names_.size();
        return starts_[link] + id < end ? &names_[starts_[link] + id] : nullptr;
    }

    // Adds the name and order problems of `e`, the next entry read; sets
    // whether its name leads to it.
    void judge(lfs_t *lfs, const BlockPair &head, TreeEntry &e) {
        bool reached = true;
        if (!ordered_ && e.name_problem == nullptr) {
            lfs_mdir_t found;
            const lfs_block_t first[2] = {head.first, head.second};
            uint16_t id = LFS_INSPECT_NO_ID;
            lfs_stag_t tag = lfs_inspect_find_name(lfs, &found, first, e.name.data(),
                                                   (lfs_size_t)e.name.size(), &id);
            reached = tag > 0 && found.pair[0] == e.pair.first &&
                      found.pair[1] == e.pair.second && id == e.id;
        }
        if (e.name_problem != nullptr) {
            e.problems.push_back(path_damage(DamageKind::name, e.path, e.name_problem));
        } else if (!reached) {
            bool twice = counts_ && (*counts_)[e.name] > 1;
            e.problems.push_back(path_damage(DamageKind::duplicate_name, e.path,
                                             twice ? "name comes twice in its directory"
                                                   : "a lookup of its name does not "
                                                     "reach it"));
        } else if (any_ && directory_name_order(last_, e.name) > 0) {
            e.problems.push_back(path_damage(
                DamageKind::name_order, e.path,
                "name breaks the directory's order (after '" + name_text(last_) + "')"));
        }
        if (e.name_problem == nullptr) {
            any_ = true;
            last_ = e.name;
        }
        e.followed = e.name_problem == nullptr && reached;
    }

  private:
    bool ordered_ = true;
    std::unique_ptr<std::map<std::string, int>> counts_;  // only when not ordered
    std::vector<StoredName> names_;  // of every id of the chain, in order
    std::vector<size_t> starts_;     // where each pair's ids begin in names_
    std::string last_;
    bool any_ = false;
};

// The rules on one entry past its name: times, structure, size.
void judge_contents(lfs_t *lfs, TreeEntry &e) {
    std::string what = time_problem(e.time, time_attr_modified, false, lfs->attr_max);
    e.time_shown = e.time.present && what.empty();
    if (!what.empty()) {
        e.problems.push_back(path_damage(DamageKind::time_width, e.path, what));
    }
    what = time_problem(e.created, time_attr_created, false, lfs->attr_max);
    if (!what.empty()) {
        e.problems.push_back(path_damage(DamageKind::time_width, e.path, what));
    }
    what = structure_problem(e);
    if (!what.empty()) {
        e.problems.push_back(path_damage(DamageKind::structure, e.path, what));
        e.followed = false;
        return;
    }
    what = e.is_file() ? size_problem(lfs, e) : "";
    if (!what.empty()) {
        e.problems.push_back(path_damage(DamageKind::size, e.path, what));
        e.followed = false;
    }
}

// The walk keeps the directories it is in on an explicit stack, each with
// its fetched chain and where its reading stands, and one path buffer grown
// and cut back a level at a time: a deep tree costs its depth in memory,
// never call stack or a copy of its path per level.
class TreeWalk {
  public:
    TreeWalk(lfs_t *lfs, TreeVisitor &visitor)
        : lfs_(lfs), visitor_(visitor), ancestry_(lfs->cfg->block_count) {}

    // The whole tree below the directory `head`, the path naming it.
    void walk_from(const std::string &path, const BlockPair &head) {
        path_ = path;
        enter(head);
        run();
    }

    // The entry and, for a directory, everything below it.
    void walk_entry(const TreeEntry &e) {
        path_ = e.parent;
        TreeEntry found = e;
        lfs_mdir_t m;
        lfs_block_t pair[2] = {e.pair.first, e.pair.second};
        found.m = lfs_inspect_fetch(lfs_, &m, pair) == 0 ? &m : nullptr;
        // a path found by lookup is the entry its name leads to
        found.followed = found.name_problem == nullptr;
        judge_contents(lfs_, found);
        entry(found);
        run();
    }

  private:
    // A directory being read: where its reading stands, a few words a
    // level (its path ends at the last '/' of the path buffer; the pair is
    // fetched again when the walk comes back to it, its chain having been
    // fetched whole on entry, so known to read).
    struct OpenDir {
        lfs_block_t pair[2];   // of the chain, being read
        lfs_block_t first[2];  // the chain's first, as fetched
        uint16_t id;           // the next entry of pair
        size_t link;           // where pair stands in the chain
        DirNames names;
    };

    void run() {
        while (!open_.empty()) {
            OpenDir &dir = open_.back();
            if (dir.id < m_.count) {
                read_next(dir);
            } else if (m_.split && fetch_open(dir, m_.tail)) {
                dir.id = 0;
                dir.link++;
            } else {
                ancestry_.leave(dir.first);
                paths_.leave();
                visitor_.directory_end(path_);
                size_t cut = path_.rfind('/');
                path_.resize(cut == std::string::npos ? 0 : cut);
                open_.pop_back();
                if (!open_.empty()) {
                    fetch_open(open_.back(), open_.back().pair);
                }
            }
        }
    }

    void report(const Damage &d) { visitor_.damage(d); }

    // Fetches `pair` of the chain of `dir` into m_; false after a damage
    // report (the directory then reads as ended).
    bool fetch_open(OpenDir &dir, const lfs_block_t pair[2]) {
        lfs_block_t next[2] = {pair[0], pair[1]};
        int err = lfs_inspect_fetch(lfs_, &m_, next);
        if (err) {
            report(path_damage(DamageKind::read, path_,
                               "can't read pair " + pair_text(next[0], next[1]) +
                                   " (error " + std::to_string(err) + ")"));
            m_.count = 0;
            m_.split = false;
            return false;
        }
        dir.pair[0] = m_.pair[0];
        dir.pair[1] = m_.pair[1];
        return true;
    }

    void read_next(OpenDir &dir) {
        uint16_t id = dir.id++;
        TreeEntry &e = entry_;
        const DirNames::StoredName *name = dir.names.name_of(dir.link, id);
        int res = name != nullptr
                      ? read_named_entry(lfs_, m_, id, path_, name->tag, name->name, &e)
                      : read_entry(lfs_, m_, id, path_, &e);
        if (res < 0) {
            report(path_damage(DamageKind::read, path_,
                               "can't read entry " + std::to_string(id) + " of pair " +
                                   pair_text(m_.pair[0], m_.pair[1]) + " (error " +
                                   std::to_string(res) + ")"));
        } else if (res == 0) {
            if (nameless_contents(lfs_, m_, id)) {
                report(path_damage(DamageKind::nameless, path_,
                                   "entry " + std::to_string(id) + " of pair " +
                                       pair_text(m_.pair[0], m_.pair[1]) +
                                       " has contents but no name"));
            }
        } else {
            e.dir_head = BlockPair(dir.first[0], dir.first[1]);
            dir.names.judge(lfs_, e.dir_head, e);
            judge_contents(lfs_, e);
            entry(e);
        }
    }

    void entry(const TreeEntry &e) {
        bool wanted = visitor_.entry(e);
        for (const Damage &d : e.problems) {
            report(d);
        }
        if (!wanted || !e.followed || !e.is_dir()) {
            return;
        }
        size_t end = path_.size();
        path_ += '/';
        path_ += e.name;
        if (!enter(e.dir_pair)) {
            visitor_.directory_not_entered(path_);
            path_.resize(end);
        }
    }

    // Puts the directory the path names on the stack; false after a damage
    // report when it leads back to one being walked or cannot be fetched.
    bool enter(const BlockPair &head) {
        lfs_block_t pair[2] = {head.first, head.second};
        if (!ancestry_.enter(pair)) {
            report(path_damage(DamageKind::directory_loop, path_,
                               "directory leads back to a directory above it"));
            return false;
        }
        std::vector<lfs_mdir_t> chain;
        if (!fetch_chain(pair, &chain)) {
            ancestry_.leave(pair);
            return false;
        }
        std::vector<BlockPair> pairs;
        for (const lfs_mdir_t &m : chain) {
            pairs.emplace_back(m.pair[0], m.pair[1]);
        }
        if (!note_pairs(pairs)) {
            ancestry_.leave(pair);
            return false;
        }
        visitor_.directory(path_, pairs);
        m_ = chain.front();
        open_.emplace_back();
        OpenDir &dir = open_.back();
        dir.pair[0] = dir.first[0] = m_.pair[0];
        dir.pair[1] = dir.first[1] = m_.pair[1];
        dir.id = 0;
        dir.link = 0;
        dir.names.scan(lfs_, chain);
        return true;
    }

    // Records the directory's pairs; false after a damage report when one
    // already belongs to a directory walked before. Each pair is walked once,
    // so directories sharing pairs cannot multiply the walk beyond the image.
    bool note_pairs(const std::vector<BlockPair> &pairs) {
        for (const BlockPair &pair : pairs) {
            auto found = owner_.find(pair_key(pair));
            if (found != owner_.end()) {
                std::string other = paths_.path(found->second);
                report(path_damage(DamageKind::shared_directory, path_,
                                   "pair " + pair_text(pair.first, pair.second) +
                                       " also belongs to directory " +
                                       (other.empty() ? "/" : name_text(other)) +
                                       "; not walked again"));
                return false;
            }
        }
        size_t id = paths_.enter(path_);
        for (const BlockPair &pair : pairs) {
            owner_.emplace(pair_key(pair), id);
        }
        return true;
    }

    bool outside(const lfs_block_t pair[2]) const {
        return pair[0] >= lfs_->cfg->block_count || pair[1] >= lfs_->cfg->block_count;
    }

    // The directory's pairs from its head along hard tails, each pair's logs
    // checked. False after a damage report when a pair cannot be read or the
    // chain loops.
    bool fetch_chain(const lfs_block_t head[2], std::vector<lfs_mdir_t> *chain) {
        std::set<BlockPair> seen;
        lfs_block_t next[2] = {head[0], head[1]};
        for (;;) {
            BlockPair key(std::min(next[0], next[1]), std::max(next[0], next[1]));
            if (!seen.insert(key).second || seen.size() > lfs_->cfg->block_count / 2) {
                report(path_damage(DamageKind::directory_loop, path_,
                                   "directory's chain of pairs loops"));
                return false;
            }
            if (outside(next)) {
                std::string what = "pair " + pair_text(next[0], next[1]) +
                                   " lies outside the device (" +
                                   std::to_string(lfs_->cfg->block_count) + " blocks)";
                if (chain->empty()) {
                    report(path_damage(DamageKind::read, path_, "directory's " + what));
                } else {
                    const lfs_mdir_t &last = chain->back();
                    report(path_damage(DamageKind::tail_outside, path_,
                                       "tail of pair " +
                                           pair_text(last.pair[0], last.pair[1]) +
                                           " names " + what));
                }
                return false;
            }
            lfs_mdir_t m;
            int err = lfs_inspect_fetch(lfs_, &m, next);
            if (err) {
                report(path_damage(DamageKind::read, path_,
                                   "can't read pair " + pair_text(next[0], next[1]) +
                                       " (error " + std::to_string(err) + ")"));
                return false;
            }
            DamageList logs;
            check_pair_logs(lfs_, next[0], next[1], path_, true, &logs);
            for (const Damage &d : logs) {
                report(d);
            }
            chain->push_back(m);
            if (!m.split) {
                return true;
            }
            next[0] = m.tail[0];
            next[1] = m.tail[1];
        }
    }

    lfs_t *lfs_;
    TreeVisitor &visitor_;
    DirAncestry ancestry_;
    std::vector<OpenDir> open_;
    lfs_mdir_t m_;     // the pair open_.back() is being read from
    TreeEntry entry_;  // the entry being read, reused from one to the next
    std::string path_;
    DirPaths paths_;                     // of every directory entered
    std::map<BlockPair, size_t> owner_;  // each directory pair: its paths_ id
};

int collect_block(void *data, lfs_size_t, lfs_block_t block) {
    static_cast<std::vector<lfs_block_t> *>(data)->push_back(block);
    return 0;
}

}  // namespace

size_t DirPaths::enter(const std::string &path) {
    size_t from = current_ == none ? 0 : dirs_[current_].length;
    dirs_.push_back(Dir{current_, path.size(), tails_.size()});
    tails_.append(path, from, std::string::npos);
    current_ = dirs_.size() - 1;
    return current_;
}

void DirPaths::leave() {
    current_ = dirs_[current_].parent;
}

std::string DirPaths::path(size_t id) const {
    std::string text(dirs_[id].length, '\0');
    for (size_t at = id; at != none; at = dirs_[at].parent) {
        const Dir &d = dirs_[at];
        size_t start = d.parent == none ? 0 : dirs_[d.parent].length;
        text.replace(start, d.length - start, tails_, d.tail_at, d.length - start);
    }
    return text;
}

BlockPair pair_key(const BlockPair &pair) {
    return pair.first < pair.second ? pair : BlockPair(pair.second, pair.first);
}

bool TreeTotals::entry(const TreeEntry &e) {
    if (!e.listed()) {
        return true;
    }
    if (e.is_dir()) {
        directories++;
    } else {
        files++;
        content_bytes += e.size;
    }
    return true;
}

int directory_name_order(const std::string &a, const std::string &b) {
    size_t common = std::min(a.size(), b.size());
    int c = std::memcmp(a.data(), b.data(), common);
    if (c != 0 || a.size() == b.size()) {
        return c;
    }
    return a.size() > b.size() ? -1 : 1;
}

const char *stored_name_problem(const std::string &name, lfs_size_t name_max) {
    if (name.empty()) {
        return "empty name";
    }
    if (name.size() <= 2 && name.find_first_not_of('.') == std::string::npos) {
        return "name refers to a directory itself or its parent";
    }
    if (name.find('/') != std::string::npos) {
        return "name contains '/'";
    }
    if (name.find('\0') != std::string::npos) {
        return "name contains a NUL byte";
    }
    if (name.size() > name_max) {
        return "name longer than the limit";
    }
    return nullptr;
}

StoredTime read_root_time(lfs_t *lfs, uint8_t type, DamageList *problems) {
    lfs_mdir_t root;
    if (lfs_inspect_fetch(lfs, &root, lfs->root) != 0) {
        return StoredTime();
    }
    StoredTime time = time_attr_get(lfs, root, 0, type);
    std::string what = time_problem(time, type, true, lfs->attr_max);
    if (what.empty()) {
        return time;
    }
    if (problems != nullptr) {
        problems->push_back(path_damage(DamageKind::time_width, "", what));
    }
    return StoredTime();
}

void walk_image_tree(lfs_t *lfs, TreeVisitor &visitor) {
    DamageList root_times;
    for (uint8_t type : {time_attr_modified, time_attr_created}) {
        read_root_time(lfs, type, &root_times);
    }
    for (const Damage &d : root_times) {
        visitor.damage(d);
    }
    TreeWalk(lfs, visitor).walk_from("", BlockPair(lfs->root[0], lfs->root[1]));
}

void walk_image_entry(lfs_t *lfs, const TreeEntry &entry, TreeVisitor &visitor) {
    TreeWalk(lfs, visitor).walk_entry(entry);
}

void walk_image_path(lfs_t *lfs, const std::string &path, TreeVisitor &visitor) {
    TreeEntry start;
    int err = find_tree_entry(lfs, path, &start);
    if (err == 0) {
        walk_image_entry(lfs, start, visitor);
    } else {
        visitor.damage(
            path_damage(DamageKind::read, path,
                        "entry can't be read (error " + std::to_string(err) + ")"));
    }
}

int find_tree_entry(lfs_t *lfs, const std::string &path, TreeEntry *entry) {
    lfs_mdir_t m;
    uint16_t found;
    lfs_stag_t tag = lfs_inspect_find(lfs, &m, path.c_str(), &found);
    if (tag < 0) {
        return tag;
    }
    uint16_t id = lfs_inspect_tag_id((lfs_tag_t)tag);
    if (id == LFS_INSPECT_NO_ID) {
        return 1;
    }
    size_t cut = path.find_last_of('/');
    std::string parent = cut == std::string::npos ? "" : path.substr(0, cut);
    int res = read_entry(lfs, m, id, parent, entry);
    entry->m = nullptr;
    return res < 0 ? res : res == 0 ? LFS_ERR_NOENT : 0;
}

bool skip_list_blocks(lfs_t *lfs, const lfs_ctz &ctz, std::vector<lfs_block_t> *blocks,
                      Damage *damage) {
    blocks->clear();
    if (ctz.size == 0) {
        return true;
    }
    std::vector<uint8_t> buffer(lfs->cfg->read_size);
    std::vector<uint32_t> seen((lfs->cfg->block_count + 31) / 32);
    int fault = LFS_INSPECT_CTZ_OK;
    int err = lfs_inspect_ctz_blocks(lfs->cfg, ctz.head, ctz.size, buffer.data(),
                                     seen.data(), collect_block, blocks, &fault);
    if (err == 0) {
        return true;
    }
    damage->block = ctz.head < lfs->cfg->block_count ? -1 : (int64_t)ctz.head;
    if (fault == LFS_INSPECT_CTZ_OUTSIDE) {
        damage->kind = DamageKind::block_outside;
        damage->message = "data blocks lie outside the device";
    } else if (fault == LFS_INSPECT_CTZ_LOOP || fault == LFS_INSPECT_CTZ_TOO_LONG) {
        damage->kind = DamageKind::block_repeat;
        damage->message = "skip-list visits a data block more than once";
    } else {
        damage->kind = DamageKind::read;
        damage->message = "data blocks can't be read (error " + std::to_string(err) + ")";
    }
    return false;
}
