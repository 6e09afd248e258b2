// Power loss at every point of seven scripted workloads. Each workload runs once
// to count its programs and erases N; then, for every k in 1..N (or 300 values
// of k spread over the run), it is replayed on a fresh device whose power goes
// at the k-th operation, that program dropped whole or torn. After each cut the
// device must mount, show the tree as it was committed either just before or
// just after the interrupted step (never a mix), report no block out of range
// or more often than a directory pair is reported, take one more change (which
// runs the consistency repair), then use no block twice, and show the same
// tree after a remount.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "emu_bd.h"
#include "fs_tree.h"
#include "lfs_fetch_cache.h"

using iwtest::EmuBd;
using iwtest::EmuGeometry;
using iwtest::Node;
using iwtest::Rng;
using iwtest::small_geometry;
using iwtest::SnapshotOptions;
using iwtest::Tree;

namespace {

std::string errtext(int err) {
    return std::to_string(err);
}

void tree_remove(Tree *t, const std::string &path) {
    t->erase(path);
}

// Renames `from` (and everything below it) to `to`, replacing a file or an
// empty directory there.
void tree_rename(Tree *t, const std::string &from, const std::string &to) {
    if (from == to) {
        return;
    }
    t->erase(to);
    Tree moved;
    for (auto it = t->begin(); it != t->end();) {
        const std::string &p = it->first;
        if (p == from ||
            (p.size() > from.size() && p.compare(0, from.size(), from) == 0 &&
             p[from.size()] == '/')) {
            moved[to + p.substr(from.size())] = it->second;
            it = t->erase(it);
        } else {
            ++it;
        }
    }
    t->insert(moved.begin(), moved.end());
}

std::string parent_of(const std::string &p) {
    size_t slash = p.rfind('/');
    return slash == 0 ? "/" : p.substr(0, slash);
}

// Drives one workload through the public operations and keeps the committed
// model: each step's effect is applied once the step returns. When the power
// goes during a step, the states before and after that step are kept and the
// workload stops.
class Runner {
  public:
    Runner(EmuBd *bd, lfs_t *lfs, Tree *model) : bd_(bd), lfs_(lfs), model_(model) {}

    bool live() const { return !stopped_; }
    bool cut() const { return cut_; }
    const std::string &failure() const { return failure_; }
    const std::string &cut_step() const { return cut_step_; }
    const Tree &before() const { return before_; }
    const Tree &after() const { return after_; }
    const Tree &model() const { return *model_; }
    uint64_t steps() const { return steps_; }

    void mkdir(const std::string &path) {
        if (!live()) {
            return;
        }
        int err = lfs_mkdir(lfs_, path.c_str());
        finish("mkdir " + path, err, [&](Tree &t) { t[path].dir = true; });
    }

    void remove(const std::string &path) {
        if (!live()) {
            return;
        }
        int err = lfs_remove(lfs_, path.c_str());
        finish("remove " + path, err, [&](Tree &t) { tree_remove(&t, path); });
    }

    void rename(const std::string &from, const std::string &to) {
        if (!live()) {
            return;
        }
        int err = lfs_rename(lfs_, from.c_str(), to.c_str());
        finish("rename " + from + " -> " + to, err,
               [&](Tree &t) { tree_rename(&t, from, to); });
    }

    void setattr(const std::string &path, uint8_t type, const std::string &value) {
        if (!live()) {
            return;
        }
        int err =
            lfs_setattr(lfs_, path.c_str(), type, value.data(), (lfs_size_t)value.size());
        finish("setattr " + path + " type " + std::to_string(type), err,
               [&](Tree &t) { t[path].attrs[type] = value; });
    }

    // Opens `path` for writing, creating it empty when missing.
    void open(const std::string &path, int flags) {
        if (!live()) {
            return;
        }
        buffer_.assign(lfs_->cfg->cache_size, 0);
        file_cfg_ = {};
        file_cfg_.buffer = buffer_.data();
        int err = lfs_file_opencfg(lfs_, &file_, path.c_str(), flags, &file_cfg_);
        path_ = path;
        auto it = model_->find(path);
        pending_ = (it == model_->end() || (flags & LFS_O_TRUNC)) ? "" : it->second.data;
        finish("open " + path, err, [&](Tree &t) {
            if (!t.count(path)) {
                t[path] = Node();
            }
        });
    }

