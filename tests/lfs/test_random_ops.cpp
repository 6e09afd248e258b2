// Model-based random operations: a seeded sequence of mkdir, open/create,
// writes at random offsets, reads, truncate, seek, rename, remove, attribute
// changes, sync, close and remount, each checked against an in-memory model of
// the committed tree and of every open handle right after it runs. A failure
// names the seed and the step (IW_SEED=... IW_OPS=... replays it).
#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "emu_bd.h"
#include "fs_tree.h"
#include "lfs_fetch_cache.h"
#include "lfs_traverse.h"

using iwtest::EmuBd;
using iwtest::EmuGeometry;
using iwtest::Node;
using iwtest::Rng;
using iwtest::small_wearing_geometry;
using iwtest::Tree;

namespace {

// Caps on the model that keep a run within its small device. An operation whose choice would go
// past a cap is skipped and counts as a step without a call. The root directory is not counted
// towards max_dirs.
struct Limits {
    size_t max_dirs;
    size_t max_files;
    size_t max_file_size;
};

// One open file together with the model's view of it. littlefs keeps pointers to the file, its
// config and its buffer while the file is open, so a Handle must stay at one address from open to
// close.
struct Handle {
    lfs_file_t file{};
    lfs_file_config cfg{};
    // Sized to cache_size at open and handed over through cfg.buffer, so it must not be resized
    // while the file is open.
    std::vector<uint8_t> buffer;
    std::string path;
    int flags = 0;
    std::string content;  // what the handle sees, committed or not
    // May lie past the end of content, since a seek there is allowed; a later write fills the gap
    // with zeros and a read there returns 0 bytes.
    lfs_off_t pos = 0;
    bool detached = false;  // its entry was removed or renamed away
    // Detached with a write pending: its flush may read blocks that are free
    // again, so what its close returns is not promised.
    bool any_close_result = false;
};

// What the model holds at a path; none also covers paths whose parent is missing or is a file,
// which walk_parent tells apart.
enum class Kind { none, file, dir };

// Drives one filesystem on its own emulated device next to a model of it. Each step draws an
// operation, works out the expected result from the model before the model changes, makes the
// call, and updates the model when the result agrees. The draws depend on the seed and the model,
// not on timing or device geometry, so two instances with equal seed and limits issue the same
// operations, which the paired tests below rely on.
class RandomOps {
  public:
    RandomOps(const EmuGeometry &g, const Limits &lim, uint64_t seed)
        : bd_(g), lim_(lim), rng_(seed) {}

    // A run that stops at a disagreement leaves files open and the filesystem mounted. The body
    // runs before the members are destroyed, so the device config and the open handles still exist
    // during this unmount.
    ~RandomOps() {
        if (mounted_) {
            lfs_unmount(&lfs_);
        }
    }

    EmuBd &bd() { return bd_; }
    // Fetches the cache answered, over the mounts so far but the last.
    uint64_t fetch_hits = 0;

    // Runs `steps` operations; "" or the first disagreement with the model.
    std::string run(uint64_t steps) {
        int err = lfs_format(&lfs_, &bd_.cfg);
        if (err) {
            return "format gave " + std::to_string(err);
        }
        err = lfs_mount(&lfs_, &bd_.cfg);
        if (err) {
            return "mount gave " + std::to_string(err);
        }
        // Set after the mount has succeeded, so the destructor does not unmount a filesystem that
        // never came up.
        mounted_ = true;
        model_ = iwtest::empty_tree();
        for (step_ = 0; step_ < steps; step_++) {
            // Emptied before each step, so the partial check looks at the entries of this step
            // alone.
            touched_.clear();
            std::string problem = one_step();
            if (problem.empty()) {
                // Steps 0, 25, 50 and so on compare the whole tree; the steps between compare just
                // the touched entries, which keeps a long run affordable while still bounding how
                // late stray damage elsewhere is noticed.
                problem = check(step_ % kFullCheckEvery == 0);
            }
            if (!problem.empty()) {
                std::ostringstream o;
                o << "step " << step_ << ": " << problem << "\n  last operations:\n";
                for (const std::string &s : log_) {
                    o << "    " << s << "\n";
                }
                return o.str();
            }
        }
        // The last comparison is made after closing and remounting, so the end state has to come
        // from the device and not from what the mounted filesystem held in memory.
        return close_all_and_remount();
    }

    // Indexed by the operation number in one_step, of which 13 slots are used. A step that was
    // skipped by a cap or for want of a handle is counted too.
    uint64_t counts[16] = {};

  private:
    // ---- model queries ----------------------------------------------------

    Kind kind(const std::string &p) const {
        // Keys are absolute paths without a trailing slash; the root is the key "/" itself.
        auto it = model_.find(p);
        if (it == model_.end()) {
            return Kind::none;
        }
        return it->second.dir ? Kind::dir : Kind::file;
    }

    static std::string parent_of(const std::string &p) {
        // "/a/b" has its last slash at 2 and gives "/a"; "/a" has it at 0, where substr would give
        // an empty string, so the root is returned instead.
        size_t slash = p.rfind('/');
        return slash == 0 ? "/" : p.substr(0, slash);
    }

    static std::string name_of(const std::string &p) {
        return p.substr(p.rfind('/') + 1);
    }

    // Result of resolving every component but the last: 0, NOENT or NOTDIR.
    int walk_parent(const std::string &p) const {
        // Checks each leading directory from the top and stops at the first bad one. For "/a/b/c"
        // it looks up "/a", then "/a/b", and leaves the last component to the caller. The search
        // starts at 1 to step over the root's slash, so "/a" and "/" both give 0.
        std::string prefix;
        size_t at = 1;
        for (;;) {
            size_t slash = p.find('/', at);
            if (slash == std::string::npos) {
                return 0;
            }
            prefix = p.substr(0, slash);
            Kind k = kind(prefix);
            if (k == Kind::none) {
                return LFS_ERR_NOENT;
            }
            if (k == Kind::file) {
                return LFS_ERR_NOTDIR;
            }
            at = slash + 1;
        }
    }

