// asctime layout built from gmtime_r, so a year beyond four digits prints
// whole instead of overrunning a fixed buffer.
#include "read/time_text.h"

#include <cinttypes>
#include <cstdio>
#include <ctime>

std::string time_text(uint64_t seconds) {
    static const char weekdays[7][4] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char months[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char text[64];
    struct tm tm;
    time_t t = (time_t)seconds;
    if (seconds > (uint64_t)INT64_MAX || (uint64_t)t != seconds ||
        gmtime_r(&t, &tm) == nullptr || tm.tm_wday < 0 || tm.tm_wday > 6 ||
        tm.tm_mon < 0 || tm.tm_mon > 11) {
        std::snprintf(text, sizeof(text), "%" PRIu64 "\n", seconds);
        return text;
    }
    std::snprintf(text, sizeof(text), "%.3s %.3s%3d %.2d:%.2d:%.2d %lld\n",
                  weekdays[tm.tm_wday], months[tm.tm_mon], tm.tm_mday, tm.tm_hour,
                  tm.tm_min, tm.tm_sec, (long long)tm.tm_year + 1900);
    return text;
}
