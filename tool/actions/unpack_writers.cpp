// Writer pool and ordered messages of unpack. Items leave in the order they
// were made: a finished job prints its kept lines only when every item
// before it has been printed, and a reading-thread step runs only then.
#include "actions/unpack_writers.h"

#include <sched.h>

#include <cstdarg>

namespace {

// The pool of the running unpack, when it has one.
UnpackWriters *active_writers = nullptr;

// Messages of the job running on this thread, when it is a writer.
thread_local std::vector<std::pair<FILE *, std::string>> *job_messages = nullptr;

// Items in flight at most, so that the open files and kept lines stay few.
constexpr size_t items_max = 1024;

}  // namespace

void unpack_say(FILE *stream, const char *format, ...) {
    char small[512];
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    int n = std::vsnprintf(small, sizeof(small), format, args);
    va_end(args);
    std::string text;
    if (n >= 0 && (size_t)n < sizeof(small)) {
        text.assign(small, (size_t)n);
    } else if (n >= 0) {
        text.resize((size_t)n + 1);
        std::vsnprintf(&text[0], text.size(), format, again);
        text.resize((size_t)n);
    }
    va_end(again);
    if (job_messages != nullptr) {
        job_messages->emplace_back(stream, std::move(text));
        return;
    }
    if (active_writers != nullptr && !active_writers->emitting_) {
        active_writers->settle();
    }
    std::fputs(text.c_str(), stream);
}

unsigned unpack_default_writers() {
    cpu_set_t cpus;
    unsigned count = 1;
    if (sched_getaffinity(0, sizeof(cpus), &cpus) == 0 && CPU_COUNT(&cpus) > 0) {
        count = (unsigned)CPU_COUNT(&cpus);
    } else if (std::thread::hardware_concurrency() > 0) {
        count = std::thread::hardware_concurrency();
    }
    return count < 8 ? count : 8;
}

UnpackWriters::UnpackWriters(unsigned writers, size_t bytes_max) : bytes_max_(bytes_max) {
    for (unsigned i = 0; i < writers; i++) {
        threads_.emplace_back([this] { work(); });
    }
    active_writers = this;
}

UnpackWriters::~UnpackWriters() {
    settle();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    work_ready_.notify_all();
    for (std::thread &t : threads_) {
        t.join();
    }
    active_writers = nullptr;
}

void UnpackWriters::work() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        work_ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) {
            return;
        }
        Item *item = queue_.front();
        queue_.pop_front();
        lock.unlock();
        job_messages = &item->messages;
        bool ok = item->run();
        job_messages = nullptr;
        // the job's bytes go as soon as it is written, not when it is printed
        item->run = nullptr;
        lock.lock();
        item->ok = ok;
        item->done = true;
        bytes_in_flight_ -= item->bytes;
        item_done_.notify_all();
    }
}

void UnpackWriters::emit(bool wait) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (wait && !order_.empty() && !order_.front()->on_reader) {
        item_done_.wait(lock, [this] { return order_.front()->done; });
    }
    while (!order_.empty() && (order_.front()->done || order_.front()->on_reader)) {
        std::unique_ptr<Item> item = std::move(order_.front());
        order_.pop_front();
        lock.unlock();
        emitting_ = true;
        for (const auto &m : item->messages) {
            std::fputs(m.second.c_str(), m.first);
        }
        bool ok = item->on_reader ? item->run() : item->ok;
        emitting_ = false;
        ok_ = ok_ && ok;
        lock.lock();
    }
}

void UnpackWriters::add(std::unique_ptr<Item> item) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!item->on_reader) {
        bytes_in_flight_ += item->bytes;
        queue_.push_back(item.get());
        work_ready_.notify_one();
    }
    order_.push_back(std::move(item));
}

void UnpackWriters::submit(size_t bytes, std::function<bool()> job) {
    emit(false);
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (order_.empty() ||
                (bytes_in_flight_ + bytes <= bytes_max_ && order_.size() < items_max)) {
                break;
            }
        }
        emit(true);
    }
    std::unique_ptr<Item> item(new Item);
    item->run = std::move(job);
    item->bytes = bytes;
    add(std::move(item));
}

void UnpackWriters::after_pending(std::function<bool()> step) {
    emit(false);
    std::unique_ptr<Item> item(new Item);
    item->run = std::move(step);
    item->on_reader = true;
    add(std::move(item));
    emit(false);
}

void UnpackWriters::settle() {
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (order_.empty()) {
                return;
            }
        }
        emit(true);
    }
}

bool UnpackWriters::pending() {
    emit(false);
    std::lock_guard<std::mutex> lock(mutex_);
    return !order_.empty();
}
