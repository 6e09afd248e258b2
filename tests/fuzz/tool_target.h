// Fuzz target (b), shared by the libFuzzer entry and the replay test: a
// mutated image file goes through every reading action (list, info and
// check, as text and as JSON, and scan), each of which must leave the RAM
// flash as loaded, then through add on a copy of the file, and is then
// unpacked into a destination deep inside a private scratch directory. Afterwards the
// scratch directory must hold nothing but the image file and the chain of
// directories down to the destination (so no write escaped it), the image
// file and the RAM flash must be unchanged (list and unpack never write), and
// no unpacked file may be larger than the image could hold. Before unpack
// the destination is prepared with traps under the image's own names (links
// to a file and a directory outside, hard links to that file, FIFOs), and
// afterwards nothing outside the destination may have changed.
#ifndef IW_FUZZ_TOOL_TARGET_H
#define IW_FUZZ_TOOL_TARGET_H

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "actions/check.h"
#include "actions/edit.h"
#include "actions/info.h"
#include "actions/json_list.h"
#include "actions/list.h"
#include "actions/scan.h"
#include "actions/unpack.h"
#include "cli/options.h"
#include "image/flash.h"
#include "image/fs_lifecycle.h"
#include "mount_target.h"
#include "read/image_tree.h"

namespace iwfuzz {

// The destination sits this many directories below the scratch root, so a
// path that climbs out of it with ".." still lands where the check looks.
constexpr int kDestDepth = 40;

inline bool remove_tree(const std::string &path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
        return true;
    }
    if (S_ISDIR(st.st_mode)) {
        DIR *d = opendir(path.c_str());
        if (d == nullptr) {
            return false;
        }
        while (dirent *e = readdir(d)) {
            std::string name = e->d_name;
            if (name != "." && name != "..") {
                remove_tree(path + "/" + name);
            }
        }
        closedir(d);
        return rmdir(path.c_str()) == 0;
    }
    return unlink(path.c_str()) == 0;
}

// Everything below `path` that is not `allowed`; sizes of regular files.
// Traps planted in the destination: the symbolic links, with their texts.
using PlantedLinks = std::set<std::pair<std::string, std::string>>;

inline std::string link_text(const std::string &path) {
    char buf[4096];
    ssize_t n = readlink(path.c_str(), buf, sizeof(buf));
    return n < 0 ? std::string() : std::string(buf, (size_t)n);
}

inline bool scan_is_empty(const std::string &path) {
    DIR *d = opendir(path.c_str());
    if (d == nullptr) {
        return true;
    }
    int entries = 0;
    while (readdir(d) != nullptr) {
        entries++;
    }
    closedir(d);
    return entries <= 2;
}

inline void scan(const std::string &path, const std::string &dest, int depth,
                 uint64_t max_file, const PlantedLinks &planted, std::string *violation) {
    DIR *d = opendir(path.c_str());
    if (d == nullptr) {
        return;
    }
    while (dirent *e = readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == ".." || !violation->empty()) {
            continue;
        }
        std::string child = path + "/" + name;
        struct stat st;
        if (lstat(child.c_str(), &st) != 0) {
            continue;
        }
        bool in_dest = child.compare(0, dest.size(), dest) == 0 &&
                       (child.size() == dest.size() || child[dest.size()] == '/');
        bool on_chain = dest.compare(0, child.size(), child) == 0 &&
                        dest[child.size()] == '/' && S_ISDIR(st.st_mode);
        bool image = depth == 0 && S_ISREG(st.st_mode) &&
                     (name == "image.bin" || name == "victim.txt");
        bool outside_dir = depth == 0 && name == "outside" && S_ISDIR(st.st_mode);
        if (!in_dest && !on_chain && !image && !outside_dir) {
            *violation = "unpack wrote outside its destination: " + child;
        } else if (S_ISLNK(st.st_mode) && planted.count({child, link_text(child)}) == 0) {
            *violation = "unpack made a symbolic link: " + child;
        } else if (in_dest && S_ISREG(st.st_mode) && (uint64_t)st.st_size > max_file) {
            *violation = "unpacked " + child + " holds " + std::to_string(st.st_size) +
                         " bytes, more than the whole image";
        } else if (outside_dir && !scan_is_empty(child)) {
            *violation = "unpack wrote into a directory outside: " + child;
        } else if (S_ISDIR(st.st_mode) && !outside_dir && depth < 400) {
            scan(child, dest, depth + 1, max_file, planted, violation);
        }
    }
    closedir(d);
}