    // The model is sorted by path, so the first key after "/d/" is a child of "/d" if there is
    // one. The trailing slash keeps "/dx" from passing for a child. The root is its own key, so it
    // has children as soon as the model holds more than one entry.
    bool has_children(const std::string &dir) const {
        std::string prefix = dir == "/" ? "/" : dir + "/";
        auto it = model_.upper_bound(prefix);
        if (dir == "/") {
            return model_.size() > 1;
        }
        return it != model_.end() && it->first.compare(0, prefix.size(), prefix) == 0;
    }

    // True at any depth below dir but not for dir itself. "/ab" shares the first two characters
    // with "/a", yet has 'b' where the slash must be, so it is not inside.
    static bool inside(const std::string &p, const std::string &dir) {
        return p.size() > dir.size() && p.compare(0, dir.size(), dir) == 0 &&
               p[dir.size()] == '/';
    }

    size_t count(bool dirs) const {
        size_t n = 0;
        for (const auto &kv : model_) {
            n += kv.first != "/" && kv.second.dir == dirs;
        }
        return n;
    }

    // The root is listed among the directories, where it serves as a parent for new names, but not
    // in the combined list used to pick targets. The list of directories is therefore never empty
    // while the model has its root.
    std::vector<std::string> entries(int which) const {  // 0 files, 1 dirs, 2 both
        std::vector<std::string> v;
        for (const auto &kv : model_) {
            if (kv.first == "/" && which != 1) {
                continue;
            }
            if (which == 2 || kv.second.dir == (which == 1)) {
                v.push_back(kv.first);
            }
        }
        return v;
    }

    // Detached handles are passed over because their old path may since have been given to a new
    // entry.
    Handle *handle_for(const std::string &p) {
        for (auto &h : handles_) {
            if (!h->detached && h->path == p) {
                return h.get();
            }
        }
        return nullptr;
    }

    std::string fresh_name() {
        static const char *stems[] = {"a", "b", "ab", "file", "dir", "z", "m", "x1"};
        // The running number keeps ordinary names distinct from one another. It goes up even when
        // the overlong name replaces the result.
        std::string n = stems[rng_.below(8)] + std::to_string(names_++);
        if (rng_.chance(2)) {
            n = std::string(33, 'q');  // one byte over the name limit
        }
        return n;
    }

    // A path for a new or existing entry: mostly under an existing directory,
    // sometimes under a missing one or under a file.
    std::string some_path(bool existing_ok) {
        // Reusing a present path is what reaches the results for existing entries, such as EXIST,
        // ISDIR and NOTEMPTY. With an empty tree it falls through to a new path.
        if (existing_ok && rng_.chance(30)) {
            std::vector<std::string> all = entries(2);
            if (!all.empty()) {
                return all[rng_.below((uint32_t)all.size())];
            }
        }
        std::string parent;
        // Out of 100 draws, 0 to 5 take a missing parent and 6 to 9 take a file as parent if there
        // is one; the rest take a real directory. The missing parents stay missing because no stem
        // in fresh_name can produce a name that starts with "nodir".
        uint32_t r = rng_.below(100);
        if (r < 6) {
            parent = "/nodir" + std::to_string(rng_.below(3));
        } else if (r < 10 && count(false) > 0) {
            std::vector<std::string> f = entries(0);
            parent = f[rng_.below((uint32_t)f.size())];
        } else {
            std::vector<std::string> d = entries(1);
            parent = d[rng_.below((uint32_t)d.size())];
        }
        // The root contributes an empty prefix, so a child of it becomes "/a1" and not "//a1",
        // which would not match any model key.
        return (parent == "/" ? "" : parent) + "/" + fresh_name();
    }

    // The bytes follow from a number drawn from the run's own generator, so replaying the seed
    // also replays the contents.
    std::string content_for(size_t n) {
        return iwtest::pattern((uint32_t)rng_.next(), n);
    }

    // ---- operations -------------------------------------------------------

    std::string expect(const std::string &what, int got, int want,
                       std::initializer_list<std::string> paths = {}) {
        // Paths are noted whether or not the call was meant to succeed, so check() also proves
        // that a refused operation left the entry as it was. Logging comes before the comparison,
        // which puts the failing operation last among the twelve lines kept for the report.
        touched_.insert(touched_.end(), paths.begin(), paths.end());
        log_.push_back(what + " -> " + std::to_string(got));
        if (log_.size() > 12) {
            log_.pop_front();
        }
        if (got != want) {
            return what + " gave " + std::to_string(got) + ", expected " +
                   std::to_string(want);
        }
        return "";
    }

    std::string op_mkdir() {
        std::string p = some_path(true);
        // At the cap, paths that already exist are still tried, since they add nothing and should
        // give EXIST.
        if (kind(p) == Kind::none && count(true) >= lim_.max_dirs) {
            return "";
        }
        // The order of the tests is the order of precedence: a bad parent hides an existing entry,
        // and an existing entry is reported before the length of the name is considered.
        int want = walk_parent(p);
        if (!want && kind(p) != Kind::none) {
            want = LFS_ERR_EXIST;
        }
        if (!want && name_of(p).size() > LFS_NAME_MAX) {
            want = LFS_ERR_NAMETOOLONG;
        }
        std::string problem =
            expect("mkdir " + p, lfs_mkdir(&lfs_, p.c_str()), want, {p});
        if (problem.empty() && !want) {
            model_[p].dir = true;
        }
        return problem;
    }

