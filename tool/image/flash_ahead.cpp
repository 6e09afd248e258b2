// The fill runs on its own thread and touches only its descriptor and its
// own buffer; the packing thread reads complete_ only after joining it.
#include "image/flash_ahead.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "image/host_dirs.h"

namespace {

// The unit the fill writes at once.
constexpr size_t fill_chunk = (size_t)128 << 10;

}  // namespace

bool ImageFileAhead::start(const std::string &dir, size_t length) {
    drop();
    fd_ = open(dir.empty() ? "." : dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd_ < 0) {
        return false;
    }
    dir_ = dir;
    length_ = length;
    complete_ = false;
    stop_ = false;
    erased_.assign(std::min(fill_chunk, std::max<size_t>(length, 1)), 0xff);
    filler_ = std::thread(&ImageFileAhead::fill, this);
    return true;
}

void ImageFileAhead::fill() {
    // Blocks given now leave the host nothing to allocate when the file is
    // renamed over an old one (which would otherwise write it out there and
    // then); a host without the call just fills.
    if (fallocate(fd_, 0, 0, (off_t)length_) != 0 && errno == ENOSPC) {
        return;
    }
    size_t done = 0;
    while (done < length_ && !stop_) {
        size_t n = std::min(erased_.size(), length_ - done);
        ssize_t w = pwrite(fd_, erased_.data(), n, (off_t)done);
        if (w < 0 && errno == EINTR) {
            continue;
        }
        if (w <= 0) {
            return;
        }
        done += (size_t)w;
    }
    complete_ = done == length_;
}

int ImageFileAhead::finish(const std::string &dir, size_t length) {
    if (filler_.joinable()) {
        filler_.join();
    }
    if (fd_ < 0 || !complete_ || dir != dir_ || length != length_) {
        drop();
        return -1;
    }
    return fd_;
}

bool ImageFileAhead::name(const std::string &dir, const std::string &base,
                          std::string *name) {
    for (int attempt = 0; attempt < 100; attempt++) {
        // mkstemp picks a free name; it is given back for the link to take.
        std::string pattern = dir + "." + base + ".XXXXXX";
        std::vector<char> text(pattern.begin(), pattern.end());
        text.push_back('\0');
        int placeholder = mkstemp(text.data());
        if (placeholder < 0) {
            return false;
        }
        close(placeholder);
        unlink(text.data());
        if (link_unnamed_file(fd_, AT_FDCWD, text.data())) {
            *name = text.data();
            return true;
        }
        if (errno != EEXIST) {
            return false;
        }
    }
    errno = EEXIST;
    return false;
}

bool ImageFileAhead::drop() {
    stop_ = true;
    if (filler_.joinable()) {
        filler_.join();
    }
    bool closed = true;
    if (fd_ >= 0) {
        closed = close(fd_) == 0;
        fd_ = -1;
    }
    complete_ = false;
    std::vector<unsigned char>().swap(erased_);
    return closed;
}
