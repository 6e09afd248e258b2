// The dependency file of create and add: one Make rule naming the image file
// as the target and every host file and directory it was packed from, in
// the escaping GNU Make and Ninja both read, so a build re-packs exactly when
// one of them changes.
#ifndef IW_DEPFILE_H
#define IW_DEPFILE_H

#include <string>
#include <vector>

#include "actions/pack_plan.h"

// `path` as one word of a rule: spaces, tabs and "#" after a backslash (the
// backslashes before them doubled), "$" as "$$". False when the path holds
// a line end or ends in a backslash, which no rule names alike for both.
bool make_rule_word(const std::string &path, std::string *word);

// The host paths packed: the plan's files and directories (without a
// trailing "/"), the list and exclusion files of the settings, each once,
// in the order met.
std::vector<std::string> plan_inputs(const PackPlan &plan);

// Writes the settings' depfile for the plan, through a new file renamed into
// place. True when no depfile was asked for or it was written; false after
// an error line.
bool write_depfile(const PackPlan &plan);

#endif
