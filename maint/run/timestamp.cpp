/*
 * Packs clock readings or separate date and time bytes into timestamps, and orders timestamps by
 * date alone.
 */
#include "maint/run/timestamp.h"

#include "platform/clock.h"

namespace pellmere::maint {

void TakeTimestamp(Timestamp& stamp) {
    // The date first, then the time of day.
    const platform::DosDate date = platform::CurrentClock().Date();
    // Years count from 1900: 2025 is stored as 125.
    stamp.date = MakePackedDate((date.year - 1900) % 128, date.month % 16, date.day % 32);
    const platform::DosTime time = platform::CurrentClock().Time();
    // Seconds are kept in two-second steps, so 59 becomes 29.
    stamp.time = MakePackedTime(time.hour % 32, time.minute % 64, time.second / 2);
}

// Gives the difference of the first field that differs, year before month before day, so the sign
// counts and not the size: 1 March against 28 February of one year gives 1. Zero is the same day,
// which JudgeUser takes as expired.
std::int16_t CompareWithRunDate(const Timestamp& stamp, const Timestamp& runDate) {
    const int years =
        static_cast<int>(DateYearField(stamp.date)) - static_cast<int>(DateYearField(runDate.date));
    if (years != 0) return static_cast<std::int16_t>(years);
    const int months =
        static_cast<int>(DateMonth(stamp.date)) - static_cast<int>(DateMonth(runDate.date));
    if (months != 0) return static_cast<std::int16_t>(months);
    return static_cast<std::int16_t>(static_cast<int>(DateDay(stamp.date)) -
                                     static_cast<int>(DateDay(runDate.date)));
}

void PackTimestamp(Timestamp& stamp, const DateTimeBytes& bytes) {
    stamp.date = MakePackedDate(bytes.year % 128, bytes.month % 16, bytes.day % 32);
    // The seconds go in unhalved: nothing reads the time of such a stamp.
    stamp.time = MakePackedTime(bytes.hour % 32, bytes.minute % 64, bytes.second % 32);
}

}  // namespace pellmere::maint