class ToolScratch {
  public:
    // Also caps the size of any file this process writes: a damaged size
    // field must not fill the host's disk before the check below sees it
    // (the write then fails with EFBIG instead of raising SIGXFSZ).
    ToolScratch() {
        struct rlimit limit = {4 * kMaxImage, 4 * kMaxImage};
        setrlimit(RLIMIT_FSIZE, &limit);
        signal(SIGXFSZ, SIG_IGN);
        const char *tmp = getenv("TMPDIR");
        std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/iwfuzz.XXXXXX";
        std::vector<char> buf(templ.begin(), templ.end());
        buf.push_back('\0');
        if (mkdtemp(buf.data()) != nullptr) {
            root_ = buf.data();
        }
        dest_ = root_;
        for (int i = 0; i < kDestDepth; i++) {
            dest_ += "/d";
        }
        dest_ += "/dest";
    }
    ~ToolScratch() {
        if (!root_.empty()) {
            remove_tree(root_);
        }
    }
    const std::string &root() const { return root_; }
    const std::string &dest() const { return dest_; }

  private:
    std::string root_, dest_;
};

constexpr const char *kVictimText = "victim: must never change\n";
constexpr time_t kVictimTime = 1000000000;

// Plants one trap at `at`, the kind chosen by `kind`.
inline void plant(const std::string &at, unsigned kind, const std::string &root,
                  PlantedLinks *planted) {
    std::string target;
    switch (kind % 4) {
        case 0:
            target = root + "/victim.txt";
            break;
        case 1:
            link((root + "/victim.txt").c_str(), at.c_str());
            return;
        case 2:
            mkfifo(at.c_str(), 0644);
            return;
        default:
            target = root + "/outside";
            break;
    }
    if (symlink(target.c_str(), at.c_str()) == 0) {
        planted->insert({at, target});
    }
}

// Plants traps under the names the mounted image holds in `image_dir`, the
// host directory `host` standing for it; one level of real directories.
inline void plant_traps(const std::string &image_dir, const std::string &host, int depth,
                        const std::string &root, PlantedLinks *planted) {
    lfs_dir_t dir;
    if (lfs_dir_open(&fs_instance, &dir, image_dir.c_str()) < 0) {
        return;
    }
    lfs_info info;
    for (unsigned i = 0; i < 64 && lfs_dir_read(&fs_instance, &dir, &info) > 0; i++) {
        if (stored_name_problem(
                std::string(info.name, strnlen(info.name, sizeof(info.name))),
                LFS_NAME_MAX) != nullptr) {
            continue;
        }
        std::string at = host + "/" + info.name;
        if (info.type == LFS_TYPE_DIR && depth == 0 && i % 2 == 0 &&
            mkdir(at.c_str(), 0755) == 0) {
            plant_traps(image_dir + "/" + info.name, at, depth + 1, root, planted);
        } else {
            plant(at, i, root, planted);
        }
    }
    lfs_dir_close(&fs_instance, &dir);
}

// The file outside that the traps lead to, and an empty directory beside it.
inline void make_victims(const std::string &root) {
    std::string victim = root + "/victim.txt";
    FILE *f = fopen(victim.c_str(), "wb");
    if (f != nullptr) {
        fputs(kVictimText, f);
        fclose(f);
    }
    struct timespec times[2] = {{kVictimTime, 0}, {kVictimTime, 0}};
    utimensat(AT_FDCWD, victim.c_str(), times, 0);
    chmod(victim.c_str(), 0644);
    mkdir((root + "/outside").c_str(), 0755);
}

