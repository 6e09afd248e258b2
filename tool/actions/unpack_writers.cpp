// Writer pool and ordered messages of unpack. Items leave in the order they
// were made: a finished job prints its kept lines only when every item
// before it has been printed, and a reading-thread step runs only then.
#include "actions/unpack_writers.h"

#include <algorithm>
#include <cstdarg>

namespace {

// The pool of the running unpack, when it has one.
UnpackWriters *active_writers = nullptr;

// Messages of the job running on this thread, when it is a writer.
thread_local std::vector<std::pair<FILE *, std::string>> *job_messages = nullptr;

// Items in flight at most, so that the open files and kept lines stay few.
constexpr size_t items_max = 1024;

// Jobs a writer takes in one go for each stage: placing them one after
// another in their directory, and preparing and finishing them.
constexpr size_t place_batch_max = 8;
constexpr size_t prepare_batch_max = 4;
constexpr size_t finish_batch_max = 4;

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

UnpackWriters::UnpackWriters(unsigned writers, size_t bytes_max, size_t open_max)
    : bytes_max_(bytes_max), open_max_(open_max > 0 ? open_max : 1), writers_(writers) {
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

UnpackWriters::Lane *UnpackWriters::take(uint64_t last, std::vector<Item *> *batch,
                                         Stage *stage) {
    batch->clear();
    size_t room = open_files_ < open_max_ ? open_max_ - open_files_ : 0;
    Lane *pick = nullptr;
    for (size_t i = 0; i < lanes_.size();) {
        Lane *lane = lanes_[i].get();
        if (lane->placing) {
            i++;
            continue;
        }
        if (lane->waiting.empty()) {
            lanes_.erase(lanes_.begin() + (std::ptrdiff_t)i);
            continue;
        }
        // the lane just placed in goes on here: its directory stays hot
        if (placeable(lane->waiting.front(), room) &&
            (pick == nullptr || lane->key == last)) {
            pick = lane;
        }
        i++;
    }
    if (pick != nullptr) {
        while (batch->size() < place_batch_max && !pick->waiting.empty() &&
               placeable(pick->waiting.front(), room)) {
            Item *item = pick->waiting.front();
            if (!item->counted) {
                item->counted = true;
                open_files_++;
                room--;
            }
            batch->push_back(item);
            pick->waiting.pop_front();
        }
        pick->placing = true;
        placers_++;
        *stage = Stage::place;
        return pick;
    }
    size_t count = std::min({preparing_.size(), room, prepare_batch_max});
    if (count > 0) {
        for (size_t i = 0; i < count; i++) {
            batch->push_back(preparing_.front());
            batch->back()->counted = true;
            preparing_.pop_front();
        }
        open_files_ += count;
        *stage = Stage::prepare;
        return nullptr;
    }
    count = std::min(finishing_.size(), finish_batch_max);
    for (size_t i = 0; i < count; i++) {
        batch->push_back(finishing_.front());
        finishing_.pop_front();
    }
    *stage = Stage::finish;
    return nullptr;
}

bool UnpackWriters::placeable(const Item *item, size_t room) {
    return item->prepared && (item->counted || room > 0);
}

size_t UnpackWriters::takeable(bool all) const {
    size_t room = open_files_ < open_max_ ? open_max_ - open_files_ : 0;
    // the reading thread's lane and the jobs to prepare count once a batch
    // is there or the reading thread waits: a writer woken for one file
    // would only wait again
    size_t places = 0;
    for (const std::unique_ptr<Lane> &lane : lanes_) {
        places += !lane->placing && !lane->waiting.empty() &&
                  placeable(lane->waiting.front(), room) &&
                  (all || lane->key != reading_lane_ ||
                   lane->waiting.size() >= place_batch_max);
    }
    size_t prepares = std::min(preparing_.size(), room);
    prepares = all ? (prepares + prepare_batch_max - 1) / prepare_batch_max
                   : prepares / prepare_batch_max;
    return places + prepares +
           (finishing_.size() + finish_batch_max - 1) / finish_batch_max;
}

void UnpackWriters::wake_writers(bool all) {
    // A writer that is awake takes work before it waits again; a placer
    // goes on in its own lane, so only the others count as free for it.
    while (idle_ > 0 && takeable(all) > writers_ - idle_ - placers_) {
        idle_--;
        wakeups_++;
        work_ready_.notify_one();
    }
}

bool UnpackWriters::run_stage(Stage stage, Item *item) {
    if (!item->ok) {
        return false;  // its preparing failed: it only keeps its place
    }
    job_messages = &item->messages;
    bool ok = stage == Stage::prepare ? item->job->prepare()
              : stage == Stage::place ? item->job->place()
                                      : item->job->finish();
    job_messages = nullptr;
    if (!ok || stage == Stage::finish) {
        // its file is closed and its bytes go as soon as it is written
        item->job.reset();
    }
    return ok;
}

void UnpackWriters::work() {
    std::unique_lock<std::mutex> lock(mutex_);
    uint64_t last = 0;
    std::vector<Item *> batch;
    std::vector<bool> results;
    for (;;) {
        Stage stage;
        Lane *lane = take(last, &batch, &stage);
        if (batch.empty()) {
            if (stopping_) {
                return;
            }
            idle_++;
            work_ready_.wait(lock, [this] { return wakeups_ > 0 || stopping_; });
            if (wakeups_ > 0) {
                wakeups_--;
            } else {
                idle_--;
            }
            continue;
        }
        lock.unlock();
        results.clear();
        for (Item *item : batch) {
            results.push_back(run_stage(stage, item));
        }
        lock.lock();
        if (lane != nullptr) {
            placers_--;
            lane->placing = false;
            last = lane->key;
        }
        for (size_t i = 0; i < batch.size(); i++) {
            Item *item = batch[i];
            if (stage == Stage::prepare) {
                // placed in its turn, failed or not
                item->ok = results[i];
                item->prepared = true;
            } else if (stage == Stage::place && results[i]) {
                finishing_.push_back(item);
            } else {
                finish_item(item, results[i]);
            }
        }
        wake_writers(false);
    }
}

void UnpackWriters::finish_item(Item *item, bool ok) {
    open_files_ -= item->counted;
    item->ok = ok;
    item->done = true;
    bytes_in_flight_ -= item->bytes;
    if (reader_waiting_ && order_.front().get() == item) {
        item_done_.notify_one();
    }
}

void UnpackWriters::emit(bool wait) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (wait && !order_.empty() && !order_.front()->step) {
        wake_writers(true);
        reader_waiting_ = true;
        item_done_.wait(lock, [this] { return order_.front()->done; });
        reader_waiting_ = false;
    }
    std::vector<std::unique_ptr<Item>> ready;
    for (;;) {
        while (!order_.empty() && order_.front()->done) {
            ready.push_back(std::move(order_.front()));
            order_.pop_front();
        }
        std::unique_ptr<Item> step;
        if (!order_.empty() && order_.front()->step) {
            step = std::move(order_.front());
            order_.pop_front();
        }
        if (ready.empty() && !step) {
            return;
        }
        // printed and freed without holding the writers up
        lock.unlock();
        emitting_ = true;
        for (const std::unique_ptr<Item> &item : ready) {
            for (const auto &m : item->messages) {
                std::fputs(m.second.c_str(), m.first);
            }
            ok_ = ok_ && item->ok;
        }
        ready.clear();
        if (step) {
            bool ok = step->step();
            ok_ = ok_ && ok;
        }
        emitting_ = false;
        lock.lock();
    }
}

void UnpackWriters::add(std::unique_ptr<Item> item) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (item->job) {
        bytes_in_flight_ += item->bytes;
        Lane *lane = nullptr;
        for (size_t i = lanes_.size(); i-- > 0;) {
            if (lanes_[i]->key == item->lane) {
                lane = lanes_[i].get();
                break;
            }
        }
        if (lane == nullptr) {
            lanes_.emplace_back(new Lane{item->lane, {}, false});
            lane = lanes_.back().get();
        }
        lane->waiting.push_back(item.get());
        reading_lane_ = item->lane;
        if (item->job->prepares()) {
            preparing_.push_back(item.get());
        } else {
            item->prepared = true;
        }
        wake_writers(false);
    }
    order_.push_back(std::move(item));
}

void UnpackWriters::submit(size_t bytes, uint64_t lane, std::unique_ptr<UnpackJob> job) {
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
    item->job = std::move(job);
    item->bytes = bytes;
    item->lane = lane;
    add(std::move(item));
}

void UnpackWriters::after_pending(std::function<bool()> step) {
    emit(false);
    std::unique_ptr<Item> item(new Item);
    item->step = std::move(step);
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
