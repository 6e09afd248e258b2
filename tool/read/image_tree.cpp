// The inspecting walk. Entries are read with lfs_inspect_get from each pair of a
// directory's chain, the way lfs_dir_read reads them, but keeping the exact
// stored name, the structure and the attribute widths. Every directory is
// fetched pair by pair with a bound on the chain, and an entry leading back
// to a directory being walked is not followed, so the walk always ends.
#include "read/image_tree.h"

#include <algorithm>
#include <deque>
#include <set>

#include "lfs_inspect.h"
#include "read/image_walk.h"
#include "read/time_attr.h"

namespace {

uint32_t le32(const uint8_t *b) {
    return (uint32_t)b[0] | (uint32_t)b[1] << 8 | (uint32_t)b[2] << 16 |
           (uint32_t)b[3] << 24;
}

std::string pair_text(const BlockPair &pair) {
    return "{" + std::to_string(pair.first) + ", " + std::to_string(pair.second) + "}";
}

// Entry `id` of `m`; 1 when it has a visible name, 0 when not, or an error.
int read_entry(lfs_t *lfs, const lfs_mdir_t &m, uint16_t id, const std::string &parent,
               TreeEntry *e) {
    uint8_t name[0x3fe];
    lfs_stag_t tag =
        lfs_inspect_get(lfs, &m, LFS_INSPECT_MATCH_NAME, 0, id, name, sizeof(name));
    if (tag == LFS_ERR_NOENT) {
        return 0;
    }
    if (tag < 0) {
        return tag;
    }
    *e = TreeEntry{};
    e->parent = parent;
    e->name.assign((const char *)name, lfs_inspect_tag_size((lfs_tag_t)tag));
    e->path = parent + "/" + e->name;
    e->type = lfs_inspect_tag_type((lfs_tag_t)tag);
    e->name_problem = stored_name_problem(e->name, lfs->name_max);
    e->pair = BlockPair(m.pair[0], m.pair[1]);
    e->id = id;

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
        entry(e);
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
    };

    void run() {
        while (!open_.empty()) {
            OpenDir &dir = open_.back();
            if (dir.id < m_.count) {
                read_next(dir);
            } else if (m_.split && fetch_open(dir, m_.tail)) {
                dir.id = 0;
            } else {
                ancestry_.leave(dir.first);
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

    // Fetches `pair` of the chain of `dir` into m_; false after a damage
    // report (the directory then reads as ended).
    bool fetch_open(OpenDir &dir, const lfs_block_t pair[2]) {
        lfs_block_t next[2] = {pair[0], pair[1]};
        int err = lfs_inspect_fetch(lfs_, &m_, next);
        if (err) {
            visitor_.damage(WalkDamage::unreadable, shown(),
                            "can't read pair " + pair_text(BlockPair(next[0], next[1])) +
                                " (error " + std::to_string(err) + ")");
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
        TreeEntry e;
        int res = read_entry(lfs_, m_, id, path_, &e);
        if (res < 0) {
            visitor_.damage(WalkDamage::unreadable, shown(),
                            "can't read entry " + std::to_string(id) + " of pair " +
                                pair_text(BlockPair(dir.first[0], dir.first[1])) +
                                " (error " + std::to_string(res) + ")");
        } else if (res > 0) {
            entry(e);
        }
    }

    void entry(const TreeEntry &e) {
        visitor_.entry(e);
        if (!e.is_dir() || e.struct_type != LFS_TYPE_DIRSTRUCT || e.name_problem) {
            return;
        }
        size_t end = path_.size();
        path_ += '/';
        path_ += e.name;
        if (!enter(e.dir_pair)) {
            path_.resize(end);
        }
    }

    // Puts the directory the path names on the stack; false after a damage
    // report when it leads back to one being walked or cannot be fetched.
    bool enter(const BlockPair &head) {
        lfs_block_t pair[2] = {head.first, head.second};
        if (!ancestry_.enter(pair)) {
            visitor_.damage(WalkDamage::loop, shown(),
                            "directory leads back to a directory above it");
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
        visitor_.directory(path_, pairs);
        m_ = chain.front();
        OpenDir dir = {{m_.pair[0], m_.pair[1]}, {m_.pair[0], m_.pair[1]}, 0};
        open_.push_back(dir);
        return true;
    }

    std::string shown() const { return path_.empty() ? "/" : path_; }

    // The directory's pairs from its head along hard tails. False after a
    // damage report when a pair cannot be read or the chain loops.
    bool fetch_chain(const lfs_block_t head[2], std::vector<lfs_mdir_t> *chain) {
        std::set<BlockPair> seen;
        lfs_block_t next[2] = {head[0], head[1]};
        for (;;) {
            BlockPair key(std::min(next[0], next[1]), std::max(next[0], next[1]));
            if (!seen.insert(key).second || seen.size() > lfs_->cfg->block_count / 2) {
                visitor_.damage(WalkDamage::loop, shown(),
                                "directory's chain of pairs loops");
                return false;
            }
            lfs_mdir_t m;
            int err = lfs_inspect_fetch(lfs_, &m, next);
            if (err) {
                visitor_.damage(WalkDamage::unreadable, shown(),
                                "can't read pair " +
                                    pair_text(BlockPair(next[0], next[1])) + " (error " +
                                    std::to_string(err) + ")");
                return false;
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
    lfs_mdir_t m_;  // the pair open_.back() is being read from
    std::string path_;
};

}  // namespace

void TreeTotals::entry(const TreeEntry &e) {
    if (!e.listed()) {
        return;
    }
    if (e.is_dir()) {
        directories++;
    } else {
        files++;
        content_bytes += e.size;
    }
}

const char *stored_name_problem(const std::string &name, lfs_size_t name_max) {
    if (name.empty()) {
        return "empty name";
    }
    if (name == "." || name == "..") {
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

void walk_image_tree(lfs_t *lfs, TreeVisitor &visitor) {
    TreeWalk(lfs, visitor).walk_from("", BlockPair(lfs->root[0], lfs->root[1]));
}

void walk_image_entry(lfs_t *lfs, const TreeEntry &entry, TreeVisitor &visitor) {
    TreeWalk(lfs, visitor).walk_entry(entry);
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
    return res < 0 ? res : res == 0 ? LFS_ERR_NOENT : 0;
}
