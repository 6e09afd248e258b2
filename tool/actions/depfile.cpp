// The rule is written to a new file beside the depfile and renamed over it,
// so a build never reads half a rule.
#include "actions/depfile.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

#include "cli/options.h"
#include "image/host_file.h"

namespace {

// Turns a pack plan into one line of rule text, "image: input input ...", and puts it in the
// depfile. plan_inputs gathers the paths once each, make_rule_word escapes them one by one, and
// write_depfile joins them. The whole rule is built in memory before any file is made, so a path
// that can't be written leaves an existing depfile untouched. The loop here keeps a lone "/",
// which would otherwise become empty and be dropped from the inputs.
std::string without_trailing_slash(const std::string &path) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') {
        p.pop_back();
    }
    return p;
}

}  // namespace

bool make_rule_word(const std::string &path, std::string *word) {
    word->clear();
    size_t backslashes = 0;
    for (char c : path) {
        if (c == '\n' || c == '\r') {
            return false;
        }
        if (c == ' ' || c == '\t' || c == '#') {
            // Backslashes before an escaped character are read in pairs.
            word->append(backslashes, '\\');
            word->push_back('\\');
        } else if (c == '$') {
            word->push_back('$');
        }
        word->push_back(c);
        // Counts the backslashes directly before the next character; any other character ends the
        // run, so those further back stay single.
        backslashes = c == '\\' ? backslashes + 1 : 0;
    }
    // A backslash at the end would escape the separator that follows, and no
    // escaping of it reads alike in Make and Ninja.
    return backslashes == 0;
}

std::vector<std::string> plan_inputs(const PackPlan &plan) {
    std::vector<std::string> inputs;
    std::set<std::string> seen;
    auto add = [&](const std::string &path) {
        // "-" is a standard stream and not a file whose time a build could compare. The set drops
        // repeats while the vector keeps the order.
        if (!path.empty() && path != "-" && seen.insert(path).second) {
            inputs.push_back(path);
        }
    };
    const ToolSettings &s = tool_settings;
    add(s.list_file);
    add(s.exclude_from);
    for (const std::string &dir : plan.host_dirs) {
        add(without_trailing_slash(dir));
    }
    for (const PackEntry &e : plan.entries) {
        add(without_trailing_slash(e.host_path));
    }
    return inputs;
}

bool write_depfile(const PackPlan &plan) {
    const std::string &path = tool_settings.depfile;
    if (path.empty()) {
        return true;
    }
    std::string rule;
    std::string word;
    // The image path needs the same escaping as the inputs. If it fails, word may hold part of a
    // path, but named then keeps the rule from being written.
    bool named = make_rule_word(tool_settings.image_path, &word);
    rule = word + ":";
    for (const std::string &input : plan_inputs(plan)) {
        if (!make_rule_word(input, &word)) {
            named = false;
            break;
        }
        rule += " " + word;
    }
    if (!named) {
        std::fprintf(stderr,
                     "error: no dependency file written: a path holds a line end or "
                     "ends in a backslash\n");
        return false;
    }
    rule += "\n";
    // The new file lies in the depfile's own directory, so the rename stays within one file
    // system. mkstemp replaces the X's in place, which is why it gets a writable copy ending in a
    // zero byte.
    std::string pattern = path + ".XXXXXX";
    std::vector<char> temp(pattern.begin(), pattern.end());
    temp.push_back('\0');
    int fd = mkstemp(temp.data());
    HostFile file(fd < 0 ? nullptr : fdopen(fd, "w"));
    bool written = file.get() != nullptr &&
                   std::fwrite(rule.data(), 1, rule.size(), file.get()) == rule.size();
    // close comes first so that it runs even after a failed write; buffered bytes may meet their
    // error only here, before the rename.
    written = file.close() && written;
    if (written) {
        written = rename(temp.data(), path.c_str()) == 0;
    }
    if (!written) {
        std::fprintf(stderr, "error: couldn't write dependency file '%s': %s\n",
                     path.c_str(), std::strerror(errno));
        if (fd >= 0) {
            unlink(temp.data());
        }
        return false;
    }
    return true;
}
