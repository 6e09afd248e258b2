// Fuzz target (b), shared by the libFuzzer entry and the replay test: a
// mutated image file is listed and then unpacked by the tool's own actions
// into a destination deep inside a private scratch directory. Afterwards the
// scratch directory must hold nothing but the image file and the chain of
// directories down to the destination (so no write escaped it), the image
// file and the RAM flash must be unchanged (list and unpack never write), and
// no unpacked file may be larger than the image could hold.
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
#include <string>
#include <vector>

#include "flash.h"
#include "list.h"
#include "mount_target.h"
#include "options.h"
#include "unpack.h"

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
inline void scan(const std::string &path, const std::string &dest, int depth,
                 uint64_t max_file, std::string *violation) {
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
        bool image = depth == 0 && name == "image.bin" && S_ISREG(st.st_mode);
        if (!in_dest && !on_chain && !image) {
            *violation = "unpack wrote outside its destination: " + child;
        } else if (S_ISLNK(st.st_mode)) {
            *violation = "unpack made a symbolic link: " + child;
        } else if (in_dest && S_ISREG(st.st_mode) && (uint64_t)st.st_size > max_file) {
            *violation = "unpacked " + child + " holds " + std::to_string(st.st_size) +
                         " bytes, more than the whole image";
        } else if (S_ISDIR(st.st_mode) && depth < 400) {
            scan(child, dest, depth + 1, max_file, violation);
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
    tool_settings.action = ToolAction::list;
    flash_image.clear();
    action_list();
    if (flash_image.size() == len && flash_image != expect) {
        return "list changed the RAM flash";
    }

    tool_settings.action = ToolAction::unpack;
    tool_settings.host_dir = scratch.dest();
    flash_image.clear();
    action_unpack();
    if (flash_image.size() == len && flash_image != expect) {
        return "unpack changed the RAM flash";
    }

    std::string violation;
    scan(scratch.root(), scratch.dest(), 0, len, &violation);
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
