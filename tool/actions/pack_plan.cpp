// The host side of create: nothing here touches the image. The walk reports
// every entry it leaves out; a directory it cannot read fails the create but
// the walk goes on.
#include "actions/pack_plan.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <set>
#include <thread>
#include <utility>

#include "cli/options.h"
#include "image/host_dirs.h"
#include "image/host_file.h"
#include "read/name_text.h"

namespace {

DIR *open_listing(int dir_fd, const std::string &) {
    int fd = dup(dir_fd);
    DIR *dir = fd < 0 ? nullptr : fdopendir(fd);
    if (dir == nullptr && fd >= 0) {
        int saved = errno;
        close(fd);
        errno = saved;
    }
    return dir;
}

}  // namespace

DIR *(*pack_opendir)(int dir_fd, const std::string &host_path) = open_listing;

namespace {

constexpr size_t link_text_max = 4096;  // buffer for link texts

// The lines one part of the walk says, kept in order until that part joins
// the plan, so that a tree walked in parts says what a single walk says.
class WalkLines {
  public:
    __attribute__((format(printf, 3, 4))) void say(FILE *stream, const char *format,
                                                   ...) {
        va_list args;
        va_start(args, format);
        int length = std::vsnprintf(nullptr, 0, format, args);
        va_end(args);
        std::string text(length > 0 ? (size_t)length : 0, '\0');
        va_start(args, format);
        std::vsnprintf(&text[0], text.size() + 1, format, args);
        va_end(args);
        lines_.emplace_back(stream, std::move(text));
    }
    // Each line to its stream, in the order said.
    void print() const {
        for (const auto &[stream, text] : lines_) {
            std::fputs(text.c_str(), stream);
        }
    }

