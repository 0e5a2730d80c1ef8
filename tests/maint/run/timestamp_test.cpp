/*
 * Checks how a clock reading or separate date and time bytes become a packed 16-bit time and date,
 * and how packed dates compare with the run's day. Years count from 1900 in seven bits, so 2028
 * packs as 0. Taking the clock halves the seconds; packing given bytes does not.
 */
#include "maint/run/timestamp.h"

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
    // 91 << 9 | 1 << 5 | 21 is 0xB635, and 9 << 11 | 5 << 5 | 8 / 2 is 0x48A4.
    const Case cases[] = {
        {{1991, 1, 21}, {9, 5, 8, 50}, 0x48A4, 0xB635},
        {{1991, 1, 21}, {9, 5, 9, 99}, 0x48A4, 0xB635},  // odd seconds round down
        {{2000, 2, 29}, {23, 59, 59, 0}, MakePackedTime(23, 59, 29), MakePackedDate(100, 2, 29)},
        {{2028, 1, 1}, {0, 0, 0, 0}, 0, MakePackedDate(0, 1, 1)},  // the year field wraps
    };
    for (const Case& c : cases) {
        // TakeTimestamp is passed no clock, so the fixed one must exist before the call.
        FixedClock clock(c.date, c.time);
        Timestamp stamp;
        TakeTimestamp(stamp);
        EXPECT_EQ(stamp.time, c.expectedTime) << c.date.year;
        EXPECT_EQ(stamp.date, c.expectedDate) << c.date.year;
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
        {MakePackedDate(0, 1, 1), -1},  // 2028 counts as before any date of 1900-2027
        {0, -1},                        // no date at all
    };
    for (const Case& c : cases) {
        // 0xFFFF is above the run's packed noon, so counting the time would turn the same-day 0
        // into 1.
        const int result = CompareWithRunDate(Timestamp{0xFFFF, c.date}, run);
        EXPECT_EQ((result > 0) - (result < 0), c.sign) << std::hex << c.date;
    }
}

TEST(PackTimestamp, KeepsTheSecondsUnhalved) {
    Timestamp stamp;
    PackTimestamp(stamp, DateTimeBytes{91, 1, 21, 9, 5, 8});
    EXPECT_EQ(stamp.date, 0xB635);
    EXPECT_EQ(stamp.time, MakePackedTime(9, 5, 8));
    // Year 200 becomes 72, month 17 becomes 1 and second 59 becomes 27, with no spill into
    // neighbouring fields.
    PackTimestamp(stamp, DateTimeBytes{200, 17, 40, 33, 70, 59});  // cut to the fields' widths
    EXPECT_EQ(stamp.date, MakePackedDate(200 % 128, 17 % 16, 40 % 32));
    EXPECT_EQ(stamp.time, MakePackedTime(33 % 32, 70 % 64, 59 % 32));
}

}  // namespace
}  // namespace pellmere::maint
