// The tool's settings, filled once from the command line before an action
// runs, and the command-line definition with the tool's own version output.
#ifndef IW_OPTIONS_H
#define IW_OPTIONS_H

#include <tclap/CmdLine.h>

#include <cstdint>
#include <string>

enum class ToolAction { none = 0, create = 1, unpack = 2, list = 3 };

struct ToolSettings {
    ToolAction action = ToolAction::none;
    std::string image_path;
    int32_t image_size = 0;        // bytes; 0 means not given
    int32_t image_block_size = 0;  // bytes
    std::string host_dir;          // create: tree to pack; unpack: destination
    std::string list_file;         // create only; empty means scan host_dir
    bool include_all = false;
    int32_t debug_level = 0;     // above 0 switches on the extra messages
    uint8_t erase_value = 0xff;  // what an erased byte of the RAM flash reads
};

// The process-wide settings; written only by parse_command_line.
extern ToolSettings tool_settings;

// Replaces the library's version output with the tool's eight-line text.
class CustomOutput : public TCLAP::StdOutput {
  public:
    void version(TCLAP::CmdLineInterface &c) override;
};

// Writes the version text to standard output.
void print_version_text();

// Parses the arguments into tool_settings. Parse failures, help and version
// end the process inside this call; set-up errors escape as exceptions.
void parse_command_line(int argc, const char *const *argv);

#endif
