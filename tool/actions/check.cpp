// Check. It runs on a read-only mount and gathers problems from four passes:
// the global state, the one walk of the tree (its rules on names, times,
// structures and pairs, then file data, reading every file), the logs of the
// metadata list's pairs the walk did not read, and the blocks the core's own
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
#include "lfs_readout.h"
#include "read/block_owners.h"
#include "read/json_out.h"
#include "read/name_text.h"
#include "read/pair_log.h"
#include "read/time_attr.h"

namespace {

// Builds a CheckReport by cross-checking two views of a mounted image: the block survey, and what
// a walk of the tree can reach. Checker::run takes the survey first, because the log, orphan and
// unreached passes all read its pair list or its in-use flags. While the tree is walked, the
// visitor callbacks count entries, read files and fill two shared records, owners_ and reached_.
// The later passes use those records, so they must follow the walk, and the unreached pass comes
// last, once orphans have marked their blocks too. The finished report is then printed as text or
// JSON, and its status becomes the exit status.
uint32_t le32(const uint8_t *b) {
    // Lowest byte first, whatever the host's order: 34 12 00 00 gives 0x1234. The cast comes
    // before the shift so that a top byte of 0x80 or more is not shifted into the sign bit of an
    // int.
    return (uint32_t)b[0] | (uint32_t)b[1] << 8 | (uint32_t)b[2] << 16 |
           (uint32_t)b[3] << 24;
}

// The leading :: is needed: inside this namespace the plain name finds this one-argument function
// and hides the global one that takes two blocks.
std::string pair_text(const BlockPair &pair) {
    return ::pair_text(pair.first, pair.second);
}

// One Checker serves one run: counters, owners and reached flags start empty in the constructor
// and are not reset by run.
class Checker : public TreeVisitor {
  public:
    explicit Checker(lfs_t *lfs)
        : lfs_(lfs), owners_(lfs), reached_(lfs->cfg->block_count, false) {}

    CheckReport report;

    void run() {
        report.use = survey_block_use(lfs_);
        // A failed survey is recorded as damage and the run goes on, so that the tree and the
        // files still get their own, more exact lines.
        if (report.use.error != 0) {
            add(Severity::damage, DamageKind::walk, "metadata list",
                "the core's walk of the blocks in use fails (error " +
                    std::to_string(report.use.error) + ")");
        }
        check_global_state();
        walk_image_tree(lfs_, *this);
        check_metadata_logs();
        check_orphans();
        // After a failed survey the in-use flags can't be relied on as complete, so comparing them
        // with reached_ would prove nothing.
        if (report.use.error == 0) {
            check_unreached();
        }
    }

    // Marks both blocks of each pair in the directory's chain, since a metadata pair keeps two
    // blocks in use even though one holds the current log.
    void directory(const std::string &path,
                   const std::vector<BlockPair> &chain) override {
        owners_.enter(path, chain);
        for (const BlockPair &pair : chain) {
            mark_reached(pair.first);
            mark_reached(pair.second);
        }
    }

    // Balances the enter made in directory, so owners_ follows the walk in and out of nested
    // directories.
    void directory_end(const std::string &) override { owners_.leave(); }

    bool entry(const TreeEntry &e) override {
        // An entry that is not listed adds nothing to the totals, which the summary and info
        // print.
        if (!e.listed()) {
            return true;
        }
        if (e.is_dir()) {
            report.directories++;
            return true;
        }
        report.files++;
        report.content_bytes += e.size;
        // The order of the tests matters: a file is read only after its block list could be walked
        // and owners_ accepted it. One that fails there already has its problem and would gain a
        // second line for the same cause. It still counts in files and content_bytes.
        if (e.followed && e.is_file() && check_file_blocks(e)) {
            read_to_end(e);
        }
        // True even for a bad file: its problem is in the report, and the answer does not depend
        // on it.
        return true;
    }

    // Takes the walk's own findings as well as those of the file checks here, so both stand in the
    // report in the order met.
    void damage(const Damage &d) override { report.problems.push_back(d); }

  private:
    void add(Severity severity, DamageKind kind, const std::string &where,
             const std::string &what, int64_t block = -1) {
        report.problems.push_back(place_damage(severity, kind, where, what, block));
    }

    // Block numbers come from the image and may lie outside it; those are dropped here, as they
    // would index past the end of reached_.
    void mark_reached(lfs_block_t block) {
        if (block < reached_.size()) {
            reached_[block] = true;
        }
    }

    // Both findings are repairs, not damage: alone they give status 2, and an edit may still go
    // ahead.
    void check_global_state() {
        lfs_inspect_gstate g;
        lfs_inspect_mounted_gstate(lfs_, &g);
        if (g.move_pending) {
            BlockPair pair(g.move_pair[0], g.move_pair[1]);
            add(Severity::repair, DamageKind::pending_move, "pair " + pair_text(pair),
                "move of entry " + std::to_string(g.move_id) + " not finished",
                g.move_pair[0]);
        }
        // The global state gives no place for the orphans, so this line names none; check_orphans
        // finds the pairs themselves.
        if (g.orphans) {
            add(Severity::repair, DamageKind::orphan, "global state",
                "orphans are recorded as possible");
        }
    }

