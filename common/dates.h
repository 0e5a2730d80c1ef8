// The packed date and time words of the board's files, the 4-byte Timestamp made of
// them, and the six-byte DateTimeBytes form of the message index.
//
// PackedDate (16 bits): year - 1900 in bits 9-15, month in 5-8, day in 0-4.
// PackedTime (16 bits): hour in bits 11-15, minute in 5-10, seconds / 2 in 0-4.
// Timestamp (4 bytes):  OFFSET 0 PackedTime word, OFFSET 2 PackedDate word.
// DateTimeBytes (6 bytes): year - 1900, month, day, hour, minute, second.
// A directory date counts its year from 1980; adding 80 (mod 128) rebases it.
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
};

}  // namespace pellmere
