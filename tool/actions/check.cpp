// Check. It runs on a read-only mount and gathers problems from four passes:
// the logs of every metadata pair, the global state, the tree (names, times,
// structures, file data, reading every file), and the blocks the core's own
// walk counts as in use against what the tree and the orphans reach.
#include "actions/check.h"

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "cli/number_text.h"
#include "cli/options.h"
#include "image/flash.h"
#include "image/fs_lifecycle.h"
#include "lfs_inspect.h"
#include "read/examine.h"
#include "read/image_tree.h"
#include "read/json_out.h"
#include "read/time_attr.h"

namespace {

enum class Severity { damage, repair };

struct Problem {
    Severity severity;
    std::string kind;   // short machine name of the problem
    std::string where;  // the path, or "pair {a, b}" / "block N"
    std::string what;
    int64_t block = -1;  // the block concerned, when there is one
    bool is_path = false;
};

uint32_t le32(const uint8_t *b) {
    return (uint32_t)b[0] | (uint32_t)b[1] << 8 | (uint32_t)b[2] << 16 |
           (uint32_t)b[3] << 24;
}

std::string pair_text(const BlockPair &pair) {
    return "{" + std::to_string(pair.first) + ", " + std::to_string(pair.second) + "}";
}

BlockPair pair_key(const BlockPair &pair) {
    return pair.first < pair.second ? pair : BlockPair(pair.second, pair.first);
}

// Bytes that would break a line or the terminal, as \xNN.
std::string shown_path(const std::string &path) {
    std::string text;
    char hex[8];
    for (unsigned char c : path) {
        if (c < 0x20 || c == 0x7f || c == '\\') {
            std::snprintf(hex, sizeof(hex), "\\x%02x", c);
            text += hex;
        } else {
            text += (char)c;
        }
    }
    return text.empty() ? "/" : text;
}

// How the newest block of a pair reads as a log: clean when it holds at least
// one commit and nothing but an invalid tag follows the last one.
struct LogScan {
    lfs_block_t block = 0;
    int commits = 0;
    bool clean = false;
    lfs_off_t stop = 0;  // where the reading stopped
    bool crc_mismatch = false;
};

LogScan scan_newest_block(lfs_t *lfs, const BlockPair &pair) {
    LogScan scan;
    std::vector<uint32_t> scratch(lfs->cfg->block_size / 4 + 1);
    lfs_block_t blocks[2] = {pair.first, pair.second};
    lfs_inspect_pair scanned;
    if (lfs_inspect_pair_scan(lfs->cfg, blocks, scratch.data(), &scanned) != 0) {
        return scan;
    }
    // the newer revision wins; a tie goes to the pair's first block
    int r = (int32_t)(scanned.blocks[1].rev - scanned.blocks[0].rev) > 0;
    const lfs_inspect_block &b = scanned.blocks[r];
    scan.block = blocks[r];
    scan.commits = (int)b.commits;
    scan.stop = b.stop;
    scan.crc_mismatch = b.end_state == LFS_INSPECT_END_BAD_CRC;
    scan.clean = scan.commits > 0 && b.stop == b.end;
    return scan;
}

// The paths of the directories walked, each kept as its parent and the text
// after the parent's path, so that they cost the names, not the depth times
// the path.
class DirPaths {
  public:
    // The directory the walk enters, below the innermost one entered: its id.
    size_t enter(const std::string &path) {
        size_t from = current_ == none ? 0 : dirs_[current_].length;
        dirs_.push_back(Dir{current_, path.size(), tails_.size()});
        tails_.append(path, from, std::string::npos);
        current_ = dirs_.size() - 1;
        return current_;
    }
    void leave() { current_ = dirs_[current_].parent; }
    size_t current() const { return current_; }

    std::string path(size_t id) const {
        std::string text(dirs_[id].length, '\0');
        for (size_t at = id; at != none; at = dirs_[at].parent) {
            const Dir &d = dirs_[at];
            size_t start = d.parent == none ? 0 : dirs_[d.parent].length;
            text.replace(start, d.length - start, tails_, d.tail_at, d.length - start);
        }
        return text;
    }

