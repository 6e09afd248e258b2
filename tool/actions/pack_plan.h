// What create packs, gathered from the host before the image is touched: the
// walk of a host tree (bytewise name order, ignored names, exclusions,
// symbolic links resolved to files, the image itself left out) or the lines
// of a list file, as a sequence of files and empty directories.
#ifndef IW_PACK_PLAN_H
#define IW_PACK_PLAN_H

#include <dirent.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

struct PackEntry {
    bool is_dir = false;     // an empty directory; otherwise a file
    std::string image_path;  // "/a/b" for files and directories alike
    std::string host_path;
    // Modification time and size of the entry as the walk saw it (files: of
    // what their links lead to); size -1 when the walk did not see it (a
    // list line). Packing takes a file as it finds it when adding it.
    int64_t mtime = 0;
    int64_t size = -1;
};

struct PackPlan {
    std::vector<PackEntry> entries;
    // Part of the tree could not be read or examined: the create fails.
    bool incomplete = false;
    // Every host directory whose entries were read (with a trailing "/"),
    // so that a build tracking the image sees a file added to any of them.
    std::vector<std::string> host_dirs;
};

// Lists the open host directory `dir_fd` (named `host_path`) for the walk;
// tests replace it to inject failures.
extern DIR *(*pack_opendir)(int dir_fd, const std::string &host_path);

// Exclusion patterns, each noting whether it has left anything out.
struct ExcludePatterns {
    std::vector<std::string> texts;
    mutable std::vector<char> matched;
};

// Exclusion patterns of the settings and of their --exclude-from file. False
// after an error line when that file cannot be read.
bool load_exclusions(ExcludePatterns &patterns);

// Whether the entry at `image_path` (its last component `name`) matches one
// of the patterns, by shell rules against the path (with and without its
// leading "/") or against the name.
bool excluded(const ExcludePatterns &patterns, const std::string &image_path,
              const std::string &name);

// One warning line for each pattern that has left nothing out.
void warn_unmatched_exclusions(const ExcludePatterns &patterns);

// Walks the host tree at `base` into the plan, through directory
// descriptors (any depth), the subdirectories at its top on up to `threads`
// threads (the plan and the lines are those of one walk). False when the top
// directory cannot be read (after its error line).
bool plan_directory(const std::string &base, const ExcludePatterns &patterns,
                    PackPlan &plan, unsigned threads = 1);

// The lines of the list file ("-": standard input) as files under host_dir:
// blank lines and lines starting with "#" skipped, a path listed twice packed
// once. False after the error lines when the list cannot be read or any line
// holds a NUL or a ".." component (every such line is reported).
bool plan_from_list(const std::string &host_dir, const std::string &list_file,
                    const ExcludePatterns &patterns, PackPlan &plan);

// Next line of `list` into `line`, line end included; its length, or -1 at
// the end of the input.
long read_list_line(FILE *list, std::string &line);

#endif