    std::string op_open() {
        // Detached handles use up places here too, until a close or a remount drops them.
        if (handles_.size() >= 3) {
            return "";
        }
        std::string p = some_path(true);
        // One attached handle per path at most. With two, the committed bytes would depend on
        // which was synced last, and commit_handle could no longer store a handle's whole content
        // without asking whether it had changed.
        if (handle_for(p)) {
            return "";
        }
        // LFS_O_RDWR is the read and write bits together, so the tests elsewhere for LFS_O_WRONLY
        // or LFS_O_RDONLY match read-write handles as well.
        static const int kFlags[] = {
            LFS_O_WRONLY | LFS_O_CREAT | LFS_O_TRUNC,
            LFS_O_RDWR | LFS_O_CREAT,
            LFS_O_RDWR,
            LFS_O_RDONLY,
            LFS_O_RDWR | LFS_O_CREAT | LFS_O_EXCL,
            LFS_O_WRONLY | LFS_O_CREAT | LFS_O_APPEND,
            LFS_O_RDWR | LFS_O_TRUNC,
        };
        int flags = kFlags[rng_.below(7)];
        Kind k = kind(p);
        if (k == Kind::none && (flags & LFS_O_CREAT) && count(false) >= lim_.max_files) {
            return "";
        }
        // For an entry that exists, EXCL is tested before the type, so an exclusive create on a
        // directory is expected to give EXIST and not ISDIR.
        int want = walk_parent(p);
        if (!want) {
            if (k == Kind::none) {
                if (!(flags & LFS_O_CREAT)) {
                    want = LFS_ERR_NOENT;
                } else if (name_of(p).size() > LFS_NAME_MAX) {
                    want = LFS_ERR_NAMETOOLONG;
                }
            } else if (flags & LFS_O_EXCL) {
                want = LFS_ERR_EXIST;
            } else if (k == Kind::dir) {
                want = LFS_ERR_ISDIR;
            }
        }
        // Allocated before the open because littlefs links the file into its list of open files by
        // address; the pointer can then move into handles_ without moving the file.
        auto h = std::make_unique<Handle>();
        h->buffer.assign(lfs_.cfg->cache_size, 0);
        h->cfg.buffer = h->buffer.data();
        int got = lfs_file_opencfg(&lfs_, &h->file, p.c_str(), flags, &h->cfg);
        std::string problem =
            expect("open " + p + " flags 0x" + hex(flags) + " (handle " +
                       std::to_string(handles_.size()) + ")",
                   got, want, {p});
        if (!problem.empty()) {
            // The open succeeded where the model expected an error. The file is closed before the
            // Handle is freed, otherwise the mounted filesystem would go on pointing at released
            // memory.
            if (got == 0) {
                lfs_file_close(&lfs_, &h->file);
            }
            return problem;
        }
        if (want) {
            return "";
        }
        // A newly created file is committed as an empty entry by the open itself, so it joins the
        // model at once, before any write or sync.
        if (k == Kind::none) {
            model_[p] = Node();
        }
        h->path = p;
        h->flags = flags;
        // Truncation at open affects the handle's view alone; the model keeps the old committed
        // bytes until a sync or close succeeds.
        h->content = (flags & LFS_O_TRUNC) ? "" : model_[p].data;
        handles_.push_back(std::move(h));
        return "";
    }

    // Detached handles are left out, so after losing its entry a handle is neither read, written
    // nor synced, just closed. Returns null when no handle qualifies, and the callers then skip
    // the step.
    Handle *pick_handle(bool writable) {
        std::vector<Handle *> v;
        for (auto &h : handles_) {
            if (!h->detached && (!writable || (h->flags & LFS_O_WRONLY))) {
                v.push_back(h.get());
            }
        }
        return v.empty() ? nullptr : v[rng_.below((uint32_t)v.size())];
    }

    // The position in handles_ at this moment. Closing a handle shifts the later ones down, so the
    // same number in two log lines may mean different handles; the path printed beside it helps to
    // tell them apart.
    int handle_index(Handle *h) const {
        for (size_t i = 0; i < handles_.size(); i++) {
            if (handles_[i].get() == h) {
                return (int)i;
            }
        }
        return -1;
    }

    std::string hname(Handle *h) const {
        return "handle " + std::to_string(handle_index(h)) + " (" + h->path + ")";
    }

    static std::string hex(int v) {
        char b[16];
        snprintf(b, sizeof b, "%x", v);
        return b;
    }

    // Seeks the handle to `off` from the start, as the model expects.
    std::string seek_to(Handle *h, lfs_off_t off) {
        // A seek returns the new position, so the expected result is the offset itself, also when
        // it lies beyond the end of the file.
        int32_t s = lfs_file_seek(&lfs_, &h->file, (int32_t)off, LFS_SEEK_SET);
        std::string problem =
            expect("seek " + hname(h) + " to " + std::to_string(off), s, (int32_t)off);
        if (problem.empty()) {
            h->pos = off;
        }
        return problem;
    }

    std::string op_write() {
        Handle *h = pick_handle(true);
        if (!h) {
            return "";
        }
        size_t size = h->content.size();
        // Reaches up to 63 bytes past the end, so some writes leave a gap: with 100 bytes in the
        // file and an offset of 130, bytes 100 to 129 must read as zeros.
        lfs_off_t off = (lfs_off_t)rng_.below((uint32_t)size + 64);
        size_t len = rng_.chance(20) ? rng_.range(1, 600) : rng_.range(1, 80);
        if (std::max<size_t>(size, off + len) > lim_.max_file_size) {
            return "";
        }
        std::string problem = seek_to(h, off);
        if (!problem.empty()) {
            return problem;
        }
        // An append handle writes at the end when it stands before it. With 100 bytes, a seek to
        // 40 still writes at 100, while a seek to 120 writes at 120 and leaves a gap.
        if ((h->flags & LFS_O_APPEND) && h->pos < h->content.size()) {
            h->pos = (lfs_off_t)h->content.size();  // past the end it stays
        }
        std::string data = content_for(len);
        int32_t n = lfs_file_write(&lfs_, &h->file, data.data(), (lfs_size_t)len);
        problem = expect("write " + hname(h) + " " + std::to_string(len) + " bytes at " +
                             std::to_string(h->pos),
                         n, (int32_t)len, {h->path});
        if (!problem.empty()) {
            return problem;
        }
        // Fills the gap with zeros as the filesystem does, and also makes the replace below valid,
        // since std::string::replace throws when the position is past the end.
        if (h->content.size() < h->pos) {
            h->content.resize(h->pos, '\0');
        }
        // Overwrites what is there and extends the rest. With 100 bytes, writing 50 at 90 replaces
        // the last 10 characters by 50 and gives 140; at the very end it replaces none and simply
        // appends.
        h->content.replace(h->pos, std::min(len, h->content.size() - h->pos), data);
        h->pos += (lfs_off_t)len;
        return "";
    }

