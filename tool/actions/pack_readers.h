// Create's host readers: the files of a plan opened, checked and read ahead
// in plan order by a small pool of threads into bounded buffers, while the
// one thread that owns the core packs them. Readers only make host calls;
// every message is the packing thread's, in plan order.
#ifndef IW_PACK_READERS_H
#define IW_PACK_READERS_H

#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "actions/pack_plan.h"
#include "image/host_dirs.h"
#include "image/host_file.h"

// What was found of one host file, up to where a step failed.
struct HostRead {
    int open_err = 0;  // the open failed with this errno (nothing else done)
    int stat_err = 0;  // the status could not be read (errno)
    struct stat st {};
    // The first bytes: up to its size or the read-ahead bound, fewer when
    // the file ended or failed first (`ended`, `read_err`: errno, or 0 when
    // it ended).
    std::vector<uint8_t> bytes;
    bool ended = false;
    int read_err = 0;
    // Open while bytes past `bytes` remain to be read.
    std::unique_ptr<OwnedHostFd> rest;
};

// Opens the host file of a plan entry read-only (reaching it through
// `opener`); below 0 with errno set. Called on reader threads; tests
// replace it to inject failures.
extern int (*pack_open_file)(HostPathOpener &opener, const std::string &host_path);

// Opens `host_path`, takes its status and, for a regular file, reads up to
// `bytes_max` of its bytes: what add_file does first, on any thread.
HostRead read_host_file(HostPathOpener &opener, const std::string &host_path,
                        size_t bytes_max);

// Reads up to `want` bytes of `fd` into `bytes`, fewer only at the file's
// end or after a failure (*err: its errno, else 0). The count read.
size_t read_host_bytes(int fd, uint8_t *bytes, size_t want, int *err);

class PackReaders {
  public:
    // `threads` readers for the files of `plan`, each read ahead up to
    // `file_bytes_max` bytes, at most `bytes_max` bytes in flight.
    PackReaders(const PackPlan &plan, unsigned threads, size_t file_bytes_max,
                size_t bytes_max);
    // Stops the readers; what was read and not taken is dropped.
    ~PackReaders();
    PackReaders(const PackReaders &) = delete;
    PackReaders &operator=(const PackReaders &) = delete;

    // The read of plan entry `index` (a file), once it is done; entries are
    // taken in plan order, each once.
    HostRead take(size_t index);

  private:
    struct Slot {
        // Among the files, the one whose read `read` holds; stored by its
        // reader once `read` is complete.
        std::atomic<size_t> ready{SIZE_MAX};
        size_t reserved = 0;  // bytes counted in flight for it
        HostRead read;
    };
    static constexpr size_t window = 64;    // files read ahead at most
    static constexpr size_t claim_run = 4;  // files a reader claims at once

    void run();
    // Whether a reader may claim next_ now, or has nothing left to claim.
    bool claimable() const;
    // Bytes a file is read ahead up to, by the size the plan saw.
    size_t reserve_for(size_t ordinal) const;

    const PackPlan &plan_;
    std::vector<size_t> files_;  // plan indices of the files
    size_t file_bytes_max_;
    size_t bytes_max_;

    std::mutex mutex_;
    std::condition_variable more_;   // readers: room or work freed
    std::condition_variable ready_;  // packing thread: a read done
    std::vector<Slot> slots_;        // ordinal % window
    size_t next_ = 0;                // next ordinal to claim
    std::atomic<size_t> taken_{0};   // ordinals taken by the packing thread
    std::atomic<bool> taker_waiting_{false};
    size_t in_flight_ = 0;  // bytes reserved by claimed, untaken reads
    unsigned idle_ = 0;     // readers waiting for room
    bool stop_ = false;
    std::vector<std::thread> threads_;
};

#endif
