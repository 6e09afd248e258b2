// Add and remove. The image is mounted with its own geometry and the limits
// its superblock records; every change happens in the RAM flash, and only a
// complete edit is saved (to a new file renamed into place), so a failed one
// leaves the image file byte for byte as it was.
#include "actions/edit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "actions/check.h"
#include "actions/depfile.h"
#include "actions/pack.h"
#include "cli/number_text.h"
#include "cli/options.h"
#include "image/file_bd.h"
#include "image/flash.h"
#include "image/fs_lifecycle.h"
#include "image/write_format.h"
#include "read/entry_path.h"
#include "read/examine.h"
#include "read/image_tree.h"
#include "read/name_text.h"

namespace {

// The lock of the image file, held for the whole edit: a mount of the image
// holds it while mounted, so an edit never saves over a mounted image.
class EditLock {
  public:
    EditLock() = default;
    EditLock(const EditLock &) = delete;
    EditLock &operator=(const EditLock &) = delete;
    ~EditLock() {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    // False after the error line when the image is in use; a file that
    // cannot be opened is left to the load to report.
    bool take(const std::string &path) {
        fd_ = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        struct stat st;
        if (fd_ < 0 || fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
            return true;
        }
        return lock_image_file(fd_, path);
    }

  private:
    int fd_ = -1;
};

// An edit rewrites an image file in place; a stream is none.
bool edit_options_usable(const char *action) {
    if (tool_settings.image_path == "-") {
        std::fprintf(stderr, "error: %s changes an image file; standard input is none\n",
                     action);
        return false;
    }
    return true;
}

// Loads and mounts the image with the geometry and the way of writing it
// shows; the limits it records stand in for the settings', against which
// packing checks names and file sizes.
bool mount_image_for_edit() {
    if (!load_image_file() || !adopt_image_geometry() || !flash_geometry_usable() ||
        !adopt_image_write_format() || !fs_settings_usable()) {
        return false;
    }
    if (!fs_mount_if_needed()) {
        report_mount_failure();
        return false;
    }
    lfs_superblock_t superblock;
    if (!read_superblock(&fs_instance, &superblock)) {
        std::fprintf(stderr, "error: can't read the superblock of image file '%s'\n",
                     tool_settings.image_path.c_str());
        return false;
    }
    tool_settings.name_max = superblock.name_max;
    tool_settings.file_max = superblock.file_max;
    tool_settings.attr_max = superblock.attr_max;
    return true;
}

// What the image holds at `path`: 0 for nothing, LFS_TYPE_REG or
// LFS_TYPE_DIR, or the core's error.
int image_type_at(const std::string &path) {
    lfs_info info;
    int err = lfs_stat(&fs_instance, path.c_str(), &info);
    if (err == LFS_ERR_NOENT) {
        return 0;
    }
    return err < 0 ? err : info.type;
}

// One line for a path the image holds as the other kind than the plan needs.
void report_kind_conflict(const std::string &path, int type) {
    bool dir = type == LFS_TYPE_DIR;
    std::fprintf(stderr,
                 "error: '%s' is a %s in the image; what is added has a %s there\n",
                 path.c_str(), dir ? "directory" : "file", dir ? "file" : "directory");
}

// Add replaces files and merges directories, but never turns one kind into
// the other: every path of the plan that the image holds as the other kind
// gets its line, and then false.
bool plan_fits_image(const PackPlan &plan) {
    std::set<std::string> dirs_seen;
    bool fits = true;
    for (const PackEntry &e : plan.entries) {
        const std::string &target = e.image_path;
        // An empty list line names the root; packing reports it as create does.
        size_t slash = target.empty() ? std::string::npos : target.find('/', 1);
        while (!target.empty()) {
            bool last = slash == std::string::npos;
            std::string path = last ? target : target.substr(0, slash);
            bool want_dir = !last || e.is_dir;
            if (!want_dir || dirs_seen.insert(path).second) {
                int type = image_type_at(path);
                if (type < 0) {
                    std::fprintf(stderr,
                                 "error: can't look up '%s' in the image (error %d)\n",
                                 path.c_str(), type);
                    fits = false;
                    break;
                }
                if (type == 0) {
                    break;  // nothing below it exists either
                }
                if ((type == LFS_TYPE_DIR) != want_dir) {
                    report_kind_conflict(path, type);
                    fits = false;
                    break;
                }
            }
            if (last) {
                break;
            }
            slash = target.find('/', slash + 1);
        }
    }
    return fits;
}

// An edit builds only on a sound image: its damage would be carried into
// the new image, and changes could add to it. What only needs repair
// (orphans the global state records, a pending move) the core repairs with
// the edit's first change. False after check's line for each damage.
bool image_sound_for_edit() {
    CheckReport report = check_image(&fs_instance);
    for (const Damage &d : report.problems) {
        if (d.severity == Severity::damage) {
            print_damage_line(d, stderr);
        }
    }
    return report.count(Severity::damage) == 0;
}

// Ends an edit of the mounted image: after success create's summary line for
// the whole image, then the image saved; the instance is unmounted either
// way. 0, or 1 after the line saying the image file is left as it was.
int finish_edit(int result) {
    if (result == 0) {
        TreeTotals totals;
        walk_image_tree(&fs_instance, totals);
        print_pack_summary(totals.files, totals.directories, totals.content_bytes);
    }
    fs_unmount();
    if (result == 0) {
        result = save_image(tool_settings.image_path) ? 0 : 1;
    }
    if (result != 0) {
        std::fprintf(stderr, "error: no image written; '%s' is left as it was\n",
                     tool_settings.image_path.c_str());
    }
    return result;
}

// The paths of one entry and everything below it, each directory before
// its entries; damage met on the way is reported and makes the walk fail.
class SubtreePaths : public TreeVisitor {
  public:
    std::vector<std::string> paths;
    bool damaged = false;