  private:
    std::vector<std::pair<FILE *, std::string>> lines_;
};

const char *const ignored_names[] = {".DS_Store", ".git", ".gitignore", ".gitmodules"};

bool is_ignored(const std::string &name) {
    for (const char *ignored : ignored_names) {
        if (name == ignored) {
            return true;
        }
    }
    return false;
}

// Follows the entry's symbolic links to what they name. True when the entry
// is to be skipped (unreadable or dangling link, link to a directory, link to
// itself); each case has its message.
bool resolve_links(const std::string &scan_dir, const std::string &entry_path,
                   WalkLines &lines) {
    std::string target = entry_path;
    struct stat st;
    bool is_link = lstat(target.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
    bool skip = false;
    while (is_link) {
        char text[link_text_max];
        ssize_t length = readlink(target.c_str(), text, sizeof(text));
        if (length < 0 || (size_t)length >= sizeof(text)) {
            if (length >= 0) {
                errno = ENAMETOOLONG;
            }
            lines.say(stderr, "readlink %s: %s\n", target.c_str(), std::strerror(errno));
            skip = true;
            break;
        }
        std::string link_text(text, (size_t)length);
        target = link_text[0] == '/' ? link_text : scan_dir + link_text;
        char canonical[PATH_MAX];
        if (realpath(target.c_str(), canonical) == nullptr) {
            lines.say(stderr, "realpath %s: %s\n", target.c_str(), std::strerror(errno));
            skip = true;
            break;
        }
        target = canonical;
        is_link = lstat(target.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
        if (!is_link && S_ISDIR(st.st_mode)) {
            lines.say(stderr, "symlink %s points to directory %s - skipping\n",
                      entry_path.c_str(), target.c_str());
            skip = true;
        }
    }
    if (is_link && target == entry_path) {
        lines.say(stderr, "symlink %s loops back to itself - skipping\n",
                  entry_path.c_str());
        skip = true;
    }
    return skip;
}

// The names of one host directory other than "." and "..", sorted bytewise
// so the image does not depend on the host's reading order. False with errno
// set when it cannot be read whole.
bool read_host_names(int dir_fd, const std::string &dir_path,
                     std::vector<std::string> &names) {
    DIR *dir = dir_fd < 0 ? nullptr : pack_opendir(dir_fd, dir_path);
    if (dir == nullptr) {
        return false;
    }
    bool complete = true;
    int saved = 0;
    for (;;) {
        errno = 0;
        struct dirent *entry = readdir(dir);
        if (entry == nullptr) {
            saved = errno;
            complete = errno == 0;
            break;
        }
        if (std::strcmp(entry->d_name, ".") != 0 &&
            std::strcmp(entry->d_name, "..") != 0) {
            names.emplace_back(entry->d_name);
        }
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    errno = saved;
    return complete;
}

// The image file as it stands before create replaces it, so the walk never
// packs it into itself.
struct ImageIdentity {
    bool exists = false;
    dev_t dev = 0;
    ino_t ino = 0;
    bool is(const struct stat &st) const {
        return exists && st.st_dev == dev && st.st_ino == ino;
    }
};

ImageIdentity image_identity() {
    ImageIdentity id;
    struct stat st;
    if (stat(tool_settings.image_path.c_str(), &st) == 0) {
        id.exists = true;
        id.dev = st.st_dev;
        id.ino = st.st_ino;
    }
    return id;
}

// Entries left out by rule: a note, which --quiet keeps back.
void note_skipped(WalkLines &lines, const std::string &what, const char *why) {
    if (!tool_settings.quiet) {
        lines.say(stderr, "skipping %s%s\n", what.c_str(), why);
    }
}

struct Walk {
    const std::string &base;
    const ExcludePatterns &patterns;
    const ImageIdentity &image;
    PackPlan &plan;
    WalkLines &lines;
    HostDirChain &dirs;  // base, then the directory being walked
    // The image path of that directory ("/", "/a/b/"), grown and cut back
    // one level at a time, so that a deep tree costs its depth, not a copy
    // of its path per level.
    std::string image_dir = "/";
    // At the top only: a subdirectory met is left to be walked as a part of
    // its own, *deferred set and its time in *deferred_mtime.
    bool *deferred = nullptr;
    int64_t *deferred_mtime = nullptr;
};

// A host directory as messages show it: without its last "/".
std::string shown_dir(const std::string &scan_dir) {
    return name_text(scan_dir.size() > 1 && scan_dir.back() == '/'
                         ? scan_dir.substr(0, scan_dir.size() - 1)
                         : scan_dir);
}

// One line for a host directory that cannot be read, with errno's reason.
void report_unreadable(WalkLines &lines, const std::string &scan_dir) {
    int saved = errno;
    lines.say(stderr, "error: can't read directory '%s': %s\n",
              shown_dir(scan_dir).c_str(), std::strerror(saved));
}

// The host path of `name` in the directory being walked.
std::string host_path_of(const Walk &w, const std::string &name) {
    return w.base + w.image_dir + name;
}

// An entry that cannot be examined at all is a lost part of the tree.
void report_unexamined(Walk &w, const std::string &name) {
    int saved = errno;
    w.lines.say(stderr, "error: can't examine '%s': %s\n",
                name_text(host_path_of(w, name)).c_str(), std::strerror(saved));
    w.plan.incomplete = true;
}

bool walk(Walk &w);

// Enters and walks the subdirectory `name`; an empty one joins the plan
// itself, with its time.
void walk_subdirectory(Walk &w, const std::string &name, int64_t mtime) {
    if (!w.dirs.enter(name, false)) {
        report_unreadable(w.lines, host_path_of(w, name) + "/");
        w.plan.incomplete = true;
        return;
    }
    size_t before = w.plan.entries.size();
    size_t end = w.image_dir.size();
    w.image_dir += name;
    w.image_dir += '/';
    bool whole = walk(w);
    w.image_dir.resize(end);
    w.dirs.leave();
    if (!whole) {
        w.plan.incomplete = true;
    } else if (w.plan.entries.size() == before) {
        w.plan.entries.push_back(
            {true, w.image_dir + name, host_path_of(w, name), mtime});
    }
}

// One entry of the directory being walked, examined through the
// directory's descriptor, so host paths may pass PATH_MAX.
void walk_entry(Walk &w, const std::string &name) {
    int dir_fd = w.dirs.top();
    struct stat own;
    if (dir_fd < 0 || fstatat(dir_fd, name.c_str(), &own, AT_SYMLINK_NOFOLLOW) != 0) {
        report_unexamined(w, name);
        return;
    }
    bool is_link = S_ISLNK(own.st_mode);
    if (is_link && resolve_links(w.base + w.image_dir, host_path_of(w, name), w.lines)) {
        return;
    }
    if (!tool_settings.include_all && is_ignored(name)) {
        note_skipped(w.lines, name, "");
        return;
    }
    std::string image_path = w.image_dir + name;
    if (excluded(w.patterns, image_path, name)) {
        if (tool_settings.debug_level > 0) {
            w.lines.say(stdout, "excluded %s\n", image_path.c_str());
        }
        return;
    }
    struct stat st = own;
    if (is_link && fstatat(dir_fd, name.c_str(), &st, 0) != 0) {
        report_unexamined(w, name);
        return;
    }
    if (S_ISREG(st.st_mode)) {
        if (w.image.is(st)) {
            note_skipped(w.lines, image_path, ": it is the image being written");
            return;
        }
        w.plan.entries.push_back({false, image_path, host_path_of(w, name),
                                  (int64_t)st.st_mtime, (int64_t)st.st_size});
    } else if (S_ISDIR(st.st_mode) && !is_link && w.deferred != nullptr) {
        *w.deferred = true;
        *w.deferred_mtime = (int64_t)st.st_mtime;
    } else if (S_ISDIR(st.st_mode) && !is_link) {
        image_path.clear();
        image_path.shrink_to_fit();  // not held while the subtree is walked
        walk_subdirectory(w, name, (int64_t)st.st_mtime);
    } else {
        // A special file is left out by design.
        note_skipped(w.lines, name, "");
    }
}

// Walks the innermost directory of w.dirs; false when it cannot be read
// whole.
bool walk(Walk &w) {
    std::vector<std::string> names;
    if (!read_host_names(w.dirs.top(), w.base + w.image_dir, names)) {
        report_unreadable(w.lines, w.base + w.image_dir);
        return false;
    }
    w.plan.host_dirs.push_back(w.base + w.image_dir);
    for (const std::string &name : names) {
        walk_entry(w, name);
    }
    return true;
}

}  // namespace

bool load_exclusions(ExcludePatterns &patterns) {
    patterns.texts = tool_settings.excludes;
    const std::string &from = tool_settings.exclude_from;
    if (!from.empty()) {
        HostFile exclusions(from, "r");
        FILE *file = exclusions.get();
        if (file == nullptr) {
            int saved = errno;
            std::fprintf(stderr, "error: can't open exclude file '%s': %s\n",
                         name_text(from).c_str(), std::strerror(saved));
            return false;
        }
        std::string line;
        while (read_list_line(file, line) != -1) {
            while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
                line.pop_back();
            }
            // Blank lines and comments hold no pattern.
            if (!line.empty() && line[0] != '#') {
                patterns.texts.push_back(line);
            }
        }
    }
    patterns.matched.assign(patterns.texts.size(), 0);
    return true;
}

bool excluded(const ExcludePatterns &patterns, const std::string &image_path,
              const std::string &name) {
    std::string relative =
        image_path.empty() || image_path[0] != '/' ? image_path : image_path.substr(1);
    for (size_t i = 0; i < patterns.texts.size(); i++) {
        const char *p = patterns.texts[i].c_str();
        if (fnmatch(p, image_path.c_str(), FNM_PATHNAME) == 0 ||
            fnmatch(p, relative.c_str(), FNM_PATHNAME) == 0 ||
            fnmatch(p, name.c_str(), 0) == 0) {
            patterns.matched[i] = 1;
            return true;
        }
    }
    return false;
}

void warn_unmatched_exclusions(const ExcludePatterns &patterns) {
    for (size_t i = 0; i < patterns.texts.size(); i++) {
        if (!patterns.matched[i]) {
            std::fprintf(stderr, "warning: exclude pattern '%s' matched nothing\n",
                         name_text(patterns.texts[i]).c_str());
        }
    }
}

namespace {

// What one entry at the top of the tree adds: its lines, its entries and
// host directories, and what its patterns matched; a subdirectory's are
// those of its whole subtree.
struct WalkPart {
    bool subtree = false;
    int64_t mtime = 0;
    WalkLines lines;
    PackPlan plan;
    ExcludePatterns patterns;
};

// Walks the subdirectory at the top named `name` into `part`.
void walk_part(const std::string &base, const ImageIdentity &image,
               const std::string &name, WalkPart &part) {
    HostDirChain dirs;
    if (!dirs.start(base)) {
        report_unreadable(part.lines, base + "/");
        part.plan.incomplete = true;
        return;
    }
    Walk w{base, part.patterns, image, part.plan, part.lines, dirs};
    walk_subdirectory(w, name, part.mtime);
}

// Runs fn(i) for every i below `count` on up to `threads` threads (this one
// among them), each taking `run` indices at a time.
template <typename Fn>
void run_on_threads(size_t count, unsigned threads, size_t run, const Fn &fn) {
    std::atomic<size_t> next{0};
    auto work = [&] {
        for (size_t first; (first = next.fetch_add(run)) < count;) {
            for (size_t i = first; i < std::min(count, first + run); i++) {
                fn(i);
            }
        }
    };
    std::vector<std::thread> pool;
    size_t runs = (count + run - 1) / run;
    for (unsigned t = 1; t < std::min<size_t>(threads, runs); t++) {
        pool.emplace_back(work);
    }
    work();
    for (std::thread &t : pool) {
        t.join();
    }
}

// Walks the parts that are subtrees on up to `threads` threads.
void walk_parts(const std::string &base, const ImageIdentity &image,
                const std::vector<std::string> &names, std::vector<WalkPart> &parts,
                unsigned threads) {
    std::vector<size_t> subtrees;
    for (size_t i = 0; i < parts.size(); i++) {
        if (parts[i].subtree) {
            subtrees.push_back(i);
        }
    }
    run_on_threads(subtrees.size(), threads, 1, [&](size_t k) {
        walk_part(base, image, names[subtrees[k]], parts[subtrees[k]]);
    });
}

}  // namespace

bool plan_directory(const std::string &base, const ExcludePatterns &patterns,
                    PackPlan &plan, unsigned threads) {
    ImageIdentity image = image_identity();
    HostDirChain top;
    WalkLines top_lines;
    if (!top.start(base)) {
        report_unreadable(top_lines, base + "/");
        top_lines.print();
        return false;
    }
    // The top is read here, each subdirectory in it walked as a part of its
    // own (on several threads), and the parts join the plan in name order:
    // the entries and lines of one walk of the whole tree.
    std::vector<std::string> names;
    if (!read_host_names(top.top(), base + "/", names)) {
        report_unreadable(top_lines, base + "/");
        top_lines.print();
        return false;
    }
    plan.host_dirs.push_back(base + "/");
    std::vector<WalkPart> parts(names.size());
    // The entries at the top are examined on the threads too: a top chain
    // of one level is only read (its descriptor), never moved.
    run_on_threads(names.size(), threads, 64, [&](size_t i) {
        WalkPart &part = parts[i];
        part.patterns.texts = patterns.texts;
        part.patterns.matched.assign(patterns.texts.size(), 0);
        Walk w{base, part.patterns, image, part.plan, part.lines, top};
        w.deferred = &part.subtree;
        w.deferred_mtime = &part.mtime;
        walk_entry(w, names[i]);
    });
    walk_parts(base, image, names, parts, threads);
    // Sized once: grown entry by entry, its spare room stayed in use as
    // long as the plan (a megabyte on a tree of 20,000 files).
    size_t total = plan.entries.size();
    for (const WalkPart &part : parts) {
        total += part.plan.entries.size();
    }
    plan.entries.reserve(total);
    for (WalkPart &part : parts) {
        part.lines.print();
        for (PackEntry &e : part.plan.entries) {
            plan.entries.push_back(std::move(e));
        }
        for (std::string &dir : part.plan.host_dirs) {
            plan.host_dirs.push_back(std::move(dir));
        }
        std::vector<PackEntry>().swap(part.plan.entries);
        plan.incomplete = plan.incomplete || part.plan.incomplete;
        for (size_t j = 0; j < patterns.matched.size(); j++) {
            patterns.matched[j] = patterns.matched[j] || part.patterns.matched[j];
        }
    }
    return true;
}

long read_list_line(FILE *list, std::string &line) {
    line.clear();
    int c;
    while ((c = std::fgetc(list)) != EOF) {
        line.push_back((char)c);
        if (c == '\n') {
            return (long)line.size();
        }
    }
    return line.empty() ? -1 : (long)line.size();
}

namespace {

// Why a list line cannot be packed, or nullptr: a NUL cannot be stored in
// a name, and a ".." component would read a host file outside the pack
// directory.
const char *list_line_problem(const std::string &line) {
    if (line.find('\0') != std::string::npos) {
        return "a path can't hold a NUL byte";
    }
    size_t start = 0;
    while (start <= line.size()) {
        size_t end = std::min(line.find('/', start), line.size());
        if (line.compare(start, end - start, "..") == 0 && end - start == 2) {
            return "a '..' component leaves the pack directory";
        }
        start = end + 1;
    }
    return nullptr;
}

// The spelling of an image path that the core resolves the same way:
// one "/" in front, single slashes, no "." components.
std::string plain_image_path(const std::string &path) {
    std::string plain;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = std::min(path.find('/', start), path.size());
        std::string name = path.substr(start, end - start);
        if (!name.empty() && name != ".") {
            plain += "/" + name;
        }
        start = end + 1;
    }
    return plain.empty() ? "/" : plain;
}

}  // namespace

bool plan_from_list(const std::string &host_dir, const std::string &list_file,
                    const ExcludePatterns &patterns, PackPlan &plan) {
    bool from_stdin = list_file == "-";
    HostFile named(from_stdin ? nullptr : std::fopen(list_file.c_str(), "r"));
    FILE *list = from_stdin ? stdin : named.get();
    std::string shown =
        from_stdin ? "standard input" : "list file '" + name_text(list_file) + "'";
    if (list == nullptr) {
        int saved = errno;
        std::fprintf(stderr, "error: can't open %s: %s\n", shown.c_str(),
                     std::strerror(saved));
        return false;
    }
    std::string line;
    std::set<std::string> listed;
    bool sound = true;
    for (unsigned long number = 1; read_list_line(list, line) != -1; number++) {
        if (!line.empty() && line.back() == '\n') {
            line.pop_back();
            if (!line.empty() && line.back() == '\r') {
                line.pop_back();
            }
        }
        // Blank lines and comments name nothing.
        if (line.find_first_not_of(" \t") == std::string::npos || line[0] == '#') {
            continue;
        }
        if (const char *problem = list_line_problem(line)) {
            std::fprintf(stderr, "error: %s line %lu: '%s': %s\n", shown.c_str(), number,
                         name_text(line).c_str(), problem);
            sound = false;
            continue;
        }
        if (!listed.insert(plain_image_path(line)).second) {
            continue;  // packed once, where it is first listed
        }
        std::string name = line.substr(line.rfind('/') + 1);
        if (excluded(patterns, line, name)) {
            continue;
        }
        plan.entries.push_back({false, line, host_dir + line, 0});
    }
    if (std::ferror(list)) {
        int saved = errno;
        std::fprintf(stderr, "error: can't read %s: %s\n", shown.c_str(),
                     std::strerror(saved));
        return false;
    }
    return sound;
}
