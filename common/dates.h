// SPDX-License-Identifier: MIT
// The packed date and time words of the board's files, the 4-byte Timestamp made of
// them, and the six-byte DateTimeBytes form of the message index.
//
// PackedDate (16 bits): year - 1900 in bits 9-15, month in 5-8, day in 0-4.
// PackedTime (16 bits): hour in bits 11-15, minute in 5-10, seconds / 2 in 0-4.
// Timestamp (4 bytes):  OFFSET 0 PackedTime word, OFFSET 2 PackedDate word.
// DateTimeBytes (6 bytes): year - 1900, month, day, hour, minute, second.
// A directory date counts its year from 1980; adding 80 (mod 128) rebases it.
//
// The calendar: the seven-bit year field wraps after 2027. No date on a board lies before
// 1980 (the DOS clock starts there), so a field of 80-127 is 1980-2027 and a field of 0-79
// is 2028-2107. The all-zero date word is no date at all, earlier than every other date.
// A message's keepUntil year byte counts from 1900 in full (128 is 2028). Every date that
// is compared or printed goes through this rule; what is stored keeps its seven-bit field.
#pragma once

#include <cstdint>

#include "common/bytes.h"

namespace pellmere {

using PackedDate = std::uint16_t;
using PackedTime = std::uint16_t;

inline constexpr unsigned DateYearField(PackedDate d) {
    return d >> 9;
}
inline constexpr unsigned DateMonth(PackedDate d) {
    return (d >> 5) & 0x0F;
}
inline constexpr unsigned DateDay(PackedDate d) {
    return d & 0x1F;
}

inline constexpr unsigned kFirstBoardYear = 1980;

// The calendar year a date stands for; 0 for the all-zero word (no date).
inline constexpr unsigned DateCalendarYear(PackedDate d) {
    if (d == 0) return 0;
    const unsigned field = DateYearField(d);
    return field >= kFirstBoardYear - 1900 ? 1900 + field : 2028 + field;
}

// The year as years since 1900, without reduction (128 for 2028); 0 for no date.
inline constexpr unsigned DateYearsSince1900(PackedDate d) {
    return d == 0 ? 0 : DateCalendarYear(d) - 1900;
}

// The year's last two digits, as the screen and the door files print a year; 0 for no date.
inline constexpr unsigned DateTwoDigitYear(PackedDate d) {
    return DateCalendarYear(d) % 100;
}

// A number that orders days in time: a full calendar year, month and day.
inline constexpr std::uint32_t CalendarDayOrder(unsigned year, unsigned month, unsigned day) {
    return (static_cast<std::uint32_t>(year) << 9) | ((month % 16) << 5) | (day % 32);
}

// The order of a packed date's day; no date comes before every other date.
inline constexpr std::uint32_t DateDayOrder(PackedDate d) {
    return d == 0 ? 0 : CalendarDayOrder(DateCalendarYear(d), DateMonth(d), DateDay(d));
}

// Builds a date from its fields; each is reduced to the width of its bit field.
inline constexpr PackedDate MakePackedDate(unsigned yearField, unsigned month, unsigned day) {
    return static_cast<PackedDate>(((yearField % 128) << 9) | ((month % 16) << 5) | (day % 32));
}

inline constexpr unsigned TimeHour(PackedTime t) {
    return t >> 11;
}
inline constexpr unsigned TimeMinute(PackedTime t) {
    return (t >> 5) & 0x3F;
}
inline constexpr unsigned TimeTwoSeconds(PackedTime t) {
    return t & 0x1F;
}

inline constexpr PackedTime MakePackedTime(unsigned hour, unsigned minute, unsigned twoSeconds) {
    return static_cast<PackedTime>(((hour % 32) << 11) | ((minute % 64) << 5) | (twoSeconds % 32));
}

// A date found by a directory search counts its year from 1980.
inline constexpr PackedDate DirectoryDateToPacked(std::uint16_t dosDate) {
    return static_cast<PackedDate>((((dosDate >> 9) + 80) % 128) << 9 | (dosDate & 0x01FF));
}

inline constexpr std::size_t kTimestampSize = 4;

struct Timestamp {
    PackedTime time = 0;
    PackedDate date = 0;

    static Timestamp Read(const std::uint8_t* p) { return {GetU16(p), GetU16(p + 2)}; }
    void Write(std::uint8_t* p) const {
        PutU16(p, time);
        PutU16(p + 2, date);
    }
    // Read as one little-endian dword the date is the high half, so stamps of one
    // year base order in time by plain comparison.
    std::uint32_t AsDword() const { return (static_cast<std::uint32_t>(date) << 16) | time; }
};

inline constexpr std::size_t kDateTimeBytesSize = 6;

struct DateTimeBytes {
    std::uint8_t year = 0;  // year - 1900
    std::uint8_t month = 0;
    std::uint8_t day = 0;
    std::uint8_t hour = 0;
    std::uint8_t minute = 0;
    std::uint8_t second = 0;

    static DateTimeBytes Read(const std::uint8_t* p) {
        return {p[0], p[1], p[2], p[3], p[4], p[5]};
    }
    // The order of the day, its year byte counted from 1900 in full (0 is 1900).
    std::uint32_t DayOrder() const { return CalendarDayOrder(1900u + year, month, day); }
};

}  // namespace pellmere
