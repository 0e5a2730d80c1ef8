// SPDX-License-Identifier: MIT
// The clock over the host's local time, and the one the run reads (a test may set its own).
#include "platform/clock.h"

#include <ctime>

namespace pellmere::platform {

namespace {

// The host's local time, as TZ sets it.
class HostClock : public Clock {
  public:
    DosDate Date() override {
        const std::tm local = Now(nullptr);
        // tm_year counts from 1900 and tm_mon from 0, so 124 and 0 become 2024 and 1.
        return {static_cast<unsigned>(local.tm_year + 1900),
                static_cast<unsigned>(local.tm_mon + 1), static_cast<unsigned>(local.tm_mday)};
    }

    DosTime Time() override {
        long nanoseconds = 0;
        const std::tm local = Now(&nanoseconds);
        // DOS never reports a leap second; 60 would not fit the two-second steps either.
        const unsigned second = local.tm_sec > 59 ? 59u : static_cast<unsigned>(local.tm_sec);
        // Ten million nanoseconds make one hundredth: 987654321 gives 98, never more than 99.
        return {static_cast<unsigned>(local.tm_hour), static_cast<unsigned>(local.tm_min), second,
                static_cast<unsigned>(nanoseconds / 10000000)};
    }

  private:
    static std::tm Now(long* nanoseconds) {
        struct timespec now;
        clock_gettime(CLOCK_REALTIME, &now);
        if (nanoseconds != nullptr) *nanoseconds = now.tv_nsec;
        std::tm local{};
        localtime_r(&now.tv_sec, &local);
        return local;
    }
};

HostClock hostClock;
Clock* currentClock = &hostClock;

}  // namespace

Clock& CurrentClock() {
    return *currentClock;
}

void SetClock(Clock* clock) {
    // currentClock is never null, so CurrentClock dereferences it unchecked; an installed clock
    // must live until it is replaced.
    currentClock = clock != nullptr ? clock : &hostClock;
}

}  // namespace pellmere::platform
