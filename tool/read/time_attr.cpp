// Encoding and reading the time attributes: see time_attr.h.
#include "read/time_attr.h"

void time_attr_encode(uint64_t seconds, uint8_t *out, size_t width) {
    for (size_t i = 0; i < width; i++) {
        // Low byte first: 0x0102 at width 4 gives 02 01 00 00. Past 8 bytes the shift would reach
        // 64, which is undefined.
        out[i] = (uint8_t)(seconds >> (8 * i));
    }
}

uint64_t time_attr_decode(const uint8_t *bytes, size_t width) {
    uint64_t value = 0;
    // Starts at the highest byte, so 02 01 builds 0x01, then 0x0102.
    for (size_t i = width; i > 0; i--) {
        value = (value << 8) | bytes[i - 1];
    }
    return value;
}

StoredTime time_attr_get(lfs_t *lfs, const lfs_mdir_t &m, uint16_t id, uint8_t type) {
    StoredTime time;
    uint8_t buffer[time_attr_root_width];
    lfs_stag_t tag =
        lfs_inspect_get(lfs, &m, LFS_INSPECT_MATCH_TYPE, LFS_TYPE_USERATTR + type, id,
                        buffer, sizeof(buffer));
    if (tag >= 0) {
        time.present = true;
        time.width = lfs_inspect_tag_size((lfs_tag_t)tag);
        // Decoding all 8 bytes suits a 4-byte time because the read zero-fills the rest.
        time.value = time_attr_decode(buffer, sizeof(buffer));
    }
    return time;
}
