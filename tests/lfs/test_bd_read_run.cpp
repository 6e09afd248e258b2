// Runs of cached bytes (lfs_bd_read_run) against the byte-wise reads they
// replace in fetches and commits: the same bytes and the very same device
// calls, whatever the hints, the geometry, the starting state of the read
// cache, a bypassing last byte, or a failing device read.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

#include "emu_bd.h"
#include "lfs_bd.h"

namespace {

using iwtest::EmuBd;
using iwtest::EmuGeometry;
using iwtest::tool_geometry;

// Reads the same range twice, once byte by byte through `lfs_bd_read` and once through
// `lfs_bd_read_run`, and requires equal bytes, errors and device calls. Each pass gets a fresh
// device with identical contents, has its read cache primed, and only then starts logging and arms
// the failure. Both passes therefore start from the same state, and any difference comes from the
// read function itself.
struct DeviceCall {
    lfs_block_t block;
    lfs_off_t off;
    lfs_size_t size;
    bool operator==(const DeviceCall &o) const {
        return block == o.block && off == o.off && size == o.size;
    }
};

// An instance over its own emulated flash whose device reads are logged and
// can be made to fail from the n-th one on.
class LoggedDevice {
  public:
    explicit LoggedDevice(const EmuGeometry &g) : bd_(g) {
        for (lfs_block_t b = 0; b < g.block_count; b++) {
            for (lfs_size_t i = 0; i < g.block_size; i++) {
                // The `i / 251` term breaks the 256-byte period of `i * 7`: in block 0, offset 0
                // holds 0 while offset 256 holds 1, so a read from the wrong window shows up.
                bd_.block_ptr(b)[i] = (uint8_t)(b * 31 + i * 7 + i / 251);
            }
        }
        inner_read_ = bd_.cfg.read;
        cfg_ = bd_.cfg;
        // Lets the static callback find this object. littlefs keeps a pointer to `cfg_` as well,
        // so the object must stay where it was built.
        cfg_.context = this;
        cfg_.read = logged_read;
        // An EXPECT, because gtest's ASSERT macros return and cannot be used in a constructor.
        EXPECT_EQ(lfs_init(&lfs, &cfg_), 0);
    }
    // The destructor body runs before the members are destroyed, so the configuration still exists
    // during the deinit.
    ~LoggedDevice() { lfs_deinit(&lfs); }

    lfs_t lfs;
    std::vector<DeviceCall> calls;
    size_t fail_from = SIZE_MAX;  // index of the first read that fails

  private:
    static int logged_read(const lfs_config *c, lfs_block_t block, lfs_off_t off,
                           void *buffer, lfs_size_t size) {
        LoggedDevice *d = static_cast<LoggedDevice *>(c->context);
        // Logged before the failure check, so a failing read is part of the compared sequence too.
        d->calls.push_back({block, off, size});
        // With `fail_from` 1 the first call passes (1 > 1 is false) and the second fails, as do
        // all later ones. SIZE_MAX never triggers.
        if (d->calls.size() > d->fail_from) {
            return -5;  // a device error the core passes on
        }
        // The emulator gets its own configuration back, since the context in `c` points to this
        // wrapper.
        return d->inner_read_(&d->bd_.cfg, block, off, buffer, size);
    }

    EmuBd bd_;
    lfs_config cfg_;
    int (*inner_read_)(const lfs_config *, lfs_block_t, lfs_off_t, void *, lfs_size_t);
};

struct Outcome {
    // The bytes delivered before any error, so a failing pass is compared on its partial result as
    // well.
    std::vector<uint8_t> bytes;
    std::vector<DeviceCall> calls;
    int err = 0;
};

using Hint = std::function<lfs_size_t(lfs_size_t done, lfs_size_t size)>;

// The cache state the reads start from: a read of `prime_size` bytes at
// `prime_off` of block 2 (none when 0).
struct Start {
    lfs_off_t prime_off;
    lfs_size_t prime_size;
    // Counted from the first compared read, because priming clears the log.
    size_t fail_from;
};

void prime(LoggedDevice &d, const Start &s) {
    if (s.prime_size > 0) {
        // Limits `prime_size` to 256 bytes.
        uint8_t scratch[256];
        ASSERT_EQ(lfs_bd_read(&d.lfs, NULL, &d.lfs.rcache, s.prime_size, 2, s.prime_off,
                              scratch, s.prime_size),
                  0);
    }
    // Clearing comes after the priming read and before arming the failure, so priming neither
    // fails nor counts.
    d.calls.clear();
    d.fail_from = s.fail_from;
}

// The reference pass: one call per byte, with the hint worked out anew for each.
Outcome byte_wise(const EmuGeometry &g, const Start &s, lfs_off_t off, lfs_size_t size,
                  const Hint &hint) {
    LoggedDevice d(g);
    prime(d, s);
    Outcome o;
    for (lfs_size_t i = 0; i < size; i++) {
        uint8_t b;
        o.err =
            lfs_bd_read(&d.lfs, NULL, &d.lfs.rcache, hint(i, size), 2, off + i, &b, 1);
        if (o.err) {
            break;
        }
        o.bytes.push_back(b);
    }
    o.calls = d.calls;
    return o;
}

Outcome in_runs(const EmuGeometry &g, const Start &s, lfs_off_t off, lfs_size_t size,
                const Hint &hint, lfs_size_t run_max) {
    LoggedDevice d(g);
    prime(d, s);
    Outcome o;
    lfs_size_t done = 0;
    while (done < size) {
        std::vector<uint8_t> run(run_max);
        lfs_size_t want = std::min(run_max, size - done);
        lfs_size_t got = 0;
        // The hint is taken only at the start of a run. With the falling hint the byte-wise pass
        // asks for 301, 300, 299 and so on, yet the device calls must still match.
        o.err = lfs_bd_read_run(&d.lfs, &d.lfs.rcache, hint(done, size), 2, off + done,
                                run.data(), want, &got);
        if (o.err) {
            break;
        }
        // A run may be shorter than asked but not empty: `done` grows only by `got`, so the loop
        // depends on this. The upper bound keeps the copy below inside `run`.
        EXPECT_GE(got, 1u);
        EXPECT_LE(got, want);
        o.bytes.insert(o.bytes.end(), run.begin(), run.begin() + got);
        done += got;
    }
    o.calls = d.calls;
    return o;
}

}  // namespace

