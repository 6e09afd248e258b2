// Times stored in an image, as the tool prints them.
#ifndef IW_TIME_TEXT_H
#define IW_TIME_TEXT_H

#include <cstdint>
#include <string>

// The asctime text of `seconds` in UTC ("Thu Jan  1 00:00:00 1970\n"), or the
// plain unsigned number and a line end when the C library cannot convert it.
std::string time_text(uint64_t seconds);
// The same text appended to `out`, for callers printing many.
void append_time_text(std::string &out, uint64_t seconds);

// append_time_text keeping the text of the last value converted: the
// entries of a tree often share their time, and the conversion is what
// costs.
class TimeTextCache {
  public:
    void append(std::string &out, uint64_t seconds);

  private:
    bool valid_ = false;
    uint64_t seconds_ = 0;
    std::string text_;
};

#endif
