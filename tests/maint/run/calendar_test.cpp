// SPDX-License-Identifier: MIT
// The board's calendar after 2027, on the built swabdeck with the clock set to the day of
// the run: the seven-bit year field has wrapped, and no user or message may be deleted, or
// kept, because of it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/dates.h"
#include "common/user_record.h"
#include "tests/maint/messages/message_fixture.h"
#include "tests/support/board.h"

namespace pellmere::maint {
namespace {

using testing::IndexRecord;
using testing::KeepUntil;
using testing::PutU16At;
using testing::ReadFile;
using testing::ScratchDir;
using testing::WriteFile;

// Runs swabdeck with the clock set on either side of the wrap and checks which users and messages
// survive. Each test holds a table of run days with their records; for each day it builds a fresh
// board, collects the expected bytes while writing the input, runs one switch and compares the
// files. User dates pass through Packed, which reduces the year to seven bits, while message dates
// carry a whole year byte.
struct Day {
    unsigned year, month, day;
};

// The year is stored modulo 128: 2027 gives 127, 2028 gives 0, and 2107 gives 207 % 128 = 79.
PackedDate Packed(Day d) {
    return MakePackedDate((d.year - 1900) % 128, d.month, d.day);
}

// All other bytes stay zero, which is why the expected log lines end in "#0/0 K0/0 E0 R0". The
// name overwrites the first bytes and must fit within the record, or replace would lengthen it.
std::string User(const std::string& name, PackedDate expiry, PackedDate lastCall) {
    std::string record(user::kRecordSize, '\0');
    record.replace(0, name.size(), name);
    PutU16At(record, user::kLastCallDate, lastCall);
    PutU16At(record, user::kExpiryDate, expiry);
    return record;
}

testing::RunResult RunSwabdeck(const ScratchDir& dir, const char* when, const char* swtch) {
    return testing::RunProgram({testing::SwabdeckPath(), swtch}, dir.path(), {{"TZ", "UTC"}}, when);
}

TEST(Calendar, UserExpiryAcrossTheWrap) {
    struct Case {
        Day expiry;
        bool kept;
    };
    struct RunDay {
        const char* when;
        const char* timestampLine;
        const char* logHeader;
        std::vector<Case> users;
    };
    // An expiry equal to the run day deletes the user; one day later keeps him. Comparing the
    // stored years directly would fail on both days: in 2027 the 0 of 2028 is below 127, and in
    // 2028 the 127 of 2027 is above 0. On the later day a stored 99 has to count as 1999, long
    // past, but a stored 79 as 2107, still ahead.
    const RunDay runs[] = {
        {"2027-01-05 12:00:00",
         "Processing timestamp:  5 Jan 27  12:00:00",
         "\r\nUsers deleted: 1/05/27\r\n",
         {{{2028, 3, 15}, true},
          {{2031, 1, 10}, true},
          {{2027, 1, 6}, true},
          {{2027, 1, 5}, false},
          {{1999, 12, 31}, false}}},
        {"2028-06-01 12:00:00",
         "Processing timestamp:  1 Jun 28  12:00:00",
         "\r\nUsers deleted: 6/01/28\r\n",
         {{{1999, 12, 31}, false},
          {{2027, 6, 30}, false},
          {{2028, 6, 1}, false},
          {{2028, 6, 2}, true},
          {{2107, 12, 31}, true}}},
    };
    for (const RunDay& run : runs) {
        ScratchDir dir;
        WriteFile(dir.File("SETUP.DAT"), std::string(16384, '\0'));
        std::string users, kept, logLines;
        for (std::size_t i = 0; i < run.users.size(); ++i) {
            const std::string name = "USER " + std::to_string(i);
            // The last call is dated 2028 too: the log shows its year from 1900, unreduced.
            const std::string record =
                User(name, Packed(run.users[i].expiry), Packed({2028, 2, 3}));
            users += record;
            // Each record goes either to the expected file or to the expected log, both in input
            // order, so the comparisons below also catch reordering.
            if (run.users[i].kept) {
                kept += record;
            } else {
                logLines += name + " ; 2/3/128 #0/0 K0/0 E0 R0\r\n";
            }
        }
        users += User("NO EXPIRY", 0, 0);  // all zero: no date, deleted as ever
        // An all-zero last call is logged with year 0, although 2028, whose stored year is 0 as
        // well, is logged as 128.
        logLines += "NO EXPIRY ; 0/0/0 #0/0 K0/0 E0 R0\r\n";
        WriteFile(dir.File("USER.DAT"), users);

        const auto result = RunSwabdeck(dir, run.when, "/U");

        ASSERT_EQ(result.exitCode, 0) << run.when << result.err;
        EXPECT_EQ(ReadFile(dir.File("USER.DAT")), kept) << run.when;
        // The fresh directory holds no log before the run, so the file must be exactly this header
        // and these lines.
        EXPECT_EQ(ReadFile(dir.File("MAINTLOG.DAT")), run.logHeader + logLines) << run.when;
        EXPECT_NE(result.err.find(run.timestampLine), std::string::npos) << result.err;
    }
}

TEST(Calendar, MessageKeepUntilAcrossTheWrap) {
    struct Case {
        KeepUntil keepUntil;  // the year byte counts from 1900 in full
        bool kept;
    };
    struct RunDay {
        const char* when;
        std::vector<Case> messages;
    };
    // Unlike a user's expiry, the keep-until day itself still counts: 127/6/1 survives the run on
    // 2027-06-01, and 127/5/31 does not. Year bytes above 127 need no reduction, so 128 is 2028
    // and 207 is 2107.
    const RunDay runs[] = {
        {"2027-06-01 12:00:00",
         {{{128, 1, 1}, true},  // 2028-01-01
          {{127, 6, 1}, true},
          {{127, 5, 31}, false},
          {{207, 12, 31}, true}}},
        {"2028-06-01 12:00:00",
         {{{91, 1, 21}, false},
          {{127, 12, 31}, false},
          {{128, 5, 31}, false},
          {{128, 6, 1}, true},
          {{0, 0, 0}, false}}},  // all zero: expired
    };
    for (const RunDay& run : runs) {
        ScratchDir dir;
        std::string setup(16384, '\0');
        setup[0x02DF] = 1;  // area 0 is purged
        WriteFile(dir.File("SETUP.DAT"), setup);
        WriteFile(dir.File("USER.DAT"), User("SYSOP", 0, 0));
        std::string index, expected;
        for (std::size_t i = 0; i < run.messages.size(); ++i) {
            const std::string record =
                IndexRecord(1, 0, 0, static_cast<std::uint8_t>(i), run.messages[i].keepUntil);
            index += record;
            // Kept records are expected byte for byte and in their old order, so the purge may
            // neither alter nor move them relative to each other.
            if (run.messages[i].kept) expected += record;
        }
        WriteFile(dir.File("MSG0.IDX"), index);
        WriteFile(dir.File("MSG0.DAT"), std::string(128, 'H'));

        const auto result = RunSwabdeck(dir, run.when, "/M");

        ASSERT_EQ(result.exitCode, 0) << run.when << result.err;
        EXPECT_EQ(ReadFile(dir.File("MSG0.IDX")), expected) << run.when;
    }
}

}  // namespace
}  // namespace pellmere::maint
