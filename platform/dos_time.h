// SPDX-License-Identifier: MIT
// Host times as DOS dates and times: local time in two-second steps, 1980 to 2107, one at a
// time or many through a converter that spares most of them the time-zone look-up.
#pragma once

#include <cstdint>
#include <vector>

namespace pellmere::platform {

// A host time (seconds since 1970) as the DOS date and time of local time; times before
// 1980 become 1 January 1980 0:00:00 and those after 2107 the last second DOS can hold.
void HostTimeToDos(std::int64_t seconds, std::uint16_t& dosDate, std::uint16_t& dosTime);

// HostTimeToDos for many times, as fast as plain arithmetic for most of them: a
// time-zone look-up costs more than a listed file's stat. For each UTC day of the DOS
// range it looks up (once) the offset from UTC in force at the day's start; when the
// offsets at the start of a day and of the next day are the same, and local time at both
// is exactly UTC plus that offset, every time of the day is converted with it. Otherwise
// (a change of offset that day, a zone that counts leap seconds, times out of the range)
// the time goes through HostTimeToDos itself. This takes it that no zone changes its
// offset and back again within one day: in the time-zone database no two changes of one
// zone's offset since 1970 are less than a week apart. The time zone must not change
// while a converter is used (localtime does not see a new TZ before tzset either).
class DosTimeConverter {
  public:
    void Convert(std::int64_t seconds, std::uint16_t& dosDate, std::uint16_t& dosTime);

  private:
    // The offset in force at the start of day `day` (counted from 1970); false when local
    // time there is not UTC plus an offset, or cannot be told.
    bool OffsetAt(std::uint32_t day, std::int32_t& offset);

    // By day from the first of the range: 0 not looked up yet, 1 no plain offset, else
    // 2 + the offset's place in `offsets_`. One byte a day keeps the table (50 KB) in the
    // processor's cache, which the kernel's work for the stats between two listings
    // would otherwise push out.
    std::vector<std::uint8_t> days_;
    std::vector<std::int32_t> offsets_;  // the different offsets met; a zone has few
};

}  // namespace pellmere::platform
