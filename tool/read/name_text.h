// Names and paths from an image as the tool prints them: bytes that could
// drive a terminal or forge a line are escaped, so one entry is always one
// visible line whatever its stored name holds.
#ifndef IW_NAME_TEXT_H
#define IW_NAME_TEXT_H

#include <string>

// `name` with C0 controls, DEL, C1 controls and bytes that are not valid
// UTF-8 written as a backslash and three octal digits per byte, and a
// backslash as two; every other byte, valid UTF-8 included, as it is.
std::string name_text(const std::string &name);
// The same text appended to `out`, for callers printing many.
void append_name_text(std::string &out, const std::string &name);

#endif
