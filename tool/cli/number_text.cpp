// Parsing of command-line numbers. Every step checks for overflow before it
// multiplies, so a refused text never wraps into an accepted value.
#include "cli/number_text.h"

#include <cctype>
#include <cstdio>

namespace {

// Digits of `text` from `pos` to the first non-digit, in base 10 or 16 (0x).
// False when there are none or the value passes `max`.
bool parse_digits(const std::string &text, size_t *pos, uint64_t max, uint64_t *value,
                  bool *too_large) {
    unsigned base = 10;
    if (text.compare(*pos, 2, "0x") == 0 || text.compare(*pos, 2, "0X") == 0) {
        base = 16;
        *pos += 2;
    }
    size_t start = *pos;
    uint64_t v = 0;
    *too_large = false;
    for (; *pos < text.size(); (*pos)++) {
        int c = (unsigned char)text[*pos];
        unsigned digit;
        if (std::isdigit(c)) {
            digit = (unsigned)(c - '0');
        } else if (base == 16 && std::isxdigit(c)) {
            digit = (unsigned)(std::tolower(c) - 'a' + 10);
        } else {
            break;
        }
        if (v > (max - digit) / base) {
            *too_large = true;
        } else {
            v = v * base + digit;
        }
    }
    *value = v;
    return *pos > start;
}

uint64_t suffix_factor(const std::string &suffix) {
    if (suffix.empty()) {
        return 1;
    }
    static const char *const names[][2] = {{"K", "KiB"}, {"M", "MiB"}, {"G", "GiB"}};
    uint64_t factor = 1;
    for (const auto &name : names) {
        factor *= 1024;
        if (suffix == name[0] || suffix == name[1]) {
            return factor;
        }
    }
    return 0;
}

}  // namespace

bool parse_size(const std::string &text, uint64_t max, uint64_t *value,
                std::string *problem) {
    size_t pos = 0;
    uint64_t number = 0;
    bool too_large = false;
    if (!parse_digits(text, &pos, UINT64_MAX / 4, &number, &too_large)) {
        *problem = "not a size (a number of bytes, 0x for hexadecimal, suffix K, M, G)";
        return false;
    }
    uint64_t factor = suffix_factor(text.substr(pos));
    if (factor == 0) {
        *problem = "unknown suffix '" + text.substr(pos) + "' (K, M, G, KiB, MiB, GiB)";
        return false;
    }
    if (too_large || number > max / factor) {
        *problem = "beyond the limit of " + std::to_string(max);
        return false;
    }
    *value = number * factor;
    return true;
}

bool parse_integer(const std::string &text, int64_t min, int64_t max, int64_t *value,
                   std::string *problem) {
    bool negative = !text.empty() && text[0] == '-';
    size_t pos = negative ? 1 : 0;
    uint64_t magnitude = 0;
    bool too_large = false;
    constexpr uint64_t magnitude_max = (uint64_t)INT64_MAX;
    if (!parse_digits(text, &pos, magnitude_max, &magnitude, &too_large) ||
        pos != text.size()) {
        *problem = "not an integer";
        return false;
    }
    int64_t v = negative ? -(int64_t)magnitude : (int64_t)magnitude;
    if (too_large || v < min || v > max) {
        *problem = "outside " + std::to_string(min) + " to " + std::to_string(max);
        return false;
    }
    *value = v;
    return true;
}

std::string count_text(uint64_t count, const char *one, const char *many) {
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

std::string human_size(uint64_t bytes) {
    static const char *const units[] = {"KiB", "MiB", "GiB"};
    if (bytes < 1024) {
        return "";
    }
    // Tenths of the unit, rounded; the next unit once that reaches 1024.
    uint64_t unit = 1024;
    size_t u = 0;
    while (u + 1 < 3 && (bytes * 10 + unit / 2) / unit >= 10240) {
        unit *= 1024;
        u++;
    }
    uint64_t tenths = (bytes * 10 + unit / 2) / unit;
    char text[48];
    if (tenths % 10 == 0) {
        std::snprintf(text, sizeof(text), "%llu %s", (unsigned long long)(tenths / 10),
                      units[u]);
    } else {
        std::snprintf(text, sizeof(text), "%llu.%llu %s",
                      (unsigned long long)(tenths / 10),
                      (unsigned long long)(tenths % 10), units[u]);
    }
    return text;
}

std::string byte_text(uint64_t bytes) {
    std::string text = count_text(bytes, "byte", "bytes");
    std::string human = human_size(bytes);
    return human.empty() ? text : text + " (" + human + ")";
}

std::string bytes_and_size(uint64_t bytes) {
    std::string human = human_size(bytes);
    return count_text(bytes, "byte", "bytes") + (human.empty() ? "" : ", " + human);
}

std::string size_as_written(uint64_t bytes, const std::string &example) {
    size_t pos = 0;
    uint64_t number = 0;
    bool too_large = false;
    bool hex = example.compare(0, 2, "0x") == 0 || example.compare(0, 2, "0X") == 0;
    std::string suffix;
    if (parse_digits(example, &pos, UINT64_MAX, &number, &too_large)) {
        suffix = example.substr(pos);
    }
    uint64_t factor = suffix_factor(suffix);
    if (!suffix.empty() && factor > 1) {
        return std::to_string((bytes + factor - 1) / factor) + suffix;
    }
    if (hex) {
        char text[24];
        std::snprintf(text, sizeof(text), "%s%llx", example.substr(0, 2).c_str(),
                      (unsigned long long)bytes);
        return text;
    }
    return std::to_string(bytes);
}