  private:
    static constexpr size_t none = SIZE_MAX;
    struct Dir {
        size_t parent;
        size_t length;   // of the whole path
        size_t tail_at;  // where the text after the parent's path is in tails_
    };
    std::deque<Dir> dirs_;
    std::string tails_;
    size_t current_ = none;
};

class Checker : public TreeVisitor {
  public:
    explicit Checker(lfs_t *lfs)
        : lfs_(lfs),
          data_owner_(lfs->cfg->block_count, no_owner),
          reached_(lfs->cfg->block_count, false),
          dir_block_(lfs->cfg->block_count, false) {}

    std::vector<Problem> problems;
    uint64_t files = 0;
    uint64_t directories = 0;

    void run() {
        use_ = survey_block_use(lfs_);
        if (use_.error != 0) {
            add(Severity::damage, "walk", "metadata list",
                "the core's walk of the blocks in use fails (error " +
                    std::to_string(use_.error) + ")");
        }
        check_global_state();
        check_root_times();
        walk_image_tree(lfs_, *this);
        check_metadata_logs();
        check_orphans();
        if (use_.error == 0) {
            check_unreached();
        }
    }

    const BlockUse &use() const { return use_; }

    void directory(const std::string &path,
                   const std::vector<BlockPair> &chain) override {
        size_t id = dir_paths_.enter(path);
        for (const BlockPair &pair : chain) {
            auto found = dir_pairs_.emplace(pair_key(pair), id);
            if (!found.second) {
                add_path(Severity::damage, "shared-directory", path,
                         "pair " + pair_text(pair) + " also belongs to directory " +
                             shown_path(dir_paths_.path(found.first->second)));
            }
            for (lfs_block_t block : {pair.first, pair.second}) {
                mark_reached(block);
                if (block < dir_block_.size()) {
                    dir_block_[block] = true;
                }
            }
        }
        names_.emplace_back();
    }

    void directory_end(const std::string &) override {
        names_.pop_back();
        dir_paths_.leave();
    }

    void entry(const TreeEntry &e) override {
        check_name(e);
        check_entry_times(e);
        if (!e.listed()) {
            add_path(Severity::damage, "structure", e.path, "entry has no structure");
            return;
        }
        if (e.is_dir()) {
            directories++;
            if (e.struct_type != LFS_TYPE_DIRSTRUCT) {
                add_path(Severity::damage, "structure", e.path,
                         "directory entry holds file contents");
            }
            return;
        }
        files++;
        if (e.type != LFS_TYPE_REG || e.struct_type == LFS_TYPE_DIRSTRUCT) {
            add_path(Severity::damage, "structure", e.path,
                     "entry of type " + std::to_string(e.type) + " with structure " +
                         std::to_string(e.struct_type));
            return;
        }
        if (check_file_blocks(e) && e.name_problem == nullptr) {
            read_to_end(e);
        }
    }

    void damage(WalkDamage kind, const std::string &path,
                const std::string &what) override {
        add_path(Severity::damage, kind == WalkDamage::loop ? "directory-loop" : "read",
                 path, what);
    }

  private:
    void add(Severity severity, const std::string &kind, const std::string &where,
             const std::string &what, int64_t block = -1) {
        problems.push_back(Problem{severity, kind, where, what, block, false});
    }

    void add_path(Severity severity, const std::string &kind, const std::string &path,
                  const std::string &what, int64_t block = -1) {
        problems.push_back(Problem{severity, kind, path, what, block, true});
    }

    void mark_reached(lfs_block_t block) {
        if (block < reached_.size()) {
            reached_[block] = true;
        }
    }

    void check_global_state() {
        lfs_inspect_gstate g;
        lfs_inspect_mounted_gstate(lfs_, &g);
        if (g.move_pending) {
            BlockPair pair(g.move_pair[0], g.move_pair[1]);
            add(Severity::repair, "pending-move", "pair " + pair_text(pair),
                "move of entry " + std::to_string(g.move_id) + " not finished",
                g.move_pair[0]);
        }
        if (g.orphans) {
            add(Severity::repair, "orphan", "global state",
                "orphans are recorded as possible");
        }
    }

    void check_time_width(const std::string &path, uint8_t type, const StoredTime &time,
                          bool root) {
        if (time.width == 0 || time.width == time_attr_width ||
            (root && time.width == time_attr_root_width)) {
            return;
        }
        add_path(Severity::damage, "time-width", path,
                 std::string("time attribute '") + (char)type + "' is " +
                     std::to_string(time.width) + " bytes (expected " +
                     (root ? "8 or 4" : "4") + ")");
    }

