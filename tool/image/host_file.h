// A host file held open by one owner: the image file loaded and saved, the
// files packed, the list and exclusion files, as a stream or as a bare
// descriptor. Every return closes it; a writer closes it itself to learn
// whether the bytes reached the file.
#ifndef IW_HOST_FILE_H
#define IW_HOST_FILE_H

#include <unistd.h>

#include <cstdio>
#include <string>

class HostFile {
  public:
    HostFile(const std::string &path, const char *mode)
        : file_(std::fopen(path.c_str(), mode)) {}
    // Adopts a stream opened otherwise (fdopen); nullptr holds nothing.
    explicit HostFile(FILE *file) : file_(file) {}
    ~HostFile() { close(); }
    HostFile(const HostFile &) = delete;
    HostFile &operator=(const HostFile &) = delete;

    // nullptr when the open failed.
    FILE *get() const { return file_; }

    // Closes now; false when there was nothing open or the close failed
    // (bytes still buffered did not reach the file).
    bool close() {
        if (file_ == nullptr) {
            return false;
        }
        bool closed = std::fclose(file_) == 0;
        file_ = nullptr;
        return closed;
    }

  private:
    FILE *file_;
};

// A descriptor read without a stream (a file packed); below 0 holds nothing.
struct OwnedHostFd {
    explicit OwnedHostFd(int descriptor = -1) : fd(descriptor) {}
    ~OwnedHostFd() { close(); }
    OwnedHostFd(const OwnedHostFd &) = delete;
    OwnedHostFd &operator=(const OwnedHostFd &) = delete;
    void close() {
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
    }
    int fd;
};

#endif
