// Resolving --path: the text is split into components here, so the core only
// ever sees a plain "/a/b" path and the parents are known by name.
#include "read/entry_path.h"

#include <cstdio>

#include "image/flash.h"
#include "read/name_text.h"

namespace {

// Works on the text alone, left to right: "a//b/./c/../d" drops the empty part and the ".", lets
// ".." remove c, and gives a, b, d.
std::vector<std::string> path_components(const std::string &given) {
    std::vector<std::string> parts;
    size_t at = 0;
    // An empty text still takes one pass, whose empty part is skipped; end + 1 then passes the
    // size and stops the loop.
    while (at <= given.size()) {
        size_t end = given.find('/', at);
        if (end == std::string::npos) {
            end = given.size();
        }
        std::string part = given.substr(at, end - at);
        if (part == "..") {
            if (!parts.empty()) {
                parts.pop_back();
            }
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        at = end + 1;
    }
    return parts;
}

}  // namespace

std::string normalize_image_path(const std::string &given) {
    std::string path;
    for (const std::string &part : path_components(given)) {
        path += "/" + part;
    }
    return path;
}

bool find_entry_path(const std::string &given, EntryPathTarget *target,
                     std::string *error) {
    std::vector<std::string> parts = path_components(given);
    *target = EntryPathTarget{};
    target->path = normalize_image_path(given);
    // The root returns before lfs_stat, so info stays zeroed; this also makes end() - 1 below
    // valid.
    if (parts.empty()) {
        target->root = true;
        return true;
    }
    target->parents.assign(parts.begin(), parts.end() - 1);
    // For "/a/b/c" this builds "/a/b"; for "/a" there is nothing to add and parent stays empty.
    for (const std::string &part : target->parents) {
        target->parent += "/" + part;
    }
    int err = lfs_stat(&fs_instance, target->path.c_str(), &target->info);
    if (err >= 0) {
        return true;
    }
    std::string text = "'" + name_text(given) + "'";
    // LFS_ERR_NOTDIR means a file stands where a directory is needed, so it counts as absent too;
    // other errors keep their number.
    text = err == LFS_ERR_NOENT || err == LFS_ERR_NOTDIR
               ? text + " is not in the image"
               : "can't look up " + text + " in the image (error " + std::to_string(err) +
                     ")";
    std::fprintf(stderr, "error: %s\n", text.c_str());
    if (error != nullptr) {
        *error = text;
    }
    return false;
}