    void check_root_times() {
        lfs_mdir_t root;
        lfs_block_t root_pair[2];
        lfs_inspect_root(lfs_, root_pair);
        if (lfs_inspect_fetch(lfs_, &root, root_pair) != 0) {
            return;
        }
        for (uint8_t type : {time_attr_modified, time_attr_created}) {
            check_time_width("/", type, time_attr_get(lfs_, root, 0, type), true);
        }
    }

    void check_entry_times(const TreeEntry &e) {
        check_time_width(e.path, time_attr_modified, e.time, false);
        check_time_width(e.path, time_attr_created, e.created, false);
    }

    void check_name(const TreeEntry &e) {
        if (e.name_problem != nullptr) {
            add_path(Severity::damage, "name", e.path, e.name_problem);
        }
        if (names_.empty()) {
            return;
        }
        DirNames &dir = names_.back();
        bool fresh = true;
        if (dir.any) {
            if (!dir.seen) {
                dir.seen.reset(new std::set<std::string>{dir.last});
            }
            fresh = dir.seen->insert(e.name).second;
        }
        if (!fresh) {
            add_path(Severity::damage, "duplicate-name", e.path,
                     "name comes twice in its directory");
        } else if (dir.any && directory_name_order(dir.last, e.name) > 0) {
            add_path(Severity::damage, "name-order", e.path,
                     "name breaks the directory's order (after '" + shown_path(dir.last) +
                         "')");
        }
        dir.any = true;
        dir.last = e.name;
    }

    // The file's data blocks; false when they could not all be walked.
    bool check_file_blocks(const TreeEntry &e) {
        if (e.struct_type != LFS_TYPE_CTZSTRUCT || e.ctz.size == 0) {
            return true;
        }
        uint64_t device = (uint64_t)lfs_->cfg->block_count * lfs_->cfg->block_size;
        if (e.ctz.size > device) {
            add_path(Severity::damage, "size", e.path,
                     "stored size " + std::to_string(e.ctz.size) +
                         " is larger than the device (" + std::to_string(device) +
                         " bytes)");
            return false;
        }
        std::vector<lfs_block_t> blocks;
        int err = file_data_blocks(lfs_, e.ctz.head, e.ctz.size, &blocks);
        if (err) {
            add_path(Severity::damage, "block-outside", e.path,
                     err == LFS_ERR_CORRUPT ? "data blocks lie outside the device"
                                            : "data blocks can't be read (error " +
                                                  std::to_string(err) + ")",
                     e.ctz.head < lfs_->cfg->block_count ? -1 : (int64_t)e.ctz.head);
            return false;
        }
        bool ok = true;
        data_files_.push_back(FileRef{dir_paths_.current(), e.name});
        std::set<lfs_block_t> own;
        for (lfs_block_t block : blocks) {
            if (!own.insert(block).second) {
                continue;
            }
            ok = claim_block(e.path, block) && ok;
        }
        return ok;
    }

    bool claim_block(const std::string &path, lfs_block_t block) {
        const char *other = nullptr;
        std::string owner;
        if (use_.metadata[block] || dir_block_[block]) {
            other = "a metadata pair";
        } else if (data_owner_[block] != no_owner) {
            const FileRef &file = data_files_[data_owner_[block]];
            owner = "file " + shown_path(dir_paths_.path(file.dir) + "/" + file.name);
            other = owner.c_str();
        }
        if (other != nullptr) {
            add_path(Severity::damage, "block-shared", path,
                     "data block " + std::to_string(block) + " is also used by " + other,
                     block);
            return false;
        }
        data_owner_[block] = data_files_.size() - 1;
        reached_[block] = true;
        return true;
    }

