// The command line: every option with its label, description and default, the
// mutually exclusive action group, and the copy of the parsed values into
// tool_settings. Numbers are parsed here so that an empty value means the
// default and every refusal is one line naming the argument.
#include "cli/options.h"

#include <sched.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <thread>
#include <vector>

#include "build_info.h"
#include "cli/number_text.h"
#include "cli/option_scan.h"
#include "lfs.h"

// Starts with the defaults written in ToolSettings. parse_command_line passes several of these
// fields back in as fallbacks, so they must still hold their defaults when it runs.
ToolSettings tool_settings;

// A number given with -j is returned as it is, even above 8; the limit of 8 applies to the default
// alone. Zero in `jobs` means that none was given.
unsigned tool_jobs() {
    if (tool_settings.jobs != 0) {
        return tool_settings.jobs;
    }
    cpu_set_t cpus;
    unsigned count = 1;
    // The affinity mask counts the cores this process may run on, which can be fewer than the
    // machine has. If the call fails, as it can when the machine has more cores than the set
    // holds, the library's count is used; that may be 0 for unknown, and then `count` stays 1.
    if (sched_getaffinity(0, sizeof(cpus), &cpus) == 0 && CPU_COUNT(&cpus) > 0) {
        count = (unsigned)CPU_COUNT(&cpus);
    } else if (std::thread::hardware_concurrency() > 0) {
        count = std::thread::hardware_concurrency();
    }
    return count < 8 ? count : 8;
}

