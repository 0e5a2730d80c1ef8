// SPDX-License-Identifier: MIT
// The run timestamp and the comparisons of stamps against it.
#include "maint/board/timestamp.h"

#include <gtest/gtest.h>

#include "platform/clock.h"
#include "tests/support/fixed_clock.h"

namespace pellmere::maint {
namespace {

using testing::FixedClock;

TEST(TakeTimestamp, PacksTheClockIntoTimeThenDate) {
    struct Case {
        platform::DosDate date;
        platform::DosTime time;
        std::uint16_t expectedTime;
        std::uint16_t expectedDate;
    };
    const Case cases[] = {
        {{1991, 1, 21}, {9, 5, 8, 50}, 0x48A4, 0xB635},
        {{1991, 1, 21}, {9, 5, 9, 99}, 0x48A4, 0xB635},  // odd seconds round down
        {{2000, 2, 29}, {23, 59, 59, 0}, MakePackedTime(23, 59, 29), MakePackedDate(100, 2, 29)},
        {{2028, 1, 1}, {0, 0, 0, 0}, 0, MakePackedDate(0, 1, 1)},  // the year field wraps
    };
    for (const Case& c : cases) {
        FixedClock clock(c.date, c.time);
        Timestamp stamp;
        TakeTimestamp(stamp);
        EXPECT_EQ(stamp.time, c.expectedTime) << c.date.year;
        EXPECT_EQ(stamp.date, c.expectedDate) << c.date.year;
    }
}

// A packed date of the board's calendar: the seven-bit field of years since 1900.
PackedDate On(unsigned year, unsigned month, unsigned day) {
    return MakePackedDate((year - 1900) % 128, month, day);
}

// The two decisions the run makes against its date, across the turns of the calendar: a
// user stays while the expiry is later than the run date; a message stays while its
// keepUntil day is not earlier.
TEST(CompareWithRunDate, DecidesAcrossTheCalendarsTurns) {
    struct Case {
        PackedDate run;
        PackedDate stored;  // 0: no date
        bool userKept;
        bool messageKept;
    };
    const Case cases[] = {
        {On(1999, 12, 31), On(2000, 1, 1), true, true},
        {On(2000, 1, 1), On(1999, 12, 31), false, false},
        {On(2000, 1, 1), On(2000, 1, 1), false, true},  // the run day itself
        {On(2027, 1, 5), On(2028, 3, 15), true, true},
        {On(2027, 1, 5), On(2031, 1, 10), true, true},
        {On(2027, 6, 1), On(2028, 1, 1), true, true},
        {On(2027, 12, 31), On(2028, 1, 1), true, true},
        {On(2028, 1, 1), On(2027, 12, 31), false, false},
        {On(2028, 6, 1), On(1999, 12, 31), false, false},
        {On(2028, 6, 1), On(2027, 6, 30), false, false},
        {On(2028, 6, 1), On(1991, 1, 21), false, false},
        {On(2028, 6, 1), On(2028, 6, 2), true, true},
        {On(2107, 12, 30), On(2107, 12, 31), true, true},
        {On(2107, 12, 31), On(2107, 12, 31), false, true},
        {On(2107, 12, 31), On(1980, 1, 1), false, false},
        {On(2026, 12, 22), 0, false, false},  // no date: before every run date
        {On(2028, 6, 1), 0, false, false},
    };
    for (const Case& c : cases) {
        const Timestamp run{MakePackedTime(12, 0, 0), c.run};
        const std::string label = std::to_string(DateCalendarYear(c.run)) + " vs " +
                                  std::to_string(DateCalendarYear(c.stored)) + "-" +
                                  std::to_string(DateMonth(c.stored)) + "-" +
                                  std::to_string(DateDay(c.stored));
        EXPECT_EQ(CompareWithRunDate(Timestamp{0xFFFF, c.stored}, run) > 0, c.userKept) << label;
        // keepUntil carries the year from 1900 in a whole byte; an empty one is all zero.
        const DateTimeBytes keepUntil =
            c.stored == 0 ? DateTimeBytes{}
                          : DateTimeBytes{static_cast<std::uint8_t>(DateYearsSince1900(c.stored)),
                                          static_cast<std::uint8_t>(DateMonth(c.stored)),
                                          static_cast<std::uint8_t>(DateDay(c.stored)),
                                          23,
                                          59,
                                          59};
        EXPECT_EQ(CompareWithRunDate(keepUntil, run) >= 0, c.messageKept) << label;
    }
}

TEST(CompareWithRunDate, ComparesDatesOnly) {
    const Timestamp run{MakePackedTime(12, 0, 0), MakePackedDate(126, 12, 22)};
    struct Case {
        PackedDate date;
        int sign;
    };
    const Case cases[] = {
        {MakePackedDate(126, 12, 22), 0},  // same day, whatever the time
        {MakePackedDate(126, 12, 23), 1},
        {MakePackedDate(126, 12, 21), -1},
        {MakePackedDate(127, 1, 1), 1},
        {MakePackedDate(126, 11, 30), -1},
        {MakePackedDate(0, 1, 1), 1},  // year field 0 is 2028, after 2026
        {0, -1},                       // no date at all
    };
    for (const Case& c : cases) {
        const int result = CompareWithRunDate(Timestamp{0xFFFF, c.date}, run);
        EXPECT_EQ((result > 0) - (result < 0), c.sign) << std::hex << c.date;
    }
}

TEST(PackTimestamp, KeepsTheSecondsUnhalved) {
    Timestamp stamp;
    PackTimestamp(stamp, DateTimeBytes{91, 1, 21, 9, 5, 8});
    EXPECT_EQ(stamp.date, 0xB635);
    EXPECT_EQ(stamp.time, MakePackedTime(9, 5, 8));
    PackTimestamp(stamp, DateTimeBytes{200, 17, 40, 33, 70, 59});  // cut to the fields' widths
    EXPECT_EQ(stamp.date, MakePackedDate(200 % 128, 17 % 16, 40 % 32));
    EXPECT_EQ(stamp.time, MakePackedTime(33 % 32, 70 % 64, 59 % 32));
}

}  // namespace
}  // namespace pellmere::maint
