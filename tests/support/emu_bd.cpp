// Emulated flash: see emu_bd.h.
#include "emu_bd.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "tool/image/device_defaults.h"

namespace iwtest {

// Emulates a flash device in memory behind the callbacks of an lfs_config. The geometry functions
// build parameter sets, and the EmuBd constructor turns one into a byte vector, per-block erase
// counts and a configuration whose context leads each callback back to its device. A program or
// erase is counted and optionally logged, then checked for range, then measured against an armed
// power cut, and after that meets the injected block faults before it changes any bytes. That
// order decides which outcome wins when several apply.
EmuGeometry tool_geometry(lfs_size_t block_size, lfs_size_t block_count) {
    EmuGeometry g;
    g.read_size = device_defaults.read_size;
    g.prog_size = device_defaults.prog_size;
    g.cache_size = device_defaults.cache_size;
    g.lookahead_size = device_defaults.lookahead_size;
    g.block_cycles = device_defaults.block_cycles;
    g.block_size = block_size;
    g.block_count = block_count;
    return g;
}

EmuGeometry small_geometry() {
    return EmuGeometry();
}

EmuGeometry small_wearing_geometry(int32_t block_cycles) {
    EmuGeometry g;
    g.block_cycles = block_cycles;
    return g;
}

EmuGeometry small_geometry_of(lfs_size_t block_count) {
    EmuGeometry g;
    g.block_count = block_count;
    return g;
}

EmuGeometry wide_wearing_geometry() {
    EmuGeometry g;
    g.block_count = 512;
    g.block_cycles = 16;
    return g;
}

EmuGeometry sixteen_block_geometry() {
    return small_geometry_of(16);
}

EmuGeometry small_cache_geometry(lfs_size_t block_count) {
    EmuGeometry g;
    g.read_size = 8;
    g.prog_size = 8;
    g.cache_size = 8;
    g.lookahead_size = 8;
    g.block_count = block_count;
    g.block_cycles = 2;
    return g;
}

void print_core_diag(void *, int, const char *line) {
    std::printf("%s\n", line);
}

// The configuration holds pointers into this object (context, checks and the optional buffers), so
// the device must stay at one address and outlive any file system mounted on it.
EmuBd::EmuBd(const EmuGeometry &g)
    : geometry(g),
      data((size_t)g.block_size * g.block_count, g.erase_value),
      erase_count(g.block_count, 0) {
    cfg.context = this;
    cfg.read = read_cb;
    cfg.prog = prog_cb;
    cfg.erase = erase_cb;
    cfg.sync = sync_cb;
    cfg.diag = print_core_diag;
    checks.fetch_cache_shadow = g.fetch_cache_shadow;
    cfg.checks = &checks;
    cfg.read_size = g.read_size;
    cfg.prog_size = g.prog_size;
    cfg.block_size = g.block_size;
    cfg.block_count = g.block_count;
    cfg.block_cycles = g.block_cycles;
    cfg.cache_size = g.cache_size;
    cfg.lookahead_size = g.lookahead_size;
    if (g.fetch_cache_size > 0) {
        // Rounds the byte size up to whole 32-bit words, which also aligns the buffer: 10 bytes
        // take (10 + 3) / 4 = 3 words. The configuration still gets the exact byte size.
        fetch_cache_.assign((g.fetch_cache_size + 3) / 4, 0);
        cfg.fetch_cache_buffer = fetch_cache_.data();
        cfg.fetch_cache_size = g.fetch_cache_size;
    }
    if (g.compact_buffer_size > 0) {
        compact_buffer_.assign((g.compact_buffer_size + 3) / 4, 0);
        cfg.compact_buffer = compact_buffer_.data();
        cfg.compact_buffer_size = g.compact_buffer_size;
    }
}

namespace {

// FNV-1a of the bytes of a program call.
uint64_t op_hash(const void *buffer, lfs_size_t size) {
    const uint8_t *b = static_cast<const uint8_t *>(buffer);
    uint64_t h = 1469598103934665603ull;
    for (lfs_size_t i = 0; i < size; i++) {
        h = (h ^ b[i]) * 1099511628211ull;
    }
    return h;
}

}  // namespace

void EmuBd::cut_power_after(uint64_t n, lfs_size_t torn_bytes) {
    cut_armed_ = true;
    power_cut_ = false;
    cut_remaining_ = n;
    torn_bytes_ = torn_bytes;
}

// Also cancels a cut that is armed but has not struck yet. Device contents stay as the cut left
// them.
void EmuBd::restore_power() {
    cut_armed_ = false;
    power_cut_ = false;
}

// Leaves erase_count, refused_progs, op_log and an armed cut alone; ops() restarts from 0 because
// it is derived from these counters.
void EmuBd::reset_counters() {
    reads = progs = erases = syncs = 0;
    bytes_read = bytes_progged = 0;
}

// Counts one prog or erase against an armed cut. Returns true when the
// operation takes effect; *torn is set when a cutting prog writes a prefix.
bool EmuBd::consume_op(lfs_size_t *torn) {
    *torn = 0;
    // *torn is still 0 here, so programs after the cutting one write nothing.
    if (power_cut_) {
        return false;
    }
    if (!cut_armed_) {
        return true;
    }
    // With n = 3 the count goes 3, 2, 1 over two operations that take effect, and the third is
    // cut. Both 0 and 1 cut the next operation.
    if (cut_remaining_ > 1) {
        cut_remaining_--;
        return true;
    }
    power_cut_ = true;
    *torn = torn_bytes_;
    return false;
}

bool EmuBd::call_ok(const char *what, lfs_block_t block, lfs_off_t off, lfs_size_t size,
                    lfs_size_t unit) const {
    // Testing off first keeps the unsigned subtraction from wrapping. In a 512-byte block, off 500
    // leaves 12 bytes, so size 16 is refused.
    bool inside = block < geometry.block_count && off <= geometry.block_size &&
                  size <= geometry.block_size - off;
    // Unit 0 skips the alignment test and avoids a division by zero; erase passes it.
    bool aligned = unit == 0 || (off % unit == 0 && size % unit == 0);
    if (inside && aligned) {
        return true;
    }
    ADD_FAILURE() << "emulated flash: bad " << what << " block " << block << " off "
                  << off << " size " << size << " (unit " << unit << ")";
    return false;
}

int EmuBd::read_cb(const lfs_config *c, lfs_block_t block, lfs_off_t off, void *buffer,
                   lfs_size_t size) {
    EmuBd *bd = static_cast<EmuBd *>(c->context);
    bd->reads++;
    bd->bytes_read += size;
    if (!bd->call_ok("read", block, off, size, c->read_size)) {
        return LFS_ERR_INVAL;
    }
    std::memcpy(buffer, bd->block_ptr(block) + off, size);
    return 0;
}

int EmuBd::prog_cb(const lfs_config *c, lfs_block_t block, lfs_off_t off,
                   const void *buffer, lfs_size_t size) {
    EmuBd *bd = static_cast<EmuBd *>(c->context);
    bd->progs++;
    bd->bytes_progged += size;
    // Logged before any check, so refused and dropped programs appear in the log too.
    if (bd->record_ops) {
        bd->op_log.push_back({'p', block, off, size, op_hash(buffer, size)});
    }
    if (!bd->call_ok("prog", block, off, size, c->prog_size)) {
        return LFS_ERR_INVAL;
    }
    lfs_size_t torn = 0;
    // Comes before the fault checks: a cut program returns 0 even on a bad block, and its torn
    // prefix is written regardless of strict_prog or keep_old_bytes. The caller gets no sign of
    // the power loss.
    if (!bd->consume_op(&torn)) {
        if (torn > 0) {
            std::memcpy(bd->block_ptr(block) + off, buffer, std::min(torn, size));
        }
        return 0;
    }
    // A block listed in both bad_prog and bad_prog_silent reports the error, because this test
    // runs first.
    if (bd->bad_prog.count(block) || bd->worn(block)) {
        return LFS_ERR_CORRUPT;
    }
    if (bd->keep_old_bytes || bd->bad_prog_silent.count(block)) {
        return 0;
    }
    if (bd->strict_prog) {
        const uint8_t *old = bd->block_ptr(block) + off;
        // The whole range is scanned before anything is copied, so a refusal leaves no partial
        // write.
        for (lfs_size_t i = 0; i < size; i++) {
            if (old[i] != bd->geometry.erase_value) {
                bd->refused_progs++;
                return emu_err_io;
            }
        }
    }
    // Replaces the old bytes outright; without strict_prog, programming over unerased bytes
    // succeeds.
    std::memcpy(bd->block_ptr(block) + off, buffer, size);
    return 0;
}

int EmuBd::erase_cb(const lfs_config *c, lfs_block_t block) {
    EmuBd *bd = static_cast<EmuBd *>(c->context);
    bd->erases++;
    if (bd->record_ops) {
        bd->op_log.push_back({'e', block, 0, 0, 0});
    }
    if (!bd->call_ok("erase", block, 0, 0, 0)) {
        return LFS_ERR_INVAL;
    }
    lfs_size_t torn = 0;
    // A dropped erase returns before the wear count, so it does not age the block.
    if (!bd->consume_op(&torn)) {
        return 0;
    }
    // every attempt wears the block, also the one that finds it worn out
    bd->erase_count[block]++;
    // The count already includes this erase: with wear_limit 500 the 500th succeeds and the 501st
    // fails. A failed erase keeps the old contents.
    if (bd->bad_erase.count(block) || bd->worn(block)) {
        return LFS_ERR_CORRUPT;
    }
    std::memset(bd->block_ptr(block), bd->geometry.erase_value, bd->geometry.block_size);
    return 0;
}

// Programs land directly in the byte vector, so there is nothing to flush.
int EmuBd::sync_cb(const lfs_config *c) {
    EmuBd *bd = static_cast<EmuBd *>(c->context);
    bd->syncs++;
    return 0;
}

}  // namespace iwtest
