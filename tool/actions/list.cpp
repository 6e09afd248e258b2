// Listing: depth first, each directory's line before its contents, in the
// order the core returns entries. A damaged directory (unusable names, loops,
// read errors) is reported and not descended into; the status is then 1.
#include "actions/list.h"

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "read/entry_path.h"
#include "image/flash.h"
#include "image/fs_lifecycle.h"
#include "read/image_walk.h"
#include "read/name_text.h"
#include "cli/options.h"
#include "read/time_attr.h"
#include "read/time_text.h"

namespace {

// Set by every reported damage; the action's status follows it.
bool list_damaged = false;

// One error line on standard error about a damaged part of the image.
__attribute__((format(printf, 1, 2))) void report_damage(const char *format, ...) {
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    list_damaged = true;
}

// The little-endian time in the attribute `t` of `path` (through `dir` when
// given: the entry it has just read), read through a buffer of `width`
// bytes; false when there is none. Only the bytes the core copied count (it
// copies no more than the image's attribute limit): fewer than 4, or a
// stored time cut short, is damage, reported and left out.
bool stored_time(lfs_dir_t *dir, const char *name, const std::string &path, size_t width,
                 uint64_t *seconds) {
    uint8_t buffer[time_attr_root_width] = {0};
    int32_t stored =
        dir != nullptr
            ? lfs_dir_getattr(&fs_instance, dir, name, time_attr_modified, buffer, width)
            : lfs_getattr(&fs_instance, path.c_str(), time_attr_modified, buffer, width);
    if (stored < 0) {
        return false;
    }
    size_t whole = std::min((size_t)stored, width);
    size_t copied = std::min(whole, (size_t)fs_instance.attr_max);
    if (copied < 4 || copied != whole) {
        report_damage("error: time of '%s' is damaged (%" PRId32
                      " bytes stored, %zu readable); left out\n",
                      name_text(path).c_str(), stored, copied);
        return false;
    }
    *seconds = time_attr_decode(buffer, copied);
    return true;
}

// The listing's lines not yet on standard output: written in a few large
// writes (when full and at the end), in the order they were made.
std::string listing;
constexpr size_t listing_flush_size = (size_t)1 << 20;

void flush_listing() {
    if (!listing.empty()) {
        std::fwrite(listing.data(), 1, listing.size(), stdout);
        listing.clear();
    }
}

void end_line() {
    if (listing.size() >= listing_flush_size) {
        flush_listing();
    }
}

// `shown`: the entry's path as name_text shows it.
void print_entry(const lfs_info &info, const std::string &shown, bool has_time,
                 uint64_t seconds) {
    if (info.type == LFS_TYPE_DIR) {
        listing += "<dir>";
    } else {
        char size[16];
        int n = std::snprintf(size, sizeof(size), "%" PRIu32, info.size);
        listing.append(size, (size_t)n);
    }
    listing += '\t';
    listing += shown;
    if (has_time) {
        listing += '\t';
        append_time_text(listing, seconds);
    } else {
        listing += '\n';
    }
    end_line();
}

// The walk's listing. `path` names the directory being walked ("" for the
// root), and while one entry is handled, that entry: one buffer grown and
// cut back a level at a time, so a deep tree costs its depth, not a copy of
// its path per level.
class ListWalk : public DirWalkVisitor {
    // Where the paths of a directory end.
    struct Ends {
        size_t path;
        size_t shown;
    };

  public:
    explicit ListWalk(const std::string &start)
        : path_(start), shown_(name_text(start)) {}

    // One entry after "." and "..", read through `dir` (null: found by its
    // path, so it is the entry lookups reach): its line. True for a
    // directory to be listed next; the path then names it.
    bool list_entry(lfs_dir_t *dir, const ReachedNames *reached, const lfs_info &info) {
        Ends end = {path_.size(), shown_.size()};
        std::string name = entry_name_text(info);
        path_ += '/';
        path_ += name;
        // the text shows each byte on its own, so parts are shown one by one
        shown_ += '/';
        shown_ += name_text(name);
        if (!show_entry(dir, reached, info, end)) {
            cut(end);
            return false;
        }
        ends_.push_back(end);
        return true;
    }

