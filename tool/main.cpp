// Entry of imagewright: parse the command line, run the one chosen action and
// return its result as the exit status.
#include <cstdio>

#include "check.h"
#include "info.h"
#include "inspect.h"
#include "json_list.h"
#include "list.h"
#include "options.h"
#include "pack.h"
#include "unpack.h"

int main(int argc, char **argv) {
    // Only parsing runs under this guard; the library ends the process itself
    // on parse failures, help and version.
    try {
        parse_command_line(argc, argv);
    } catch (...) {
        std::fprintf(stderr, "Invalid arguments\n");
        return 1;
    }
    if (!inspect_options_fit_action()) {
        return 1;
    }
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
        default:
            return 1;
    }
}