    // The file's data blocks; false when they could not all be walked.
    bool check_file_blocks(const TreeEntry &e) {
        // An inline file keeps its bytes in the metadata pair, and an empty one has no data, so
        // neither has blocks to walk. True lets the file be read all the same.
        if (e.struct_type != LFS_TYPE_CTZSTRUCT || e.ctz.size == 0) {
            return true;
        }
        std::vector<lfs_block_t> blocks;
        // Kind and path are set beforehand, so a failed walk leaves a problem that already names
        // the file.
        Damage d = path_damage(DamageKind::block_outside, e.path, "");
        if (!skip_list_blocks(lfs_, e.ctz, &blocks, &d)) {
            damage(d);
            return false;
        }
        // Marked before the claim and whatever its result, so a file with disputed blocks does not
        // also make them show up as unreached.
        for (lfs_block_t block : blocks) {
            mark_reached(block);
        }
        return owners_.claim(e, blocks, &report.problems);
    }

    // Reads through the core as a user of the file would, so errors that the structure checks
    // don't show come to light. The bytes are dropped; only their number is compared with the
    // entry's size.
    void read_to_end(const TreeEntry &e) {
        lfs_file_t file;
        int err = lfs_file_open(lfs_, &file, e.path.c_str(), LFS_O_RDONLY);
        if (err) {
            damage(path_damage(DamageKind::read, e.path,
                               "can't be opened (error " + std::to_string(err) + ")"));
            return;
        }
        // Static, so one buffer serves all files instead of an allocation for each; calls must
        // therefore not overlap.
        static std::vector<uint8_t> buffer(64 * 1024);
        uint64_t total = 0;
        int32_t n;
        // The loop ends on 0 at the end of the file or on a negative error, and n keeps which it
        // was. A file of 100000 bytes gives 65536, then 34464, then 0.
        while ((n = lfs_file_read(lfs_, &file, buffer.data(),
                                  (lfs_size_t)buffer.size())) > 0) {
            total += (uint64_t)n;
        }
        lfs_file_close(lfs_, &file);
        if (n < 0) {
            damage(path_damage(DamageKind::read, e.path,
                               "can't be read to its end (error " + std::to_string(n) +
                                   " after " + std::to_string(total) + " bytes)"));
        } else if (total != e.size) {
            damage(path_damage(DamageKind::read, e.path,
                               "holds " + std::to_string(total) + " of its " +
                                   std::to_string(e.size) + " bytes"));
        }
    }

    // Directory pairs missing from the metadata list, and the logs of the
    // pairs on the list that the walk did not read (it checks its own).
    void check_metadata_logs() {
        // Holds keys rather than the pairs as read, because owners_.dir_pairs() is looked up by
        // key and both sides must use the same form.
        std::set<BlockPair> listed;
        for (const BlockPair &pair : report.use.pairs) {
            listed.insert(pair_key(pair));
        }
        // Compares in both directions: first directory pairs that the list lacks, then listed
        // pairs that no directory holds. The second group includes orphans, so their logs are
        // checked before mark_orphan_data reads them.
        for (const auto &entry : owners_.dir_pairs()) {
            if (listed.count(entry.first) == 0) {
                damage(path_damage(
                    DamageKind::off_list, owners_.dir_path(entry.second),
                    "pair " + pair_text(entry.first) + " is not on the metadata list",
                    entry.first.first));
            }
        }
        for (const BlockPair &pair : listed) {
            if (owners_.dir_pairs().count(pair) == 0) {
                check_pair_logs(lfs_, pair.first, pair.second, "pair " + pair_text(pair),
                                false, &report.problems);
            }
        }
    }

    // Pairs on the list that no directory reaches. Their blocks, and the file
    // data their entries hold, go back to the allocator when the core repairs.
    void check_orphans() {
        for (const BlockPair &pair : report.use.pairs) {
            BlockPair key = pair_key(pair);
            // Marked before the test below, so that listed pairs count as reached whether or not
            // they are orphans.
            mark_reached(pair.first);
            mark_reached(pair.second);
            // Blocks 0 and 1 hold the superblock and belong on the list even when no directory
            // names them.
            if (owners_.dir_pairs().count(key) || key == BlockPair(0, 1)) {
                continue;
            }
            add(Severity::repair, DamageKind::orphan, "pair " + pair_text(pair),
                "metadata pair that no directory names", pair.first);
            // Without this, the orphan's file data would be reported as unreached damage, and an
            // image that needs only repair would get status 1 instead of 2.
            mark_orphan_data(pair);
        }
    }

