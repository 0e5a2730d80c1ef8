// SPDX-License-Identifier: MIT
// Packed dates and times: their bit layout, the year wrap at 2028 and their printed forms.
#include <gtest/gtest.h>

#include "common/bytes.h"
#include "common/dates.h"
#include "common/user_record.h"

namespace pellmere {
namespace {

// The year field starts at bit 9, the month at bit 5 and the day at bit 0. For 21 January 1991
// that is 91 << 9 = 0xB600, 1 << 5 = 0x20 and 21 = 0x15, together 0xB635.
TEST(PackedDate, EncodesYearFrom1900MonthAndDay) {
    EXPECT_EQ(MakePackedDate(91, 1, 21), 0xB635);  // 21 January 1991
    EXPECT_EQ(MakePackedDate(100, 2, 29), 100u << 9 | 2u << 5 | 29u);
    EXPECT_EQ(DateYearField(0xB635), 91u);
    EXPECT_EQ(DateMonth(0xB635), 1u);
    EXPECT_EQ(DateDay(0xB635), 21u);
    // Each field is cut to its width, so 2028 wraps to year field 0.
    EXPECT_EQ(MakePackedDate(128, 1, 1), MakePackedDate(0, 1, 1));
}

// The caller passes seconds already halved: 8 / 2 and 9 / 2 are both 4, so the odd second is lost.
// The word is 9 << 11 = 0x4800, 5 << 5 = 0xA0 and 4, together 0x48A4.
TEST(PackedTime, KeepsTwoSecondSteps) {
    EXPECT_EQ(MakePackedTime(9, 5, 8 / 2), 0x48A4);
    EXPECT_EQ(MakePackedTime(9, 5, 9 / 2), 0x48A4);
    EXPECT_EQ(TimeHour(0x48A4), 9u);
    EXPECT_EQ(TimeMinute(0x48A4), 5u);
    EXPECT_EQ(TimeTwoSeconds(0x48A4) * 2, 8u);
}

// Both words are stored low byte first, with the date in the upper half of the dword, here
// 0xB63548A4. That is what makes AsDword usable as a sort key.
TEST(Timestamp, IsTheTimeWordThenTheDateWord) {
    const Timestamp stamp{0x48A4, 0xB635};
    std::uint8_t bytes[4] = {};
    stamp.Write(bytes);
    EXPECT_EQ(bytes[0], 0xA4);
    EXPECT_EQ(bytes[1], 0x48);
    EXPECT_EQ(bytes[2], 0x35);
    EXPECT_EQ(bytes[3], 0xB6);
    const Timestamp back = Timestamp::Read(bytes);
    EXPECT_EQ(back.time, 0x48A4);
    EXPECT_EQ(back.date, 0xB635);
    EXPECT_EQ(back.AsDword(), GetU32(bytes));
    // A later day orders after an earlier one whatever the times.
    const Timestamp nextDay{0, MakePackedDate(91, 1, 22)};
    // The closest pair there can be: 0xB6360000 against 0xB635FFFF, one apart.
    EXPECT_GT(nextDay.AsDword(), Timestamp({0xFFFF, 0xB635}).AsDword());
}

// Rebasing adds 80 to the year field: 11 becomes 91, while 48 becomes 128, which seven bits cut to
// 0.
TEST(DirectoryDate, RebasesTheYearFrom1980To1900) {
    struct Case {
        std::uint16_t dosDate;
        PackedDate expected;
    };
    const Case cases[] = {
        {static_cast<std::uint16_t>(11u << 9 | 1u << 5 | 21u), MakePackedDate(91, 1, 21)},
        {static_cast<std::uint16_t>(0u << 9 | 1u << 5 | 1u), MakePackedDate(80, 1, 1)},
        {static_cast<std::uint16_t>(46u << 9 | 12u << 5 | 22u), MakePackedDate(126, 12, 22)},
        // 2028 and later wrap modulo 128, in the seven-bit field.
        {static_cast<std::uint16_t>(48u << 9 | 3u << 5 | 4u), MakePackedDate(0, 3, 4)},
    };
    for (const Case& c : cases)
        EXPECT_EQ(DirectoryDateToPacked(c.dosDate), c.expected) << c.dosDate;
}

// Year fields 80 to 127 mean 1980 to 2027, and 0 to 79 mean 2028 to 2107: field 3 gives 1900 + 128
// + 3 = 2031.
TEST(CalendarYear, ReadsTheSevenBitFieldFrom1980To2107) {
    struct Case {
        PackedDate date;
        unsigned year, sinceNineteenHundred, twoDigits;
    };
    const Case cases[] = {
        {MakePackedDate(80, 1, 1), 1980, 80, 80},
        {MakePackedDate(91, 1, 21), 1991, 91, 91},
        {MakePackedDate(99, 12, 31), 1999, 99, 99},
        {MakePackedDate(100, 2, 29), 2000, 100, 0},
        {MakePackedDate(127, 12, 31), 2027, 127, 27},
        {MakePackedDate(0, 1, 1), 2028, 128, 28},
        {MakePackedDate(3, 1, 10), 2031, 131, 31},
        {MakePackedDate(79, 12, 31), 2107, 207, 7},
        {0, 0, 0, 0},  // the all-zero word: no date
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DateCalendarYear(c.date), c.year) << std::hex << c.date;
        EXPECT_EQ(DateYearsSince1900(c.date), c.sinceNineteenHundred) << std::hex << c.date;
        EXPECT_EQ(DateTwoDigitYear(c.date), c.twoDigits) << std::hex << c.date;
    }
    // Day order: no date first, then the calendar, whatever the stored field.
    EXPECT_LT(DateDayOrder(0), DateDayOrder(MakePackedDate(80, 1, 1)));
    // Comparing the stored words would get this wrong: 31 December 2027 is 0xFF9F and 1 January
    // 2028 is 0x0021.
    EXPECT_LT(DateDayOrder(MakePackedDate(127, 12, 31)), DateDayOrder(MakePackedDate(0, 1, 1)));
    EXPECT_LT(DateDayOrder(MakePackedDate(0, 12, 31)), DateDayOrder(MakePackedDate(1, 1, 1)));
}

// The pair is two words whose sum is the count, cut to 16 bits: 65535 + 1 gives 0.
TEST(CounterPair, SumsModulo65536) {
    std::uint8_t pair[4];
    PutU16(pair, 65535);
    PutU16(pair + 2, 1);
    EXPECT_EQ(GetCounterPair(pair), 0);
    PutU16(pair, 300);
    PutU16(pair + 2, 12);
    EXPECT_EQ(GetCounterPair(pair), 312);
}

// Last-read entries are two bytes wide, so index 63 lies at 110 + 2 * 63 = 236.
TEST(UserRecord, FieldsLieWhereTheBoardPutsThem) {
    static_assert(user::kRecordSize == 400);
    EXPECT_EQ(user::kCallingFrom, 25u);  // after 24 characters and the terminator
    EXPECT_EQ(user::kExpiryDate, user::kExpiry + 2);
    EXPECT_EQ(user::kLastCallDate, user::kLastCall + 2);
    EXPECT_EQ(user::LastReadOffset(0), 110u);
    EXPECT_EQ(user::LastReadOffset(63), 236u);
}

}  // namespace
}  // namespace pellmere