TEST(BdReadRun, SameBytesAndDeviceCallsAsOneByteReads) {
    EmuGeometry tiny_units;  // read/prog 16, cache 64, block 512
    EmuGeometry byte_units;
    byte_units.read_size = 1;
    byte_units.prog_size = 1;
    byte_units.cache_size = 16;
    const struct {
        const char *what;
        EmuGeometry g;
    } geometries[] = {
        {"tool", tool_geometry(4096, 8)},
        {"read 16, cache 64", tiny_units},
        {"read 1, cache 16", byte_units},
    };
    const struct {
        const char *what;
        Hint hint;
    } hints[] = {
        {"block size", [](lfs_size_t, lfs_size_t) { return (lfs_size_t)4096; }},
        {"falling", [](lfs_size_t done, lfs_size_t size) { return size - done; }},
        {"4", [](lfs_size_t, lfs_size_t) { return (lfs_size_t)4; }},
        {"1", [](lfs_size_t, lfs_size_t) { return (lfs_size_t)1; }},
    };
    // All ranges stay below offset 512, so they fit the smallest block used here; the third ends
    // exactly at its edge.
    const struct {
        const char *what;
        lfs_off_t off;
        lfs_size_t size;
    } ranges[] = {
        {"from the start", 0, 200},
        {"unaligned, several windows", 5, 301},
        {"to the block end", 512 - 70, 70},
        {"one byte", 77, 1},
    };
    // A case that needs only one device read, such as the single byte, never reaches the failing
    // second one, and both passes must then succeed.
    const struct {
        const char *what;
        Start start;
    } starts[] = {
        {"empty cache", {0, 0, SIZE_MAX}},
        {"cache holds the first byte", {0, 8, SIZE_MAX}},
        {"cache holds bytes further on", {96, 16, SIZE_MAX}},
        {"second device read fails", {0, 0, 1}},
    };
    for (const auto &g : geometries) {
        for (const auto &h : hints) {
            for (const auto &r : ranges) {
                for (const auto &s : starts) {
                    SCOPED_TRACE(std::string(g.what) + "; hint " + h.what + "; " +
                                 r.what + "; " + s.what);
                    Outcome want = byte_wise(g.g, s.start, r.off, r.size, h.hint);
                    // Runs of 1 repeat the byte-wise pattern through the other function, while 512
                    // is longer than any range, so the remaining size sets the limit.
                    for (lfs_size_t run_max : {1u, 4u, 64u, 512u}) {
                        SCOPED_TRACE("runs of at most " + std::to_string(run_max));
                        Outcome got =
                            in_runs(g.g, s.start, r.off, r.size, h.hint, run_max);
                        EXPECT_EQ(got.err, want.err);
                        // Compared through EXPECT_TRUE, so a failure prints the trace texts above
                        // and not the contents.
                        EXPECT_TRUE(got.bytes == want.bytes);
                        EXPECT_TRUE(got.calls == want.calls);
                    }
                }
            }
        }
    }
}

TEST(BdReadRun, OutsideTheBlockIsCorruptWithoutADeviceCall) {
    LoggedDevice d(tool_geometry(4096, 8));
    uint8_t b[4];
    // A value no call here would produce, so the zero checked below must have been stored by the
    // call.
    lfs_size_t got = 99;
    // Offset 4096 is one past the last byte of the block, and block 8 in the next call is one past
    // the last block.
    EXPECT_EQ(lfs_bd_read_run(&d.lfs, &d.lfs.rcache, 4, 2, 4096, b, 4, &got),
              LFS_ERR_CORRUPT);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(lfs_bd_read_run(&d.lfs, &d.lfs.rcache, 4, 8, 0, b, 4, &got),
              LFS_ERR_CORRUPT);
    EXPECT_TRUE(d.calls.empty());
    // Zero bytes at a valid place is a success that delivers nothing, unlike the two range errors
    // above.
    EXPECT_EQ(lfs_bd_read_run(&d.lfs, &d.lfs.rcache, 4, 2, 0, b, 0, &got), 0);
    EXPECT_EQ(got, 0u);
}
