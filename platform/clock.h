// SPDX-License-Identifier: MIT
// The DOS date and time of day, in local time as TZ sets it. Tests put a fixed clock in
// its place.
#pragma once

namespace pellmere::platform {

struct DosDate {
    unsigned year = 1980;  // full year, 1980-2099
    unsigned month = 1;
    unsigned day = 1;
};

struct DosTime {
    unsigned hour = 0;
    unsigned minute = 0;
    unsigned second = 0;
    unsigned hundredths = 0;
};

class Clock {
  public:
    virtual ~Clock() = default;
    virtual DosDate Date() = 0;
    virtual DosTime Time() = 0;
};

Clock& CurrentClock();
// Installs `clock` (nullptr restores the host clock). The caller keeps ownership.
void SetClock(Clock* clock);

}  // namespace pellmere::platform
