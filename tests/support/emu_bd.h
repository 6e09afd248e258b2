// Emulated flash for the core's tests: a byte vector behind an lfs_config,
// with call counters, per-block erase counts, bad blocks of three kinds,
// blocks that wear out, and power loss after the n-th program or erase
// (optionally tearing the cutting program). The one place that knows how to
// fail a device.
#ifndef IW_TEST_EMU_BD_H
#define IW_TEST_EMU_BD_H

#include <cstddef>
#include <cstdint>
#include <set>
#include <vector>

#include "lfs.h"

namespace iwtest {

// The device's own I/O error: no LFS_ERR_* value, passed up unchanged.
constexpr int emu_err_io = -5;

struct EmuGeometry {
    lfs_size_t read_size = 16;
    lfs_size_t prog_size = 16;
    lfs_size_t block_size = 512;
    lfs_size_t block_count = 128;
    lfs_size_t cache_size = 64;
    lfs_size_t lookahead_size = 16;
    int32_t block_cycles = -1;
    uint8_t erase_value = 0xff;          // what erase leaves; also the initial content
    lfs_size_t fetch_cache_size = 0;     // bytes of the core's fetch cache; 0: off
    lfs_size_t compact_buffer_size = 0;  // bytes of the compaction buffer; 0: off
    bool fetch_cache_shadow = false;     // check every fetch-cache answer
};

// One program or erase call as the device saw it (data by its hash).
struct EmuOp {
    char kind;  // 'p' or 'e'
    lfs_block_t block;
    lfs_off_t off;
    lfs_size_t size;
    uint64_t hash;
    bool operator==(const EmuOp &o) const {
        return kind == o.kind && block == o.block && off == o.off && size == o.size &&
               hash == o.hash;
    }
};

// The image tool's geometry: its device_defaults with these blocks.
EmuGeometry tool_geometry(lfs_size_t block_size = 4096, lfs_size_t block_count = 256);

// Named geometries of the suites; read/prog 16, cache 64, lookahead 16.
// 128 blocks of 512 bytes (the EmuGeometry defaults), no wear relocation.
EmuGeometry small_geometry();
// small_geometry whose pairs move on every `block_cycles` compactions.
EmuGeometry small_wearing_geometry(int32_t block_cycles);
// small_geometry with `block_count` blocks.
EmuGeometry small_geometry_of(lfs_size_t block_count);
// 512 blocks of 512 bytes whose pairs move on every 16 compactions.
EmuGeometry wide_wearing_geometry();
// 16 blocks of 512 bytes: room for a few pairs only.
EmuGeometry sixteen_block_geometry();
// Read, program, cache and lookahead 8 on `block_count` blocks of 512 bytes,
// block_cycles 2: small caches and a relocation at nearly every compaction.
EmuGeometry small_cache_geometry(lfs_size_t block_count = 128);

// The diagnostic sink of the suites' devices: each line of the core on
// standard output, where the suites capture it.
void print_core_diag(void *context, int level, const char *line);

class EmuBd {
  public:
    explicit EmuBd(const EmuGeometry &g = EmuGeometry());
    EmuBd(const EmuBd &) = delete;
    EmuBd &operator=(const EmuBd &) = delete;

    // Configuration bound to this device (context points here). Tests may
    // change its fields before formatting or mounting.
    lfs_config cfg{};
    EmuGeometry geometry;
    // The core's self-checks, which cfg points at: switches set from the
    // geometry (tests may change them) and the tally of traversal items.
    lfs_self_checks checks{};
    std::vector<uint8_t> data;  // block_size * block_count bytes

    // Counters of callback invocations and bytes moved (every call counts,
    // also those refused or dropped).
    uint64_t reads = 0, progs = 0, erases = 0, syncs = 0;
    uint64_t bytes_read = 0, bytes_progged = 0;
    std::vector<uint32_t> erase_count;  // erases attempted, per block

    // With record_ops, every prog and erase call is appended to op_log.
    bool record_ops = false;
    std::vector<EmuOp> op_log;

    // Failure injection.
    bool keep_old_bytes = false;            // every prog returns 0, changes nothing
    std::set<lfs_block_t> bad_prog;         // prog returns LFS_ERR_CORRUPT
    std::set<lfs_block_t> bad_prog_silent;  // prog returns 0, keeps old bytes
    std::set<lfs_block_t> bad_erase;        // erase returns LFS_ERR_CORRUPT
    // >0: a block erased more than wear_limit times is worn out: that erase
    // and every later erase and prog of it return LFS_ERR_CORRUPT.
    uint32_t wear_limit = 0;
    // A device that programs only erased bytes: a prog over any byte that
    // does not read the erase value changes nothing and returns
    // emu_err_io, which the core passes up (it is not a bad-block report).
    bool strict_prog = false;
    uint64_t refused_progs = 0;

    // Power loss: the first n-1 progs+erases from now take effect, the n-th
    // is cut (n = 0 cuts the next one too): a cut prog writes only its first
    // `torn_bytes` bytes (0 = nothing), a cut erase changes nothing. Every
    // later prog and erase is dropped (returns 0) until restore_power().
    // Reads and syncs keep working.
    void cut_power_after(uint64_t n, lfs_size_t torn_bytes = 0);
    void restore_power();
    bool powered() const { return !power_cut_; }
    uint64_t ops() const { return progs + erases; }

    void reset_counters();
    bool worn(lfs_block_t b) const { return wear_limit && erase_count[b] > wear_limit; }
    uint8_t *block_ptr(lfs_block_t b) { return &data[(size_t)b * geometry.block_size]; }

  private:
    static int read_cb(const lfs_config *c, lfs_block_t block, lfs_off_t off,
                       void *buffer, lfs_size_t size);
    static int prog_cb(const lfs_config *c, lfs_block_t block, lfs_off_t off,
                       const void *buffer, lfs_size_t size);
    static int erase_cb(const lfs_config *c, lfs_block_t block);
    static int sync_cb(const lfs_config *c);
    bool consume_op(lfs_size_t *torn);
    // A call outside the device or off its read/prog unit is a fault of the
    // caller: it is reported as a test failure and refused.
    bool call_ok(const char *what, lfs_block_t block, lfs_off_t off, lfs_size_t size,
                 lfs_size_t unit) const;

    std::vector<uint32_t> fetch_cache_;     // words behind cfg.fetch_cache_buffer
    std::vector<uint32_t> compact_buffer_;  // words behind cfg.compact_buffer
    bool cut_armed_ = false;
    bool power_cut_ = false;
    uint64_t cut_remaining_ = 0;
    lfs_size_t torn_bytes_ = 0;
};

// Records the programs and erases of `bd` into `*out` (when given) from
// construction until destruction.
class OpRecorder {
  public:
    OpRecorder(EmuBd *bd, std::vector<EmuOp> *out) : bd_(bd), out_(out) {
        bd_->record_ops = out_ != nullptr;
        bd_->op_log.clear();
    }
    ~OpRecorder() {
        if (out_) {
            *out_ = bd_->op_log;
        }
    }
    OpRecorder(const OpRecorder &) = delete;
    OpRecorder &operator=(const OpRecorder &) = delete;

  private:
    EmuBd *bd_;
    std::vector<EmuOp> *out_;
};

}  // namespace iwtest

#endif
