// The create action: a host tree (or the files a list file names) packed into
// a new image, with modification times in the attributes `t` and `c`.
#ifndef IW_PACK_H
#define IW_PACK_H

#include <cstdint>
#include <string>

#include "actions/pack_plan.h"

// Source of the root's creation time; tests replace it to pin image bytes.
extern int64_t (*create_clock)();

int action_create();

// Core calls that packing made with a path, each a lookup from the root;
// cost tests bound them per file packed.
extern uint64_t pack_path_lookups;

// When set, every entry stamps each directory on its path as it is added,
// and every time attribute takes a commit of its own: the longer sequence
// packing keeps for paths not in the plain spelling. Tests set it to compare
// the file systems both sequences make.
extern bool pack_stamps_each_entry;

// What create and add share, on the mounted instance.

// The plan of host_dir (or of list_file) with the settings' ignored names and
// exclusions, checked against the name and file limits of the settings.
// False after the lines that say why.
bool plan_pack_source(PackPlan &plan);

// Packs the plan's entries as create does, then stamps the root with the
// creation time. 0, or 1 after the error lines (packing stops at the first
// entry that finds no space, and in list mode at the first failure).
int pack_entries(const PackPlan &plan, bool from_list);

// Stores the creation time (the clock, or SOURCE_DATE_EPOCH) in 8 bytes as
// the root's `t` and `c`. False after an error line, also when
// SOURCE_DATE_EPOCH is not a number of seconds.
bool stamp_creation_time();

// The path that first found no space during the last packing, or nullptr.
const std::string *pack_no_space_path();

// Create's summary line for the mounted image, with these counts.
void print_pack_summary(uint64_t files, uint64_t directories, uint64_t content_bytes);

#endif