    std::string op_read() {
        Handle *h = pick_handle(false);
        // A write-only handle may have been picked; the step is then skipped instead of asking for
        // a read that the handle does not permit.
        if (!h || !(h->flags & LFS_O_RDONLY)) {
            return "";
        }
        // Can land as much as 19 bytes past the end, where a read must return 0 and not an error.
        lfs_off_t off = (lfs_off_t)rng_.below((uint32_t)h->content.size() + 20);
        std::string problem = seek_to(h, off);
        if (!problem.empty()) {
            return problem;
        }
        size_t len = rng_.range(1, 700);
        std::string buf(len, '\0');
        int32_t n = lfs_file_read(&lfs_, &h->file, &buf[0], (lfs_size_t)len);
        // A read that meets the end is short: with 100 bytes, asking for 50 at 90 must return 10.
        // The position then moves by what was returned, not by what was asked.
        size_t want =
            off >= h->content.size() ? 0 : std::min(len, h->content.size() - off);
        problem = expect("read " + hname(h) + " " + std::to_string(len) + " bytes at " +
                             std::to_string(off),
                         n, (int32_t)want);
        if (!problem.empty()) {
            return problem;
        }
        // Compared with the handle's own content, so data written but not yet synced must already
        // be visible through the same handle.
        if (want > 0 && buf.compare(0, want, h->content, off, want) != 0) {
            return "read " + hname(h) + " at " + std::to_string(off) +
                   " returned other bytes";
        }
        h->pos += (lfs_off_t)want;
        return "";
    }

    std::string op_truncate() {
        Handle *h = pick_handle(true);
        if (!h) {
            return "";
        }
        // Up to 299 bytes beyond the present size, so this grows files as well as cutting them;
        // the added bytes must be zeros.
        size_t size = rng_.below((uint32_t)h->content.size() + 300);
        if (size > lim_.max_file_size) {
            return "";
        }
        int got = lfs_file_truncate(&lfs_, &h->file, (lfs_off_t)size);
        std::string problem = expect(
            "truncate " + hname(h) + " to " + std::to_string(size), got, 0, {h->path});
        // The model's position is left alone, even when the file now ends before it. check()
        // compares it with the reported position right after, so a truncate that moved it would be
        // caught.
        if (problem.empty()) {
            h->content.resize(size, '\0');
        }
        return problem;
    }

    std::string op_seek() {
        Handle *h = pick_handle(false);
        if (!h) {
            return "";
        }
        int whence = (int)rng_.below(3);
        int32_t base = whence == LFS_SEEK_SET   ? 0
                       : whence == LFS_SEEK_CUR ? (int32_t)h->pos
                                                : (int32_t)h->content.size();
        // Draws the target first and turns it into an offset from the base. With 100 bytes,
        // position 30 and a drawn target of 10, a seek from the current position gets -20.
        // Negative offsets are thus common while the target itself stays valid.
        int32_t off = (int32_t)rng_.below((uint32_t)h->content.size() + 40) - base;
        if (rng_.chance(10)) {
            // Puts the target between -1 and -5 whatever the base is, which must be refused with
            // INVAL.
            off = -base - 1 - (int32_t)rng_.below(5);  // before the start
        }
        int64_t npos = (int64_t)base + off;
        int32_t want = npos < 0 ? LFS_ERR_INVAL : (int32_t)npos;
        int32_t got = lfs_file_seek(&lfs_, &h->file, off, whence);
        std::string problem = expect("seek " + hname(h) + " " + std::to_string(off) +
                                         " whence " + std::to_string(whence),
                                     got, want);
        // After a refused seek the model keeps its position, and check() then verifies that the
        // file did too.
        if (problem.empty() && want >= 0) {
            h->pos = (lfs_off_t)want;
        }
        return problem;
    }

    // Moves the handle's view into the committed tree after a successful sync or close. Storing it
    // unchanged is harmless, because no other attached handle can have written the same path
    // meanwhile. A detached handle must not store anything: its path may be gone or belong to
    // another file.
    void commit_handle(Handle *h) {
        if (!h->detached && (h->flags & LFS_O_WRONLY || h->flags & LFS_O_TRUNC)) {
            model_[h->path].data = h->content;
        }
    }

    std::string op_sync() {
        Handle *h = pick_handle(false);
        if (!h) {
            return "";
        }
        // The path counts as touched, so the next check opens the file anew and compares the bytes
        // a second reader gets.
        std::string problem =
            expect("sync " + hname(h), lfs_file_sync(&lfs_, &h->file), 0, {h->path});
        if (problem.empty()) {
            commit_handle(h);
        }
        return problem;
    }

    // Works on detached handles as well. Where the result of the close is not promised, the actual
    // value is passed as the expected one, so any value agrees.
    std::string close_handle(size_t i) {
        Handle *h = handles_[i].get();
        int got = lfs_file_close(&lfs_, &h->file);
        std::string problem =
            expect("close " + hname(h) + (h->detached ? " (detached)" : ""), got,
                   h->any_close_result ? got : 0, {h->path});
        if (problem.empty()) {
            commit_handle(h);
        }
        // Dropped whether or not the result agreed, since the file has been closed and must not be
        // closed twice. This frees h, so the messages that use it are built above.
        handles_.erase(handles_.begin() + (long)i);
        return problem;
    }

    std::string op_close() {
        if (handles_.empty()) {
            return "";
        }
        return close_handle(rng_.below((uint32_t)handles_.size()));
    }

    void detach(const std::string &p) {
        for (auto &h : handles_) {
            if (!h->detached && h->path == p) {
                h->detached = true;
                // Read at the moment the entry goes away: LFS_F_WRITING is set while the file has
                // written data that is not flushed. Without it the handle has nothing left to
                // write, and its close must still return 0.
                h->any_close_result = (h->file.flags & LFS_F_WRITING) != 0;
            }
        }
    }

    std::string op_remove() {
        std::string p = rng_.chance(5) ? "/" : some_path(true);
        int want = walk_parent(p);
        Kind k = kind(p);
        // The root has no parent to fail on and always resolves, so its refusal is set directly
        // and takes precedence over NOTEMPTY.
        if (p == "/") {
            want = LFS_ERR_INVAL;
        } else if (!want && k == Kind::none) {
            want = LFS_ERR_NOENT;
        } else if (!want && k == Kind::dir && has_children(p)) {
            want = LFS_ERR_NOTEMPTY;
        }
        std::string problem =
            expect("remove " + p, lfs_remove(&lfs_, p.c_str()), want, {p});
        // An open file may be removed. Its handle stays in the list as detached, and the path is
        // free for a new entry straight away.
        if (problem.empty() && !want) {
            model_.erase(p);
            detach(p);
        }
        return problem;
    }

