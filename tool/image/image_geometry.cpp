// Superblock detection. Only a commit whose CRC holds is believed, and only a
// geometry that fits the file-system rules: the block size at least the
// smallest the core takes, the pair's second block where the size puts it.
#include "image/image_geometry.h"

#include <cstring>

#include "lfs.h"
#include "lfs_bd.h"
#include "lfs_records.h"
#include "lfs_util.h"

namespace {

constexpr uint32_t smallest_block = 104;
constexpr size_t superblock_bytes = 24;
// Block 1 is looked for at offsets up to this block size.
constexpr size_t largest_searched = 16u << 20;

using ImageBytes = std::function<const uint8_t *(size_t, size_t)>;

// Scans the first commit of the block at `start`, at most `limit` bytes.
bool read_first_commit(const ImageBytes &at, size_t start, size_t limit,
                       ImageGeometry *geometry) {
    if (limit < 8) {
        return false;
    }
    const uint8_t *head = at(start, 4);
    if (head == nullptr) {
        return false;
    }
    uint32_t crc = lfs_crc(0xffffffff, head, 4);
    lfs_tag_t prev = 0xffffffff;
    size_t off = 0;
    bool named = false;
    uint8_t record[superblock_bytes] = {0};
    bool have_record = false;
    for (;;) {
        off += lfs_tag_disk_size(prev);
        if (off + 4 > limit) {
            return false;
        }
        const uint8_t *bytes = at(start + off, 4);
        if (bytes == nullptr) {
            return false;
        }
        lfs_tag_t tag = lfs_get_be32(bytes) ^ prev;
        if (!lfs_tag_is_valid(tag) || off + lfs_tag_disk_size(tag) > limit) {
            return false;
        }
        prev = tag;
        if (lfs_tag_class(tag) == LFS_TYPE_CRC) {
            // The CRC covers the CRC tag itself.
            crc = lfs_crc(crc, bytes, 4);
            if (off + 8 > limit || (bytes = at(start + off, 8)) == nullptr ||
                lfs_get_le32(bytes + 4) != crc || !(named && have_record)) {
                return false;
            }
            break;
        }
        bytes = at(start + off, lfs_tag_disk_size(tag));
        if (bytes == nullptr) {
            return false;
        }
        crc = lfs_crc(crc, bytes, lfs_tag_disk_size(tag));
        const uint8_t *payload = bytes + 4;
        if (lfs_tag_id(tag) != 0 || lfs_tag_is_delete(tag)) {
            continue;
        }
        if (lfs_tag_type(tag) == LFS_TYPE_SUPERBLOCK && lfs_tag_size(tag) == 8) {
            named = std::memcmp(payload, LFS_SUPERBLOCK_MAGIC, 8) == 0;
        } else if (lfs_tag_type(tag) == LFS_TYPE_INLINESTRUCT &&
                   lfs_tag_size(tag) == superblock_bytes) {
            std::memcpy(record, payload, superblock_bytes);
            have_record = true;
        }
    }
    geometry->block_size = lfs_get_le32(record + 4);
    geometry->block_count = lfs_get_le32(record + 8);
    return geometry->block_size >= smallest_block && geometry->block_count >= 2;
}

}  // namespace

bool read_image_geometry(const std::function<const uint8_t *(size_t, size_t)> &at,
                         size_t size, ImageGeometry *geometry) {
    ImageGeometry found;
    // Block 0: its commit cannot be longer than the block, which is not yet
    // known; the CRC bounds the search.
    if (read_first_commit(at, 0, size, &found) && found.block_size <= size / 2) {
        *geometry = found;
        return true;
    }
    // Block 1 of the pair, when block 0 was being rewritten: it lies at the
    // block size it records.
    size_t last = size / 2 < largest_searched ? size / 2 : largest_searched;
    for (size_t start = smallest_block; start <= last; start += 8) {
        size_t limit = size - start < start ? size - start : start;
        if (read_first_commit(at, start, limit, &found) && found.block_size == start) {
            *geometry = found;
            return true;
        }
    }
    return false;
}

bool read_image_geometry(const uint8_t *image, size_t size, ImageGeometry *geometry) {
    return read_image_geometry([image](size_t off, size_t) { return image + off; }, size,
                               geometry);
}
