// Superblock detection through the core's inspection interface. Only a commit
// whose CRC holds is believed, and only a geometry that fits the file-system
// rules: the block size at least the smallest the core takes, and the
// superblock found where that block size puts it, also once the superblock
// pair has expanded and hands the root on through a hard tail.
#include "image/image_geometry.h"

#include <cstring>
#include <memory>

#include "lfs.h"
#include "lfs_readout.h"

namespace {

constexpr uint32_t smallest_block = 104;
// Block sizes are looked for up to this size, in steps of the step.
constexpr size_t largest_searched = 16u << 20;
constexpr size_t searched_step = 8;

using ImageBytes = std::function<const uint8_t *(size_t, size_t)>;

// The image seen as a device of one candidate block size.
struct ImageDevice {
    const ImageBytes *at;
    size_t size;
};

int image_read(const lfs_config *c, lfs_block_t block, lfs_off_t off, void *buffer,
               lfs_size_t size) {
    const ImageDevice *d = static_cast<const ImageDevice *>(c->context);
    size_t start = (size_t)block * c->block_size + off;
    if (start > d->size || size > d->size - start) {
        return LFS_ERR_CORRUPT;
    }
    const uint8_t *bytes = (*d->at)(start, size);
    if (bytes == nullptr) {
        return LFS_ERR_CORRUPT;
    }
    std::memcpy(buffer, bytes, size);
    return 0;
}

class Prober {
  public:
    Prober(const ImageBytes &at, size_t size) : device_{&at, size} {
        cfg_.context = &device_;
        cfg_.read = image_read;
        cfg_.read_size = 1;
    }

    // The block at `block` of blocks of `block_size` bytes.
    int block(size_t block_size, lfs_block_t block, lfs_inspect_probe *probe) {
        set_block_size(block_size);
        return lfs_inspect_probe_block(&cfg_, block, scratch_.get(), probe);
    }

    // Whether `block_size` is the image's: the superblock lies where it says.
    bool confirms(size_t block_size, ImageGeometry *geometry) {
        if (block_size < smallest_block || block_size > device_.size / 2) {
            return false;
        }
        set_block_size(block_size);
        lfs_inspect_probe probe;
        if (lfs_inspect_probe_geometry(&cfg_, scratch_.get(), &probe) != 1 ||
            probe.superblock.block_count < 2) {
            return false;
        }
        geometry->block_size = probe.superblock.block_size;
        geometry->block_count = probe.superblock.block_count;
        return true;
    }

  private:
    void set_block_size(size_t block_size) {
        cfg_.block_size = (lfs_size_t)block_size;
        cfg_.block_count = (lfs_size_t)(device_.size / block_size);
        if (scratch_words_ * 4 < block_size) {
            // left unwritten: a scan reads into it only as far as the log goes,
            // so a 16 MiB candidate costs no pages it does not reach
            scratch_words_ = block_size / 4 + 1;
            scratch_.reset(new uint32_t[scratch_words_]);
        }
    }

    ImageDevice device_;
    lfs_config cfg_{};
    std::unique_ptr<uint32_t[]> scratch_;
    size_t scratch_words_ = 0;
};

// A record in `probe` that a probe of its own block size confirms.
bool confirmed(Prober &prober, const lfs_inspect_probe &probe, ImageGeometry *geometry) {
    return prober.confirms(probe.superblock.block_size, geometry);
}

}  // namespace

bool read_image_geometry(const std::function<const uint8_t *(size_t, size_t)> &at,
                         size_t size, ImageGeometry *geometry) {
    Prober prober(at, size);
    size_t last = size / 2 < largest_searched ? size / 2 : largest_searched;
    if (last < smallest_block) {
        return false;
    }
    // Block 0: its log ends on its own, whatever the block size; its record
    // (also a stale copy, beside an expanded pair) names the size to confirm.
    lfs_inspect_probe first;
    int res = prober.block(size < largest_searched ? size : largest_searched, 0, &first);
    if (res == 1 && confirmed(prober, first, geometry)) {
        return true;
    }
    // An expanded superblock pair: the root pair its hard tail names lies
    // where the block size puts it.
    if (res == 0 && first.commits > 0 && first.has_tail && first.split &&
        first.count == 0) {
        for (size_t b = smallest_block; b <= last; b += searched_step) {
            for (lfs_block_t tail : first.tail) {
                lfs_inspect_probe probe;
                if (prober.block(b, tail, &probe) == 1 &&
                    probe.superblock.block_size == b &&
                    confirmed(prober, probe, geometry)) {
                    return true;
                }
            }
        }
    }
    // Block 1 of the pair, when block 0 was being rewritten: it lies at the
    // block size it records (or its hard tail does).
    for (size_t b = smallest_block; b <= last; b += searched_step) {
        lfs_inspect_probe probe;
        res = prober.block(b, 1, &probe);
        if ((res == 1 && probe.superblock.block_size == b) ||
            (res == 0 && probe.commits > 0 && probe.split && probe.count == 0)) {
            if (prober.confirms(b, geometry)) {
                return true;
            }
        }
    }
    return false;
}

bool read_image_geometry(const uint8_t *image, size_t size, ImageGeometry *geometry) {
    return read_image_geometry([image](size_t off, size_t) { return image + off; }, size,
                               geometry);
}
