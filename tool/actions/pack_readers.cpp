// A reader claims the next files in plan order while fewer than `window` are
// ahead of the packing thread and the bytes in flight allow it (the first
// one ahead always may), reads them without the lock, and marks each slot
// ready with its ordinal; the packing thread is woken only when it waits.
#include "actions/pack_readers.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>

namespace {

int open_through(HostPathOpener &opener, const std::string &host_path) {
    return opener.open(host_path, O_RDONLY);
}

}  // namespace

int (*pack_open_file)(HostPathOpener &opener,
                      const std::string &host_path) = open_through;

size_t read_host_bytes(int fd, uint8_t *bytes, size_t want, int *err) {
    size_t got = 0;
    *err = 0;
    while (got < want) {
        ssize_t n = read(fd, bytes + got, want - got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            *err = n < 0 ? errno : 0;
            break;
        }
        got += (size_t)n;
    }
    return got;
}

HostRead read_host_file(HostPathOpener &opener, const std::string &host_path,
                        size_t bytes_max) {
    HostRead r;
    auto fd = std::make_unique<OwnedHostFd>(pack_open_file(opener, host_path));
    if (fd->fd < 0) {
        r.open_err = errno != 0 ? errno : EIO;
        return r;
    }
    if (fstat(fd->fd, &r.st) != 0) {
        r.stat_err = errno != 0 ? errno : EIO;
        return r;
    }
    if (!S_ISREG(r.st.st_mode)) {
        return r;
    }
    uint64_t size = r.st.st_size < 0 ? 0 : (uint64_t)r.st.st_size;
    size_t want = (size_t)std::min<uint64_t>(size, bytes_max);
    r.bytes.resize(want);
    size_t got = read_host_bytes(fd->fd, r.bytes.data(), want, &r.read_err);
    r.bytes.resize(got);
    r.ended = got < want;
    if (!r.ended && got < size) {
        r.rest = std::move(fd);
    }
    return r;
}

PackReaders::PackReaders(const PackPlan &plan, unsigned threads, size_t file_bytes_max,
                         size_t bytes_max)
    : plan_(plan),
      file_bytes_max_(file_bytes_max),
      bytes_max_(bytes_max),
      slots_(window) {
    for (size_t i = 0; i < plan.entries.size(); i++) {
        if (!plan.entries[i].is_dir) {
            files_.push_back(i);
        }
    }
    threads = (unsigned)std::min<size_t>(threads, files_.size());
    for (unsigned t = 0; t < threads; t++) {
        threads_.emplace_back(&PackReaders::run, this);
    }
}

PackReaders::~PackReaders() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    more_.notify_all();
    for (std::thread &t : threads_) {
        t.join();
    }
}

bool PackReaders::claimable() const {
    if (stop_ || next_ == files_.size()) {
        return true;  // nothing more to claim: the reader ends
    }
    return next_ - taken_ < window &&
           (next_ == taken_ || in_flight_ + reserve_for(next_) <= bytes_max_);
}

size_t PackReaders::reserve_for(size_t ordinal) const {
    int64_t seen = plan_.entries[files_[ordinal]].size;
    return seen < 0 ? file_bytes_max_ : (size_t)std::min<int64_t>(seen, file_bytes_max_);
}

void PackReaders::run() {
    HostPathOpener opener;  // each reader reaches the files through its own
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        if (!claimable()) {
            idle_++;
            more_.wait(lock, [&] { return claimable(); });
            idle_--;
        }
        if (stop_ || next_ == files_.size()) {
            return;
        }
        // A run of files at once, so that the lock is taken once for them.
        size_t first = next_;
        do {
            size_t reserved = reserve_for(next_);
            in_flight_ += reserved;
            slots_[next_ % window].reserved = reserved;
            next_++;
        } while (next_ - first < claim_run && next_ < files_.size() &&
                 next_ - taken_ < window &&
                 in_flight_ + reserve_for(next_) <= bytes_max_);
        size_t end = next_;
        lock.unlock();
        for (size_t ordinal = first; ordinal < end; ordinal++) {
            Slot &slot = slots_[ordinal % window];
            slot.read = read_host_file(opener, plan_.entries[files_[ordinal]].host_path,
                                       slot.reserved);
            slot.ready = ordinal;
            if (taker_waiting_) {
                std::lock_guard<std::mutex> wake(mutex_);
                ready_.notify_one();
            }
        }
        lock.lock();
    }
}

HostRead PackReaders::take(size_t index) {
    size_t ordinal = taken_;
    assert(ordinal < files_.size() && files_[ordinal] == index);
    (void)index;
    Slot &slot = slots_[ordinal % window];
    std::unique_lock<std::mutex> lock(mutex_);
    if (slot.ready != ordinal) {
        taker_waiting_ = true;
        ready_.wait(lock, [&] { return slot.ready == ordinal; });
        taker_waiting_ = false;
    }
    HostRead read = std::move(slot.read);
    slot.read = HostRead{};
    in_flight_ -= slot.reserved;
    slot.reserved = 0;
    taken_++;
    // Idle readers are woken once half the window is free (or when what is
    // in flight held them back), so that they claim files in runs instead
    // of one wake-up per file.
    bool wake = idle_ > 0 && (next_ - taken_ <= window / 2 || next_ - taken_ < idle_);
    lock.unlock();
    if (wake) {
        more_.notify_all();
    }
    return read;
}