    void mark_orphan_data(const BlockPair &pair) {
        lfs_mdir_t m;
        lfs_block_t blocks[2] = {pair.first, pair.second};
        // A pair that can't be fetched is passed over in silence, as check_metadata_logs has
        // already looked at its logs.
        if (lfs_inspect_fetch(lfs_, &m, blocks) != 0) {
            return;
        }
        for (uint16_t id = 0; id < m.count; id++) {
            // A skip-list structure is two little-endian words, the head block and then the file
            // size. Other structure types hold something else in these bytes, so they are skipped
            // below.
            uint8_t raw[8];
            lfs_stag_t tag = lfs_inspect_get(lfs_, &m, LFS_INSPECT_MATCH_CLASS,
                                             LFS_TYPE_STRUCT, id, raw, sizeof(raw));
            if (tag < 0 || lfs_inspect_tag_type((lfs_tag_t)tag) != LFS_TYPE_CTZSTRUCT) {
                continue;
            }
            std::vector<lfs_block_t> data;
            // Faults in an orphan's data are not reported, since no path leads to it; the blocks
            // gathered are marked even if the walk fails.
            Damage ignored;
            skip_list_blocks(lfs_, lfs_ctz{le32(raw), le32(raw + 4)}, &data, &ignored);
            for (lfs_block_t block : data) {
                mark_reached(block);
            }
        }
    }

    // Joins neighbouring unreached blocks into one problem, so a large lost file gives one line
    // and not hundreds.
    void check_unreached() {
        size_t count = report.use.in_use.size();
        for (size_t b = 0; b < count; b++) {
            if (!report.use.in_use[b] || reached_[b]) {
                continue;
            }
            size_t end = b;
            // With blocks 5, 6 and 7 in use and unreached and 8 free, end stops at 7 and the line
            // reads "blocks 5-7". The outer loop then goes on from 8.
            while (end + 1 < count && report.use.in_use[end + 1] && !reached_[end + 1]) {
                end++;
            }
            std::string where =
                end == b ? "block " + std::to_string(b)
                         : "blocks " + std::to_string(b) + "-" + std::to_string(end);
            add(Severity::damage, DamageKind::unreached, where,
                "in use but reached by no entry", (int64_t)b);
            b = end;
        }
    }

    lfs_t *lfs_;
    BlockOwners owners_;
    // One flag for each block of the configured count, set by the tree walk and the orphan pass
    // and read by check_unreached.
    std::vector<bool> reached_;
};

void print_text(const CheckReport &r) {
    for (const Damage &d : r.problems) {
        print_damage_line(d, stdout);
    }
    if (tool_settings.quiet) {
        return;  // the problem lines only; the status says the rest
    }
    if (r.problems.empty()) {
        // Printed only when there is no problem at all; a pending repair alone already leads to
        // the other summary.
        std::printf("ok: %s, %s, %" PRId32 " of %s used\n",
                    count_text(r.files, "file", "files").c_str(),
                    count_text(r.directories, "directory", "directories").c_str(),
                    r.use.size,
                    count_text(r.use.in_use.size(), "block", "blocks").c_str());
    } else {
        std::printf("%s: %zu damage, %zu needing repair\n",
                    count_text(r.problems.size(), "problem", "problems").c_str(),
                    r.count(Severity::damage), r.count(Severity::repair));
    }
}

void print_document(const CheckReport &r) {
    Json problems = Json::array();
    for (const Damage &d : r.problems) {
        problems.push_back(damage_json(d));
    }
    Json d;
    put_text(d, "image", tool_settings.image_path);
    d["result"] = r.status() == 0 ? "ok" : r.status() == 1 ? "damage" : "needs repair";
    d["status"] = r.status();
    d["files"] = r.files;
    d["directories"] = r.directories;
    // Null rather than a number after a failed survey, so a script can't take a meaningless size
    // for a real count.
    d["blocks_used"] = r.use.error == 0 ? Json(r.use.size) : Json(nullptr);
    d["block_count"] = r.use.in_use.size();
    d["problems"] = problems;
    print_json(d);
}

}  // namespace

size_t CheckReport::count(Severity severity) const {
    size_t n = 0;
    for (const Damage &d : problems) {
        n += d.severity == severity ? 1 : 0;
    }
    return n;
}

// Damage outranks repair: one damage and three repairs give 1, and 2 means that repairs are all
// there is.
int CheckReport::status() const {
    return count(Severity::damage) > 0 ? 1 : count(Severity::repair) > 0 ? 2 : 0;
}

CheckReport check_image(lfs_t *lfs) {
    Checker checker(lfs);
    checker.run();
    return checker.report;
}

// An image that can't be loaded or mounted gives 1, the same status as damage, and then no report
// is printed.
int action_check() {
    if (!load_and_mount_read_only()) {
        return 1;
    }
    CheckReport report = check_image(&fs_instance);
    if (tool_settings.json_output) {
        print_document(report);
    } else {
        print_text(report);
    }
    fs_unmount();
    return report.status();
}