    std::string op_rename() {
        std::string from = rng_.chance(3) ? "/" : some_path(true);
        std::string to;
        std::vector<std::string> all = entries(2);
        if (!all.empty() && rng_.chance(35)) {
            to = all[rng_.below((uint32_t)all.size())];
        } else {
            to = some_path(false);
        }
        Kind kf = kind(from), kt = kind(to);
        // Only the move into its own subtree is left out. Renaming a directory to its own name
        // goes on and is expected to succeed without effect.
        if (kf == Kind::dir && (to == from || inside(to, from))) {
            if (to != from) {
                return "";  // a directory into itself: not a valid request
            }
        }
        // The source is judged completely before the target is looked at, so when both are wrong
        // the error of the source is the expected one.
        int want = walk_parent(from);
        if (!want && from == "/") {
            want = LFS_ERR_INVAL;
        } else if (!want && kf == Kind::none) {
            want = LFS_ERR_NOENT;
        }
        if (!want) {
            want = walk_parent(to);
        }
        if (!want) {
            if (to == "/") {
                want = LFS_ERR_INVAL;
            } else if (kt == Kind::none) {
                if (name_of(to).size() > LFS_NAME_MAX) {
                    want = LFS_ERR_NAMETOOLONG;
                }
            } else if (kt != kf) {
                want = LFS_ERR_ISDIR;
            } else if (to == from) {
                want = 0;
            } else if (kt == Kind::dir && has_children(to)) {
                want = LFS_ERR_NOTEMPTY;
            }
        }
        std::string problem =
            expect("rename " + from + " -> " + to,
                   lfs_rename(&lfs_, from.c_str(), to.c_str()), want, {from, to});
        // A rename to the same name ends here: the erase below would otherwise remove the very
        // entry that should stay.
        if (!problem.empty() || want || to == from) {
            return problem;
        }
        // The replaced target goes first, because map::insert keeps an existing key and would drop
        // the moved entry. A target directory was required to be empty, so nothing is left below
        // it.
        model_.erase(to);
        detach(to);
        // A handle on the renamed entry itself is treated as having lost it. Handles on files
        // below a renamed directory are not, and get their new path in the loop.
        detach(from);
        // The moved entries are gathered apart so that the walk does not meet keys it has just
        // added. Renaming "/a" to "/b" turns "/a" into "/b" and "/a/f" into "/b" plus "/f".
        Tree moved;
        for (auto it = model_.begin(); it != model_.end();) {
            if (it->first == from || inside(it->first, from)) {
                moved[to + it->first.substr(from.size())] = it->second;
                for (auto &h : handles_) {
                    if (!h->detached && h->path == it->first) {
                        h->path = to + it->first.substr(from.size());
                    }
                }
                it = model_.erase(it);
            } else {
                ++it;
            }
        }
        model_.insert(moved.begin(), moved.end());
        return "";
    }

    std::string op_attr() {
        // The root can carry attributes too, and it is picked separately because some_path does
        // not return it.
        std::string p = rng_.chance(15) ? "/" : some_path(true);
        uint8_t type = (uint8_t)rng_.range(1, 3);
        int want = walk_parent(p);
        if (!want && kind(p) == Kind::none) {
            want = LFS_ERR_NOENT;
        }
        if (rng_.chance(25)) {
            std::string problem =
                expect("removeattr " + p + " " + std::to_string(type),
                       lfs_removeattr(&lfs_, p.c_str(), type), want, {p});
            // Removing an attribute that is not set is expected to succeed, so the wanted result
            // depends on the path alone, and erasing a missing key changes nothing.
            if (problem.empty() && !want) {
                model_[p].attrs.erase(type);
            }
            return problem;
        }
        // From 0 to 40 bytes. An empty value still counts as set: the model keeps an empty string,
        // and reading it back must give length 0 and not NOATTR.
        std::string value = content_for(rng_.below(41));
        std::string problem = expect(
            "setattr " + p + " " + std::to_string(type) + " (" +
                std::to_string(value.size()) + " bytes)",
            lfs_setattr(&lfs_, p.c_str(), type, value.data(), (lfs_size_t)value.size()),
            want, {p});
        if (problem.empty() && !want) {
            model_[p].attrs[type] = value;
        }
        return problem;
    }

    std::string op_stat() {
        std::string p = some_path(true);
        int want = walk_parent(p);
        Kind k = kind(p);
        if (!want && k == Kind::none) {
            want = LFS_ERR_NOENT;
        }
        lfs_info info;
        std::string problem =
            expect("stat " + p, lfs_stat(&lfs_, p.c_str(), &info), want, {p});
        if (!problem.empty() || want) {
            return problem;
        }
        // name_of gives an empty string for the root, so the name is compared for other entries
        // only.
        if (info.type != (k == Kind::dir ? LFS_TYPE_DIR : LFS_TYPE_REG) ||
            (p != "/" && name_of(p) != info.name)) {
            return "stat " + p + " reports type " + std::to_string(info.type) + " name " +
                   info.name;
        }
        // The size is that of the committed file. Bytes written through an open handle do not show
        // here until a sync or close.
        if (k == Kind::file && info.size != model_[p].data.size()) {
            return "stat " + p + " reports size " + std::to_string(info.size) +
                   ", expected " + std::to_string(model_[p].data.size());
        }
        return "";
    }

    // Closes every handle, which commits the attached ones, and then mounts the same device again.
    // Going from the back means each erase takes the last element and the remaining indexes stay
    // valid.
    std::string close_all_and_remount() {
        while (!handles_.empty()) {
            std::string problem = close_handle(handles_.size() - 1);
            if (!problem.empty()) {
                return problem;
            }
        }
        // Added up before the unmount, because the counter belongs to the mount that ends here.
        fetch_hits += lfs_.fcache.hits;
        lfs_unmount(&lfs_);
        // Cleared until the new mount succeeds, so that after a failed one the destructor does not
        // unmount again.
        mounted_ = false;
        int err = lfs_mount(&lfs_, &bd_.cfg);
        if (err) {
            return expect("remount", err, 0);
        }
        mounted_ = true;
        return check(true);
    }

