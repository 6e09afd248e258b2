// The info action: the image's format, geometry, limits, usage, contents and
// a map of its blocks, as text or one JSON document.
#ifndef IW_INFO_H
#define IW_INFO_H

#include <string>

#include "read/examine.h"

// One character per block: 'S' the superblock pair, 'm' other metadata, 'd'
// file data, '.' free.
std::string block_map_text(const BlockUse &use);

int action_info();

#endif