inline std::string victim_violation(const std::string &root) {
    std::string victim = root + "/victim.txt";
    struct stat st;
    if (lstat(victim.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        st.st_mtime != kVictimTime || (st.st_mode & 07777) != 0644 ||
        (size_t)st.st_size != strlen(kVictimText)) {
        return "unpack changed a file outside its destination through a trap";
    }
    FILE *f = fopen(victim.c_str(), "rb");
    char buf[64] = {0};
    size_t n = f ? fread(buf, 1, sizeof(buf) - 1, f) : 0;
    if (f) {
        fclose(f);
    }
    if (n != strlen(kVictimText) || strcmp(buf, kVictimText) != 0) {
        return "unpack wrote into a file outside its destination through a trap";
    }
    return "";
}

// Runs one input; returns "" or the violated rule (the caller aborts on it).
inline std::string tool_one(const uint8_t *data, size_t size) {
    static ToolScratch scratch;
    if (scratch.root().empty()) {
        return "";  // no scratch directory: nothing can be checked
    }
    size_t len = size < kMaxImage ? size : kMaxImage;
    if (len == 0) {
        return "";
    }
    std::string image = scratch.root() + "/image.bin";
    FILE *f = fopen(image.c_str(), "wb");
    if (f == nullptr) {
        return "";
    }
    fwrite(data, 1, len, f);
    fclose(f);
    remove_tree(scratch.dest());
    std::string chain = scratch.root();
    for (int i = 0; i < kDestDepth; i++) {
        chain += "/d";
        mkdir(chain.c_str(), 0755);
    }

    // The RAM flash the tool loads: whole 4-byte units, the rest 0xff.
    FlashBytes expect(len, 0xff);
    std::memcpy(expect.data(), data, len - len % 4);

    tool_settings = ToolSettings();
    tool_settings.image_path = image;
    tool_settings.image_block_size = (int32_t)kBlockSize;
    // Every reading action on the one image: none may write to it.
    struct Reading {
        const char *name;
        ToolAction action;
        bool json;
        int (*run)();
    };
    const Reading readings[] = {
        {"list", ToolAction::list, false, action_list},
        {"list --json", ToolAction::list, true, action_list_json},
        {"info", ToolAction::info, false, action_info},
        {"info --json", ToolAction::info, true, action_info},
        {"check", ToolAction::check, false, action_check},
        {"check --json", ToolAction::check, true, action_check},
        {"scan", ToolAction::scan, false, action_scan},
    };
    for (const Reading &r : readings) {
        tool_settings.action = r.action;
        tool_settings.json_output = r.json;
        flash_image.clear();
        r.run();
        if (r.action != ToolAction::scan && flash_image.size() == len &&
            !std::equal(expect.begin(), expect.end(), flash_image.begin())) {
            return std::string(r.name) + " changed the RAM flash";
        }
    }
    tool_settings.json_output = false;

    // An edit of a copy: it refuses damage or writes a whole image, never
    // anything beside the copy.
    {
        std::string copy = scratch.root() + "/edit.img";
        std::string empty = scratch.root() + "/nothing";
        FILE *c = fopen(copy.c_str(), "wb");
        if (c != nullptr) {
            fwrite(data, 1, len, c);
            fclose(c);
        }
        mkdir(empty.c_str(), 0755);
        tool_settings.action = ToolAction::add;
        tool_settings.image_path = copy;
        tool_settings.host_dir = empty;
        tool_settings.image_block_size = 0;
        tool_settings.quiet = true;
        flash_image.clear();
        action_add();
        fs_unmount();
        unlink(copy.c_str());
        rmdir(empty.c_str());
        tool_settings = ToolSettings();
        tool_settings.image_path = image;
        tool_settings.image_block_size = (int32_t)kBlockSize;
    }

    // The traps go under the names of the image just loaded.
    make_victims(scratch.root());
    PlantedLinks planted;
    mkdir(scratch.dest().c_str(), 0755);
    // Loaded and mounted as unpack will, so the configuration is this image's.
    if (load_and_mount_image()) {
        plant_traps("", scratch.dest(), 0, scratch.root(), &planted);
        fs_unmount();
    }

    tool_settings.action = ToolAction::unpack;
    tool_settings.host_dir = scratch.dest();
    flash_image.clear();
    action_unpack();
    if (flash_image.size() == len &&
        !std::equal(expect.begin(), expect.end(), flash_image.begin())) {
        return "unpack changed the RAM flash";
    }

    std::string violation = victim_violation(scratch.root());
    if (violation.empty()) {
        scan(scratch.root(), scratch.dest(), 0, len, planted, &violation);
    }
    if (violation.empty()) {
        FILE *g = fopen(image.c_str(), "rb");
        std::vector<uint8_t> back(len + 1);
        size_t n = g ? fread(back.data(), 1, back.size(), g) : 0;
        if (g) {
            fclose(g);
        }
        if (n != len || std::memcmp(back.data(), data, len) != 0) {
            violation = "the image file changed";
        }
    }
    return violation;
}

}  // namespace iwfuzz

#endif
