// Option tokens: "--name", "--name=value" and groups of one-letter switches
// ("-lq"), of which only the last may take a value (from the next token).
#include "cli/option_scan.h"

#include <algorithm>

namespace {

// Edits (insert, delete, change, swap of neighbours) from `a` to `b`.
size_t edit_distance(const std::string &a, const std::string &b) {
    // Entry d[i][j] is the cost between the first i characters of `a` and the first j of `b`. Row
    // 0 and column 0 stand for an empty prefix, so either string may be empty.
    std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
    for (size_t i = 0; i <= a.size(); i++) {
        d[i][0] = i;
    }
    for (size_t j = 0; j <= b.size(); j++) {
        d[0][j] = j;
    }
    for (size_t i = 1; i <= a.size(); i++) {
        for (size_t j = 1; j <= b.size(); j++) {
            size_t change = a[i - 1] == b[j - 1] ? 0 : 1;
            d[i][j] =
                std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + change});
            // A swap of neighbours costs 1, not two changes: "ilst" to "list" takes d[0][0] + 1 at
            // i = j = 2, and the rest matches.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
            }
        }
    }
    return d[a.size()][b.size()];
}

const KnownOption *find_long(const std::vector<KnownOption> &known,
                             const std::string &name) {
    for (const KnownOption &k : known) {
        // Options with a letter only are passed over, so the empty name in "--=x" matches none of
        // them.
        if (!k.name.empty() && k.name == name) {
            return &k;
        }
    }
    return nullptr;
}

const KnownOption *find_flag(const std::vector<KnownOption> &known, char flag) {
    for (const KnownOption &k : known) {
        if (k.flag.size() == 1 && k.flag[0] == flag) {
            return &k;
        }
    }
    return nullptr;
}

std::string unknown_option(const std::vector<KnownOption> &known,
                           const std::string &token, const std::string &name) {
    std::string line = "unknown option '" + token + "'";
    std::string near = nearest_long_option(known, name);
    if (!near.empty()) {
        line += " (did you mean '--" + near + "'?)";
    }
    return line;
}

}  // namespace

std::string nearest_long_option(const std::vector<KnownOption> &known,
                                const std::string &name) {
    // Closer than this, a typing slip; farther, likely another word.
    const size_t near_max = name.size() < 4 ? 1 : 2;
    std::string best;
    std::string started;  // the one option `name` starts, if only one
    size_t starts = 0;
    // Starting one above the limit with a strict comparison accepts distances up to near_max; on a
    // tie the earlier option stays.
    size_t best_distance = near_max + 1;
    for (const KnownOption &k : known) {
        if (k.name.empty()) {
            continue;
        }
        size_t distance = edit_distance(name, k.name);
        if (distance < best_distance) {
            best = k.name;
            best_distance = distance;
        }
        // Catches abbreviations too short for the distance test: "foreg" is 5 edits from
        // "foreground" but starts it. "read" starts both read-size and read-only, so this gives no
        // hint.
        if (name.size() >= 3 && k.name.compare(0, name.size(), name) == 0) {
            started = k.name;
            starts++;
        }
    }
    return !best.empty() ? best : starts == 1 ? started : std::string();
}

bool scan_options(const std::vector<KnownOption> &known, std::vector<std::string> &args,
                  std::string *problem) {
    for (size_t i = 1; i < args.size(); i++) {
        // A copy, because args[i] is overwritten and the insert below may move the vector's
        // strings.
        const std::string token = args[i];
        if (token == "--" || token == "--ignore_rest") {
            return true;
        }
        if (token.size() < 2 || token[0] != '-') {
            continue;  // a positional argument, or "-"
        }
        if (token[1] == '-') {
            // The first "=" splits, so a value may itself contain one. In "--size=64K" it is at 6,
            // and the name is the 4 characters from 2.
            size_t equals = token.find('=');
            std::string name = token.substr(
                2, equals == std::string::npos ? std::string::npos : equals - 2);
            const KnownOption *option = find_long(known, name);
            if (option == nullptr) {
                *problem = unknown_option(known, "--" + name, name);
                return false;
            }
            if (equals != std::string::npos) {
                if (!option->takes_value) {
                    *problem = "option '--" + name + "' takes no value";
                    return false;
                }
                args[i] = "--" + name;
                args.insert(args.begin() + (long)i + 1, token.substr(equals + 1));
            }
            // Steps over the value, split off just now or already separate, so "-1" after
            // --block-cycles is not read as switches. A missing value is not reported here.
            if (option->takes_value) {
                i++;
            }
            continue;
        }
        for (size_t j = 1; j < token.size(); j++) {
            const KnownOption *option = find_flag(known, token[j]);
            // A letter that takes a value must end its group: "-s64K" is refused with the advice
            // '-s 64K'.
            if (option != nullptr && option->takes_value && j + 1 < token.size()) {
                *problem = "unknown option '" + token +
                           "' (a value goes after a space: '" + token.substr(0, j + 1) +
                           " " + token.substr(j + 1) + "')";
                return false;
            }
            if (option == nullptr) {
                *problem = unknown_option(known, token, token.substr(1));
                return false;
            }
            // The letter is the last of its group, so the next token is its value. The inner loop
            // reads `token`, which this step leaves alone.
            if (option->takes_value) {
                i++;
            }
        }
    }
    return true;
}