    void read_to_end(const TreeEntry &e) {
        lfs_file_t file;
        int err = lfs_file_open(lfs_, &file, e.path.c_str(), LFS_O_RDONLY);
        if (err) {
            add_path(Severity::damage, "read", e.path,
                     "can't be opened (error " + std::to_string(err) + ")");
            return;
        }
        static std::vector<uint8_t> buffer(64 * 1024);
        uint64_t total = 0;
        int32_t n;
        while ((n = lfs_file_read(lfs_, &file, buffer.data(),
                                  (lfs_size_t)buffer.size())) > 0) {
            total += (uint64_t)n;
        }
        lfs_file_close(lfs_, &file);
        if (n < 0) {
            add_path(Severity::damage, "read", e.path,
                     "can't be read to its end (error " + std::to_string(n) + " after " +
                         std::to_string(total) + " bytes)");
        } else if (total != e.size) {
            add_path(Severity::damage, "read", e.path,
                     "holds " + std::to_string(total) + " of its " +
                         std::to_string(e.size) + " bytes");
        }
    }

    // Every pair's newest block, on the metadata list or reached as a directory.
    void check_metadata_logs() {
        // each pair with the directory it belongs to, `no_dir` for none
        std::map<BlockPair, size_t> pairs;
        for (const BlockPair &pair : use_.pairs) {
            pairs.emplace(pair_key(pair), no_dir);
        }
        for (const auto &entry : dir_pairs_) {
            bool listed = pairs.count(entry.first) != 0;
            pairs[entry.first] = entry.second;
            if (!listed) {
                add_path(
                    Severity::damage, "off-list", dir_paths_.path(entry.second),
                    "pair " + pair_text(entry.first) + " is not on the metadata list",
                    entry.first.first);
            }
        }
        for (const auto &entry : pairs) {
            LogScan scan = scan_newest_block(lfs_, entry.first);
            if (scan.clean) {
                continue;
            }
            std::string what =
                scan.commits == 0
                    ? "newest block " + std::to_string(scan.block) +
                          " holds no valid commit"
                    : "commit at offset " + std::to_string(scan.stop) +
                          " of newest block " + std::to_string(scan.block) +
                          (scan.crc_mismatch ? " does not match its CRC"
                                             : " is cut off before its CRC");
            what += " (pair " + pair_text(entry.first) + ")";
            if (entry.second == no_dir) {
                add(Severity::damage, "commit-crc", "block " + std::to_string(scan.block),
                    what, scan.block);
            } else {
                add_path(Severity::damage, "commit-crc", dir_paths_.path(entry.second),
                         what, scan.block);
            }
        }
    }

    // Pairs on the list that no directory reaches. Their blocks, and the file
    // data their entries hold, go back to the allocator when the core repairs.
    void check_orphans() {
        for (const BlockPair &pair : use_.pairs) {
            BlockPair key = pair_key(pair);
            mark_reached(pair.first);
            mark_reached(pair.second);
            if (dir_pairs_.count(key) || key == BlockPair(0, 1)) {
                continue;
            }
            add(Severity::repair, "orphan", "pair " + pair_text(pair),
                "metadata pair that no directory names", pair.first);
            mark_orphan_data(pair);
        }
    }

    void mark_orphan_data(const BlockPair &pair) {
        lfs_mdir_t m;
        lfs_block_t blocks[2] = {pair.first, pair.second};
        if (lfs_inspect_fetch(lfs_, &m, blocks) != 0) {
            return;
        }
        for (uint16_t id = 0; id < m.count; id++) {
            uint8_t raw[8];
            lfs_stag_t tag = lfs_inspect_get(lfs_, &m, LFS_INSPECT_MATCH_CLASS,
                                             LFS_TYPE_STRUCT, id, raw, sizeof(raw));
            if (tag < 0 || lfs_inspect_tag_type((lfs_tag_t)tag) != LFS_TYPE_CTZSTRUCT) {
                continue;
            }
            std::vector<lfs_block_t> data;
            file_data_blocks(lfs_, le32(raw), le32(raw + 4), &data);
            for (lfs_block_t block : data) {
                mark_reached(block);
            }
        }
    }

    void check_unreached() {
        size_t count = use_.in_use.size();
        for (size_t b = 0; b < count; b++) {
            if (!use_.in_use[b] || reached_[b]) {
                continue;
            }
            size_t end = b;
            while (end + 1 < count && use_.in_use[end + 1] && !reached_[end + 1]) {
                end++;
            }
            std::string where =
                end == b ? "block " + std::to_string(b)
                         : "blocks " + std::to_string(b) + "-" + std::to_string(end);
            add(Severity::damage, "unreached", where, "in use but reached by no entry",
                (int64_t)b);
            b = end;
        }
    }