    void write(const std::string &data) {
        if (!live()) {
            return;
        }
        int32_t n = lfs_file_write(lfs_, &file_, data.data(), (lfs_size_t)data.size());
        int err = n == (int32_t)data.size() ? 0 : (n < 0 ? n : -1000);
        pending_ += data;
        finish("write " + path_ + " (" + std::to_string(data.size()) + " bytes)", err,
               [](Tree &) {});
    }

    void sync() { commit("sync ", lfs_file_sync); }
    void close() { commit("close ", lfs_file_close); }

    // A sync or close: once it returns, the written content is committed.
    void commit(const char *what, int (*op)(lfs_t *, lfs_file_t *)) {
        if (!live()) {
            return;
        }
        int err = op(lfs_, &file_);
        std::string content = pending_;
        finish(what + path_, err, [&](Tree &t) { t[path_].data = content; });
    }

    // Creates or replaces a whole file: open (one commit for a new file),
    // write, close (the commit of the content).
    void write_file(const std::string &path, const std::string &content) {
        open(path, LFS_O_WRONLY | LFS_O_CREAT | LFS_O_TRUNC);
        write(content);
        close();
    }

  private:
    template <class Apply>
    void finish(const std::string &what, int err, Apply apply) {
        steps_++;
        if (!bd_->powered()) {
            cut_ = true;
            stopped_ = true;
            cut_step_ = what;
            before_ = *model_;
            after_ = *model_;
            apply(after_);
            return;
        }
        if (err) {
            failure_ = what + " gave " + errtext(err);
            stopped_ = true;
            return;
        }
        apply(*model_);
    }

    EmuBd *bd_;
    lfs_t *lfs_;
    Tree *model_;
    bool stopped_ = false;
    bool cut_ = false;
    uint64_t steps_ = 0;
    std::string failure_;
    std::string cut_step_;
    Tree before_, after_;

