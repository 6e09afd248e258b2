// The claimed descriptor lives for the process; messages printed after the
// claim go to standard error through descriptor 1.
#include "image/data_stream.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// Keeps data and messages apart by moving descriptors. The claim is permanent and repeatable,
// while StdoutToStderr redirects only for its own lifetime; both flush stdout before each switch,
// so buffered text goes where it was meant to.
int data_fd = -1;

}  // namespace

int claim_stdout_for_data() {
    if (data_fd >= 0) {
        return data_fd;
    }
    std::fflush(stdout);
    int fd = dup(STDOUT_FILENO);
    // If only dup2 failed, fd is valid and is closed below.
    if (fd < 0 || dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
        std::fprintf(stderr, "error: can't take standard output for data: %s\n",
                     std::strerror(errno));
        if (fd >= 0) {
            close(fd);
        }
        return -1;
    }
    data_fd = fd;
    return data_fd;
}

StdoutToStderr::StdoutToStderr() {
    std::fflush(stdout);
    saved_ = dup(STDOUT_FILENO);
    if (saved_ >= 0) {
        dup2(STDERR_FILENO, STDOUT_FILENO);
    }
}

StdoutToStderr::~StdoutToStderr() {
    // Messages still buffered must leave before the restore, or they would land in the real
    // output.
    std::fflush(stdout);
    if (saved_ >= 0) {
        dup2(saved_, STDOUT_FILENO);
        close(saved_);
    }
}

bool write_all(int fd, const uint8_t *bytes, size_t length) {
    return write_all_at(fd, bytes, length, -1);
}

bool write_all_at(int fd, const uint8_t *bytes, size_t length, off_t at) {
    size_t done = 0;
    while (done < length) {
        // After 4 of 10 bytes, the next call asks for 6 from byte 4, at `at` + 4.
        ssize_t n = at < 0 ? write(fd, bytes + done, length - done)
                           : pwrite(fd, bytes + done, length - done, at + (off_t)done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // Zero counts as failure too, since retrying without progress could loop forever.
        if (n <= 0) {
            return false;
        }
        done += (size_t)n;
    }
    return true;
}
