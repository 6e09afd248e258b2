// Escaping for printed names. A byte is kept only as part of printable
// ASCII or of one well-formed UTF-8 sequence that is not a C1 control.
#include "read/name_text.h"

#include <cstdint>
#include <cstdio>

namespace {

bool continuation(uint8_t byte) {
    return (byte & 0xc0) == 0x80;
}

// Length of the well-formed UTF-8 sequence of two or more bytes at `at`, or
// 0 when there is none (overlong forms, surrogates and values past U+10FFFF
// are not well formed).
size_t utf8_sequence(const std::string &text, size_t at) {
    uint8_t lead = (uint8_t)text[at];
    size_t length;
    uint8_t low = 0x80, high = 0xbf;  // range of the second byte
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        low = lead == 0xe0 ? 0xa0 : 0x80;
        high = lead == 0xed ? 0x9f : 0xbf;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        low = lead == 0xf0 ? 0x90 : 0x80;
        high = lead == 0xf4 ? 0x8f : 0xbf;
    } else {
        return 0;
    }
    if (at + length > text.size()) {
        return 0;
    }
    uint8_t second = (uint8_t)text[at + 1];
    if (second < low || second > high) {
        return 0;
    }
    for (size_t i = 2; i < length; i++) {
        if (!continuation((uint8_t)text[at + i])) {
            return 0;
        }
    }
    // U+0080 to U+009F, the C1 controls.
    if (lead == 0xc2 && second <= 0x9f) {
        return 0;
    }
    return length;
}

void append_octal(std::string &out, uint8_t byte) {
    char escaped[5];
    std::snprintf(escaped, sizeof(escaped), "\\%03o", byte);
    out += escaped;
}

// Printable ASCII but the backslash: printed as it is.
bool plain(uint8_t byte) {
    return byte >= 0x20 && byte < 0x7f && byte != '\\';
}

}  // namespace

std::string name_text(const std::string &name) {
    std::string out;
    out.reserve(name.size());
    append_name_text(out, name);
    return out;
}

void append_name_text(std::string &out, const std::string &name) {
    const char *bytes = name.data();
    size_t at = 0;
    while (at < name.size()) {
        // a run of plain bytes goes in with one append
        size_t run = at;
        while (run < name.size() && plain((uint8_t)bytes[run])) {
            run++;
        }
        if (run > at) {
            out.append(bytes + at, run - at);
            at = run;
            continue;
        }
        uint8_t byte = (uint8_t)bytes[at];
        if (byte == '\\') {
            out += "\\\\";
            at++;
        } else if (size_t length = byte >= 0x80 ? utf8_sequence(name, at) : 0) {
            out.append(name, at, length);
            at += length;
        } else {
            // A C1 control escapes as both bytes of its encoding: 0xc2 does
            // not start a sequence there, and 0x80 to 0x9f never do.
            append_octal(out, byte);
            at++;
        }
    }
}
