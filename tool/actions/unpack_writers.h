// Unpack's host writers: a small pool of threads that write host files the
// reading thread has read from the image, and the one ordered stream of the
// action's messages, so lines and status come out as a single writer's.
#ifndef IW_UNPACK_WRITERS_H
#define IW_UNPACK_WRITERS_H

#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// One message line of unpack on `stream`. On a writer it is kept with its
// job and printed when the job's turn comes; on the reading thread every
// job handed over before it is finished and printed first.
__attribute__((format(printf, 2, 3))) void unpack_say(FILE *stream, const char *format,
                                                      ...);

// Writers the action uses by default: one a core it may run on, at most 8.
unsigned unpack_default_writers();

class UnpackWriters {
  public:
    // `writers` threads; at most `bytes_max` bytes of jobs in flight.
    UnpackWriters(unsigned writers, size_t bytes_max);
    ~UnpackWriters();
    UnpackWriters(const UnpackWriters &) = delete;
    UnpackWriters &operator=(const UnpackWriters &) = delete;

    // Runs `job` on a writer; it holds `bytes` bytes until done, and its
    // false result makes ok() false. Waits while the bound is reached.
    void submit(size_t bytes, std::function<bool()> job);
    // Runs `step` on this thread once every job handed over before it is
    // done and printed (at once when none is pending).
    void after_pending(std::function<bool()> step);
    // Waits for every job and prints what is left.
    void settle();
    // True while an item handed over is not yet printed.
    bool pending();
    // Waits for the oldest item not yet printed, and prints it.
    void wait_one() { emit(true); }
    // False once a job or step returned false.
    bool ok() const { return ok_; }
    // Bytes a job may hold.
    size_t bytes_max() const { return bytes_max_; }

  private:
    struct Item {
        std::function<bool()> run;
        bool on_reader = false;  // a step of the reading thread
        bool done = false;
        bool ok = true;
        size_t bytes = 0;
        std::vector<std::pair<FILE *, std::string>> messages;
    };
    friend void unpack_say(FILE *, const char *, ...);

    void work();
    // Prints and drops the finished items at the front; with `wait`, waits
    // for the front one first.
    void emit(bool wait);
    void add(std::unique_ptr<Item> item);

    size_t bytes_max_;
    std::mutex mutex_;
    std::condition_variable work_ready_;
    std::condition_variable item_done_;
    std::deque<Item *> queue_;                 // jobs not yet taken by a writer
    std::deque<std::unique_ptr<Item>> order_;  // every item not yet printed
    size_t bytes_in_flight_ = 0;
    bool stopping_ = false;
    bool emitting_ = false;
    bool ok_ = true;
    std::vector<std::thread> threads_;
};

#endif
