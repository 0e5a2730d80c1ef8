// A fixture for tests that run a pass in-process, in a scratch board directory made the
// current directory: a run state wired to work memory full of junk (a pass must not rely on
// what it holds) and to a captured console.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "maint/board/run_state.h"
#include "platform/console.h"
#include "tests/support/board.h"
#include "tests/support/in_board_directory.h"

namespace pellmere::testing {

class PassTest : public InBoardDirectory {
  protected:
    void SetUp() override {
        InBoardDirectory::SetUp();
        run_.console = &console_;
        run_.workBufferA = workA_.data();
        run_.workBufferB = workB_.data();
        run_.blockBuffer = block_.data();
    }

    // For death tests and fault loops: the child's console goes to standard error, where
    // EXPECT_EXIT looks for the message.
    void UseErrorConsole() {
        static std::unique_ptr<platform::Console> errorConsole = platform::MakeRenderedConsole(2);
        run_.console = errorConsole.get();
    }

    platform::CapturedConsole console_;
    maint::RunState run_;
    std::vector<std::uint8_t> workA_ = std::vector<std::uint8_t>(maint::kWorkBufferSize, 0xCC);
    std::vector<std::uint8_t> workB_ = std::vector<std::uint8_t>(maint::kWorkBufferSize, 0xCC);
    std::vector<std::uint8_t> block_ = std::vector<std::uint8_t>(maint::kBlockBufferSize, 0xCC);
};

}  // namespace pellmere::testing