    std::string one_step() {
        // weights: mkdir, open, write, read, truncate, seek, sync, close,
        // remove, rename, attr, stat, remount
        static const uint32_t kWeights[] = {8, 10, 22, 10, 5, 5, 6, 7, 7, 8, 6, 4, 1};
        // The weights add up to 99, so a remount comes about once in 99 steps. The loop walks down
        // the table: a draw of 20 loses 8, then 10, and the remaining 2 is below 22, which selects
        // operation 2, the write. A draw below the total always stops inside the table.
        uint32_t total = 0;
        for (uint32_t w : kWeights) {
            total += w;
        }
        uint32_t r = rng_.below(total);
        int op = 0;
        while (r >= kWeights[op]) {
            r -= kWeights[op++];
        }
        counts[op]++;
        switch (op) {
            case 0:
                return op_mkdir();
            case 1:
                return op_open();
            case 2:
                return op_write();
            case 3:
                return op_read();
            case 4:
                return op_truncate();
            case 5:
                return op_seek();
            case 6:
                return op_sync();
            case 7:
                return op_close();
            case 8:
                return op_remove();
            case 9:
                return op_rename();
            case 10:
                return op_attr();
            case 11:
                return op_stat();
            default:
                // Logged by hand, since this operation goes through expect for its closes and a
                // failed mount but not for a successful remount.
                log_.push_back("unmount and mount");
                return close_all_and_remount();
        }
    }

    // Every open handle's size and position; then the entries the step
    // touched (their stat, bytes and attributes, and the listings of the
    // directories holding them), or with `full` the whole committed tree as
    // a fresh reader sees it.
    std::string check(bool full) {
        for (auto &h : handles_) {
            // Nothing is promised about a file whose entry is gone, so its size and position are
            // not compared.
            if (h->detached) {
                continue;
            }
            int32_t size = lfs_file_size(&lfs_, &h->file);
            int32_t pos = lfs_file_tell(&lfs_, &h->file);
            if (size != (int32_t)h->content.size() || pos != (int32_t)h->pos) {
                return hname(h.get()) + " reports size " + std::to_string(size) +
                       " pos " + std::to_string(pos) + ", model " +
                       std::to_string(h->content.size()) + " / " + std::to_string(h->pos);
            }
        }
        if (!full) {
            for (const std::string &p : touched_) {
                std::string problem = check_entry(p);
                if (problem.empty()) {
                    // A directory has its own listing checked, anything else that of its parent.
                    // This also covers a removed path, whose name must no longer appear there.
                    problem = check_listing(kind(p) == Kind::dir ? p : parent_of(p));
                }
                if (!problem.empty()) {
                    return problem;
                }
            }
            return "";
        }
        Tree got;
        iwtest::SnapshotOptions opt;
        // The same three types that op_attr draws from; a type used there but missing here would
        // not be part of the snapshot and would make it differ from the model.
        opt.attr_types = {1, 2, 3};
        std::string problem = iwtest::snapshot_tree(&lfs_, &got, opt);
        if (!problem.empty()) {
            return "snapshot: " + problem;
        }
        if (got != model_) {
            return "tree differs from the model:\n" + iwtest::tree_diff(model_, got);
        }
        return "";
    }

    std::string check_entry(const std::string &p) {
        lfs_info info;
        int err = lfs_stat(&lfs_, p.c_str(), &info);
        Kind k = kind(p);
        if (k == Kind::none) {
            // A missing entry must fail for the right reason: the error of its parent if that does
            // not resolve, else NOENT. That holds for the overlong name as well, which can be
            // refused on creation but is merely absent here.
            int want = walk_parent(p) ? walk_parent(p) : LFS_ERR_NOENT;
            return err == want ? ""
                               : "stat of missing " + p + " gave " + std::to_string(err);
        }
        if (err) {
            return "stat " + p + " gave " + std::to_string(err);
        }
        const Node &node = model_[p];
        if (info.type != (k == Kind::dir ? LFS_TYPE_DIR : LFS_TYPE_REG)) {
            return "stat " + p + " reports type " + std::to_string(info.type);
        }
        if (k == Kind::file) {
            if (info.size != node.data.size()) {
                return "stat " + p + " reports size " + std::to_string(info.size) +
                       ", model " + std::to_string(node.data.size());
            }
            // Opens the file a second time with a buffer of its own, beside any handle already on
            // it, so what it reads is the committed state and not that handle's unsynced data.
            std::vector<uint8_t> buf(lfs_.cfg->cache_size);
            lfs_file_config cfg{};
            cfg.buffer = buf.data();
            lfs_file_t f;
            err = lfs_file_opencfg(&lfs_, &f, p.c_str(), LFS_O_RDONLY, &cfg);
            if (err) {
                return "open " + p + " for reading gave " + std::to_string(err);
            }
            // Asks for one byte more than the model has, so a file that is too long shows up as a
            // larger count and not as a matching prefix.
            std::string data(node.data.size() + 1, '\0');
            int32_t n = lfs_file_read(&lfs_, &f, &data[0], (lfs_size_t)data.size());
            lfs_file_close(&lfs_, &f);
            // The count is tested first, so an error code, being negative, never reaches the cast
            // in the byte comparison.
            if (n != (int32_t)node.data.size() ||
                data.compare(0, (size_t)n, node.data) != 0) {
                return "committed bytes of " + p + " differ from the model (read " +
                       std::to_string(n) + ")";
            }
        }
        for (uint8_t type = 1; type <= 3; type++) {
            // Larger than the 40 bytes op_attr can store, so no value is cut short by the buffer.
            std::string buf(64, '\0');
            int32_t n =
                lfs_getattr(&lfs_, p.c_str(), type, &buf[0], (lfs_size_t)buf.size());
            auto it = node.attrs.find(type);
            // An attribute absent from the model must give exactly NOATTR; one that is present
            // must agree in length and in bytes.
            if (it == node.attrs.end() ? n != LFS_ERR_NOATTR
                                       : (n != (int32_t)it->second.size() ||
                                          buf.compare(0, (size_t)n, it->second) != 0)) {
                return "attribute " + std::to_string(type) + " of " + p +
                       " differs from the model (getattr " + std::to_string(n) + ")";
            }
        }
        return "";
    }

