// The command line: every option with its label, description and default, the
// mutually exclusive action group, and the copy of the parsed values into
// tool_settings. The version text shows the build settings and core limits.
#include "options.h"

#include <cstdio>
#include <iostream>
#include <vector>

#include "build_info.h"
#include "lfs.h"

// Turns the program's arguments into the process-wide settings. Each option is declared as a TCLAP
// argument with its default, registered with one command-line object, parsed, and then copied into
// `tool_settings`, which stays untouched until parsing has succeeded. A version request leaves
// this path: the library calls the custom output object, which prints the build text.
ToolSettings tool_settings;

void print_version_text() {
    std::cout << "imagewright ver. " << IW_BUILD_VERSION << "\n"
              << "Build configuration name: " << IW_BUILD_CONFIG << "\n"
              << "LFS ver. " << LFS_VERSION_TEXT << "\n"
              << "Extra build flags: " << IW_EXTRA_BUILD_FLAGS << "\n"
              << "LFS configuration:\n"
              << "  LFS_NAME_MAX: " << LFS_NAME_MAX << "\n"
              << "  LFS_FILE_MAX: " << LFS_FILE_MAX << "\n"
              << "  LFS_ATTR_MAX: " << LFS_ATTR_MAX << "\n";
    // Flushed at once, because the library ends the process after the version output.
    std::cout.flush();
}

// The parameter goes unused, since the text comes from build macros and not from the command-line
// object.
void CustomOutput::version(TCLAP::CmdLineInterface &) {
    print_version_text();
}

void parse_command_line(int argc, const char *const *argv) {
    // The last argument adds the library's own help and version switches.
    TCLAP::CmdLine cmd("", ' ', IW_BUILD_VERSION, true);
    CustomOutput output;
    // The library keeps this pointer without owning the object, so `output` must live until
    // parsing is over.
    cmd.setOutput(&output);

    TCLAP::ValueArg<std::string> create_arg(
        "c", "create", "create lfs image from a directory", true, "", "pack_dir");
    TCLAP::ValueArg<std::string> unpack_arg(
        "u", "unpack", "unpack lfs image to a directory", true, "", "dest_dir");
    TCLAP::SwitchArg list_arg("l", "list", "list files in lfs image", false);
    TCLAP::UnlabeledValueArg<std::string> image_arg("image_file", "lfs image file", true,
                                                    "", "image_file");
    TCLAP::ValueArg<int32_t> size_arg("s", "size", "fs image size, in bytes", false, 0,
                                      "number");
    TCLAP::ValueArg<int32_t> page_arg("p", "page", "fs page size, in bytes", false, 256,
                                      "number");
    TCLAP::ValueArg<int32_t> block_arg("b", "block", "fs block size, in bytes", false,
                                       4096, "number");
    TCLAP::SwitchArg all_arg("a", "all-files",
                             "when creating an image, include files which are normally "
                             "ignored; currently only applies to '.DS_Store' files and "
                             "'.git' directories",
                             false);
    TCLAP::ValueArg<int32_t> debug_arg(
        "d", "debug", "Debug level. 0 means no debug output.", false, 0, "0-5");
    TCLAP::ValueArg<std::string> from_file_arg(
        "T", "from-file",
        "when creating an image, include paths in from_file instead of scanning pack_dir",
        false, "", "from_file");

    // Matching is by exact text: "0xFF" or "255" fails the parse, so the copy below has just two
    // spellings to tell apart.
    std::vector<std::string> erase_values{"0xff", "0x00"};
    TCLAP::ValuesConstraint<std::string> erase_constraint(erase_values);
    TCLAP::ValueArg<std::string> erase_arg(
        "", "erase-value",
        "byte that erased flash reads: 0xff (NOR, NAND; the default) or 0x00", false,
        "0xff", &erase_constraint);

    // `cmd` stores pointers to the arguments, so each must stay in scope through `parse`.
    cmd.add(erase_arg);
    cmd.add(size_arg);
    cmd.add(page_arg);
    cmd.add(block_arg);
    cmd.add(all_arg);
    cmd.add(debug_arg);
    cmd.add(from_file_arg);
    std::vector<TCLAP::Arg *> actions{&create_arg, &unpack_arg, &list_arg};
    // Exactly one of the three must be given; that is how create and unpack can both be declared
    // as required.
    cmd.xorAdd(actions);
    cmd.add(image_arg);

    cmd.parse(argc, argv);

    ToolSettings &s = tool_settings;
    // Zero or a negative level leaves the initial 0 in place.
    if (debug_arg.getValue() > 0) {
        std::printf("Debug output enabled\n");
        s.debug_level = debug_arg.getValue();
    }
    // At most one branch can match, thanks to the exclusive group, so the order of the tests
    // doesn't matter.
    if (create_arg.isSet()) {
        s.host_dir = create_arg.getValue();
        s.list_file = from_file_arg.getValue();
        s.action = ToolAction::create;
    } else if (unpack_arg.isSet()) {
        s.host_dir = unpack_arg.getValue();
        s.action = ToolAction::unpack;
    } else if (list_arg.isSet()) {
        s.action = ToolAction::list;
    }
    s.image_path = image_arg.getValue();
    // Copied unchecked: `action_create` refuses 0 as not specified and a negative size as invalid.
    s.image_size = size_arg.getValue();
    s.image_block_size = block_arg.getValue();
    s.include_all = all_arg.isSet();
    s.erase_value = erase_arg.getValue() == "0x00" ? 0x00 : 0xff;
}
