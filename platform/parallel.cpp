// SPDX-License-Identifier: MIT
// The threads of ForEachPiece, started for the one call and joined before it returns.
#include "platform/parallel.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace pellmere::platform {
namespace {

constexpr unsigned kMostThreads = 8;

// Set on every thread while it runs a piece: a ForEachPiece called from there keeps to
// that thread, so that threads never multiply.
thread_local bool runningPiece = false;

struct Shared {
    Shared(std::size_t count, std::size_t claim, const std::function<DosStatus(std::size_t)>& piece)
        : count(count), claim(claim), piece(piece) {}

    std::size_t count;
    std::size_t claim;  // pieces taken from the counter at a time
    const std::function<DosStatus(std::size_t)>& piece;
    std::atomic<std::size_t> next{0};
    std::mutex failureLock;
    std::size_t failedAt = SIZE_MAX;  // the lowest piece that failed so far
    DosStatus failure;                // its status

    void Work() {
        runningPiece = true;
        for (;;) {
            const std::size_t first = next.fetch_add(claim, std::memory_order_relaxed);
            if (first >= count) break;
            const std::size_t end = std::min(count, first + claim);
            std::size_t i = first;
            DosStatus s;
            while (i < end && (s = piece(i)).ok()) ++i;
            if (i == end) continue;
            // The pieces not begun stay undone: nobody takes another. A piece of a lower
            // number may still fail on another thread, in a run of pieces it took before
            // this one; that failure is the one a plain loop would have met first.
            next.store(count, std::memory_order_relaxed);
            const std::lock_guard<std::mutex> hold(failureLock);
            if (i < failedAt) {
                failedAt = i;
                failure = std::move(s);
            }
            break;
        }
        runningPiece = false;
    }
};

}  // namespace

unsigned UsableThreads() {
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    int usable = 1;
    if (::sched_getaffinity(0, sizeof cpus, &cpus) == 0) usable = CPU_COUNT(&cpus);
    // The sysop's own limit, for a shared machine or to rule the threads out when looking
    // for a fault: a number from 1 on; anything else leaves the processors' count.
    if (const char* limit = std::getenv("PELLMERE_THREADS"); limit != nullptr) {
        char* end = nullptr;
        errno = 0;
        const long asked = std::strtol(limit, &end, 10);
        if (errno == 0 && end != limit && *end == '\0' && asked >= 1)
            usable = static_cast<int>(std::min<long>(asked, usable));
    }
    return static_cast<unsigned>(std::clamp(usable, 1, static_cast<int>(kMostThreads)));
}

DosStatus ForEachPiece(std::size_t count, std::size_t minimumPerThread, bool spread,
                       const std::function<DosStatus(std::size_t)>& piece) {
    std::size_t threads = 1;
    if (spread && !runningPiece) {
        threads = std::min<std::size_t>(UsableThreads(),
                                        count / std::max<std::size_t>(minimumPerThread, 1));
        threads = std::max<std::size_t>(threads, 1);
    }
    if (threads == 1) {
        for (std::size_t i = 0; i < count; ++i)
            if (DosStatus s = piece(i); !s.ok()) return s;
        return DosStatus::Ok();
    }
    // Pieces taken a few at a time keep the counter from being fought over, and small
    // enough runs that the threads end together.
    Shared shared(count, std::max<std::size_t>(1, count / (threads * 16)), piece);
    std::vector<std::thread> started;
    started.reserve(threads - 1);
    for (std::size_t t = 1; t < threads; ++t) {
        try {
            started.emplace_back([&shared] { shared.Work(); });
        } catch (const std::system_error&) {
            break;  // no more threads to be had: the ones there are share the work
        }
    }
    shared.Work();
    for (std::thread& thread : started) thread.join();
    return std::move(shared.failure);
}

}  // namespace pellmere::platform
