// SPDX-License-Identifier: MIT
// A fixture that makes a fresh scratch board directory the current directory for each
// test, as the programs run in the board's home directory.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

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

}  // namespace pellmere::testing
