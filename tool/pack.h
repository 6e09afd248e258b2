// The create action: a host tree (or the files a list file names) packed into
// a new image, with modification times in the attributes `t` and `c`.
#ifndef IW_PACK_H
#define IW_PACK_H

#include <cstdint>
#include <cstdio>
#include <string>

// Source of the root's creation time; tests replace it to pin image bytes.
extern int64_t (*create_clock)();

int action_create();

// Packs the host directory base + image_dir ("/" for the top, always ending
// in "/") in bytewise name order. 0, or 1 when a file could not be added.
int pack_directory(const std::string &base, const std::string &image_dir);
int pack_from_list(const std::string &host_dir, const std::string &list_file);
// Next line of `list` into `line`, line end included; its length, or -1 at
// the end of the input.
long read_list_line(FILE *list, std::string &line);
// Adds one host file with its parent directories and times. 0 or 1.
int add_file(const std::string &image_path, const std::string &host_path);

#endif
