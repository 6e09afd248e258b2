// Shared steps of info, check and the JSON listing. The read-only mount swaps
// the device's program and erase callbacks for ones that fail after the
// mount, so a repair or commit the core might attempt cannot reach the image.
#include "read/examine.h"

#include <unistd.h>

#include <cstdio>
#include <string>

#include "cli/options.h"
#include "image/flash.h"
#include "image/fs_lifecycle.h"
#include "read/image_tree.h"
#include "read/json_out.h"

namespace {

// Returned by the refusing callbacks: the image is not to be changed.
constexpr int refused_write = LFS_ERR_INVAL;

int refuse_prog(const lfs_config *, lfs_block_t, lfs_off_t, const void *, lfs_size_t) {
    return refused_write;
}

int refuse_erase(const lfs_config *, lfs_block_t) {
    return refused_write;
}

int mark_in_use(void *data, lfs_block_t block) {
    auto *use = static_cast<BlockUse *>(data);
    if (block < use->in_use.size()) {
        use->in_use[block] = true;
    }
    return 0;
}

// The metadata list as the core walks it, pair by pair.
int walk_metadata_list(lfs_t *lfs, BlockUse *use) {
    std::vector<uint32_t> scratch(lfs->cfg->block_size / 4 + 1);
    lfs_inspect_walk walk;
    lfs_inspect_walk_start(&walk);
    lfs_inspect_pair pair;
    int res;
    while ((res = lfs_inspect_walk_next(lfs->cfg, &walk, scratch.data(), &pair)) == 1) {
        use->pairs.emplace_back(pair.pair[0], pair.pair[1]);
        for (lfs_block_t block : pair.pair) {
            if (block < use->metadata.size()) {
                use->metadata[block] = true;
            }
        }
    }
    return res;
}

int add_data_block(void *data, lfs_size_t, lfs_block_t block) {
    static_cast<std::vector<lfs_block_t> *>(data)->push_back(block);
    return 0;
}

// Standard error sent to a temporary file while it lives; finish() writes
// what came back to standard error and returns its last line without the
// "error: " in front.
class ErrorCapture {
  public:
    ErrorCapture() {
        std::fflush(stderr);
        file_ = std::tmpfile();
        saved_ = file_ != nullptr ? dup(2) : -1;
        if (saved_ >= 0) {
            dup2(fileno(file_), 2);
        }
    }
    ~ErrorCapture() { finish(); }
    ErrorCapture(const ErrorCapture &) = delete;
    ErrorCapture &operator=(const ErrorCapture &) = delete;

    std::string finish() {
        if (saved_ < 0) {
            return "";
        }
        std::fflush(stderr);
        dup2(saved_, 2);
        close(saved_);
        saved_ = -1;
        std::string text;
        char buffer[4096];
        std::rewind(file_);
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof(buffer), file_)) > 0) {
            text.append(buffer, n);
        }
        std::fclose(file_);
        std::fputs(text.c_str(), stderr);
        while (!text.empty() && text.back() == '\n') {
            text.pop_back();
        }
        size_t start = text.rfind('\n');
        std::string last = start == std::string::npos ? text : text.substr(start + 1);
        return last.rfind("error: ", 0) == 0 ? last.substr(7) : last;
    }

  private:
    FILE *file_ = nullptr;
    int saved_ = -1;
};

}  // namespace

bool load_and_mount_read_only(bool metadata_only) {
    bool loaded;
    if (tool_settings.json_output) {
        // The error lines still go to standard error; the last one also
        // becomes the document, so standard output always holds one.
        ErrorCapture capture;
        loaded = load_and_mount_image(metadata_only);
        std::string last = capture.finish();
        if (!loaded) {
            print_json_error(last.empty() ? "the image can't be read" : last);
        }
    } else {
        loaded = load_and_mount_image(metadata_only);
    }
    if (!loaded) {
        return false;
    }
    // lfs_mount itself only reads; the instance keeps a pointer to fs_config.
    fs_config.prog = refuse_prog;
    fs_config.erase = refuse_erase;
    return true;
}

bool read_superblock(lfs_t *lfs, lfs_superblock_t *superblock) {
    return lfs_inspect_superblock(lfs, superblock) == 0;
}

int file_data_blocks(lfs_t *lfs, lfs_block_t head, lfs_size_t size,
                     std::vector<lfs_block_t> *blocks) {
    std::vector<uint32_t> scratch(lfs->cfg->read_size / 4 + 2);
    int fault;
    return lfs_inspect_ctz_blocks(lfs->cfg, head, size, scratch.data(), nullptr,
                                  add_data_block, blocks, &fault);
}

StoredTime root_creation_time(lfs_t *lfs) {
    return read_root_time(lfs, time_attr_modified, nullptr);
}

BlockUse survey_block_use(lfs_t *lfs) {
    BlockUse use;
    lfs_size_t count = lfs->cfg->block_count;
    use.in_use.assign(count, false);
    use.metadata.assign(count, false);
    int err = lfs_fs_traverse(lfs, mark_in_use, &use);
    int list_err = walk_metadata_list(lfs, &use);
    use.size = lfs_fs_size(lfs);
    use.error = err != 0 ? err : list_err != 0 ? list_err : use.size < 0 ? use.size : 0;
    return use;
}
