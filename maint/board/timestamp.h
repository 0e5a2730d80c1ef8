// SPDX-License-Identifier: MIT
// The run timestamp and the operations on stamps that the passes share.
#pragma once

#include <cstdint>

#include "common/dates.h"

namespace pellmere::maint {

// Fills `stamp` from the current DOS date and time (the date is read first).
void TakeTimestamp(Timestamp& stamp);

// Negative when `stamp`'s date is before `runDate`'s, zero on the same day, positive
// after. Only the date words count, read by the board's calendar (common/dates.h): a date
// of 2028 is after one of 2027, and no date is before every run date.
std::int16_t CompareWithRunDate(const Timestamp& stamp, const Timestamp& runDate);

// The same for a message's keepUntil bytes, whose year byte counts from 1900 in full.
std::int16_t CompareWithRunDate(const DateTimeBytes& keepUntil, const Timestamp& runDate);

// Packs the six bytes of a message index date into a stamp.
void PackTimestamp(Timestamp& stamp, const DateTimeBytes& bytes);

}  // namespace pellmere::maint