    // The names read so far in one directory: the last, and all of them
    // once a second comes (a directory of one entry keeps no set).
    struct DirNames {
        std::unique_ptr<std::set<std::string>> seen;
        std::string last;
        bool any = false;
    };

    lfs_t *lfs_;
    BlockUse use_;
    // A file holding data blocks: its directory and name.
    struct FileRef {
        size_t dir;
        std::string name;
    };
    static constexpr uint32_t no_owner = UINT32_MAX;
    static constexpr size_t no_dir = SIZE_MAX;
    std::vector<FileRef> data_files_;
    std::vector<uint32_t> data_owner_;  // index into data_files_ per block
    DirPaths dir_paths_;
    std::vector<bool> reached_;
    std::vector<bool> dir_block_;            // blocks of the directories' pairs
    std::map<BlockPair, size_t> dir_pairs_;  // each directory's pairs: its dir_paths_ id
    std::deque<DirNames> names_;
};

const char *severity_text(Severity severity) {
    return severity == Severity::damage ? "damage" : "needs repair";
}

struct Outcome {
    size_t damage = 0;
    size_t repair = 0;
    int status() const { return damage > 0 ? 1 : repair > 0 ? 2 : 0; }
};

Outcome tally(const std::vector<Problem> &problems) {
    Outcome outcome;
    for (const Problem &p : problems) {
        (p.severity == Severity::damage ? outcome.damage : outcome.repair)++;
    }
    return outcome;
}

void print_text(const Checker &checker, const Outcome &outcome) {
    for (const Problem &p : checker.problems) {
        std::printf("%s: %s: %s\n", severity_text(p.severity),
                    p.is_path ? shown_path(p.where).c_str() : p.where.c_str(),
                    p.what.c_str());
    }
    const BlockUse &use = checker.use();
    if (tool_settings.quiet) {
        return;  // the problem lines only; the status says the rest
    }
    if (checker.problems.empty()) {
        std::printf("ok: %s, %s, %" PRId32 " of %s used\n",
                    count_text(checker.files, "file", "files").c_str(),
                    count_text(checker.directories, "directory", "directories").c_str(),
                    use.size, count_text(use.in_use.size(), "block", "blocks").c_str());
    } else {
        std::printf("%s: %zu damage, %zu needing repair\n",
                    count_text(checker.problems.size(), "problem", "problems").c_str(),
                    outcome.damage, outcome.repair);
    }
}

void print_document(const Checker &checker, const Outcome &outcome) {
    Json problems = Json::array();
    for (const Problem &p : checker.problems) {
        Json item;
        item["status"] = severity_text(p.severity);
        item["kind"] = p.kind;
        if (p.is_path) {
            put_text(item, "path", p.where.empty() ? "/" : p.where);
        } else {
            item["where"] = p.where;
        }
        item["block"] = p.block < 0 ? Json(nullptr) : Json(p.block);
        item["message"] = p.what;
        problems.push_back(item);
    }
    const BlockUse &use = checker.use();
    Json d;
    put_text(d, "image", tool_settings.image_path);
    d["result"] = outcome.status() == 0   ? "ok"
                  : outcome.status() == 1 ? "damage"
                                          : "needs repair";
    d["status"] = outcome.status();
    d["files"] = checker.files;
    d["directories"] = checker.directories;
    d["blocks_used"] = use.error == 0 ? Json(use.size) : Json(nullptr);
    d["block_count"] = use.in_use.size();
    d["problems"] = problems;
    print_json(d);
}

}  // namespace

int directory_name_order(const std::string &a, const std::string &b) {
    size_t common = std::min(a.size(), b.size());
    int c = std::memcmp(a.data(), b.data(), common);
    if (c != 0 || a.size() == b.size()) {
        return c;
    }
    return a.size() > b.size() ? -1 : 1;
}

int action_check() {
    if (!load_and_mount_read_only()) {
        return 1;
    }
    Checker checker(&fs_instance);
    checker.run();
    Outcome outcome = tally(checker.problems);
    if (tool_settings.json_output) {
        print_document(checker, outcome);
    } else {
        print_text(checker, outcome);
    }
    fs_unmount();
    return outcome.status();
}
