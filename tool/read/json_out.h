// JSON output of the inspecting actions: names as JSON strings that also
// carry their bytes in hex when they are not valid UTF-8, stored times, and
// the one document written to standard output.
#ifndef IW_JSON_OUT_H
#define IW_JSON_OUT_H

#include <nlohmann/json.hpp>
#include <string>

#include "read/damage.h"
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

// One problem as every document holds it: status, kind, path (or where),
// block (or null) and message.
Json damage_json(const Damage &d);

// Writes the document and a line end to standard output.
void print_json(const Json &document);

// The document of a run that could not read the image: the image file, the
// error's text and status 1.
void print_json_error(const std::string &message);

#endif
