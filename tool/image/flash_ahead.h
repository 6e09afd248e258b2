// The new image file of a create, made ahead while the image is packed: an
// unnamed file in the target's directory that a thread of its own fills with
// erased bytes, so that the save only writes the parts in use over it and
// names it. Nothing is named before that: a run that stops early leaves no
// file behind, and the host frees the unnamed one.
#ifndef IW_FLASH_AHEAD_H
#define IW_FLASH_AHEAD_H

#include <atomic>
#include <cstddef>
#include <string>
#include <thread>
#include <vector>

class ImageFileAhead {
  public:
    ImageFileAhead() = default;
    ~ImageFileAhead() { drop(); }
    ImageFileAhead(const ImageFileAhead &) = delete;
    ImageFileAhead &operator=(const ImageFileAhead &) = delete;

    // Starts filling `length` bytes of 0xff into a new unnamed file in `dir`
    // ("" for the current directory). False, holding nothing, when the host
    // makes no such file there.
    bool start(const std::string &dir, size_t length);
    // Waits for the fill; the file's descriptor (still held) when it was
    // started in `dir` for `length` bytes and every byte reached it,
    // otherwise -1 with nothing held.
    int finish(const std::string &dir, size_t length);
    // Names the finished file `dir` + "." + `base` + six random characters,
    // as mkstemp would, in *name. False with errno set.
    bool name(const std::string &dir, const std::string &base, std::string *name);
    // Closes the file and stops the fill; whatever was not named is gone.
    // False with errno set when the close reported an error.
    bool drop();

  private:
    void fill();

    int fd_ = -1;
    std::string dir_;
    size_t length_ = 0;
    std::thread filler_;
    std::atomic<bool> stop_{false};
    bool complete_ = false;  // written by the filler, read after the join
    std::vector<unsigned char> erased_;
};

#endif
