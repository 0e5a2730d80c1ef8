// SPDX-License-Identifier: MIT
// A clock that stands still, installed as the current clock for its lifetime, so that a
// run's stamps do not depend on when the test runs.
#pragma once

#include "platform/clock.h"

namespace pellmere::testing {

class FixedClock : public platform::Clock {
  public:
    FixedClock(platform::DosDate date, platform::DosTime time) : date_(date), time_(time) {
        platform::SetClock(this);
    }
    ~FixedClock() override { platform::SetClock(nullptr); }
    FixedClock(const FixedClock&) = delete;
    FixedClock& operator=(const FixedClock&) = delete;
    platform::DosDate Date() override { return date_; }
    platform::DosTime Time() override { return time_; }

  private:
    platform::DosDate date_;
    platform::DosTime time_;
};

}  // namespace pellmere::testing