    // The directory lists exactly the model's children, each once.
    std::string check_listing(const std::string &dir) {
        // The parent of a touched path may be missing or a file, and then there is no listing to
        // compare.
        if (kind(dir) != Kind::dir) {
            return "";
        }
        std::map<std::string, bool> want;
        std::string prefix = dir == "/" ? "/" : dir + "/";
        // Starts just past the prefix, which for the root also steps over the key "/" itself.
        for (auto it = model_.upper_bound(prefix);
             it != model_.end() && it->first.compare(0, prefix.size(), prefix) == 0;
             ++it) {
            // A further slash means a deeper descendant: for "/d", the key "/d/a" is wanted and
            // "/d/a/b" is not.
            if (it->first.find('/', prefix.size()) == std::string::npos) {
                want[it->first.substr(prefix.size())] = it->second.dir;
            }
        }
        lfs_dir_t d;
        int err = lfs_dir_open(&lfs_, &d, dir.c_str());
        if (err) {
            return "dir_open " + dir + " gave " + std::to_string(err);
        }
        std::map<std::string, bool> got;
        std::string problem;
        lfs_info info;
        int r;
        while ((r = lfs_dir_read(&lfs_, &d, &info)) > 0) {
            std::string name = info.name;
            // The two dot entries are reported by littlefs but are not in the model. emplace
            // refuses a name it already holds, which is how a duplicate is noticed; a map alone
            // would hide it.
            if (name != "." && name != ".." &&
                !got.emplace(name, info.type == LFS_TYPE_DIR).second) {
                problem = name + " listed twice in " + dir;
            }
        }
        // Closed before any result is judged, so no return below leaves the filesystem pointing at
        // a directory object on this stack frame.
        lfs_dir_close(&lfs_, &d);
        if (r < 0) {
            return "dir_read " + dir + " gave " + std::to_string(r);
        }
        if (problem.empty() && got != want) {
            problem = "listing of " + dir + " differs from the model (" +
                      std::to_string(got.size()) + " entries, model " +
                      std::to_string(want.size()) + ")";
        }
        return problem;
    }

