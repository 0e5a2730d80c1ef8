// SPDX-License-Identifier: MIT
// The run timestamp taken from the clock, and the comparisons of stamps with the run date.
#include "maint/board/timestamp.h"

#include "platform/clock.h"

namespace pellmere::maint {

void TakeTimestamp(Timestamp& stamp) {
    // The date first, then the time of day.
    const platform::DosDate date = platform::CurrentClock().Date();
    stamp.date = MakePackedDate((date.year - 1900) % 128, date.month % 16, date.day % 32);
    const platform::DosTime time = platform::CurrentClock().Time();
    stamp.time = MakePackedTime(time.hour % 32, time.minute % 64, time.second / 2);
}

namespace {

std::int16_t CompareDays(std::uint32_t day, const Timestamp& runDate) {
    const std::uint32_t run = DateDayOrder(runDate.date);
    return static_cast<std::int16_t>((day > run) - (day < run));
}

}  // namespace

// The seven-bit year fields are not compared as plain numbers: from 2028 on they wrap to 0,
// and a user or message dated then would be taken for long expired.
std::int16_t CompareWithRunDate(const Timestamp& stamp, const Timestamp& runDate) {
    return CompareDays(DateDayOrder(stamp.date), runDate);
}

std::int16_t CompareWithRunDate(const DateTimeBytes& keepUntil, const Timestamp& runDate) {
    return CompareDays(keepUntil.DayOrder(), runDate);
}

void PackTimestamp(Timestamp& stamp, const DateTimeBytes& bytes) {
    stamp.date = MakePackedDate(bytes.year % 128, bytes.month % 16, bytes.day % 32);
    // The seconds go in unhalved: nothing reads the time of such a stamp.
    stamp.time = MakePackedTime(bytes.hour % 32, bytes.minute % 64, bytes.second % 32);
}

}  // namespace pellmere::maint
