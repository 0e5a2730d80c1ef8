// SPDX-License-Identifier: MIT
// Pieces of one step spread over threads: each runs exactly once, the caller waits for all
// of them, the failure a plain loop would meet comes back to the caller, and without
// spreading the pieces keep their order on the calling thread.
#include "platform/parallel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/board.h"

namespace pellmere::platform {
namespace {

TEST(ForEachPiece, RunsEveryPieceExactlyOnce) {
    struct Case {
        std::size_t count;
        std::size_t minimumPerThread;
        bool spread;
    };
    const Case cases[] = {
        {0, 1, true},    {1, 1, true},      {2, 1, true},       {7, 1, true},
        {1000, 1, true}, {1000, 128, true}, {1000, 5000, true}, {1000, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.count << " pieces, " << c.minimumPerThread
                                          << " per thread, spread " << c.spread);
        std::vector<std::atomic<int>> runs(c.count);
        const DosStatus s = ForEachPiece(c.count, c.minimumPerThread, c.spread, [&](std::size_t i) {
            ++runs[i];
            return DosStatus::Ok();
        });
        EXPECT_TRUE(s.ok()) << s.Describe();
        for (std::size_t i = 0; i < c.count; ++i) ASSERT_EQ(runs[i].load(), 1) << "piece " << i;
    }
}

TEST(ForEachPiece, WithoutSpreadingThePiecesRunInOrderOnTheCallingThread) {
    std::vector<std::size_t> order;
    std::set<std::thread::id> threads;
    // No lock guards the two containers: with spread off, this body may run on the calling thread
    // only.
    ForEachPiece(100, 1, false, [&](std::size_t i) {
        order.push_back(i);
        threads.insert(std::this_thread::get_id());
    });
    ASSERT_EQ(order.size(), 100u);
    for (std::size_t i = 0; i < order.size(); ++i) EXPECT_EQ(order[i], i);
    EXPECT_EQ(threads, std::set<std::thread::id>{std::this_thread::get_id()});
}

TEST(ForEachPiece, SpreadsOverNoMoreThreadsThanAllowedAndEndsThemAll) {
    const unsigned usable = UsableThreads();
    EXPECT_GE(usable, 1u);
    EXPECT_LE(usable, 8u);
    std::mutex lock;
    std::set<std::thread::id> threads;
    std::atomic<int> running{0};
    std::atomic<int> mostAtOnce{0};
    ForEachPiece(64, 1, true, [&](std::size_t) {
        const int now = ++running;
        // Raises the maximum without a lock. A failed exchange reloads seen with the current
        // value, so the loop ends once this thread has stored now or another has stored at least
        // as much.
        for (int seen = mostAtOnce; now > seen && !mostAtOnce.compare_exchange_weak(seen, now);) {
        }
        {
            const std::lock_guard<std::mutex> hold(lock);
            threads.insert(std::this_thread::get_id());
        }
        // The pause makes pieces overlap, giving other threads time to take a share and the
        // maximum something to measure.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        --running;
    });
    EXPECT_LE(threads.size(), usable);
    EXPECT_LE(mostAtOnce.load(), static_cast<int>(usable));
    // The caller takes part, and nothing of the step is still running when it returns.
    EXPECT_TRUE(threads.count(std::this_thread::get_id()) == 1);
    EXPECT_EQ(running.load(), 0);
    // Two pieces' worth of work each: no more threads than that allows.
    threads.clear();
    // Four pieces at no fewer than two per thread give work for 4 / 2 = 2 threads, however many
    // are usable.
    ForEachPiece(4, 2, true, [&](std::size_t) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        const std::lock_guard<std::mutex> hold(lock);
        threads.insert(std::this_thread::get_id());
    });
    EXPECT_LE(threads.size(), 2u);
}

// A failure comes back as the status of the lowest-numbered piece that failed, whichever
// failed first in time, with every piece below it run and the pieces not yet taken given
// up: spread or not, what a plain loop that stops at the first failure gives.
TEST(ForEachPiece, TheLowestFailingPieceIsToldAndTheRestIsGivenUp) {
    constexpr std::size_t kCount = 10000;
    struct Case {
        const char* name;
        std::size_t firstFailing;
        bool allAboveFail;  // else only firstFailing fails
        bool firstIsSlow;   // it fails after the ones above it have failed on other threads
    };
    const Case cases[] = {
        {"one piece fails", 5000, false, false},
        {"the lowest of many is told", 10, true, false},
        {"the lowest is told though it fails last", 10, true, true},
    };
    for (const Case& c : cases) {
        for (bool spread : {false, true}) {
            SCOPED_TRACE(::testing::Message() << c.name << (spread ? ", spread" : ", in order"));
            std::vector<std::atomic<int>> runs(kCount);
            const DosStatus s = ForEachPiece(kCount, 1, spread, [&](std::size_t i) {
                ++runs[i];
                if (i < c.firstFailing || (i > c.firstFailing && !c.allAboveFail))
                    return DosStatus::Ok();
                if (i == c.firstFailing && c.firstIsSlow)
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                return DosStatus::Failure(ENOSPC, "PIECE" + std::to_string(i))
                    .Saying("Write error\n\r");
            });
            EXPECT_FALSE(s.ok());
            EXPECT_EQ(s.error(), ENOSPC);
            EXPECT_EQ(s.name(), "PIECE" + std::to_string(c.firstFailing));
            EXPECT_EQ(s.message(), "Write error\n\r");
            int ran = 0;
            for (std::size_t i = 0; i < kCount; ++i) {
                ASSERT_LE(runs[i].load(), 1) << "piece " << i;
                if (i < c.firstFailing) {
                    ASSERT_EQ(runs[i].load(), 1) << "piece " << i;
                }
                ran += runs[i].load();
            }
            EXPECT_LT(ran, static_cast<int>(kCount));
            if (!spread) {
                EXPECT_EQ(ran, static_cast<int>(c.firstFailing) + 1);
            }
        }
    }
}

// A failure at the start of a long step ends it soon: the other threads finish only the
// few pieces they had taken, and no thread takes more.
TEST(ForEachPiece, AfterAFailureNoMorePiecesAreTaken) {
    constexpr std::size_t kCount = 1000;
    std::atomic<int> ran{0};
    const DosStatus s = ForEachPiece(kCount, 1, true, [&](std::size_t i) {
        ++ran;
        if (i == 0) return DosStatus::Failure(EIO, "PIECE0");
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return DosStatus::Ok();
    });
    EXPECT_EQ(s.name(), "PIECE0");
    EXPECT_LT(ran.load(), static_cast<int>(kCount / 2));
}

TEST(ForEachPiece, APieceThatSpreadsAgainKeepsToItsThread) {
    std::mutex lock;
    // One set for each outer piece. The inner calls ask for spreading too, yet all 64 inner pieces
    // of an outer one must leave the same single thread id in its set.
    std::vector<std::set<std::thread::id>> innerThreads(8);
    ForEachPiece(8, 1, true, [&](std::size_t outer) {
        ForEachPiece(64, 1, true, [&](std::size_t) {
            const std::lock_guard<std::mutex> hold(lock);
            innerThreads[outer].insert(std::this_thread::get_id());
        });
    });
    for (const auto& threads : innerThreads) EXPECT_EQ(threads.size(), 1u);
}

// PELLMERE_THREADS lowers the count (never raises it past the processors); what is not a
// number from 1 on is ignored. At 1 a spread step keeps to the calling thread.
TEST(UsableThreads, PellmereThreadsLowersTheCount) {
    unsigned processors;
    {
        const pellmere::testing::ScopedEnv unset("PELLMERE_THREADS", nullptr);
        processors = UsableThreads();
    }
    struct Case {
        const char* value;
        unsigned expected;
    };
    const Case cases[] = {
        {"1", 1u},           {"2", std::min(2u, processors)},
        {"100", processors}, {"0", processors},
        {"-1", processors},  {"two", processors},
        {"", processors},    {"3x", processors},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        const pellmere::testing::ScopedEnv limit("PELLMERE_THREADS", c.value);
        EXPECT_EQ(UsableThreads(), c.expected);
    }
    const pellmere::testing::ScopedEnv one("PELLMERE_THREADS", "1");
    std::set<std::thread::id> threads;
    ForEachPiece(64, 1, true, [&](std::size_t) { threads.insert(std::this_thread::get_id()); });
    EXPECT_EQ(threads, std::set<std::thread::id>{std::this_thread::get_id()});
}

}  // namespace
}  // namespace pellmere::platform
