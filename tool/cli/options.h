// The tool's settings, filled once from the command line before an action
// runs, and the command-line definition with the tool's own version output
// and one-line parse failures.
#ifndef IW_OPTIONS_H
#define IW_OPTIONS_H

#include <tclap/CmdLine.h>

#include <cstdint>
#include <string>
#include <vector>

#include "image/device_defaults.h"

// Each action returns the exit status; the helpers it calls return bool (true
// when done, false after their error lines), or pass on the core's negative
// error code unchanged.
enum class ToolAction {
    none = 0,
    create = 1,
    unpack = 2,
    list = 3,
    info = 4,
    check = 5,
    add = 6,
    remove = 7,
    cat = 8,
    scan = 9,
    mount = 10
};

// Block size create uses when none is given.
constexpr int32_t default_block_size = 4096;

struct ToolSettings {
    ToolAction action = ToolAction::none;
    std::string image_path;  // "-": standard input (reading), standard output (create)
    int32_t image_size = 0;  // bytes; 0 means not given
    // Bytes of the image file before the image (a flash dump); nothing else
    // of the file is read or changed.
    uint64_t image_offset = 0;
    bool image_offset_set = false;  // --offset given, 0 included
    std::string image_size_text;    // -s as written, for advice in the same form
    // Bytes; 0 (list, unpack) means: read it from the image's superblock.
    int32_t image_block_size = 0;
    std::string host_dir;   // create, add: tree to pack; unpack: destination
    std::string list_file;  // create, add; empty means scan host_dir; "-" stdin
    bool include_all = false;
    int32_t debug_level = 0;     // above 0 switches on the extra messages
    uint8_t erase_value = 0xff;  // what an erased byte of the RAM flash reads
    bool quiet = false;          // errors only: no per-file lines, no summary
    uint32_t jobs = 0;  // unpack's writers, create's readers; 0: one a core, at most 8

    // The device's file-system configuration; the defaults are the tool's
    // historical values. The three limits go into the superblock on create.
    uint32_t read_size = device_defaults.read_size;
    uint32_t prog_size = device_defaults.prog_size;
    uint32_t cache_size = device_defaults.cache_size;
    uint32_t lookahead_size = device_defaults.lookahead_size;
    int32_t block_cycles = device_defaults.block_cycles;
    uint32_t name_max = 32;
    uint32_t file_max = 2147483647;
    uint32_t attr_max = 1022;

    std::vector<std::string> excludes;  // glob patterns left out of create
    std::string exclude_from;           // file of more patterns; empty: none

    // list, info, check: print one JSON document
    bool json_output = false;
    // list, unpack: the one path of the image to act on; empty means all of it
    std::string entry_path;
    // remove: the file or directory of the image to delete
    std::string remove_path;
    // cat: the file of the image whose bytes go to standard output
    std::string cat_path;
    // create, add: Make-format file naming every host file and directory used
    std::string depfile;
    // mount: the host directory, read-only, and whether to stay in the
    // foreground
    std::string mount_point;
    bool read_only = false;
    bool foreground = false;
    // Whether --erase-value and --prog-size were given: an edit of an image
    // otherwise takes them from the image.
    bool erase_value_given = false;
    bool prog_size_given = false;
};

// The process-wide settings; written only by parse_command_line.
extern ToolSettings tool_settings;

// Threads beside the one that owns the core (unpack's writers, create's
// readers): -j, or by default one a core the tool may run on, at most 8.
unsigned tool_jobs();

// Replaces the library's version output with the tool's eight-line text and
// its failure output with one line naming the argument and a hint.
class CustomOutput : public TCLAP::StdOutput {
  public:
    void version(TCLAP::CmdLineInterface &c) override;
    void failure(TCLAP::CmdLineInterface &c, TCLAP::ArgException &e) override;
};

// Writes the version text to standard output.
void print_version_text();

// The line for a parse failure the library detected, without "error: ".
std::string parse_failure_text(TCLAP::CmdLineInterface &c, const TCLAP::ArgException &e);

// Parses the arguments into tool_settings. Parse failures (two lines on
// standard error, status 1), help and version end the process inside this
// call; set-up errors escape as exceptions.
void parse_command_line(int argc, const char *const *argv);

#endif
