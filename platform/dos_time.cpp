// SPDX-License-Identifier: MIT
// DOS dates and times from host times, through localtime and through the converter's table
// of the days whose offset from UTC holds all day.
#include "platform/dos_time.h"

#include <time.h>

#include <algorithm>

namespace pellmere::platform {

namespace {

constexpr std::uint32_t kSecondsPerDay = 86400;
// The days the converter works out itself, from 2 January 1970 to 3 January 2108 (UTC):
// times outside are before 1980 or after 2107 in any zone, and rare. An offset from UTC is
// less than 25 hours, so local time within them is never negative.
constexpr std::uint32_t kFirstPlainDay = 2;
constexpr std::uint32_t kLastPlainDay = 50405;

// The civil date of a day counted from 1 January 1970 (Gregorian calendar).
void CivilDate(std::uint32_t days, int& year, int& month, int& day) {
    const std::uint32_t fromMarch = days + 719468;  // from 1 March of year 0
    const std::uint32_t era = fromMarch / 146097;
    const std::uint32_t dayOfEra = fromMarch - era * 146097;
    const std::uint32_t yearOfEra =
        (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const std::uint32_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const std::uint32_t shifted = (5 * dayOfYear + 2) / 153;  // 0 for March
    day = static_cast<int>(dayOfYear - (153 * shifted + 2) / 5 + 1);
    month = static_cast<int>(shifted < 10 ? shifted + 3 : shifted - 9);
    year = static_cast<int>(yearOfEra + era * 400 + (month <= 2 ? 1 : 0));
}

// Local date and time fields (tm_year from 1900, tm_mon from 0) as the DOS date and time,
// with the clamps of HostTimeToDos.
void PackDos(int tmYear, int tmMonth, int tmDay, int hour, int minute, int second,
             std::uint16_t& dosDate, std::uint16_t& dosTime) {
    if (tmYear < 80) {
        dosDate = (1 << 5) | 1;  // 1 January 1980
        dosTime = 0;
        return;
    }
    if (tmYear > 207) {
        dosDate = static_cast<std::uint16_t>((127 << 9) | (12 << 5) | 31);
        dosTime = static_cast<std::uint16_t>((23 << 11) | (59 << 5) | 29);
        return;
    }
    dosDate = static_cast<std::uint16_t>(((tmYear - 80) << 9) | ((tmMonth + 1) << 5) | tmDay);
    // A leap second (tm_sec 60) still fits the 0-29 field as 30 would not.
    const int twoSeconds = std::min(second, 59) / 2;
    dosTime = static_cast<std::uint16_t>((hour << 11) | (minute << 5) | twoSeconds);
}

}  // namespace

void HostTimeToDos(std::int64_t seconds, std::uint16_t& dosDate, std::uint16_t& dosTime) {
    time_t t = static_cast<time_t>(seconds);
    struct tm local {};
    if (localtime_r(&t, &local) == nullptr) {
        dosDate = (1 << 5) | 1;  // 1 January 1980
        dosTime = 0;
        return;
    }
    PackDos(local.tm_year, local.tm_mon, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
            dosDate, dosTime);
}

bool DosTimeConverter::OffsetAt(std::uint32_t day, std::int32_t& offset) {
    constexpr std::uint8_t kNotLookedUp = 0, kNotPlain = 1, kFirstOffset = 2;
    std::uint8_t& known = days_[day - kFirstPlainDay];
    if (known == kNotLookedUp) {
        known = kNotPlain;
        const time_t t = static_cast<time_t>(std::int64_t{day} * kSecondsPerDay);
        struct tm local {};
        if (localtime_r(&t, &local) == nullptr) return false;
        // Local time must be UTC plus the offset to the second (in a zone that counts leap
        // seconds it is not).
        const std::int64_t shifted = std::int64_t{day} * kSecondsPerDay + local.tm_gmtoff;
        if (shifted < 0) return false;
        const auto localDay = static_cast<std::uint32_t>(shifted / kSecondsPerDay);
        const auto second = static_cast<int>(shifted % kSecondsPerDay);
        int year = 0, month = 0, dayOfMonth = 0;
        CivilDate(localDay, year, month, dayOfMonth);
        if (local.tm_year != year - 1900 || local.tm_mon != month - 1 ||
            local.tm_mday != dayOfMonth || local.tm_hour != second / 3600 ||
            local.tm_min != second / 60 % 60 || local.tm_sec != second % 60)
            return false;
        const auto seen = static_cast<std::int32_t>(local.tm_gmtoff);
        std::size_t place = std::find(offsets_.begin(), offsets_.end(), seen) - offsets_.begin();
        if (place == offsets_.size()) {
            if (place + kFirstOffset > 0xFF) return false;  // more offsets than a zone has
            offsets_.push_back(seen);
        }
        known = static_cast<std::uint8_t>(place + kFirstOffset);
    }
    if (known == kNotPlain) return false;
    offset = offsets_[known - kFirstOffset];
    return true;
}

void DosTimeConverter::Convert(std::int64_t seconds, std::uint16_t& dosDate,
                               std::uint16_t& dosTime) {
    if (seconds >= std::int64_t{kFirstPlainDay} * kSecondsPerDay &&
        seconds < std::int64_t{kLastPlainDay} * kSecondsPerDay) {
        if (days_.empty()) days_.assign(kLastPlainDay + 1 - kFirstPlainDay, 0);
        const auto day = static_cast<std::uint32_t>(seconds / kSecondsPerDay);
        std::int32_t offset = 0, next = 0;
        if (OffsetAt(day, offset) && OffsetAt(day + 1, next) && next == offset) {
            const auto local = static_cast<std::uint64_t>(seconds + offset);
            const auto second = static_cast<int>(local % kSecondsPerDay);
            int year = 0, month = 0, dayOfMonth = 0;
            CivilDate(static_cast<std::uint32_t>(local / kSecondsPerDay), year, month, dayOfMonth);
            PackDos(year - 1900, month - 1, dayOfMonth, second / 3600, second / 60 % 60,
                    second % 60, dosDate, dosTime);
            return;
        }
    }
    HostTimeToDos(seconds, dosDate, dosTime);
}

}  // namespace pellmere::platform
