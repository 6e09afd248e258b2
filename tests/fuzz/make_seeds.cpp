// Writes the seed images that the tool's create cannot make: images with
// renames, removals and rewrites, and images caught by a power cut halfway
// through a rename (a pending move) and through a directory removal
// (orphans). Same geometry and RAM-flash rules as the tool (256-byte blocks,
// the device defaults, fill 0xff, erase to 0x00).
// usage: make_seeds OUTPUT_DIR
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "lfs.h"
#include "tool/image/device_defaults.h"

namespace {

constexpr lfs_size_t kBlock = 256;
constexpr lfs_size_t kCount = 32;

struct Flash {
    std::vector<uint8_t> bytes = std::vector<uint8_t>(kBlock * kCount, 0xff);
    long progs_left = -1;  // >= 0: programs still allowed before the power goes
    std::vector<std::vector<uint8_t>> snapshots;  // after every program, when recording
    bool recording = false;
};

Flash *flash_of(const lfs_config *c) {
    return static_cast<Flash *>(c->context);
}

int read_cb(const lfs_config *c, lfs_block_t b, lfs_off_t off, void *buf, lfs_size_t n) {
    std::memcpy(buf, &flash_of(c)->bytes[b * kBlock + off], n);
    return 0;
}

int prog_cb(const lfs_config *c, lfs_block_t b, lfs_off_t off, const void *buf,
            lfs_size_t n) {
    Flash *f = flash_of(c);
    std::memcpy(&f->bytes[b * kBlock + off], buf, n);
    if (f->recording) {
        f->snapshots.push_back(f->bytes);
    }
    return 0;
}

int erase_cb(const lfs_config *c, lfs_block_t b) {
    std::memset(&flash_of(c)->bytes[b * kBlock], 0, kBlock);
    return 0;
}

int sync_cb(const lfs_config *) {
    return 0;
}

lfs_config config_for(Flash *f) {
    lfs_config cfg{};
    cfg.context = f;
    cfg.read = read_cb;
    cfg.prog = prog_cb;
    cfg.erase = erase_cb;
    cfg.sync = sync_cb;
    apply_device_defaults(&cfg);
    cfg.block_size = kBlock;
    cfg.block_count = kCount;
    return cfg;
}

std::string bytes(uint32_t seed, size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++) {
        seed = seed * 1103515245u + 12345u;
        s[i] = (char)(seed >> 16);
    }
    return s;
}

bool write_file(lfs_t *lfs, const char *path, const std::string &data) {
    lfs_file_t f;
    if (lfs_file_open(lfs, &f, path, LFS_O_WRONLY | LFS_O_CREAT | LFS_O_TRUNC)) {
        return false;
    }
    lfs_file_write(lfs, &f, data.data(), (lfs_size_t)data.size());
    uint8_t t[4] = {0x10, 0x20, 0x30, 0x40};
    bool ok = lfs_file_close(lfs, &f) == 0;
    return ok && lfs_setattr(lfs, path, 0x74, t, 4) == 0;
}

bool save(const std::string &dir, const char *name, const std::vector<uint8_t> &image) {
    std::string path = dir + "/" + name;
    FILE *f = fopen(path.c_str(), "wb");
    if (!f) {
        return false;
    }
    bool ok = fwrite(image.data(), 1, image.size(), f) == image.size();
    return fclose(f) == 0 && ok;
}

// Builds the tree every seed below starts from.
bool base_tree(lfs_t *lfs) {
    return lfs_mkdir(lfs, "/a") == 0 && lfs_mkdir(lfs, "/b") == 0 &&
           lfs_mkdir(lfs, "/a/sub") == 0 && write_file(lfs, "/a/one", bytes(1, 64)) &&
           write_file(lfs, "/a/two", bytes(2, 65)) &&
           write_file(lfs, "/b/big", bytes(3, 1500)) &&
           write_file(lfs, "/top", bytes(4, 9));
}

// The first snapshot taken during `op` after which a mount reports pending
// global state (a move, or orphans).
template <class Op>
bool cut_with_pending_state(Flash *f, lfs_config *cfg, Op op, std::vector<uint8_t> *out) {
    lfs_t lfs;
    if (lfs_mount(&lfs, cfg)) {
        return false;
    }
    f->recording = true;
    bool done = op(&lfs);
    f->recording = false;
    lfs_unmount(&lfs);
    if (!done) {
        return false;
    }
    std::vector<uint8_t> final_bytes = f->bytes;
    for (const auto &snap : f->snapshots) {
        f->bytes = snap;
        lfs_t probe;
        if (lfs_mount(&probe, cfg) == 0) {
            bool pending = probe.gstate.tag != 0;
            lfs_unmount(&probe);
            if (pending) {
                *out = snap;
                f->bytes = final_bytes;
                return true;
            }
        }
    }
    f->bytes = final_bytes;
    return false;
}

}  // namespace

// A seed of the base tree cut during `op` at the first point where a mount
// finds pending global state, saved as `name`.
template <class Op>
bool cut_seed(const std::string &out, const char *name, Op op) {
    Flash f;
    lfs_config cfg = config_for(&f);
    lfs_t lfs;
    bool ok =
        lfs_format(&lfs, &cfg) == 0 && lfs_mount(&lfs, &cfg) == 0 && base_tree(&lfs);
    lfs_unmount(&lfs);
    std::vector<uint8_t> image;
    return ok && cut_with_pending_state(&f, &cfg, op, &image) && save(out, name, image);
}

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: make_seeds OUTPUT_DIR\n");
        return 2;
    }
    std::string out = argv[1];
    int failures = 0;

    {  // renames, removals, rewrites and truncation after the base tree
        Flash f;
        lfs_config cfg = config_for(&f);
        lfs_t lfs;
        bool ok =
            lfs_format(&lfs, &cfg) == 0 && lfs_mount(&lfs, &cfg) == 0 && base_tree(&lfs);
        ok = ok && lfs_rename(&lfs, "/a/one", "/b/moved") == 0 &&
             lfs_rename(&lfs, "/a/sub", "/b/sub2") == 0 &&
             lfs_remove(&lfs, "/top") == 0 && lfs_mkdir(&lfs, "/gone") == 0 &&
             lfs_remove(&lfs, "/gone") == 0;
        lfs_file_t file;
        if (ok && lfs_file_open(&lfs, &file, "/b/big", LFS_O_RDWR) == 0) {
            std::string mid = bytes(5, 300);
            lfs_file_seek(&lfs, &file, 600, LFS_SEEK_SET);
            lfs_file_write(&lfs, &file, mid.data(), (lfs_size_t)mid.size());
            lfs_file_truncate(&lfs, &file, 1200);
            ok = lfs_file_close(&lfs, &file) == 0;
        }
        uint8_t created[8] = {1, 2, 3, 4, 0, 0, 0, 0};
        ok = ok && lfs_setattr(&lfs, "/", 0x74, created, 8) == 0;
        lfs_unmount(&lfs);
        failures += !(ok && save(out, "core-renames.bin", f.bytes));
    }
    // power cut between the two commits of a rename across directories
    failures += !cut_seed(out, "core-pending-move.bin", [](lfs_t *l) {
        return lfs_rename(l, "/a/two", "/b/two") == 0;
    });
    // power cut while a directory is removed: its pair is left as an orphan
    failures += !cut_seed(out, "core-orphan.bin",
                          [](lfs_t *l) { return lfs_remove(l, "/a/sub") == 0; });
    if (failures) {
        fprintf(stderr, "make_seeds: %d seed(s) could not be made\n", failures);
    }
    return failures ? 1 : 0;
}
