// SPDX-License-Identifier: MIT
// A fixture for tests that run a pass in-process, in a scratch board directory made the
// current directory: a run state wired to work memory full of junk (a pass must not rely on
// what it holds) and to a captured console, on a clock that stands still at the test day.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <system_error>
#include <vector>

#include "common/dates.h"
#include "maint/board/run_state.h"
#include "platform/console.h"
#include "tests/support/board.h"
#include "tests/support/fixed_clock.h"
#include "tests/support/in_board_directory.h"

namespace pellmere::testing {

// The day the in-process runs see: 22 December 2026, 10:00:00 (the run's timestamp and
// the clock agree).
inline constexpr std::uint8_t kRunYear = 126, kRunMonth = 12, kRunDay = 22;

// What a run shows on the console when it ends with `failure` ("\n\r" ends each line,
// rendered as "\n"), after the passes returned it up to the top.
inline std::string ShownForFailure(const platform::DosStatus& failure) {
    platform::CapturedConsole console;
    (void)maint::FatalExit(console, failure);
    console.Finish();
    return console.lines();
}

// Whether `text` holds a match of the regular expression `pattern`.
inline bool HasMatch(const std::string& text, const std::string& pattern) {
    return std::regex_search(text, std::regex(pattern));
}

// For a pass that must succeed: a failure shows what the run would have shown.
inline ::testing::AssertionResult Succeeded(const platform::DosStatus& status) {
    if (status.ok()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the pass failed: " << status.Shown();
}

class PassTest : public InBoardDirectory {
  protected:
    void SetUp() override {
        InBoardDirectory::SetUp();
        Wire();
    }

    // Runs `pass`, which must fail, on a console of its own, and returns what the run shows
    // there: what the pass wrote, then its failure as the run tells it (FatalExit).
    template <typename Pass>
    std::string ShownFailure(Pass pass) {
        platform::CapturedConsole console;
        run_.console = &console;
        const platform::DosStatus failure = pass();
        run_.console = &console_;
        EXPECT_FALSE(failure.ok()) << "the pass succeeded";
        EXPECT_EQ(maint::FatalExit(console, failure), 1);
        console.Finish();
        return console.lines();
    }

    // The lines the captured console shows so far, the last one finished.
    std::string ConsoleLines() {
        console_.Finish();
        return console_.lines();
    }

    // An empty board again, with a fresh run state and console, for a test that runs a pass
    // on several boards in turn.
    void StartOver() {
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(dir_.path(), error)) {
            std::filesystem::remove_all(entry.path(), error);
            ASSERT_FALSE(error) << entry.path() << ": " << error.message();
        }
        ASSERT_FALSE(error) << error.message();
        Wire();
    }

    platform::CapturedConsole console_;
    maint::RunState run_;
    std::vector<std::uint8_t> workA_ = std::vector<std::uint8_t>(maint::kWorkBufferSize);
    std::vector<std::uint8_t> workB_ = std::vector<std::uint8_t>(maint::kWorkBufferSize);
    std::vector<std::uint8_t> block_ = std::vector<std::uint8_t>(maint::kBlockBufferSize);

  private:
    void Wire() {
        console_ = platform::CapturedConsole();
        run_ = maint::RunState();
        for (auto* buffer : {&workA_, &workB_, &block_})
            std::fill(buffer->begin(), buffer->end(), std::uint8_t{0xCC});
        run_.console = &console_;
        run_.workBufferA = workA_.data();
        run_.workBufferB = workB_.data();
        run_.blockBuffer = block_.data();
        run_.runTimestamp = {MakePackedTime(10, 0, 0),
                             MakePackedDate(kRunYear, kRunMonth, kRunDay)};
    }

    FixedClock clock_{{2026, 12, 22}, {10, 0, 0, 0}};
};

}  // namespace pellmere::testing
