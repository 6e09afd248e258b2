// Listing: depth first, each directory's line before its contents, in the
// order the core returns entries. A damaged directory (unusable names, loops,
// read errors) is reported and not descended into; the status is then 1.
#include "list.h"

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <string>

#include "entry_path.h"
#include "flash.h"
#include "fs_lifecycle.h"
#include "image_walk.h"
#include "name_text.h"
#include "options.h"
#include "time_attr.h"
#include "time_text.h"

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

void print_entry(const lfs_info &info, const std::string &child, bool has_time,
                 uint64_t seconds) {
    std::string line =
        info.type == LFS_TYPE_DIR ? std::string("<dir>") : std::to_string(info.size);
    line += '\t';
    line += name_text(child);
    line += has_time ? '\t' + time_text(seconds) : std::string("\n");
    std::fputs(line.c_str(), stdout);
}

void list_directory(const std::string &path, lfs_dir_t *parent, const char *name,
                    DirAncestry &ancestry);

// One entry after "." and "..", read through `dir` (null: found by its path,
// so it is the entry lookups reach): its line, and for a directory its contents.
void list_entry(const std::string &path, lfs_dir_t *dir, const ReachedNames *reached,
                const lfs_info &info, DirAncestry &ancestry) {
    std::string name = entry_name_text(info);
    std::string child = path + "/" + name;
    const char *problem = entry_name_problem(info);
    if (problem != nullptr) {
        // Composing a path from it would name another entry, or this one again.
        print_entry(info, child, false, 0);
        report_damage("error: entry '%s' in '%s' is damaged (%s); not listed further\n",
                      name_text(name).c_str(),
                      path.empty() ? "/" : name_text(path).c_str(), problem);
        return;
    }
    if (child.size() > image_path_max) {
        report_damage("error: path of '%s' in '%s' is too long; not listed\n",
                      name_text(name).c_str(), name_text(path).c_str());
        return;
    }
    if (dir != nullptr && !reached->reaches(fs_instance, *dir, info)) {
        // Its time and contents would be those of the other entry.
        print_entry(info, child, false, 0);
        report_damage(
            "error: '%s' is one of two entries of that name; not listed further\n",
            name_text(child).c_str());
        return;
    }
    uint64_t seconds = 0;
    bool has_time = stored_time(dir, name.c_str(), child, 4, &seconds);
    print_entry(info, child, has_time, seconds);
    const char *size_problem = entry_size_problem(fs_instance, info);
    if (size_problem != nullptr) {
        report_damage("error: file '%s' is damaged (%s)\n", name_text(child).c_str(),
                      size_problem);
    }
    if (info.type == LFS_TYPE_DIR) {
        list_directory(child, dir, name.c_str(), ancestry);
    }
}

// The directory `path`, opened as the entry `name` of `parent` when given.
void list_directory(const std::string &path, lfs_dir_t *parent, const char *name,
                    DirAncestry &ancestry) {
    const char *shown = path.empty() ? "/" : path.c_str();
    auto visit = [&](lfs_dir_t &dir, const ReachedNames &reached, const lfs_info &info) {
        list_entry(path, &dir, &reached, info, ancestry);
        return true;
    };
    auto report = [&](DirWalkFault fault, int err) {
        switch (fault) {
            case DirWalkFault::unopened:
                report_damage("unable to open directory '%s'\n", name_text(path).c_str());
                break;
            case DirWalkFault::leads_back:
                report_damage(
                    "error: directory '%s' leads back to a directory above it\n",
                    name_text(shown).c_str());
                break;
            case DirWalkFault::loops:
                report_damage("error: directory '%s' loops; listing of it ended\n",
                              name_text(shown).c_str());
                break;
            case DirWalkFault::unreadable:
                report_damage("error: can't read directory '%s' (error %d)\n",
                              name_text(shown).c_str(), err);
                break;
        }
    };
    walk_image_directory(fs_instance, path.c_str(), parent, name, ancestry, visit,
                         report);
}

void print_creation_time() {
    uint64_t value;
    if (stored_time(nullptr, nullptr, "/", 8, &value)) {
        std::fputs(("Creation time:\t" + time_text(value)).c_str(), stdout);
    }
}

}  // namespace

int action_list() {
    if (!load_and_mount_image()) {
        return 1;
    }
    list_damaged = false;
    DirAncestry ancestry;
    // --path: the walk starts at that entry; the image's own line only for the root.
    EntryPathTarget target;
    if (!find_entry_path(tool_settings.entry_path, &target)) {
        list_damaged = true;
    } else if (target.root) {
        list_directory("", nullptr, nullptr, ancestry);
        print_creation_time();
    } else {
        list_entry(target.parent, nullptr, nullptr, target.info, ancestry);
    }
    fs_unmount();
    return list_damaged ? 1 : 0;
}
