// Entry of imagewright: parse the command line, run the one chosen action and
// return its result as the exit status.
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "actions/cat.h"
#include "actions/check.h"
#include "actions/edit.h"
#include "actions/info.h"
#include "actions/json_list.h"
#include "actions/list.h"
#include "actions/pack.h"
#include "actions/scan.h"
#include "actions/unpack.h"
#include "cli/options.h"
#include "image/data_stream.h"
#include "image/flash.h"
#include "mount/mount.h"
#include "read/examine.h"

namespace {

int run_action() {
    switch (tool_settings.action) {
        case ToolAction::create:
            return action_create();
        case ToolAction::unpack:
            return action_unpack();
        case ToolAction::list:
            return tool_settings.json_output ? action_list_json() : action_list();
        case ToolAction::info:
            return action_info();
        case ToolAction::check:
            return action_check();
        case ToolAction::add:
            return action_add();
        case ToolAction::remove:
            return action_remove();
        case ToolAction::cat:
            return action_cat();
        case ToolAction::scan:
            return action_scan();
        case ToolAction::mount:
            return action_mount();
        default:
            return 1;
    }
}

#ifdef LFS_COUNTERS
// A counting build reports the core's counters of the action on standard
// error, with the metadata bytes of the image (mounted once more to measure).
void report_counters() {
    const struct lfs_counters c = lfs_counters;
    uint64_t metadata = 0;
    if (lfs_mount(&fs_instance, &fs_config) == 0) {
        metadata = lfs_counters_metadata_bytes(&fs_instance);
        lfs_unmount(&fs_instance);
    }
    std::fprintf(stderr,
                 "counters: crc_bytes %" PRIu64 " crc_calls %" PRIu64
                 " fetch_scans %" PRIu64 " lookups %" PRIu64 " commits %" PRIu64
                 " metadata_bytes %" PRIu64 "\n",
                 c.crc_bytes, c.crc_calls, c.fetch_scans, c.lookups, c.commits, metadata);
}
#endif

// Runs as the process ends, by any path: the command-line library exits by
// itself after help, version and parse failures. Output that did not reach
// standard output makes the run a failure.
void check_stdout_at_exit() {
    bool flushed = std::fflush(stdout) == 0;
    int saved = errno;
    if (!flushed || std::ferror(stdout)) {
        std::fprintf(stderr, "error: can't write standard output%s%s\n",
                     flushed ? "" : ": ", flushed ? "" : std::strerror(saved));
        std::_Exit(1);
    }
}

}  // namespace

int main(int argc, char **argv) {
    std::atexit(check_stdout_at_exit);
    // Only parsing runs under this guard; the library ends the process itself
    // on parse failures, help and version.
    try {
        parse_command_line(argc, argv);
    } catch (...) {
        std::fprintf(stderr, "Invalid arguments\n");
        return 1;
    }
    if (!tool_settings.depfile.empty() && tool_settings.image_path == "-") {
        std::fprintf(stderr,
                     "error: --depfile needs an image file (a rule names a file, "
                     "not standard output)\n");
        return 1;
    }
    // An image written to standard output owns it from the start: every
    // message, the summary included, goes to standard error.
    if (tool_settings.action == ToolAction::create && tool_settings.image_path == "-" &&
        claim_stdout_for_data() < 0) {
        return 1;
    }
    int status = run_action();
#ifdef LFS_COUNTERS
    report_counters();
#endif
    return status;
}
