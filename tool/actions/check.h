// The check action: reads the whole image without changing it and reports
// each problem on a line of its own, then a summary; status 0 clean, 1 for
// damage, 2 when the image only needs the repairs the core itself makes.
#ifndef IW_CHECK_H
#define IW_CHECK_H

#include <string>

// Directory name order: unsigned bytes over the common length; of a name and
// its proper prefix the longer comes first. Negative when a sorts first.
int directory_name_order(const std::string &a, const std::string &b);

int action_check();

#endif
