// SPDX-License-Identifier: MIT
// Host times as DOS dates and times: the converter against localtime in many zones.
#include "platform/dos_time.h"

#include <gtest/gtest.h>
#include <time.h>

#include <cstdint>

#include "tests/support/board.h"

namespace pellmere::platform {
namespace {

using testing::ScopedEnv;

// The converter answers most times without a time-zone look-up: it must give what
// localtime gives to the second, at and around every change of offset, near the ends of
// the DOS range and in any order of the times. Zones are written as rules, so no time-zone
// files are needed; the unset TZ takes the machine's own zone.
TEST(DosTimeConverter, AgreesWithLocalTimeEverywhere) {
    const char* const kZones[] = {
        "UTC0",
        "EST5EDT,M3.2.0,M11.1.0",
        "CET-1CEST,M3.5.0,M10.5.0/3",
        "NZST-12NZDT,M9.5.0,M4.1.0/3",                  // summer time across the new year
        "<-0330>3:30<-0230>,M3.2.0/0:01,M11.1.0/0:01",  // half hours, changes at 0:01
        "<-03>3<-02>,M10.3.0/0,M2.3.0/0",               // local midnight skipped and repeated
        "<+0545>-5:45",
        "<+14>-14",
        "<-12>12",
        nullptr,
    };
    constexpr std::int64_t kDay = 86400;
    const std::int64_t kYearStarts[] = {315532800 /* 1980 */, 662688000 /* 1991 */,
                                        1798761600 /* 2027 */, 4102444800 /* 2100 */};
    for (const char* zone : kZones) {
        SCOPED_TRACE(zone == nullptr ? "TZ unset" : zone);
        ScopedEnv tz("TZ", zone);
        ::tzset();
        DosTimeConverter converter;
        int mismatches = 0;
        auto check = [&](std::int64_t t) {
            std::uint16_t wantDate = 0, wantTime = 0, gotDate = 0, gotTime = 0;
            HostTimeToDos(t, wantDate, wantTime);
            converter.Convert(t, gotDate, gotTime);
            if ((gotDate != wantDate || gotTime != wantTime) && ++mismatches <= 5)
                ADD_FAILURE() << "at " << t << ": " << gotDate << " " << gotTime << ", not "
                              << wantDate << " " << wantTime;
        };
        for (std::int64_t start : kYearStarts) {
            // Through the year, and second by second around each change of offset.
            for (std::int64_t t = start - 2 * kDay; t < start + 367 * kDay; t += 2999) check(t);
            for (std::int64_t hour = start - 2 * kDay; hour < start + 367 * kDay; hour += 3600) {
                const time_t a = static_cast<time_t>(hour), b = static_cast<time_t>(hour + 3600);
                struct tm ta {
                }, tb{};
                ASSERT_NE(localtime_r(&a, &ta), nullptr);
                ASSERT_NE(localtime_r(&b, &tb), nullptr);
                if (ta.tm_gmtoff == tb.tm_gmtoff) continue;
                for (std::int64_t t = hour - 3600; t < hour + 2 * 3600; ++t) check(t);
            }
        }
        // The ends of the DOS range in local time, and times beyond any calendar.
        for (std::int64_t edge : {std::int64_t{315532800}, std::int64_t{4354819200}})
            for (std::int64_t t = edge - kDay; t < edge + kDay; t += 61) check(t);
        for (std::int64_t t : {std::int64_t{-1}, std::int64_t{0}, std::int64_t{-5000000000},
                               std::int64_t{1} << 40, std::int64_t{1} << 60})
            check(t);
        // Times in no order, as a directory lists its files.
        std::uint64_t state = 12345;
        for (int i = 0; i < 50000; ++i) {
            state = state * 6364136223846793005u + 1442695040888963407u;
            check(252460800 + static_cast<std::int64_t>((state >> 20) % 4294967296u));
        }
    }
    ::tzset();
}

}  // namespace
}  // namespace pellmere::platform
