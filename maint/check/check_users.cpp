// SPDX-License-Identifier: MIT
// The check of USER.DAT and its last-read pointers, and of the user and message counters.
#include <cstdint>
#include <cstring>
#include <vector>

#include "common/bytes.h"
#include "common/user_record.h"
#include "maint/check/check_state.h"
#include "maint/users/user_purge.h"

namespace pellmere::maint::checker {

namespace {

// USER.DAT is read this much at a time: a whole number of user records.
constexpr std::size_t kUserBlock = user::kRecordSize * 2048;
// The limit itself still counts as a pointer: 32768 is compared with the last message, 32769 is
// not.
constexpr std::uint32_t kLastPointer = 32768;  // higher last-read words mean "none"

// Checks the name and then the last-read pointer of each area. It compares with `lastMessage`, so
// CheckMessageArea must have run for the areas before; an area with no value there is passed over.
void CheckUserRecord(Check& c, const std::uint8_t* record, std::uint64_t number) {
    const At at = RecordAt(number, user::kRecordSize);
    if (record[user::kUserName] == 0) {
        c.Add(Kind::kEmptySlot, "USER.DAT", at, "an empty slot");
        return;
    }
    // One byte longer than the field and zeroed, so a name that fills the whole field still ends
    // in a zero.
    char name[user::kUserNameSize + 1] = {};
    std::memcpy(name, record + user::kUserName, user::kUserNameSize);
    if (!IsValidUserName(name))
        c.Add(Kind::kInvalidName, "USER.DAT", at, Format("\"%s\" is not a valid user name", name));
    for (unsigned area = 0; area < SetupRecord::kAreas; ++area) {
        if (!c.lastMessage[area]) continue;
        const std::uint16_t pointer = GetU16(record + user::LastReadOffset(area));
        // With 40 as the last message, pointers 0 to 40 pass, 41 to 32768 are reported, and higher
        // ones pass as "none".
        if (pointer == 0 || pointer > kLastPointer || pointer <= *c.lastMessage[area]) continue;
        // A copy, because `at` goes on serving the other areas. RecordAt has set the offset to the
        // start of the record, and adding the pointer's place gives its position in the file.
        At field = at;
        *field.offset += user::LastReadOffset(area);
        c.Add(Kind::kLastRead, "USER.DAT", field,
              Format("\"%s\" has the last-read pointer %u in message area %u, past its last "
                     "message (%u)",
                     name, pointer, area, *c.lastMessage[area]));
    }
}

}  // namespace

DosStatus CheckUsers(Check& c) {
    DosFile file;
    bool present = false;
    if (auto s = OpenBoardFile(c, "USER.DAT", file, present, "/U"); !s.ok()) return s;
    if (!present) {
        c.Add(Kind::kMissingData, "USER.DAT", WholeFile(), "there is no user file",
              Restore("USER.DAT"));
        return DosStatus::Ok();
    }
    std::uint64_t size = 0;
    if (auto s = SizeOf(file, size); !s.ok()) return s;
    // Slots are counted from the file size, empty ones included, and this is the number the setup
    // record's user count is compared with below. A trailing piece is reported but adds nothing to
    // it.
    const std::uint64_t whole = size / user::kRecordSize;
    if (size % user::kRecordSize != 0) {
        At at = RecordAt(whole, user::kRecordSize);
        at.where = Format("offset %llu", static_cast<unsigned long long>(*at.offset));
        c.Add(Kind::kSize, "USER.DAT", at,
              Format("%llu bytes: %llu records and a piece of %llu bytes",
                     static_cast<unsigned long long>(size), static_cast<unsigned long long>(whole),
                     static_cast<unsigned long long>(size % user::kRecordSize)),
              Restore("USER.DAT"));
    }
    std::vector<std::uint8_t> block(kUserBlock);
    std::uint64_t number = 0;
    for (;;) {
        std::size_t got = 0;
        if (auto s = c.ReadInto(file, block, got); !s.ok()) return s;
        for (std::size_t at = 0; at + user::kRecordSize <= got; at += user::kRecordSize)
            CheckUserRecord(c, &block[at], number++);
        if (got < block.size()) break;
    }
    // The stored count has 16 bits, so the number of records is cut to the same width: 65537
    // records match a count of 1.
    if (c.setup.keptUserCount() != static_cast<std::uint16_t>(whole)) {
        c.Add(Kind::kCounter, "SETUP.DAT", SetupFieldAt(SetupRecord::kKeptUserCount),
              Format("the user count is %u; USER.DAT holds %llu users", c.setup.keptUserCount(),
                     static_cast<unsigned long long>(whole)),
              "/U counts the users");
    }
    return DosStatus::Ok();
}

// Compares the counts in the setup record with those CheckMessageArea left in `activeCount`, so it
// must run after the areas are read. An area whose index was missing adds nothing to either sum.
void CheckMessageCounters(Check& c) {
    unsigned purged = 0, recounted = 0;
    for (unsigned area = 0; area < SetupRecord::kAreas; ++area) {
        if (!c.lastMessage[area]) continue;
        // Both sums are taken before the comparison that may skip to the next area, or areas with
        // a correct count would be missing from the totals.
        purged += c.activeCount[area];
        const bool takenByRecount =
            (c.setup.messageAreaFlags(area) & SetupRecord::kRecountFlag) != 0;
        if (takenByRecount) recounted += c.activeCount[area];
        if (c.setup.messageCount(area) == c.activeCount[area]) continue;
        c.Add(Kind::kCounter, "SETUP.DAT", SetupFieldAt(SetupRecord::kMessageCounts + 2 * area),
              Format("the message count of area %u is %u; its index holds %u active messages", area,
                     c.setup.messageCount(area), c.activeCount[area]),
              takenByRecount ? "/X counts them" : "/M counts them");
    }
    // The purge sums every flagged area, the recount only those with bit 7: either is right.
    const std::uint16_t total = c.setup.totalMessages();
    // The sums are kept wider than the stored total and cut to 16 bits only here: 70000 active
    // messages match a total of 4464. It is a finding only when the total matches neither sum.
    if (total != static_cast<std::uint16_t>(purged) &&
        total != static_cast<std::uint16_t>(recounted))
        c.Add(Kind::kCounter, "SETUP.DAT", SetupFieldAt(SetupRecord::kTotalMessages),
              Format("the message total is %u; the areas hold %u active messages (%u in the "
                     "areas the recount takes)",
                     total, purged, recounted),
              "/M or /X counts them");
}

}  // namespace pellmere::maint::checker
