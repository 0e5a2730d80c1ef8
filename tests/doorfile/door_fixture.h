// SPDX-License-Identifier: MIT
// A caller and a board for the door file tests: DOOR_REC, the user record and the system
// record with known values, as writer input and as a memory image for the built program.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "common/bytes.h"
#include "common/dates.h"
#include "common/user_record.h"
#include "doorfile/door_record.h"

namespace pellmere::door::testing {

// COM2 at 9600 (DTE 19200), node 3, page bell and ANSI on, 8 bits, no error correction,
// 45 minutes left; the user JOHN SMITH of DENVER, CO, last on 5 March 1991 at 21:07,
// expiring 31 December 1999.
struct Caller {
    DoorRecords records;

    Caller() {
        std::uint8_t* d = records.door.data();
        PutU16(d + door_rec::kComPort, 2);
        PutU16(d + door_rec::kBaudRate, 9600);
        PutU16(d + door_rec::kPortRate, 19200);
        d[door_rec::kNodeNumber] = 3;
        d[door_rec::kPageBell] = 'Y';
        d[door_rec::kAnsiGraphics] = 'Y';
        d[door_rec::kSevenBit] = 'N';
        d[door_rec::kErrorCorrected] = 'N';
        PutU16(d + door_rec::kMinutesLeft, 45);
        PutU16(d + door_rec::kCallUploads, 1);
        PutU16(d + door_rec::kCallDownloads, 2);
        PutU16(d + door_rec::kCallDownloadKilobytes, 300);

        std::uint8_t* u = records.user.data();
        SetText(user::kUserName, "JOHN SMITH");
        SetText(user::kCallingFrom, "DENVER, CO");
        SetText(user::kPassword, "OPENSESAME");
        u[user::kPageLength] = 23;
        u[user::kScreenWidth] = 80;
        u[user::kNoviceFlag] = 1;
        PutU16(u + user::kLastCall, MakePackedTime(21, 7, 3));
        PutU16(u + user::kLastCallDate, MakePackedDate(91, 3, 5));
        PutU16(u + user::kTimesOn, 17);
        PutU16(u + user::kWord78, 7);
        PutPair(user::kUploadKilobytes, 1000, 24);
        PutPair(user::kDownloadKilobytes, 2000, 48);
        PutPair(user::kUploadCount, 10, 5);
        PutPair(user::kDownloadCount, 20, 6);
        PutU32(u + user::kAmount248, 500);
        PutU16(u + user::kDeduction252, 120);
        PutU16(u + user::kExpiryDate, MakePackedDate(99, 12, 31));
        PutU16(u + user::kTimeAllowance326, 90);

        records.sysopName = "ANNA SYSOP";
        records.boardName = "THE PELLMERE";
        records.systemDirectory = "C:\\BBS\\";
    }

    // Sets a user text field in the record and the text the writers print.
    void SetText(std::size_t offset, const std::string& text) {
        std::memcpy(records.user.data() + offset, text.c_str(), text.size() + 1);
        if (offset == user::kUserName) records.userName = text;
        if (offset == user::kCallingFrom) records.callingFrom = text;
        if (offset == user::kPassword) records.password = text;
    }
    void PutPair(std::size_t offset, std::uint16_t first, std::uint16_t second) {
        PutU16(records.user.data() + offset, first);
        PutU16(records.user.data() + offset + 2, second);
    }
    void DoorWord(std::size_t offset, std::uint16_t value) {
        PutU16(records.door.data() + offset, value);
    }
    void DoorByte(std::size_t offset, std::uint8_t value) { records.door[offset] = value; }
    void UserWord(std::size_t offset, std::uint16_t value) {
        PutU16(records.user.data() + offset, value);
    }
    void UserDword(std::size_t offset, std::uint32_t value) {
        PutU32(records.user.data() + offset, value);
    }
};

// Where BuildImage puts the records: DOOR_REC at 1000:0020, the user record at 1000:0100,
// the system record at 1040:0000.
inline constexpr FarAddress kImageDoorRec{0x1000, 0x0020};
inline constexpr FarAddress kImageUser{0x1000, 0x0100};
inline constexpr FarAddress kImageSystem{0x1040, 0x0000};
inline constexpr const char* kImageDoorRecText = "1000:0020";

// A memory image holding the caller: byte i is linear address i. It ends right after
// the system directory's terminator.
inline std::string BuildImage(const Caller& caller) {
    const DoorRecords& r = caller.records;
    const std::size_t system = kImageSystem.Linear();
    std::string image(system + system_record::kSystemDirectory + r.systemDirectory.size() + 1,
                      '\0');
    auto put = [&image](std::size_t at, const void* bytes, std::size_t size) {
        std::memcpy(image.data() + at, bytes, size);
    };
    std::uint8_t door[door_rec::kSize];
    std::memcpy(door, r.door.data(), sizeof door);
    PutFarAddress(door + door_rec::kUserRecord, kImageUser);
    PutFarAddress(door + door_rec::kSystemRecord, kImageSystem);
    put(kImageDoorRec.Linear(), door, sizeof door);
    put(kImageUser.Linear(), r.user.data(), r.user.size());
    put(system + system_record::kSysopName, r.sysopName.c_str(), r.sysopName.size() + 1);
    put(system + system_record::kBoardName, r.boardName.c_str(), r.boardName.size() + 1);
    put(system + system_record::kSystemDirectory, r.systemDirectory.c_str(),
        r.systemDirectory.size() + 1);
    return image;
}

// Line `n` (from 1) of a text with "\n" line ends, without its line end.
inline std::string Line(const std::string& text, int n) {
    std::size_t start = 0;
    for (int i = 1; i < n; ++i) {
        start = text.find('\n', start);
        if (start == std::string::npos) return "<no line " + std::to_string(n) + ">";
        ++start;
    }
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) return "<no line " + std::to_string(n) + ">";
    return text.substr(start, end - start);
}

inline int LineCount(const std::string& text) {
    int count = 0;
    for (char c : text) count += c == '\n';
    return count;
}

}  // namespace pellmere::door::testing