    bool entry(const TreeEntry &e) override {
        if (e.followed) {
            paths.push_back(e.path);
        }
        return true;
    }
    void damage(const Damage &d) override {
        print_damage_line(d, stderr);
        damaged = true;
    }
};

// Removes the entry at `path` (normalised, not the root) and everything
// below it, depth first. False after an error line.
bool remove_subtree(const std::string &path) {
    TreeEntry top;
    int err = find_tree_entry(&fs_instance, path, &top);
    if (err != 0) {
        std::fprintf(stderr, "error: can't look up '%s' in the image (error %d)\n",
                     name_text(path).c_str(), err);
        return false;
    }
    SubtreePaths subtree;
    walk_image_entry(&fs_instance, top, subtree);
    if (subtree.damaged) {
        return false;
    }
    for (auto it = subtree.paths.rbegin(); it != subtree.paths.rend(); ++it) {
        err = lfs_remove(&fs_instance, it->c_str());
        if (err < 0) {
            std::fprintf(stderr, "error: can't remove '%s' from the image (error %d%s)\n",
                         name_text(*it).c_str(), err,
                         err == LFS_ERR_NOSPC ? ": file system is full" : "");
            return false;
        }
    }
    return true;
}

}  // namespace

int action_add() {
    EditLock lock;
    if (!lock.take(tool_settings.image_path)) {
        return 1;
    }
    PackPlan plan;
    int result = 1;
    if (!edit_options_usable("add") || !mount_image_for_edit() ||
        !image_sound_for_edit()) {
        return finish_edit(1);
    }
    if (plan_pack_source(plan) && plan_fits_image(plan)) {
        result = pack_entries(plan, !tool_settings.list_file.empty());
        if (result == 0 && plan.incomplete) {
            result = 1;
        }
        if (const std::string *full = pack_no_space_path()) {
            uint64_t blocks = fs_config.block_count;
            std::fprintf(
                stderr,
                "error: '%s' does not fit in the image of %s of %" PRIu32 " bytes (%s)\n",
                name_text(*full).c_str(), count_text(blocks, "block", "blocks").c_str(),
                fs_config.block_size,
                bytes_and_size(blocks * fs_config.block_size).c_str());
        }
    }
    result = finish_edit(result);
    return result == 0 && !write_depfile(plan) ? 1 : result;
}

int action_remove() {
    EditLock lock;
    if (!lock.take(tool_settings.image_path)) {
        return 1;
    }
    if (!edit_options_usable("remove") || !mount_image_for_edit() ||
        !image_sound_for_edit()) {
        return finish_edit(1);
    }
    EntryPathTarget target;
    int result = 1;
    if (find_entry_path(tool_settings.remove_path, &target)) {
        if (target.root) {
            std::fprintf(stderr,
                         "error: the root can't be removed; remove the entries in it\n");
        } else if (remove_subtree(target.path) && stamp_creation_time()) {
            result = 0;
        }
    }
    return finish_edit(result);
}