    EmuBd bd_;
    Limits lim_;
    Rng rng_;
    lfs_t lfs_{};
    bool mounted_ = false;
    // The committed state: what a reader opening files anew should find. Unsynced data lives in
    // Handle::content instead.
    Tree model_;
    // Held by pointer so that growing or erasing the vector does not move the open files littlefs
    // refers to.
    std::vector<std::unique_ptr<Handle>> handles_;
    std::deque<std::string> log_;
    std::vector<std::string> touched_;  // entries the current step changed or read
    static constexpr uint64_t kFullCheckEvery = 25;
    uint64_t step_ = 0;
    // Goes up for each generated name and is not reset by a remount.
    uint64_t names_ = 0;
};

// A device layout with caps to suit it and the seed used unless IW_SEED overrides it.
struct Case {
    const char *name;
    EmuGeometry geometry;
    Limits limits;
    uint64_t seed;
};

// googletest finds this by argument-dependent lookup, so it must stay in the namespace of Case;
// without it a failure would print the raw bytes of the parameter.
void PrintTo(const Case &c, std::ostream *os) {
    *os << c.name;
}

// The geometries the model comparison and the compaction comparison run on.
const Case kGeometryCases[] = {
    Case{"tool", iwtest::tool_geometry(4096, 256), {16, 24, 12288}, 20240601},
    Case{"small", small_wearing_geometry(16), {10, 12, 1500}, 777},
    Case{"small_cache", iwtest::small_cache_geometry(256), {10, 12, 2500}, 4242}};

// A parameterised case's own name.
template <class C>
std::string case_name(const ::testing::TestParamInfo<C> &info) {
    return info.param.name;
}

class RandomOpsTest : public ::testing::TestWithParam<Case> {};

TEST_P(RandomOpsTest, TenThousandOperationsAgreeWithTheModel) {
    const Case &c = GetParam();
    uint64_t seed = iwtest::env_u64("IW_SEED", c.seed);
    uint64_t steps = iwtest::env_u64("IW_OPS", 10000);
    RandomOps ops(c.geometry, c.limits, seed);
    std::string problem;
    {
        // The scope ends the silence before the summary is printed below; setting IW_VERBOSE to a
        // nonzero value keeps the output on during the run.
        iwtest::QuietStdout quiet(iwtest::env_u64("IW_VERBOSE", 0) == 0);
        problem = ops.run(steps);
    }
    EXPECT_EQ(problem, "") << "geometry " << c.name << ", seed " << seed
                           << " (replay: IW_SEED=" << seed << " IW_OPS=" << steps << ")";
    // Must keep the order of the weights and the switch in one_step, since the counts are matched
    // to the names by index.
    static const char *kNames[] = {"mkdir", "open", "write",  "read",   "truncate",
                                   "seek",  "sync", "close",  "remove", "rename",
                                   "attr",  "stat", "remount"};
    std::ostringstream o;
    for (int i = 0; i < 13; i++) {
        o << kNames[i] << "=" << ops.counts[i] << " ";
    }
    printf("%s seed %llu: %llu operations: %s\n", c.name, (unsigned long long)seed,
           (unsigned long long)steps, o.str().c_str());
    RecordProperty("operations", std::to_string(steps));
}

INSTANTIATE_TEST_SUITE_P(Geometries, RandomOpsTest, ::testing::ValuesIn(kGeometryCases),
                         case_name<Case>);

// --- the fetch cache changes reads only -------------------------------------

struct CacheCase {
    const char *name;
    EmuGeometry geometry;
    Limits limits;
    uint64_t seed;
    lfs_size_t pair_bytes;  // fetch cache beyond its counters
};

void PrintTo(const CacheCase &c, std::ostream *os) {
    *os << c.name;
}

// Index of the first differing operation, or the shorter length.
size_t first_difference(const std::vector<iwtest::EmuOp> &a,
                        const std::vector<iwtest::EmuOp> &b) {
    // Equals both lengths exactly when the logs are identical. If one log has 5 entries and the
    // other the same 5 plus 2 more, the result is 5, which matches the first length but not the
    // second.
    size_t i = 0;
    while (i < a.size() && i < b.size() && a[i] == b[i]) {
        i++;
    }
    return i;
}

// Two runs of the same operations, one without and one with a read-side
// variant: what each found wrong, and the filter steps each walked.
struct PairedRuns {
    std::string plain_problem, with_problem;
    uint64_t plain_items = 0, with_items = 0;
};

PairedRuns run_paired(RandomOps &plain, RandomOps &with, uint64_t steps) {
    // Switched on before either run starts, so the logs include the programs and erases of the
    // initial format.
    plain.bd().record_ops = with.bd().record_ops = true;
    PairedRuns runs;
    iwtest::QuietStdout quiet(iwtest::env_u64("IW_VERBOSE", 0) == 0);
    // The counts are taken as differences, so anything the counter held before the runs is left
    // out.
    uint64_t plain_start = plain.bd().checks.traverse_items;
    uint64_t with_start = with.bd().checks.traverse_items;
    runs.plain_problem = plain.run(steps);
    runs.with_problem = with.run(steps);
    runs.plain_items = plain.bd().checks.traverse_items - plain_start;
    runs.with_items = with.bd().checks.traverse_items - with_start;
    return runs;
}

// Both runs kept their promises and programmed and erased the same, more
// than a thousand operations.
void expect_same_programs_and_erases(RandomOps &plain, RandomOps &with,
                                     const PairedRuns &runs) {
    EXPECT_EQ(runs.plain_problem, "");
    EXPECT_EQ(runs.with_problem, "");
    const auto &a = plain.bd().op_log, &b = with.bd().op_log;
    size_t at = first_difference(a, b);
    EXPECT_TRUE(at == a.size() && at == b.size())
        << "first difference at operation " << at << " of " << a.size() << "/"
        << b.size();
    // Guards against a hollow success: two empty or very short logs would be equal as well. A
    // small IW_OPS can therefore fail here although the runs agree.
    EXPECT_GT(a.size(), 1000u);
}

class RandomOpsCacheTest : public ::testing::TestWithParam<CacheCase> {};

// The same operations with the cache on (every hit checked against the real
// scan) program and erase exactly what they do without it.
TEST_P(RandomOpsCacheTest, ProgramsAndErasesAsWithoutTheCache) {
    // The seed comes from the case and IW_SEED is not read here; just the number of steps can be
    // changed from outside.
    const CacheCase &c = GetParam();
    uint64_t steps = iwtest::env_u64("IW_OPS", 4000);
    EmuGeometry cached = c.geometry;
    // The minimum for this number of blocks covers the counters, so pair_bytes is what remains for
    // the records and decides how many pairs fit.
    cached.fetch_cache_size = LFS_FETCH_CACHE_MIN(cached.block_count) + c.pair_bytes;
    cached.fetch_cache_shadow = true;

    // Same limits and same seed, so both instances draw the same operations and the cache settings
    // are the one difference between them.
    RandomOps plain(c.geometry, c.limits, c.seed), with(cached, c.limits, c.seed);
    PairedRuns runs = run_paired(plain, with, steps);
    expect_same_programs_and_erases(plain, with, runs);
    // the cache answered fetches (each also checked by a real scan)
    EXPECT_GT(with.fetch_hits, 100u);
    printf("%s: %zu programs and erases, %llu fetches answered by the cache\n", c.name,
           plain.bd().op_log.size(), (unsigned long long)with.fetch_hits);
}

// A cache that holds every pair, one smaller than the working set (records
// are evicted), and one that holds a single pair of the small device.
INSTANTIATE_TEST_SUITE_P(
    Caches, RandomOpsCacheTest,
    ::testing::Values(
        CacheCase{"tool_roomy",
                  iwtest::tool_geometry(4096, 256),
                  {16, 24, 12288},
                  20240601,
                  256 << 10},
        CacheCase{
            "small_evicting", small_wearing_geometry(16), {10, 12, 1500}, 777, 4096},
        CacheCase{"small_one_pair",
                  small_wearing_geometry(16),
                  {10, 12, 1500},
                  4242,
                  (lfs_size_t)sizeof(lfs_fcache_rec) + 8 * (512 / 4 + 1) -
                      LFS_FETCH_CACHE_MIN(0)}),
    case_name<CacheCase>);

// --- the compaction buffer changes reads only -------------------------------

class RandomOpsCompactTest : public ::testing::TestWithParam<Case> {};

// The same operations with the compaction buffer (the source log read once,
// in memory, and filtered in one pass) program and erase exactly what they do
// without it (log read word by word, each record compared with every later).
TEST_P(RandomOpsCompactTest, ProgramsAndErasesAsWithoutTheBuffer) {
    const Case &c = GetParam();
    uint64_t steps = iwtest::env_u64("IW_OPS", 4000);
    EmuGeometry buffered = c.geometry;
    // Room for four blocks, set on the copy alone, so the plain run keeps the geometry of the
    // case.
    buffered.compact_buffer_size = 4 * buffered.block_size;

    RandomOps plain(c.geometry, c.limits, c.seed), with(buffered, c.limits, c.seed);
    PairedRuns runs = run_paired(plain, with, steps);
    expect_same_programs_and_erases(plain, with, runs);
    // compactions read their log in fewer device reads, and the one-pass
    // filter took over from the comparing one
    EXPECT_LT(with.bd().reads, plain.bd().reads);
    // The comparison is strict on purpose: a buffer that was never put to use would leave both
    // counts equal and still pass the check on programs and erases.
    EXPECT_LT(runs.with_items, runs.plain_items);
    printf(
        "%s: %zu programs and erases; device reads %llu without, %llu with; walk "
        "steps %llu without, %llu with\n",
        c.name, plain.bd().op_log.size(), (unsigned long long)plain.bd().reads,
        (unsigned long long)with.bd().reads, (unsigned long long)runs.plain_items,
        (unsigned long long)runs.with_items);
}

// Uses the same table as the model test, so a geometry added there is run with the compaction
// buffer too.
INSTANTIATE_TEST_SUITE_P(Geometries, RandomOpsCompactTest,
                         ::testing::ValuesIn(kGeometryCases), case_name<Case>);

}  // namespace
