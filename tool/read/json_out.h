// JSON output of the inspecting actions: names as JSON strings that also
// carry their bytes in hex when they are not valid UTF-8, stored times, and
// the one document written to standard output.
#ifndef IW_JSON_OUT_H
#define IW_JSON_OUT_H

#include <nlohmann/json.hpp>
#include <string>

#include "read/examine.h"

// Keeps the fields in the order the README documents them.
using Json = nlohmann::ordered_json;

bool is_valid_utf8(const std::string &bytes);

// Two lower-case hex digits per byte.
std::string hex_bytes(const std::string &bytes);

// Sets `key` to the text (invalid sequences shown as U+FFFD) and, when the
// text is not valid UTF-8, `key` + "_hex" to its bytes.
void put_text(Json &object, const std::string &key, const std::string &bytes);

// The seconds of a stored time, or null when there is none.
Json time_json(const StoredTime &time);

// Writes the document and a line end to standard output.
void print_json(const Json &document);

#endif
