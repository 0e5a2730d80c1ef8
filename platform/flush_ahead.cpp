// SPDX-License-Identifier: MIT
// The flush helper thread: flushes asked for while a file is still written, taken in turn.
#include "platform/flush_ahead.h"

#include <algorithm>
#include <system_error>

namespace pellmere::platform {

FlushAhead::~FlushAhead() {
    std::lock_guard<std::mutex> life(lifecycle_);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
        queue_.clear();
    }
    wake_.notify_all();
    if (worker_.joinable()) worker_.join();
}

void FlushAhead::Request(int handle) {
    std::lock_guard<std::mutex> life(lifecycle_);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (std::find(queue_.begin(), queue_.end(), handle) != queue_.end()) return;
        if (!worker_.joinable()) {
            try {
                worker_ = std::thread(&FlushAhead::Work, this);
            } catch (const std::system_error&) {
                return;
            }
        }
        queue_.push_back(handle);
        // Asking again keeps an error already recorded for the handle.
        tracked_.try_emplace(handle, 0);
    }
    wake_.notify_one();
}

int FlushAhead::Settle(int handle) {
    // Most handles closed were never asked for: they need not wait while another handle
    // is being settled.
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!tracked_.contains(handle)) return 0;
    }
    std::lock_guard<std::mutex> life(lifecycle_);
    std::unique_lock<std::mutex> lock(mutex_);
    // Looked up again, as another Settle may have removed the entry between the two locks.
    const auto entry = tracked_.find(handle);
    if (entry == tracked_.end()) return 0;
    queue_.erase(std::remove(queue_.begin(), queue_.end(), handle), queue_.end());
    // Waiting releases `mutex_`, which the worker needs to record its result.
    done_.wait(lock, [&] { return running_ != handle; });
    const int error = entry->second;
    tracked_.erase(entry);
    if (tracked_.empty() && worker_.joinable()) {
        // Nothing is queued or running once no handle is tracked, so the thread is idle.
        stop_ = true;
        // The worker must take `mutex_` to see `stop_` and return, so joining with it held would
        // deadlock; `lifecycle_` still keeps Request from starting another thread.
        lock.unlock();
        wake_.notify_all();
        worker_.join();
        lock.lock();
        stop_ = false;
    }
    return error;
}

void FlushAhead::Work() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stop_ || !queue_.empty(); });
        if (stop_) return;
        const int handle = queue_.front();
        queue_.pop_front();
        running_ = handle;
        lock.unlock();
        const int error = flush_(handle);
        lock.lock();
        running_ = -1;
        // The first error stays: results 0, 5, 0 leave 5.
        if (auto entry = tracked_.find(handle); entry != tracked_.end() && entry->second == 0) {
            entry->second = error;
        }
        done_.notify_all();
    }
}

}  // namespace pellmere::platform
