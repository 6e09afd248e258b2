// The one image path that --path names for list and unpack: its normalised
// form, the directories above it, and the entry found there.
#ifndef IW_ENTRY_PATH_H
#define IW_ENTRY_PATH_H

#include <string>
#include <vector>

#include "lfs.h"

struct EntryPathTarget {
    std::string path;                  // "/a/b"; "" for the root
    std::string parent;                // "/a"; "" when the parent is the root
    std::vector<std::string> parents;  // "a": the directories above the entry
    bool root = false;
    lfs_info info = {};  // the entry, as lfs_stat reports it (not for the root)
};

// "/a/b" for "a/b/", "//a/./b" and the like; "" for the root. ".." steps up
// one directory, never above the root.
std::string normalize_image_path(const std::string &given);

// Looks `given` up in the mounted image. False after one error line when the
// image holds no such entry; the line's text also goes to `error` when given.
bool find_entry_path(const std::string &given, EntryPathTarget *target,
                     std::string *error = nullptr);

#endif
