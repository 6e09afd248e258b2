// asctime layout built from one gmtime_r and written by hand (a listing
// prints one a line), so a year beyond four digits prints whole instead of
// overrunning a fixed buffer.
#include "read/time_text.h"

#include <cstdint>
#include <ctime>

namespace {

// Two decimal digits of `value` (0 to 99).
char *put_two(char *out, int value) {
    out[0] = (char)('0' + value / 10);
    out[1] = (char)('0' + value % 10);
    return out + 2;
}

// The decimal digits of `value`, no padding.
char *put_number(char *out, uint64_t value) {
    char digits[20];
    int n = 0;
    do {
        digits[n++] = (char)('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (n > 0) {
        *out++ = digits[--n];
    }
    return out;
}

}  // namespace

void append_time_text(std::string &out, uint64_t seconds) {
    static const char weekdays[] = "SunMonTueWedThuFriSat";
    static const char months[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
    char text[64];
    char *p = text;
    struct tm tm;
    time_t t = (time_t)seconds;
    if (seconds > (uint64_t)INT64_MAX || (uint64_t)t != seconds ||
        gmtime_r(&t, &tm) == nullptr || tm.tm_wday < 0 || tm.tm_wday > 6 ||
        tm.tm_mon < 0 || tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31 ||
        tm.tm_hour < 0 || tm.tm_hour > 23 || tm.tm_min < 0 || tm.tm_min > 59 ||
        tm.tm_sec < 0 || tm.tm_sec > 60 || tm.tm_year < -1900) {
        p = put_number(p, seconds);
        *p++ = '\n';
        out.append(text, (size_t)(p - text));
        return;
    }
    for (int i = 0; i < 3; i++) {
        *p++ = weekdays[tm.tm_wday * 3 + i];
    }
    *p++ = ' ';
    for (int i = 0; i < 3; i++) {
        *p++ = months[tm.tm_mon * 3 + i];
    }
    *p++ = ' ';
    if (tm.tm_mday < 10) {
        *p++ = ' ';
        *p++ = (char)('0' + tm.tm_mday);
    } else {
        p = put_two(p, tm.tm_mday);
    }
    *p++ = ' ';
    p = put_two(p, tm.tm_hour);
    *p++ = ':';
    p = put_two(p, tm.tm_min);
    *p++ = ':';
    p = put_two(p, tm.tm_sec);
    *p++ = ' ';
    // seconds are never negative, so the year is 1970 or later
    p = put_number(p, (uint64_t)((int64_t)tm.tm_year + 1900));
    *p++ = '\n';
    out.append(text, (size_t)(p - text));
}

std::string time_text(uint64_t seconds) {
    std::string text;
    append_time_text(text, seconds);
    return text;
}

void TimeTextCache::append(std::string &out, uint64_t seconds) {
    if (!valid_ || seconds != seconds_) {
        text_.clear();
        append_time_text(text_, seconds);
        seconds_ = seconds;
        valid_ = true;
    }
    out += text_;
}