    lfs_file_t file_{};
    lfs_file_config file_cfg_{};
    std::vector<uint8_t> buffer_;
    std::string path_;
    std::string pending_;
};

// ---- the seven workloads ---------------------------------------------------

// Metadata blocks are kept small so that logs fill, compact and (with
// block_cycles 3) relocate many times inside the cut window.

// The tool's read, program and cache sizes on 512-byte blocks.
EmuGeometry tool_units_geometry() {
    return iwtest::tool_geometry(512, 256);
}

// 256-byte blocks, read and program size 16.
EmuGeometry tiny_block_geometry() {
    EmuGeometry g;
    g.block_size = 256;
    g.block_count = 512;
    return g;
}

// Room for a 300 KiB file on 512-byte blocks.
EmuGeometry big_device_geometry() {
    EmuGeometry g;
    g.block_count = 1024;
    return g;
}

// (a) 200 small files in 10 directories; a few of them outgrow inline storage.
void workload_files(Runner &r) {
    for (int d = 0; d < 10; d++) {
        r.mkdir("/d" + std::to_string(d));
    }
    for (int i = 0; i < 200 && r.live(); i++) {
        size_t size = (i % 25 == 7) ? 200 + (size_t)i : 1 + (size_t)(i * 7) % 48;
        r.write_file("/d" + std::to_string(i % 10) + "/f" + std::to_string(i),
                     iwtest::pattern((uint32_t)i, size));
    }
}

// (b) one file grown to 300 KiB in writes of 1 KiB, synced after each; it
// lives in a directory so that its pair may relocate.
void workload_grow(Runner &r) {
    r.mkdir("/g");
    r.open("/g/big", LFS_O_WRONLY | LFS_O_CREAT);
    for (int i = 0; i < 300 && r.live(); i++) {
        r.write(iwtest::pattern(1000 + (uint32_t)i, 1024));
        r.sync();
    }
    r.close();
}

// (c) directory trees with files built and removed again, every other tree
// kept until the end.
void workload_trees(Runner &r) {
    static const char *const kDirs[] = {"/a", "/a/b", "/c"};
    auto file = [](const std::string &t, int d, int i) {
        return t + kDirs[d] + "/f" + std::to_string(i);
    };
    auto build = [&](const std::string &t, int round) {
        r.mkdir(t);
        for (const char *d : kDirs) {
            r.mkdir(t + d);
        }
        for (int i = 0; i < 6; i++) {
            for (int d = 0; d < 3; d++) {
                size_t size = (i == 2 && d == 1) ? 700 : 4 + (size_t)(i * 5 + d) % 20;
                r.write_file(
                    file(t, d, i),
                    iwtest::pattern(
                        100 * (uint32_t)round + 10 * (uint32_t)d + (uint32_t)i, size));
            }
        }
    };
    auto destroy = [&](const std::string &t) {
        for (int d = 2; d >= 0; d--) {
            for (int i = 0; i < 6; i++) {
                r.remove(file(t, d, i));
            }
            r.remove(t + kDirs[d]);
        }
        r.remove(t);
    };
    for (int round = 0; round < 6; round++) {
        std::string t = "/t" + std::to_string(round);
        build(t, round);
        if (round % 2 == 0) {
            destroy(t);
        }
    }
    for (int round = 1; round < 6; round += 2) {
        destroy("/t" + std::to_string(round));
    }
}

void setup_renames(Runner &r) {
    for (const char *d : {"/A", "/B", "/C", "/D", "/E1", "/E2"}) {
        r.mkdir(d);
    }
    r.mkdir("/B/sub");
    r.write_file("/B/sub/x", iwtest::pattern(77, 30));
    for (int i = 0; i < 8; i++) {
        std::string p = "/A/f" + std::to_string(i);
        r.write_file(p,
                     iwtest::pattern(50 + (uint32_t)i, i % 3 == 0 ? 600 : 5 * (size_t)i));
        r.setattr(p, 0x10, iwtest::pattern(60 + (uint32_t)i, 4));
    }
}

// (d) renames across directories: moves, replacements, renames within one
// directory to a lower name, directories moved and one replacing an empty one.
void workload_renames(Runner &r) {
    Rng rng(0x5eed0d);
    int counter = 0;
    auto pick = [&](bool dirs) {
        std::vector<std::string> v;
        for (const auto &kv : r.model()) {
            if (kv.first != "/" && kv.second.dir == dirs) {
                v.push_back(kv.first);
            }
        }
        return v;
    };
    r.rename("/E1", "/E2");  // directory over an empty directory
    for (int i = 0; i < 120 && r.live(); i++) {
        std::vector<std::string> files = pick(false), dirs = pick(true);
        dirs.push_back("/");
        std::string name = "n" + std::to_string(counter++);
        uint32_t kind = rng.below(10);
        if (kind < 5) {  // move a file to another directory under a new name
            std::string src = files[rng.below((uint32_t)files.size())];
            std::string dst = dirs[rng.below((uint32_t)dirs.size())];
            r.rename(src, (dst == "/" ? "" : dst) + "/" + name);
        } else if (kind < 7) {  // replace a file in another directory
            std::string src = files[rng.below((uint32_t)files.size())];
            std::string dst = files[rng.below((uint32_t)files.size())];
            if (src != dst && parent_of(src) != parent_of(dst)) {
                r.rename(src, dst);
            }
        } else if (kind < 9) {  // rename within the directory to a lower name
            std::string src = files[rng.below((uint32_t)files.size())];
            std::string dir = parent_of(src);
            r.rename(src, (dir == "/" ? "" : dir) + "/a" + name);
        } else {  // move a directory somewhere outside itself
            std::string src = dirs[rng.below((uint32_t)dirs.size())];
            std::string dst = dirs[rng.below((uint32_t)dirs.size())];
            if (src != "/" && dst.compare(0, src.size(), src) != 0) {
                r.rename(src, (dst == "/" ? "" : dst) + "/" + name);
            }
        }
    }
}

void setup_rootattrs(Runner &r) {
    r.write_file("/keep", iwtest::pattern(5, 30));
    r.mkdir("/kd");
    r.write_file("/kd/inner", iwtest::pattern(6, 300));
}

// (e) 2,000 attribute changes on "/": the superblock pair fills, compacts,
// wears and expands.
void workload_rootattrs(Runner &r) {
    for (int i = 0; i < 2000 && r.live(); i++) {
        r.setattr("/", (uint8_t)(0x10 + i % 3),
                  iwtest::pattern(3000 + (uint32_t)i, 1 + (size_t)i % 24));
    }
}

void setup_widesplit(Runner &r) {
    r.mkdir("/w");
}

// (f) a directory filled with subdirectories until its pair splits, with
// compactions relocating it all the while, then emptied again: the split
// happens while the pair is relocated.
void workload_widesplit(Runner &r) {
    for (int i = 0; i < 30 && r.live(); i++) {
        r.mkdir("/w/d" + std::to_string(i));
    }
    for (int i = 0; i < 30 && r.live(); i += 2) {
        r.remove("/w/d" + std::to_string(i));
    }
}

void setup_mixedsplit(Runner &r) {
    r.mkdir("/w");
    for (int i = 0; i < 4; i++) {
        r.mkdir("/w/s" + std::to_string(i));
    }
}

// (g) directories made in a wide directory while others are removed from it:
// a new directory's entry lands in a pair that splits while it is relocated,
// and a cut before the relocated pair is linked must still find the orphan
// flag, or the new pair stays on the list unnamed for good.
void workload_mixedsplit(Runner &r) {
    for (int i = 0; i < 40 && r.live(); i++) {
        r.mkdir("/w/d" + std::to_string(i));
        if (i % 3 == 2) {
            r.remove("/w/d" + std::to_string(i - 1));
        }
    }
    for (int i = 0; i < 4 && r.live(); i++) {
        r.remove("/w/s" + std::to_string(i));
    }
}

struct Workload {
    const char *name;
    EmuGeometry (*geometry)();
    void (*setup)(Runner &);
    void (*run)(Runner &);
    SnapshotOptions snap;
    int32_t cycles;  // the one block_cycles to run with; 0: 16 and 3
};

const Workload kWorkloads[] = {
    {"files", tool_units_geometry, nullptr, workload_files, {}, 0},
    {"grow", big_device_geometry, nullptr, workload_grow, {}, 0},
    {"trees", tiny_block_geometry, nullptr, workload_trees, {}, 0},
    {"renames",
     tiny_block_geometry,
     setup_renames,
     workload_renames,
     {{0x10}, false, 1u << 24},
     0},
    {"rootattrs",
     small_geometry,
     setup_rootattrs,
     workload_rootattrs,
     {{0x10, 0x11, 0x12}, true, 1u << 24},
     0},
    {"widesplit",
     [] { return iwtest::small_cache_geometry(); },
     setup_widesplit,
     workload_widesplit,
     {},
     2},
    {"mixedsplit",
     [] { return iwtest::small_cache_geometry(); },
     setup_mixedsplit,
     workload_mixedsplit,
     {},
     2},
};

// ---- one replay -----------------------------------------------------------

struct Params {
    int workload;
    int32_t block_cycles;
    uint8_t erase_value;
    bool torn;
    lfs_size_t fetch_cache = 0;   // bytes of fetch cache beyond its counters; 0: off
    bool compact_buffer = false;  // a compaction buffer of four blocks
};

void PrintTo(const Params &p, std::ostream *os) {
    *os << kWorkloads[p.workload].name << " cycles " << p.block_cycles << " erase "
        << (int)p.erase_value << (p.torn ? " torn" : " whole");
}

EmuGeometry geometry_for(const Params &p) {
    EmuGeometry g = kWorkloads[p.workload].geometry();
    g.block_cycles = p.block_cycles;
    g.erase_value = p.erase_value;
    g.fetch_cache_size =
        p.fetch_cache ? LFS_FETCH_CACHE_MIN(g.block_count) + p.fetch_cache : 0;
    // every hit checked against the real scan
    g.fetch_cache_shadow = p.fetch_cache != 0;
    g.compact_buffer_size = p.compact_buffer ? 4 * g.block_size : 0;
    return g;
}

// Formats, mounts and runs the setup on a fresh device. "" or the problem.
std::string prepare(EmuBd *bd, lfs_t *lfs, Tree *model, const Workload &w) {
    int err = lfs_format(lfs, &bd->cfg);
    if (err) {
        return "format gave " + errtext(err);
    }
    err = lfs_mount(lfs, &bd->cfg);
    if (err) {
        return "mount after format gave " + errtext(err);
    }
    *model = iwtest::empty_tree();
    if (w.setup) {
        Runner setup(bd, lfs, model);
        w.setup(setup);
        if (!setup.failure().empty()) {
            lfs_unmount(lfs);
            return "setup: " + setup.failure();
        }
    }
    return "";
}

// A device of the parameters' geometry with the workload's set-up written
// and its model; with `ops`, every later program and erase is recorded there
// (when the run goes out of scope).
struct PreparedRun {
    PreparedRun(const Params &p, std::vector<iwtest::EmuOp> *ops)
        : w(kWorkloads[p.workload]), bd(geometry_for(p)), record(&bd, ops) {
        problem = prepare(&bd, &lfs, &model, w);
    }
    const Workload &w;
    EmuBd bd;
    iwtest::OpRecorder record;
    lfs_t lfs;
    Tree model;
    std::string problem;  // of the set-up
};

// The uncut run: counts N and checks that the workload itself works.
// With `ops`, every program and erase of the run is recorded there.
std::string count_ops(const Params &p, uint64_t *n, uint64_t *steps,
                      std::vector<iwtest::EmuOp> *ops = nullptr) {
    PreparedRun run(p, ops);
    if (!run.problem.empty()) {
        return run.problem;
    }
    run.bd.reset_counters();
    Runner r(&run.bd, &run.lfs, &run.model);
    run.w.run(r);
    *n = run.bd.ops();
    *steps = r.steps();
    lfs_unmount(&run.lfs);
    if (!r.failure().empty()) {
        return "uncut run: " + r.failure();
    }
    int err = lfs_mount(&run.lfs, &run.bd.cfg);
    if (err) {
        return "uncut run: remount gave " + errtext(err);
    }
    Tree got;
    std::string problem = iwtest::snapshot_tree(&run.lfs, &got, run.w.snap);
    if (problem.empty() && got != run.model) {
        problem = "tree differs from the model:\n" + iwtest::tree_diff(run.model, got);
    }
    lfs_unmount(&run.lfs);
    return problem.empty() ? "" : "uncut run: " + problem;
}

// Replays with the power cut at op k; "" when every promise held.
std::string replay(const Params &p, uint64_t k, lfs_size_t torn_bytes,
                   std::vector<iwtest::EmuOp> *ops = nullptr) {
    PreparedRun run(p, ops);
    if (!run.problem.empty()) {
        return run.problem;
    }
    run.bd.cut_power_after(k, torn_bytes);
    Runner r(&run.bd, &run.lfs, &run.model);
    run.w.run(r);
    lfs_unmount(&run.lfs);  // frees the instance's buffers; writes nothing
    if (!r.failure().empty()) {
        return "before the cut: " + r.failure();
    }
    if (!r.cut()) {
        return "the run ended before operation " + std::to_string(k);
    }
    run.bd.restore_power();
    std::string where = "cut during '" + r.cut_step() + "': ";

    int err = lfs_mount(&run.lfs, &run.bd.cfg);
    if (err) {
        return where + "mount gave " + errtext(err);
    }
    Tree got;
    std::string problem = iwtest::snapshot_tree(&run.lfs, &got, run.w.snap);
    if (problem.empty() && got != r.before() && got != r.after()) {
        problem = "tree is neither the state before nor after the step\n  vs before:\n" +
                  iwtest::tree_diff(r.before(), got) + "  vs after:\n" +
                  iwtest::tree_diff(r.after(), got);
    }
    if (problem.empty()) {
        problem = iwtest::check_blocks(&run.lfs, iwtest::count_dirs(got), false);
    }
    if (problem.empty()) {
        err = lfs_mkdir(&run.lfs, "/zz");
        if (err) {
            problem = "mkdir after the cut gave " + errtext(err);
        }
        got["/zz"].dir = true;
    }
    if (problem.empty()) {
        problem = iwtest::check_blocks(&run.lfs, iwtest::count_dirs(got), true);
        if (!problem.empty()) {
            problem = "after the repair: " + problem;
        }
    }
    lfs_unmount(&run.lfs);
    if (!problem.empty()) {
        return where + problem;
    }

    err = lfs_mount(&run.lfs, &run.bd.cfg);
    if (err) {
        return where + "remount gave " + errtext(err);
    }
    Tree again;
    problem = iwtest::snapshot_tree(&run.lfs, &again, run.w.snap);
    if (problem.empty() && again != got) {
        problem = "remount shows another tree:\n" + iwtest::tree_diff(got, again);
    }
    lfs_unmount(&run.lfs);
    return problem.empty() ? "" : where + "after remount: " + problem;
}

// Every k when the run is short (up to 1,000 operations, or IW_PL_EVERY), else
// 300 values, one drawn from each of 300 equal slices of the run, plus its
// first and last operation.
std::vector<uint64_t> cut_points(uint64_t n, uint64_t seed) {
    const uint64_t kSpread = 300, kEvery = iwtest::env_u64("IW_PL_EVERY", 1000);
    std::vector<uint64_t> ks;
    if (n <= kEvery) {
        for (uint64_t k = 1; k <= n; k++) {
            ks.push_back(k);
        }
        return ks;
    }
    Rng rng(seed);
    ks.push_back(1);
    for (uint64_t i = 0; i < kSpread; i++) {
        uint64_t lo = 1 + n * i / kSpread, hi = n * (i + 1) / kSpread;
        uint64_t k = lo + rng.next() % (hi - lo + 1);
        if (k != ks.back()) {
            ks.push_back(k);
        }
    }
    if (ks.back() != n) {
        ks.push_back(n);
    }
    return ks;
}

class PowerLoss : public ::testing::TestWithParam<Params> {};

TEST_P(PowerLoss, EveryCutLeavesOldOrNewStateThatRepairsAndRemounts) {
    const Params p = GetParam();
    const bool verbose = iwtest::env_u64("IW_PL_VERBOSE", 0) != 0;
    uint64_t n = 0, steps = 0;
    std::string problem;
    {
        iwtest::QuietStdout quiet(!verbose);
        problem = count_ops(p, &n, &steps);
    }
    ASSERT_EQ(problem, "");
    ASSERT_GT(n, 0u);

    // IW_PL_K replays one cut point (with IW_PL_TORN bytes when torn).
    uint64_t only_k = iwtest::env_u64("IW_PL_K", 0);
    std::vector<uint64_t> ks = only_k ? std::vector<uint64_t>{only_k}
                                      : cut_points(n, 0xc0ffee + (uint64_t)p.workload);
    Rng torn_rng(0x7042 + (uint64_t)p.workload * 31 + (uint64_t)p.block_cycles);
    int failures = 0;
    for (uint64_t k : ks) {
        lfs_size_t cache = geometry_for(p).cache_size;
        lfs_size_t torn = p.torn ? 1 + torn_rng.below(cache - 1) : 0;
        if (p.torn && only_k) {
            torn = (lfs_size_t)iwtest::env_u64("IW_PL_TORN", torn);
        }
        {
            iwtest::QuietStdout quiet(!verbose);
            problem = replay(p, k, torn);
        }
        if (!problem.empty()) {
            ADD_FAILURE() << "workload " << kWorkloads[p.workload].name
                          << ", block_cycles " << p.block_cycles << ", erase value 0x"
                          << std::hex << (int)p.erase_value << std::dec
                          << ", power cut at op " << k << " of " << n
                          << (p.torn ? ", torn after " : "")
                          << (p.torn ? std::to_string(torn) + " bytes" : "")
                          << " (replay: IW_PL_K=" << k
                          << (p.torn ? " IW_PL_TORN=" + std::to_string(torn) : "")
                          << ")\n  " << problem;
            if (++failures >= 3) {
                break;
            }
        }
    }
    RecordProperty("ops", std::to_string(n));
    RecordProperty("cuts", std::to_string(ks.size()));
    printf("workload %s cycles %d erase 0x%02x %s: %llu steps, N=%llu, %zu cut points\n",
           kWorkloads[p.workload].name, p.block_cycles, p.erase_value,
           p.torn ? "torn" : "whole", (unsigned long long)steps, (unsigned long long)n,
           ks.size());
}

std::vector<Params> all_params() {
    std::vector<Params> v;
    for (int w = 0; w < (int)(sizeof kWorkloads / sizeof kWorkloads[0]); w++) {
        std::vector<int32_t> cycles_list = {16, 3};
        if (kWorkloads[w].cycles != 0) {
            cycles_list = {kWorkloads[w].cycles};
        }
        for (int32_t cycles : cycles_list) {
            for (int erase : {0xff, 0x00}) {
                for (bool torn : {false, true}) {
                    v.push_back({w, cycles, (uint8_t)erase, torn});
                }
            }
        }
    }
    return v;
}

std::string param_name(const ::testing::TestParamInfo<Params> &info) {
    const Params &p = info.param;
    std::ostringstream o;
    o << kWorkloads[p.workload].name << "_cycles" << p.block_cycles << "_erase"
      << (p.erase_value ? "ff" : "00") << (p.torn ? "_torn" : "_whole");
    return o.str();
}

INSTANTIATE_TEST_SUITE_P(Workloads, PowerLoss, ::testing::ValuesIn(all_params()),
                         param_name);

// --- read-side variants change reads only -----------------------------------

// The uncut run and every cut replay of `variant` keep their promises and
// program and erase exactly what `plain` does.
void expect_programs_and_erases_as_plain(const Params &plain, const Params &variant) {
    uint64_t n = 0, steps = 0, n_variant = 0;
    std::vector<iwtest::EmuOp> a, b;
    std::string problem, problem_variant;
    {
        iwtest::QuietStdout quiet;
        problem = count_ops(plain, &n, &steps, &a);
        problem_variant = count_ops(variant, &n_variant, &steps, &b);
    }
    ASSERT_EQ(problem, "");
    ASSERT_EQ(problem_variant, "");
    ASSERT_TRUE(a == b) << "uncut runs: " << a.size() << " vs " << b.size()
                        << " programs and erases";

    Rng torn_rng(0x7042 + (uint64_t)plain.workload * 31);
    int failures = 0;
    for (uint64_t k : cut_points(n, 0xc0ffee + (uint64_t)plain.workload)) {
        lfs_size_t torn = 1 + torn_rng.below(geometry_for(plain).cache_size - 1);
        {
            iwtest::QuietStdout quiet;
            problem = replay(plain, k, torn, &a);
            problem_variant = replay(variant, k, torn, &b);
        }
        bool same = a == b;
        EXPECT_EQ(problem_variant, problem) << "cut at " << k;
        EXPECT_TRUE(same) << "cut at " << k << ": " << a.size() << " vs " << b.size()
                          << " programs and erases";
        if ((!same || problem_variant != problem) && ++failures >= 3) {
            break;
        }
    }
}

std::string workload_name(const ::testing::TestParamInfo<int> &info) {
    return kWorkloads[info.param].name;
}

const auto kEveryWorkload =
    ::testing::Range(0, (int)(sizeof kWorkloads / sizeof kWorkloads[0]));

class PowerLossCache : public ::testing::TestWithParam<int> {};

// With the fetch cache on (every hit checked against the real scan).
TEST_P(PowerLossCache, CutsProgramAndEraseAsWithoutTheCache) {
    const Params plain{GetParam(), 3, 0xff, true};
    Params cached = plain;
    cached.fetch_cache = 16 << 10;
    expect_programs_and_erases_as_plain(plain, cached);
}

INSTANTIATE_TEST_SUITE_P(Workloads, PowerLossCache, kEveryWorkload, workload_name);

class PowerLossCompact : public ::testing::TestWithParam<int> {};

// With the compaction buffer.
TEST_P(PowerLossCompact, CutsProgramAndEraseAsWithoutTheBuffer) {
    const Params plain{GetParam(), 3, 0xff, true};
    Params buffered = plain;
    buffered.compact_buffer = true;
    expect_programs_and_erases_as_plain(plain, buffered);
}

INSTANTIATE_TEST_SUITE_P(Workloads, PowerLossCompact, kEveryWorkload, workload_name);

}  // namespace
