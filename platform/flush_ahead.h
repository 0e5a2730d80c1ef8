// SPDX-License-Identifier: MIT
// Flushes of files still being written, taken on a second thread while the pass goes on.
//
// A new file is flushed to disk before it replaces an old one. Left to that moment, the
// flush has all of the file to wait for, and the run waits with it; asking the kernel to
// start the write-out early (sync_file_range) is not enough where the disk is virtual, as
// the host keeps the data in its own cache until it is told to flush. So a file's data is
// flushed on a helper thread every so often while the file grows, and the last flush has
// little left to do.
//
// The helper's flushes never decide anything alone. The first error one of them meets is
// kept for its handle and handed to whoever settles that handle (the final flush, or the
// close): Linux reports a write-back error once per open file, and the final flush would
// otherwise be told all was well. The helper thread is started when a flush is first asked
// for, and ends when the last handle asked for is settled: nothing is left going on after
// the files that use it are closed.
#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

namespace pellmere::platform {

class FlushAhead {
  public:
    // `flush(handle)` flushes the file's data to disk and returns 0 or an errno value.
    using FlushFunction = int (*)(int handle);

    explicit FlushAhead(FlushFunction flush) : flush_(flush) {}
    ~FlushAhead();
    FlushAhead(const FlushAhead&) = delete;
    FlushAhead& operator=(const FlushAhead&) = delete;

    // Asks for `handle` to be flushed soon. A handle already waiting is not queued again;
    // one that is being flushed is, as it may have been written to since that flush began.
    // Where no thread can be started, nothing is done: the final flush does all the work.
    void Request(int handle);

    // Ends everything asked for `handle`: drops its queued flush, waits for one that is
    // running, and returns the first error its flushes met since it was last settled (or
    // 0). When this returns, no flush of `handle` is running or waiting, so the handle may
    // be flushed, closed and its number reused.
    int Settle(int handle);

  private:
    void Work();

    const FlushFunction flush_;
    // Serialises starting and joining the thread; taken before `mutex_`.
    std::mutex lifecycle_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable done_;
    std::deque<int> queue_;
    // Every handle asked for and not yet settled, with the first error its flushes met.
    std::map<int, int> tracked_;
    int running_ = -1;  // the handle being flushed now, or -1
    bool stop_ = false;
    std::thread worker_;
};

}  // namespace pellmere::platform
