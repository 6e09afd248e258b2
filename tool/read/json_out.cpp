// JSON helpers over the library's encoder; its strict UTF-8 check decides
// which texts get a hex copy, so the two can never disagree.
#include "read/json_out.h"

#include <cstdio>

#include "cli/options.h"

bool is_valid_utf8(const std::string &bytes) {
    // The default dump() throws type_error on invalid UTF-8, while building the Json value alone
    // checks nothing.
    try {
        (void)Json(bytes).dump();
    } catch (const Json::type_error &) {
        return false;
    }
    return true;
}

std::string hex_bytes(const std::string &bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    // Unsigned, so that byte 0xc3 indexes digits at 12 and 3; a negative char would index before
    // the table.
    for (unsigned char c : bytes) {
        hex += digits[c >> 4];
        hex += digits[c & 15];
    }
    return hex;
}

void put_text(Json &object, const std::string &key, const std::string &bytes) {
    // Invalid bytes are stored unchanged and replaced only when print_json dumps them, so a strict
    // dump of this object would throw.
    object[key] = bytes;
    if (!is_valid_utf8(bytes)) {
        object[key + "_hex"] = hex_bytes(bytes);
    }
}

Json time_json(const StoredTime &time) {
    return time.present ? Json(time.value) : Json(nullptr);
}

void print_json(const Json &document) {
    // The replace handler keeps a name with invalid UTF-8 from throwing here.
    std::string text = document.dump(2, ' ', false, Json::error_handler_t::replace);
    text += '\n';
    std::fputs(text.c_str(), stdout);
}

Json damage_json(const Damage &d) {
    Json item;
    item["status"] = severity_text(d.severity);
    item["kind"] = damage_kind_name(d.kind);
    if (d.is_path) {
        put_text(item, "path", d.place.empty() ? "/" : d.place);
    } else {
        item["where"] = d.place;
    }
    // A negative block number means no block; the key stays, holding null.
    item["block"] = d.block < 0 ? Json(nullptr) : Json(d.block);
    item["message"] = d.message;
    return item;
}

void print_json_error(const std::string &message) {
    Json d;
    put_text(d, "image", tool_settings.image_path);
    d["error"] = message;
    d["status"] = 1;
    print_json(d);
}