    // Lists the directory the path names, and everything below it.
    void list_tree() { walk_image_directories(fs_instance, path_.c_str(), *this); }

    DirEntryStep entry(lfs_dir_t &dir, const ReachedNames &reached,
                       const lfs_info &info) override {
        return list_entry(&dir, &reached, info) ? DirEntryStep::descend
                                                : DirEntryStep::next;
    }

    void fault(DirWalkFault fault, int err) override {
        const char *shown = shown_.empty() ? "/" : shown_.c_str();
        switch (fault) {
            case DirWalkFault::unopened:
                report_damage("unable to open directory '%s'\n", shown_.c_str());
                break;
            case DirWalkFault::leads_back:
                report_damage(
                    "error: directory '%s' leads back to a directory above it\n", shown);
                break;
            case DirWalkFault::loops:
                report_damage("error: directory '%s' loops; listing of it ended\n",
                              shown);
                break;
            case DirWalkFault::unreadable:
                report_damage("error: can't read directory '%s' (error %d)\n", shown,
                              err);
                break;
        }
    }

    void left() override {
        cut(ends_.back());
        ends_.pop_back();
    }

  private:
    // The entry's line and damage reports, the path naming it and its
    // directory's path ending at `end`; true when it is to be descended into.
    bool show_entry(lfs_dir_t *dir, const ReachedNames *reached, const lfs_info &info,
                    const Ends &end) {
        const char *problem = entry_name_problem(info);
        if (problem != nullptr) {
            // Composing a path from it would name another entry, or this one again.
            print_entry(info, shown_, false, 0);
            std::string parent = shown_.substr(0, end.shown);
            report_damage(
                "error: entry '%s' in '%s' is damaged (%s); not listed further\n",
                name_text(entry_name_text(info)).c_str(),
                parent.empty() ? "/" : parent.c_str(), problem);
            return false;
        }
        if (dir != nullptr && !reached->reaches(fs_instance, *dir, info)) {
            // Its time and contents would be those of the other entry.
            print_entry(info, shown_, false, 0);
            report_damage(
                "error: '%s' is one of two entries of that name; not listed further\n",
                shown_.c_str());
            return false;
        }
        uint64_t seconds = 0;
        bool has_time = stored_time(dir, info.name, path_, 4, &seconds);
        print_entry(info, shown_, has_time, seconds);
        const char *size_problem = entry_size_problem(fs_instance, info);
        if (size_problem != nullptr) {
            report_damage("error: file '%s' is damaged (%s)\n", shown_.c_str(),
                          size_problem);
        }
        return info.type == LFS_TYPE_DIR;
    }

    void cut(const Ends &end) {
        path_.resize(end.path);
        shown_.resize(end.shown);
    }

    std::string path_;
    std::string shown_;       // path_ as name_text shows it
    std::vector<Ends> ends_;  // where each descended directory's parent's paths end
};

void print_creation_time() {
    uint64_t value;
    if (stored_time(nullptr, nullptr, "/", 8, &value)) {
        listing += "Creation time:\t";
        append_time_text(listing, value);
    }
}

}  // namespace

int action_list() {
    if (!load_and_mount_image()) {
        return 1;
    }
    list_damaged = false;
    // --path: the walk starts at that entry; the image's own line only for the root.
    EntryPathTarget target;
    if (!find_entry_path(tool_settings.entry_path, &target)) {
        list_damaged = true;
    } else if (target.root) {
        ListWalk("").list_tree();
        print_creation_time();
    } else {
        ListWalk walk(target.parent);
        if (walk.list_entry(nullptr, nullptr, target.info)) {
            walk.list_tree();
        }
    }
    flush_listing();
    fs_unmount();
    return list_damaged ? 1 : 0;
}
