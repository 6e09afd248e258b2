// The first look at the command line, before the parsing library sees it:
// every option token is checked against the known options (an unknown one is
// named, with the nearest long option as a hint), and "--name=value" is split
// into the two tokens the library takes.
#ifndef IW_OPTION_SCAN_H
#define IW_OPTION_SCAN_H

#include <string>
#include <vector>

struct KnownOption {
    std::string flag;  // one letter, or empty
    std::string name;  // long name without "--", or empty
    bool takes_value = false;
};

// Checks and rewrites `args` (args[0] is the program name). Scanning stops
// at "--" or "--ignore_rest"; the token after an option that takes a value
// is its value, whatever it looks like. False with *problem set to the line
// to print (without "error: ") at the first token that names no option.
bool scan_options(const std::vector<KnownOption> &known, std::vector<std::string> &args,
                  std::string *problem);

// The long option nearest to `name` (no dashes) by edit distance, or of
// which `name` is the start; empty when none is close.
std::string nearest_long_option(const std::vector<KnownOption> &known,
                                const std::string &name);

#endif
