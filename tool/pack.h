// The create action: a host tree (or the files a list file names) packed into
// a new image, with modification times in the attributes `t` and `c`.
#ifndef IW_PACK_H
#define IW_PACK_H

#include <cstdint>
#include <string>

// Source of the root's creation time; tests replace it to pin image bytes.
extern int64_t (*create_clock)();

int action_create();

// Adds one host file with its parent directories and times to the mounted
// image. False after the error lines.
bool add_file(const std::string &image_path, const std::string &host_path);

#endif
