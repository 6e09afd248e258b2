// Unpack's host writers: a small pool of threads that write host files the
// reading thread has read from the image, and the one ordered stream of the
// action's messages, so lines and status come out as a single writer's.
#ifndef IW_UNPACK_WRITERS_H
#define IW_UNPACK_WRITERS_H

#include <condition_variable>
#include <cstddef>
#include <cstdint>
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

// A host file's writing in three stages. Naming a file changes its
// directory, which the host does for one caller at a time, so place() runs
// for the jobs of one lane (one host directory) one at a time, in the order
// handed over; prepare() before it and finish() after it run on any writer,
// beside the placing of other files.
class UnpackJob {
  public:
    virtual ~UnpackJob() = default;
    // Whether prepare() has work; asked once, when handed over.
    virtual bool prepares() const { return false; }
    // Work that needs no name yet; false ends the job as failed.
    virtual bool prepare() { return true; }
    // Gives the host file its name; false ends the job as failed.
    virtual bool place() = 0;
    // The rest of the writing; false: the job failed.
    virtual bool finish() = 0;
};

class UnpackWriters {
  public:
    // `writers` threads; at most `bytes_max` bytes of jobs in flight and
    // `open_max` jobs between the start of prepare() and the end of finish().
    UnpackWriters(unsigned writers, size_t bytes_max, size_t open_max);
    ~UnpackWriters();
    UnpackWriters(const UnpackWriters &) = delete;
    UnpackWriters &operator=(const UnpackWriters &) = delete;

    // Runs `job` on the writers in lane `lane`; it holds `bytes` bytes until
    // done, and its failure makes ok() false. Waits while a bound is reached.
    void submit(size_t bytes, uint64_t lane, std::unique_ptr<UnpackJob> job);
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
    // Threads writing.
    unsigned writers() const { return writers_; }

  private:
    struct Item {
        std::unique_ptr<UnpackJob> job;
        std::function<bool()> step;  // a step of the reading thread, when set
        uint64_t lane = 0;
        bool prepared = false;
        bool counted = false;  // holds one of the open files
        bool done = false;
        bool ok = true;
        size_t bytes = 0;
        std::vector<std::pair<FILE *, std::string>> messages;
    };
    // The jobs of one host directory waiting for their place(), in order.
    struct Lane {
        uint64_t key;
        std::deque<Item *> waiting;
        bool placing = false;  // a writer runs place() of some of its jobs
    };
    enum class Stage { prepare, place, finish };
    friend void unpack_say(FILE *, const char *, ...);

    void work();
    // The next stages for a writer into `batch`, preferring lane `last`:
    // place() of the prepared jobs at the head of one lane (that lane comes
    // back), else prepare() of a few in the order handed over while the
    // bound of open files allows, else finish() of a few.
    Lane *take(uint64_t last, std::vector<Item *> *batch, Stage *stage);
    // Whether `item` at the head of its lane can be placed, with `room`
    // open files left.
    static bool placeable(const Item *item, size_t room);
    // Runs `stage` of the job of `item`; false when it failed.
    bool run_stage(Stage stage, Item *item);
    // Marks `item` done with result `ok`.
    void finish_item(Item *item, bool ok);
    // Batches of stages writers could start now; with `all`, also a batch
    // of jobs to prepare that is not yet whole.
    size_t takeable(bool all) const;
    // Wakes waiting writers while the work that can start outnumbers the
    // writers awake to take it.
    void wake_writers(bool all);
    // Prints and drops the finished items at the front; with `wait`, waits
    // for the front one first.
    void emit(bool wait);
    void add(std::unique_ptr<Item> item);

    size_t bytes_max_;
    size_t open_max_;
    std::mutex mutex_;
    std::condition_variable work_ready_;
    std::condition_variable item_done_;
    std::vector<std::unique_ptr<Lane>> lanes_;  // in the order they came
    std::deque<Item *> preparing_;              // jobs not yet prepared, in order
    std::deque<Item *> finishing_;              // jobs placed, not yet finished
    std::deque<std::unique_ptr<Item>> order_;   // every item not yet printed
    size_t bytes_in_flight_ = 0;
    size_t open_files_ = 0;
    unsigned writers_;
    unsigned idle_ = 0;            // writers waiting for work and not yet woken
    unsigned wakeups_ = 0;         // writers woken that have not yet woken up
    unsigned placers_ = 0;         // writers running place()
    bool reader_waiting_ = false;  // the reading thread waits for an item
    uint64_t reading_lane_ = 0;    // lane of the latest job handed over
    bool stopping_ = false;
    bool emitting_ = false;
    bool ok_ = true;
    std::vector<std::thread> threads_;
};

#endif
