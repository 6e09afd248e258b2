// Standard output as a data stream (an image written to "-", a file's bytes
// for --cat): the data goes to the descriptor standard output had, and
// descriptor 1 then points at standard error, so no message, the core's
// included, can land among the bytes.
#ifndef IW_DATA_STREAM_H
#define IW_DATA_STREAM_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

// Takes standard output for data once; later calls give the same
// descriptor. -1 after an error line.
int claim_stdout_for_data();

// While it lives, what is printed to standard output (the core's own
// messages) goes to standard error, so a document being written stays whole.
class StdoutToStderr {
  public:
    StdoutToStderr();
    ~StdoutToStderr();
    StdoutToStderr(const StdoutToStderr &) = delete;
    StdoutToStderr &operator=(const StdoutToStderr &) = delete;

  private:
    int saved_;
};

// Writes all `length` bytes to `fd`; false with errno set when a write failed.
bool write_all(int fd, const uint8_t *bytes, size_t length);
// As write_all, at byte `at` of `fd` (below 0: at its position).
bool write_all_at(int fd, const uint8_t *bytes, size_t length, off_t at);

#endif