namespace {

using TextArg = TCLAP::ValueArg<std::string>;

// Callers rely on this not returning: they go on as if the value were good. std::exit does not
// destroy the locals of the functions still running, so nothing that needs a destructor may be
// pending here.
[[noreturn]] void fail_parse(const std::string &line) {
    std::cerr << "error: " << line << "\nTry 'imagewright --help'.\n";
    std::cerr.flush();
    std::exit(1);
}

// The letter is preferred when there is one, so messages say "-s" for size but "--read-size" for
// an option without a letter.
std::string arg_name(const TCLAP::Arg &arg) {
    return arg.getFlag().empty() ? "--" + arg.getName() : "-" + arg.getFlag();
}

// A byte count given to `arg`, or `fallback` when it is absent or empty.
uint64_t size_value(const TextArg &arg, uint64_t fallback, uint64_t max) {
    // An option given with an empty value, such as "--size=", counts as absent here. The fallback
    // is returned without being compared with `max`.
    const std::string &text = arg.getValue();
    if (!arg.isSet() || text.empty()) {
        return fallback;
    }
    uint64_t value = 0;
    std::string problem;
    // A refusal ends the process with a line made of the option, the text as typed and the
    // parser's reason, so a return from this function means a usable value.
    if (!parse_size(text, max, &value, &problem)) {
        fail_parse(arg_name(arg) + " '" + text + "': " + problem);
    }
    return value;
}

// Works as size_value does, for signed numbers with a lower bound. The fallback is not checked
// against the range, so a caller can pass one outside it as a mark for "not given", as is done for
// the jobs.
int64_t integer_value(const TextArg &arg, int64_t fallback, int64_t min, int64_t max) {
    const std::string &text = arg.getValue();
    if (!arg.isSet() || text.empty()) {
        return fallback;
    }
    int64_t value = 0;
    std::string problem;
    if (!parse_integer(text, min, max, &value, &problem)) {
        fail_parse(arg_name(arg) + " '" + text + "': " + problem);
    }
    return value;
}

// The page size has no effect: any size or integer is taken, as it always was.
void page_value(const TextArg &arg) {
    int64_t ignored = 0;
    std::string problem;
    // The text is tried as a signed integer first, which admits negative numbers, and then as a
    // size, which admits forms such as "4K". Only text that fails both ends the process, inside
    // size_value; the number itself is dropped either way.
    if (arg.isSet() &&
        !parse_integer(arg.getValue(), INT64_MIN, INT64_MAX, &ignored, &problem)) {
        size_value(arg, 256, UINT64_MAX);
    }
}

// A text shorter than the prefix gives false: compare then looks at the shorter piece, which
// cannot be equal. No length check is needed before the call.
bool starts_with(const std::string &text, const std::string &prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// "--" on the command line: what follows it is never an option.
bool has_end_of_options(int argc, const char *const *argv) {
    for (int i = 1; i < argc; i++) {
        if (std::string(argv[i]) == "--") {
            return true;
        }
    }
    return false;
}

// Which actions use an option, one bit per ToolAction.
constexpr unsigned use(ToolAction action) {
    // The bit number is the enum value, so create (1) gives 2 and mount (10) gives 1024. `none`
    // would give 1, a bit that no mask below contains.
    return 1u << (unsigned)action;
}
constexpr unsigned packing = use(ToolAction::create) | use(ToolAction::add);
constexpr unsigned reading = use(ToolAction::unpack) | use(ToolAction::list) |
                             use(ToolAction::info) | use(ToolAction::check) |
                             use(ToolAction::cat);
constexpr unsigned writing = packing | use(ToolAction::remove);
// Covers bits 1 to 10, so a row with this mask refuses nothing and only records that the option
// was considered. A new action has to be added here, or the rows with this mask would refuse their
// options for it.
constexpr unsigned every_action =
    writing | reading | use(ToolAction::scan) | use(ToolAction::mount);

// Every option an action does not use is refused, so nothing given is
// silently ignored: one row per option (one without a row is taken by every
// action). `why` replaces the list of the actions that take it.
struct OptionUse {
    const char *name;  // long name
    unsigned actions;
    const char *why;
};
// Names are compared as text with those given to the arguments in parse_command_line. A name
// spelled differently here matches no argument, and its option would be accepted by every action
// without notice.
const OptionUse option_uses[] = {
    {"size", use(ToolAction::create) | reading, "the image keeps its size"},
    {"page", every_action, nullptr},
    {"block", every_action, nullptr},
    {"all-files", packing, nullptr},
    {"debug", every_action, nullptr},
    {"from-file", packing, nullptr},
    {"quiet", every_action, nullptr},
    {"erase-value", writing | use(ToolAction::mount), nullptr},
    {"read-size", every_action, nullptr},
    {"prog-size", every_action, nullptr},
    {"cache-size", every_action, nullptr},
    {"lookahead-size", every_action, nullptr},
    {"block-cycles", every_action, nullptr},
    {"name-max", use(ToolAction::create), nullptr},
    {"file-max", use(ToolAction::create), nullptr},
    {"attr-max", use(ToolAction::create), nullptr},
    {"exclude", packing, nullptr},
    {"exclude-from", packing, nullptr},
    {"json",
     use(ToolAction::list) | use(ToolAction::info) | use(ToolAction::check) |
         use(ToolAction::scan),
     nullptr},
    {"path", use(ToolAction::list) | use(ToolAction::unpack), nullptr},
    {"offset", every_action, nullptr},
    {"depfile", packing, nullptr},
    {"jobs", use(ToolAction::unpack) | packing, nullptr},
    {"read-only", use(ToolAction::mount), nullptr},
    {"options", use(ToolAction::mount), nullptr},
    {"foreground", use(ToolAction::mount), nullptr},
};

const char *action_word(ToolAction action) {
    // Indexed by the value of ToolAction, so the words must stay in the order of the enum, with
    // "none" at 0.
    static const char *const words[] = {"none", "create", "unpack", "list",
                                        "info", "check",  "add",    "remove",
                                        "cat",  "scan",   "mount"};
    return words[(unsigned)action];
}

// "list, info and check" for the actions in `actions`.
std::string action_words(unsigned actions) {
    std::vector<std::string> words;
    // The loop runs over the enum values from create to mount and so relies on their being
    // consecutive. The words come out in enum order, whatever order the mask was written in.
    for (unsigned a = (unsigned)ToolAction::create; a <= (unsigned)ToolAction::mount;
         a++) {
        if ((actions & (1u << a)) != 0) {
            words.push_back(action_word((ToolAction)a));
        }
    }
    std::string text;
    for (size_t i = 0; i < words.size(); i++) {
        // The first word gets nothing before it, the last one " and ", those between ", ". The two
        // bits of `packing` give "create and add"; a single word stands alone.
        text += (i == 0 ? "" : i + 1 == words.size() ? " and " : ", ") + words[i];
    }
    return text;
}

// False after one line naming the first option given that the action does
// not use.
bool options_fit_action(TCLAP::CmdLine &cmd, ToolAction action) {
    // The order of the table, not of the command line, decides which option is named when several
    // do not fit.
    for (const OptionUse &u : option_uses) {
        if ((u.actions & use(action)) != 0) {
            continue;
        }
        for (const TCLAP::Arg *arg : cmd.getArgList()) {
            if (arg->getName() == u.name && arg->isSet()) {
                // With list and --depfile the line reads "error: list does not take --depfile (it
                // goes with create and add)". The temporary strings behind the c_str() calls live
                // until the whole call is done.
                std::fprintf(stderr, "error: %s does not take %s (%s)\n",
                             action_word(action), arg_name(*arg).c_str(),
                             u.why != nullptr
                                 ? u.why
                                 : ("it goes with " + action_words(u.actions)).c_str());
                return false;
            }
        }
    }
    return true;
}

// The options the library knows, for the first look at the arguments.
std::vector<KnownOption> known_options(TCLAP::CmdLine &cmd,
                                       const TCLAP::Arg &positional) {
    std::vector<KnownOption> known;
    for (const TCLAP::Arg *arg : cmd.getArgList()) {
        // The image file is no option, and the library's entry for ignoring the rest is handled by
        // scan_options itself, which stops at "--" and "--ignore_rest". What remains includes the
        // library's own help and version switches, so these are not reported as unknown.
        if (arg != &positional && arg->getName() != TCLAP::Arg::ignoreNameString()) {
            known.push_back({arg->getFlag(), arg->getName(), arg->isValueRequired()});
        }
    }
    return known;
}

}  // namespace

void print_version_text() {
    std::cout << "imagewright ver. " << IW_BUILD_VERSION << "\n"
              << "Build configuration name: " << IW_BUILD_CONFIG << "\n"
              << "LFS ver. " << LFS_VERSION_TEXT << "\n"
              << "Extra build flags: " << IW_EXTRA_BUILD_FLAGS << "\n"
              << "LFS configuration:\n"
              << "  LFS_NAME_MAX: " << LFS_NAME_MAX << "\n"
              << "  LFS_FILE_MAX: " << LFS_FILE_MAX << "\n"
              << "  LFS_ATTR_MAX: " << LFS_ATTR_MAX << "\n";
    std::cout.flush();
}

// The interface argument is not needed, since the text is built from compile-time constants.
void CustomOutput::version(TCLAP::CmdLineInterface &) {
    print_version_text();
}

// Turns the library's wording into the tool's by matching the start or a part of its messages, so
// these tests depend on the library's exact texts. The order matters: the cases about actions and
// the image file come first, because the argument named in the exception would not help there.
std::string parse_failure_text(TCLAP::CmdLineInterface &c, const TCLAP::ArgException &e) {
    std::string error = e.error();
    int actions = 0;
    for (const TCLAP::Arg *arg : c.getArgList()) {
        const std::string &name = arg->getName();
        // The same ten names as in the group that parse_command_line hands to xorAdd; an action
        // added there must be added here and to the message below. The count separates a missing
        // action from a missing image file.
        if ((name == "create" || name == "unpack" || name == "list" || name == "info" ||
             name == "check" || name == "add" || name == "remove" || name == "cat" ||
             name == "scan" || name == "mount") &&
            arg->isSet()) {
            actions++;
        }
    }
    // The library reports a missing action and a missing image file alike as a required argument.
    // With no action set, the action is what to ask for; with exactly one set, as in "-l" alone,
    // the image file is the required argument left, and the next test says so.
    bool missing = starts_with(error, "Required argument");
    if ((missing && actions != 1) ||
        error.find("Mutually exclusive") != std::string::npos) {
        return "give exactly one of -c, -u, -l, -i, --check, -A, --remove, --cat, "
               "--scan, -m";
    }
    if (missing) {
        return "no image file given";
    }
    std::string id = e.argId();
    const std::string prefix = "Argument: ";
    if (starts_with(id, prefix)) {
        id = id.substr(prefix.size());
    }
    // A long-only option shows as " (--name)".
    size_t open = id.find_first_not_of(' ');
    // For " (--json)", 9 characters long, `open` is 1 and the 6 characters from 2 are kept:
    // "--json". An id that starts with its letter, such as "-s (--size)", is left whole. The npos
    // test comes first, so an empty or blank id is never indexed.
    if (open != std::string::npos && id[open] == '(' && id.back() == ')') {
        id = id.substr(open + 1, id.size() - open - 2);
    }
    // This happens, for example, when a second file name follows the image file: no argument is
    // left to take it.
    if (starts_with(error, "Couldn't find match for argument")) {
        return "unknown argument '" + id + "'";
    }
    // The message is about to follow "id: ", so it goes on in lower case. The emptiness test
    // guards error[0], and the cast keeps a negative char out of tolower, where it would be
    // undefined.
    if (!error.empty()) {
        error[0] = (char)std::tolower((unsigned char)error[0]);
    }
    return id == "undefined" ? error : id + ": " + error;
}

// Ends the process, so control does not go back to the library and cmd.parse never returns after a
// failure.
void CustomOutput::failure(TCLAP::CmdLineInterface &c, TCLAP::ArgException &e) {
    fail_parse(parse_failure_text(c, e));
}

// Works in fixed stages: declare the arguments, register them, check and split the raw tokens, let
// the library parse, then copy and check the values. Each refusal ends the process, so a caller
// that gets control back has complete settings.
void parse_command_line(int argc, const char *const *argv) {
    // The last argument makes the library add its --help and --version switches.
    TCLAP::CmdLine cmd("", ' ', IW_BUILD_VERSION, true);
    CustomOutput output;
    // The library keeps only the pointer, so `output` must live until parsing is over, and it must
    // be set before cmd.parse for failures to take the tool's form.
    cmd.setOutput(&output);

    TextArg create_arg("c", "create", "create lfs image from a directory", true, "",
                       "pack_dir");
    TextArg unpack_arg("u", "unpack", "unpack lfs image to a directory", true, "",
                       "dest_dir");
    TCLAP::SwitchArg list_arg("l", "list", "list files in lfs image", false);
    TCLAP::UnlabeledValueArg<std::string> image_arg("image_file", "lfs image file", true,
                                                    "", "image_file");
    TextArg size_arg(
        "s", "size",
        "fs image size, in bytes (0x for hexadecimal; suffix K, M, G or "
        "KiB, MiB, GiB); required for create; list and unpack: default the file's "
        "length",
        false, "", "number");
    TextArg page_arg("p", "page",
                     "fs page size, in bytes; any integer is accepted, it has no effect "
                     "(default 256)",
                     false, "", "number");
    TextArg block_arg("b", "block",
                      "fs block size, in bytes; create: default 4096; the other actions: "
                      "default read from the image",
                      false, "", "number");
    TCLAP::SwitchArg all_arg("a", "all-files",
                             "when creating or adding, include files which are normally "
                             "ignored: '.DS_Store', '.git', '.gitignore' and "
                             "'.gitmodules'",
                             false);
    TextArg debug_arg("d", "debug", "Debug level. 0 means no debug output.", false, "",
                      "0-5");
    TextArg from_file_arg(
        "T", "from-file",
        "when creating an image, include paths in from_file instead of scanning "
        "pack_dir; - reads them from standard input",
        false, "", "from_file");
    TCLAP::SwitchArg quiet_arg(
        "q", "quiet", "print errors only (no per-file lines, no summary)", false);
    std::vector<std::string> erase_values{"0xff", "0x00"};
    // Only these two texts get through the parse, which is why the copy below can compare with
    // "0x00" alone and take everything else as 0xff. The argument holds a pointer to the
    // constraint, so both stay in this scope.
    TCLAP::ValuesConstraint<std::string> erase_constraint(erase_values);
    TextArg erase_arg("", "erase-value",
                      "byte that erased flash reads: 0xff (NOR, NAND; the default) or "
                      "0x00",
                      false, "0xff", &erase_constraint);
    TextArg read_arg("", "read-size", "device read size, in bytes (default 64)", false,
                     "", "number");
    TextArg prog_arg("", "prog-size", "device program size, in bytes (default 64)", false,
                     "", "number");
    TextArg cache_arg("", "cache-size", "cache size, in bytes (default 64)", false, "",
                      "number");
    TextArg lookahead_arg("", "lookahead-size",
                          "lookahead bitmap size, in bytes (default 64)", false, "",
                          "number");
    TextArg cycles_arg("", "block-cycles",
                       "erase cycles before metadata moves; -1 disables (default 16)",
                       false, "", "number");
    TextArg name_max_arg(
        "", "name-max", "longest file name, in bytes, recorded in the image (default 32)",
        false, "", "number");
    TextArg file_max_arg("", "file-max",
                         "largest file, in bytes, recorded in the image (default "
                         "2147483647)",
                         false, "", "number");
    TextArg attr_max_arg("", "attr-max",
                         "largest attribute, in bytes, recorded in the image (default "
                         "1022)",
                         false, "", "number");
    // Each use adds one more pattern to a list; the single-value arguments around it are refused
    // by the library when given twice.
    TCLAP::MultiArg<std::string> exclude_arg(
        "", "exclude",
        "when creating an image, leave out entries whose path in the image or whose "
        "name matches this shell pattern (repeatable)",
        false, "pattern");
    TextArg exclude_from_arg("", "exclude-from",
                             "when creating an image, read more exclude patterns from "
                             "this file, one per line",
                             false, "", "file");

    // Inspecting actions and their options (info, check, --json, --path).
    TCLAP::SwitchArg info_arg("i", "info",
                              "show the image's geometry, usage and block map", false);
    TCLAP::SwitchArg check_arg("", "check", "check the image without changing it", false);
    TCLAP::SwitchArg json_arg(
        "", "json", "with list, info, check or scan: print one JSON document", false);
    TCLAP::ValueArg<std::string> path_arg(
        "", "path", "with list or unpack: only this file or directory of the image",
        false, "", "image_path");
    // Editing actions on an existing image.
    TextArg add_arg("A", "add",
                    "add a directory (or with -T the files it lists) to an existing "
                    "image, as create packs it",
                    true, "", "host_dir");
    TextArg remove_arg("", "remove",
                       "remove a file or a whole directory from an existing image", true,
                       "", "image_path");
    // Images inside larger files, streams, and builds that track inputs.
    TextArg cat_arg("", "cat", "write one file of the image to standard output", true, "",
                    "image_path");
    TCLAP::SwitchArg scan_arg("", "scan",
                              "list every file-system image found in image_file (such "
                              "as a flash dump) with its geometry",
                              false);
    TextArg offset_arg("", "offset",
                       "the image starts this many bytes into image_file; the rest "
                       "of the file is neither read nor changed",
                       false, "", "number");
    TextArg depfile_arg("", "depfile",
                        "with create or add: write a Make-format dependency file "
                        "naming every host file and directory packed",
                        false, "", "file");
    TextArg jobs_arg("j", "jobs",
                     "when unpacking, write host files with this many threads; when "
                     "creating or adding, read them ahead with this many (default: the "
                     "cores, at most 8)",
                     false, "", "number");
    // Mounting the image as a host directory.
    TextArg mount_arg("m", "mount",
                      "mount the image on a host directory to edit it there; unmount "
                      "with fusermount3 -u",
                      true, "", "mountpoint");
    TCLAP::SwitchArg read_only_arg("", "read-only", "with mount: refuse every change",
                                   false);
    TextArg mount_options_arg("o", "options", "with mount: ro (the same as --read-only)",
                              false, "", "ro");
    TCLAP::SwitchArg foreground_arg(
        "f", "foreground", "with mount: stay in the foreground until unmounted", false);
    // The library stores pointers to these locals, and their values are read from them to the end
    // of this function. An argument declared but not added would be unknown to both scan_options
    // and the parse.
    for (TCLAP::Arg *arg :
         std::vector<TCLAP::Arg *>{&offset_arg, &depfile_arg, &read_only_arg,
                                   &mount_options_arg, &foreground_arg, &jobs_arg}) {
        cmd.add(arg);
    }
    for (TCLAP::Arg *arg : std::vector<TCLAP::Arg *>{
             &size_arg,    &page_arg,         &block_arg,    &all_arg,
             &debug_arg,   &from_file_arg,    &quiet_arg,    &erase_arg,
             &read_arg,    &prog_arg,         &cache_arg,    &lookahead_arg,
             &cycles_arg,  &name_max_arg,     &file_max_arg, &attr_max_arg,
             &exclude_arg, &exclude_from_arg, &json_arg,     &path_arg}) {
        cmd.add(arg);
    }
    // Exactly one of these must be given, which the library enforces. The chain of tests that sets
    // s.action must have a branch for each of them.
    std::vector<TCLAP::Arg *> actions{&create_arg, &unpack_arg, &list_arg,   &info_arg,
                                      &check_arg,  &add_arg,    &remove_arg, &cat_arg,
                                      &scan_arg,   &mount_arg};
    cmd.xorAdd(actions);
    cmd.add(image_arg);

    // A copy, because scan_options rewrites the tokens; argv stays as typed for
    // has_end_of_options.
    std::vector<std::string> args(argv, argv + argc);
    std::string problem;
    // Has to come after all the arguments are added, since the known options are read from `cmd`,
    // and before the parse, which needs "--name=value" already split in two.
    if (!scan_options(known_options(cmd, image_arg), args, &problem)) {
        fail_parse(problem);
    }
    cmd.parse(args);

    ToolSettings &s = tool_settings;
    s.image_path = image_arg.getValue();
    // An unknown option is never taken for the image file; a lone "-" is the
    // standard stream.
    if (starts_with(s.image_path, "-") && s.image_path != "-" &&
        !has_end_of_options(argc, argv)) {
        // For "-x.img" the advice is "./-x.img", which no longer starts with a dash, or the bare
        // name after "--".
        fail_parse("unknown argument '" + s.image_path +
                   "' (an image file of that name is given as ./" + s.image_path +
                   " or after --)");
    }
    // From here on the values are checked one after another, so with several bad numbers the first
    // in this sequence is the one reported. The debug level is acted on further down.
    int32_t debug = (int32_t)integer_value(debug_arg, 0, INT32_MIN, INT32_MAX);
    page_value(page_arg);
    // The maximum passed in is that of the field's type, so the cast loses nothing; the other
    // sizes below follow the same rule.
    s.image_size = (int32_t)size_value(size_arg, 0, INT32_MAX);
    s.image_size_text = size_arg.getValue();
    // The limit is the signed maximum although the field is unsigned, so the offset also fits a
    // signed 64-bit file position.
    s.image_offset = size_value(offset_arg, 0, INT64_MAX);
    // Tells "--offset 0" from no offset, which both leave 0 in image_offset. An empty value counts
    // as not given, in step with size_value.
    s.image_offset_set = offset_arg.isSet() && !offset_arg.getValue().empty();
    s.depfile = depfile_arg.getValue();
    // The fallback 0 lies outside the range 1 to 64 and is what tool_jobs takes as "not given".
    s.jobs = (uint32_t)integer_value(jobs_arg, 0, 1, 64);
    // Without -b, create gets 4096 and every other action 0, the mark for reading the size from
    // the image.
    s.image_block_size = (int32_t)size_value(
        block_arg, create_arg.isSet() ? default_block_size : 0, INT32_MAX);
    // Since 0 has that meaning, a typed "-b 0" must be refused here, or it would pass as not
    // given. The first two tests leave the absent and the empty option alone.
    if (block_arg.isSet() && !block_arg.getValue().empty() && s.image_block_size == 0) {
        fail_parse("-b '" + block_arg.getValue() + "': a block size must be positive");
    }
    // The fallback is the field's own present value, so an absent or empty option leaves the
    // default from ToolSettings; the same goes for the settings that follow.
    s.read_size = (uint32_t)size_value(read_arg, s.read_size, UINT32_MAX);
    s.prog_size = (uint32_t)size_value(prog_arg, s.prog_size, UINT32_MAX);
    s.cache_size = (uint32_t)size_value(cache_arg, s.cache_size, UINT32_MAX);
    s.lookahead_size = (uint32_t)size_value(lookahead_arg, s.lookahead_size, UINT32_MAX);
    // Parsed as a signed integer rather than a size because -1 has a meaning here.
    s.block_cycles =
        (int32_t)integer_value(cycles_arg, s.block_cycles, INT32_MIN, INT32_MAX);
    s.name_max = (uint32_t)size_value(name_max_arg, s.name_max, UINT32_MAX);
    s.file_max = (uint32_t)size_value(file_max_arg, s.file_max, UINT32_MAX);
    s.attr_max = (uint32_t)size_value(attr_max_arg, s.attr_max, UINT32_MAX);

    // Zero and negative levels are accepted and leave debug_level at 0; a number above 5 is stored
    // as given.
    if (debug > 0) {
        // Not among the bytes of an image or file sent to standard output.
        bool data_out = cat_arg.isSet() || (create_arg.isSet() && s.image_path == "-");
        std::fprintf(data_out ? stderr : stdout, "Debug output enabled\n");
        s.debug_level = debug;
    }
    // The library has made sure that just one of these is set, so the order of the tests does not
    // matter. A list file is copied for create and add alone; for another action
    // options_fit_action refuses it at the end.
    if (create_arg.isSet()) {
        s.host_dir = create_arg.getValue();
        s.list_file = from_file_arg.getValue();
        s.action = ToolAction::create;
    } else if (unpack_arg.isSet()) {
        s.host_dir = unpack_arg.getValue();
        s.action = ToolAction::unpack;
    } else if (list_arg.isSet()) {
        s.action = ToolAction::list;
    } else if (info_arg.isSet()) {
        s.action = ToolAction::info;
    } else if (check_arg.isSet()) {
        s.action = ToolAction::check;
    } else if (add_arg.isSet()) {
        s.host_dir = add_arg.getValue();
        s.list_file = from_file_arg.getValue();
        s.action = ToolAction::add;
    } else if (remove_arg.isSet()) {
        s.remove_path = remove_arg.getValue();
        s.action = ToolAction::remove;
    } else if (cat_arg.isSet()) {
        s.cat_path = cat_arg.getValue();
        s.action = ToolAction::cat;
    } else if (scan_arg.isSet()) {
        s.action = ToolAction::scan;
    } else if (mount_arg.isSet()) {
        s.mount_point = mount_arg.getValue();
        s.action = ToolAction::mount;
    }
    // The isSet test is needed because the value of an absent option is empty, which also differs
    // from "ro".
    if (mount_options_arg.isSet() && mount_options_arg.getValue() != "ro") {
        fail_parse("-o '" + mount_options_arg.getValue() +
                   "': the one mount option is ro");
    }
    // After the check above, a set -o can only mean ro, so its presence is enough.
    s.read_only = read_only_arg.isSet() || mount_options_arg.isSet();
    s.foreground = foreground_arg.isSet();
    // The argument has a default of "0xff", so its value cannot show whether the user chose it;
    // this flag does.
    s.erase_value_given = erase_arg.isSet();
    // An empty value does not count, because size_value has then kept the default.
    s.prog_size_given = prog_arg.isSet() && !prog_arg.getValue().empty();
    s.json_output = json_arg.isSet();
    s.entry_path = path_arg.getValue();
    s.include_all = all_arg.isSet();
    s.quiet = quiet_arg.isSet();
    s.erase_value = erase_arg.getValue() == "0x00" ? 0x00 : 0xff;
    s.excludes = exclude_arg.getValue();
    s.exclude_from = exclude_from_arg.getValue();
    // Must come after s.action is set, since the table is looked up by action. It goes by
    // presence, so even an option with an empty value is refused. The line is already printed by
    // then, hence the plain exit without the hint about --help.
    if (!options_fit_action(cmd, s.action)) {
        std::exit(1);
    }
}
