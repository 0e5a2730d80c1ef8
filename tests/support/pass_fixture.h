// Fixtures for tests that run a pass in-process: a scratch board directory made the
// current directory, and a run state wired to work memory full of junk (a pass must not
// rely on what it holds) and to a captured console.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "maint/run/run_state.h"
#include "platform/console.h"
#include "tests/support/board.h"

namespace pellmere::testing {

class InBoardDirectory : public ::testing::Test {
  protected:
    void SetUp() override {
        char* here = getcwd(nullptr, 0);
        ASSERT_NE(here, nullptr);
        previousDirectory_ = here;
        std::free(here);
        ASSERT_EQ(chdir(dir_.path().c_str()), 0);
    }
    void TearDown() override { ASSERT_EQ(chdir(previousDirectory_.c_str()), 0); }

    std::string Read(const std::string& name) const { return ReadFile(dir_.File(name)); }
    void Write(const std::string& name, const std::string& bytes) {
        WriteFile(dir_.File(name), bytes);
    }
    bool Exists(const std::string& name) const { return FileExists(dir_.File(name)); }

    ScratchDir dir_;
    std::string previousDirectory_;
};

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
