// Cat mounts the image read-only, finds the one file and copies its bytes in
// large reads to the data descriptor; a directory, a missing path or a file
// that ends early is an error with status 1.
#include "actions/cat.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <vector>

#include "cli/options.h"
#include "image/data_stream.h"
#include "image/flash.h"
#include "image/fs_lifecycle.h"
#include "read/entry_path.h"
#include "read/examine.h"
#include "read/name_text.h"

namespace {

constexpr size_t copy_chunk = 256 * 1024;

// Copies the open file's `size` bytes to `out`. False after an error line.
bool copy_file_out(lfs_file_t *file, lfs_size_t size, int out, const std::string &path) {
    std::vector<uint8_t> buffer(copy_chunk);
    for (lfs_size_t left = size; left > 0;) {
        lfs_size_t want = std::min<lfs_size_t>(left, (lfs_size_t)buffer.size());
        int32_t got = lfs_file_read(&fs_instance, file, buffer.data(), want);
        if (got <= 0) {
            std::fprintf(stderr, "error: can't read '%s' from the image (%s)\n",
                         name_text(path).c_str(),
                         got == 0 ? "it ends before its size"
                                  : ("error " + std::to_string(got)).c_str());
            return false;
        }
        if (!write_all(out, buffer.data(), (size_t)got)) {
            std::fprintf(stderr, "error: can't write standard output: %s\n",
                         std::strerror(errno));
            return false;
        }
        left -= (lfs_size_t)got;
    }
    return true;
}

bool cat_file(int out) {
    const std::string &given = tool_settings.cat_path;
    EntryPathTarget target;
    if (!find_entry_path(given, &target)) {
        return false;
    }
    if (target.root || target.info.type == LFS_TYPE_DIR) {
        std::fprintf(stderr, "error: '%s' is a directory in the image\n",
                     name_text(given).c_str());
        return false;
    }
    lfs_file_t file;
    int err = lfs_file_open(&fs_instance, &file, target.path.c_str(), LFS_O_RDONLY);
    if (err < 0) {
        std::fprintf(stderr, "error: can't open '%s' in the image (error %d)\n",
                     name_text(given).c_str(), err);
        return false;
    }
    bool copied = copy_file_out(&file, target.info.size, out, target.path);
    lfs_file_close(&fs_instance, &file);
    return copied;
}

}  // namespace

int action_cat() {
    int out = claim_stdout_for_data();
    bool done = out >= 0 && load_and_mount_read_only() && cat_file(out);
    fs_unmount();
    return done ? 0 : 1;
}
