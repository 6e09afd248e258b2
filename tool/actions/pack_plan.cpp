// The host side of create: nothing here touches the image. The walk reports
// every entry it leaves out; a directory it cannot read fails the create but
// the walk goes on.
#include "actions/pack_plan.h"

#include <fnmatch.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "image/host_file.h"
#include "cli/options.h"

DIR *(*pack_opendir)(const char *path) = opendir;

namespace {

constexpr size_t link_text_max = 4096;  // buffer for link texts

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
bool resolve_links(const std::string &scan_dir, const std::string &entry_path) {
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
            std::perror(("readlink " + target).c_str());
            skip = true;
            break;
        }
        std::string link_text(text, (size_t)length);
        target = link_text[0] == '/' ? link_text : scan_dir + link_text;
        char canonical[PATH_MAX];
        if (realpath(target.c_str(), canonical) == nullptr) {
            std::perror(("realpath " + target).c_str());
            skip = true;
            break;
        }
        target = canonical;
        is_link = lstat(target.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
        if (!is_link && S_ISDIR(st.st_mode)) {
            std::fprintf(stderr, "symlink %s points to directory %s - skipping\n",
                         entry_path.c_str(), target.c_str());
            skip = true;
        }
    }
    if (is_link && target == entry_path) {
        std::fprintf(stderr, "symlink %s loops back to itself - skipping\n",
                     entry_path.c_str());
        skip = true;
    }
    return skip;
}

// The names of one host directory other than "." and "..", sorted bytewise
// so the image does not depend on the host's reading order.
bool read_host_names(const std::string &dir_path, std::vector<std::string> &names) {
    DIR *dir = pack_opendir(dir_path.c_str());
    if (dir == nullptr) {
        return false;
    }
    bool complete = true;
    for (;;) {
        errno = 0;
        struct dirent *entry = readdir(dir);
        if (entry == nullptr) {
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
void note_skipped(const std::string &what, const char *why) {
    if (!tool_settings.quiet) {
        std::fprintf(stderr, "skipping %s%s\n", what.c_str(), why);
    }
}

struct Walk {
    const std::string &base;
    const std::vector<std::string> &patterns;
    const ImageIdentity image;
    PackPlan &plan;
};

// Walks one directory; false when it cannot be read whole. Empty
// directories join the plan themselves.
bool walk(Walk &w, const std::string &image_dir) {
    std::string scan_dir = w.base + image_dir;
    std::vector<std::string> names;
    if (!read_host_names(scan_dir, names)) {
        std::fprintf(stderr, "warning: can't read source directory\n");
        return false;
    }
    w.plan.host_dirs.push_back(scan_dir);
    for (const std::string &name : names) {
        std::string entry_path = scan_dir + name;
        std::string image_path = image_dir + name;
        if (resolve_links(scan_dir, entry_path)) {
            continue;
        }
        if (!tool_settings.include_all && is_ignored(name)) {
            note_skipped(name, "");
            continue;
        }
        if (excluded(w.patterns, image_path, name)) {
            if (tool_settings.debug_level > 0) {
                std::printf("excluded %s\n", image_path.c_str());
            }
            continue;
        }
        struct stat st;
        bool known = stat(entry_path.c_str(), &st) == 0;
        if (known && S_ISREG(st.st_mode)) {
            if (w.image.is(st)) {
                note_skipped(image_path, ": it is the image being written");
                continue;
            }
            w.plan.entries.push_back({false, image_path, entry_path, 0});
        } else if (known && S_ISDIR(st.st_mode)) {
            size_t before = w.plan.entries.size();
            if (!walk(w, image_path + "/")) {
                std::fprintf(stderr, "Error for adding content from %s!\n", name.c_str());
                w.plan.incomplete = true;
            } else if (w.plan.entries.size() == before) {
                w.plan.entries.push_back(
                    {true, image_path, entry_path, (int64_t)st.st_mtime});
            }
        } else if (known) {
            // A special file is left out by design.
            note_skipped(name, "");
        } else {
            // One that cannot be examined at all is lost.
            std::fprintf(stderr, "skipping %s\n", name.c_str());
            w.plan.incomplete = true;
        }
    }
    return true;
}

}  // namespace

bool load_exclusions(std::vector<std::string> &patterns) {
    patterns = tool_settings.excludes;
    const std::string &from = tool_settings.exclude_from;
    if (from.empty()) {
        return true;
    }
    HostFile exclusions(from, "r");
    FILE *file = exclusions.get();
    if (file == nullptr) {
        std::fprintf(stderr, "error: failed to open %s for reading\n", from.c_str());
        return false;
    }
    std::string line;
    while (read_list_line(file, line) != -1) {
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
            line.pop_back();
        }
        // Blank lines and comments hold no pattern.
        if (!line.empty() && line[0] != '#') {
            patterns.push_back(line);
        }
    }
    return true;
}

bool excluded(const std::vector<std::string> &patterns, const std::string &image_path,
              const std::string &name) {
    std::string relative =
        image_path.empty() || image_path[0] != '/' ? image_path : image_path.substr(1);
    for (const std::string &p : patterns) {
        if (fnmatch(p.c_str(), image_path.c_str(), FNM_PATHNAME) == 0 ||
            fnmatch(p.c_str(), relative.c_str(), FNM_PATHNAME) == 0 ||
            fnmatch(p.c_str(), name.c_str(), 0) == 0) {
            return true;
        }
    }
    return false;
}

bool plan_directory(const std::string &base, const std::vector<std::string> &patterns,
                    PackPlan &plan) {
    Walk w{base, patterns, image_identity(), plan};
    return walk(w, "/");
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

bool plan_from_list(const std::string &host_dir, const std::string &list_file,
                    const std::vector<std::string> &patterns, PackPlan &plan) {
    bool from_stdin = list_file == "-";
    HostFile named(from_stdin ? nullptr : std::fopen(list_file.c_str(), "r"));
    FILE *list = from_stdin ? stdin : named.get();
    if (list == nullptr) {
        std::fprintf(stderr, "error: failed to open %s for reading\n", list_file.c_str());
        return false;
    }
    std::string line;
    while (read_list_line(list, line) != -1) {
        if (!line.empty() && line.back() == '\n') {
            line.pop_back();
            if (!line.empty() && line.back() == '\r') {
                line.pop_back();
            }
        }
        std::string name = line.substr(line.rfind('/') + 1);
        if (!line.empty() && excluded(patterns, line, name)) {
            continue;
        }
        plan.entries.push_back({false, line, host_dir + line, 0});
    }
    return true;
}
