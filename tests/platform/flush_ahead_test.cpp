// SPDX-License-Identifier: MIT
// Flushes taken ahead on a helper thread: an error one of them meets reaches whoever settles
// the handle, settling waits for a flush that is running and drops one that waits, and no
// thread is left once every handle is settled.
#include "platform/flush_ahead.h"

#include <gtest/gtest.h>

#include <errno.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "tests/support/board.h"

namespace pellmere::platform {
namespace {

using testing::ThreadsOfThisProcess;

// A flush that fails for the handles of a table and counts its calls.
std::mutex tableLock;
std::map<int, int> resultOf;
std::map<int, int> flushesOf;

int TableFlush(int handle) {
    std::lock_guard<std::mutex> lock(tableLock);
    ++flushesOf[handle];
    return resultOf.count(handle) ? resultOf[handle] : 0;
}

// Gives the helper its time, so that a request is taken rather than dropped by a settle.
void WaitForFlushes(int handle, int count) {
    for (int i = 0; i < 5000; ++i) {
        {
            std::lock_guard<std::mutex> lock(tableLock);
            if (flushesOf[handle] >= count) return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    FAIL() << "handle " << handle << " was never flushed";
}

TEST(FlushAhead, TheFirstErrorOfAHandleReachesItsSettleOnce) {
    {
        std::lock_guard<std::mutex> lock(tableLock);
        resultOf = {{3, EIO}, {4, ENOSPC}};
        flushesOf.clear();
    }
    FlushAhead flushes(TableFlush);
    const std::size_t before = ThreadsOfThisProcess();
    for (int handle : {3, 4, 5}) flushes.Request(handle);
    for (int handle : {3, 4, 5}) WaitForFlushes(handle, 1);
    EXPECT_EQ(flushes.Settle(3), EIO);
    EXPECT_EQ(flushes.Settle(3), 0) << "an error is handed over once";
    EXPECT_EQ(flushes.Settle(4), ENOSPC);
    EXPECT_EQ(flushes.Settle(5), 0);
    EXPECT_EQ(flushes.Settle(6), 0) << "a handle never asked for";
    EXPECT_EQ(testing::ThreadsOfThisProcessOnceDownTo(before), before)
        << "the helper ends with the last handle settled";

    // A handle settled and asked for again starts afresh, with a new helper.
    flushes.Request(3);
    WaitForFlushes(3, 2);
    EXPECT_EQ(flushes.Settle(3), EIO);
    EXPECT_EQ(testing::ThreadsOfThisProcessOnceDownTo(before), before);
}

// A flush that holds on until it is let go.
std::mutex gateLock;
std::condition_variable gateChanged;
bool open = false;
std::map<int, int> started;

int GatedFlush(int handle) {
    std::unique_lock<std::mutex> lock(gateLock);
    ++started[handle];
    gateChanged.notify_all();
    gateChanged.wait(lock, [] { return open; });
    return handle == 7 ? EIO : 0;
}

TEST(FlushAhead, SettlingWaitsForTheRunningFlushAndDropsTheWaitingOne) {
    {
        std::lock_guard<std::mutex> lock(gateLock);
        open = false;
        started.clear();
    }
    FlushAhead flushes(GatedFlush);
    const std::size_t before = ThreadsOfThisProcess();
    flushes.Request(7);
    {
        std::unique_lock<std::mutex> lock(gateLock);
        gateChanged.wait(lock, [] { return started[7] == 1; });
    }
    EXPECT_GT(ThreadsOfThisProcess(), before);
    flushes.Request(7);  // written to since its flush began: queued again
    flushes.Request(8);
    flushes.Request(8);  // already waiting: not queued twice

    std::atomic<bool> settled{false};
    int error = -1;
    std::thread settler([&] {
        error = flushes.Settle(7);
        settled = true;
    });
    // Time enough for the settle to begin: from then on the second flush of 7 is gone.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(settled) << "Settle returned while the handle was being flushed";
    {
        std::lock_guard<std::mutex> lock(gateLock);
        open = true;
    }
    gateChanged.notify_all();
    settler.join();
    EXPECT_EQ(error, EIO);
    EXPECT_EQ(flushes.Settle(8), 0);
    std::lock_guard<std::mutex> lock(gateLock);
    EXPECT_EQ(started[7], 1) << "the flush that waited behind the running one was dropped";
    EXPECT_LE(started[8], 1);
    EXPECT_EQ(testing::ThreadsOfThisProcessOnceDownTo(before), before);
}

}  // namespace
}  // namespace pellmere::platform
