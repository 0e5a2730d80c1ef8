// SPDX-License-Identifier: MIT
// A look at the board still leaves one whole JSON failure document when a step it runs from
// outside this folder ends the program itself (FatalExit) instead of returning its failure:
// the board lock, the file-list rebuild, and the maintenance run's own steps and passes.
// It goes once they all return their failure.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/console.h"

namespace pellmere::maint {

// While one lives, a program end through FatalExit writes, with `json`, the failure document
// from the message the run wrote last on console(), then ends the program with its code:
// through exit() when `cleanUpAtExit` (the dry run's overlay removes its scratch files
// then), at once otherwise (the check may have its reading thread at work).
class EarlyEndGuard final : public platform::Console {
  public:
    EarlyEndGuard(platform::Console& inner, bool json, bool cleanUpAtExit);
    ~EarlyEndGuard() override;
    EarlyEndGuard(const EarlyEndGuard&) = delete;
    EarlyEndGuard& operator=(const EarlyEndGuard&) = delete;

    // The console the look writes to: everything goes on to the inner one.
    platform::Console& console() { return *this; }

    void Clear() override { inner_.Clear(); }
    void SetAttribute(std::uint8_t attribute) override { inner_.SetAttribute(attribute); }
    void Write(std::string_view text) override;
    void Finish() override { inner_.Finish(); }
    void ShowCounter(unsigned value) override { inner_.ShowCounter(value); }

  private:
    [[noreturn]] static void EndEarly(int code);

    platform::Console& inner_;
    bool json_;
    bool cleanUpAtExit_;
    std::string last_;  // the last text written but a bare "\n\r": the message of a FatalExit
};

}  // namespace pellmere::maint
