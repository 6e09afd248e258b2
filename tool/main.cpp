// Entry of imagewright: parse the command line, run the one chosen action and
// return its result as the exit status.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "list.h"
#include "options.h"
#include "pack.h"
#include "unpack.h"

namespace {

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
    switch (tool_settings.action) {
        case ToolAction::create:
            return action_create();
        case ToolAction::unpack:
            return action_unpack();
        case ToolAction::list:
            return action_list();
        default:
            return 1;
    }
}
