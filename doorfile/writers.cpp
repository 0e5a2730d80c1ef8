// SPDX-License-Identifier: MIT
// The four door file writers. Each fills its format string in one go, as the board's door
// programs were written against exactly these bytes.
#include "doorfile/writers.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "common/dates.h"
#include "platform/format.h"

namespace pellmere::door {

namespace {

using platform::Format;

// The fields of a date as the "%2.2u/%2.2u/%2.2u" of the door files takes them. Door
// programs read a two-digit year: the calendar year's last two digits (2028 is 28, although
// its seven-bit field is 0); the all-zero date stays 00/00/00.
struct DateFields {
    unsigned month, day, year;
};

DateFields DoorDate(PackedDate date) {
    return {DateMonth(date), DateDay(date), DateTwoDigitYear(date)};
}

// Seconds are counted in 32 bits: 65535 minutes are 3932100 seconds.
unsigned long Seconds(std::uint16_t minutes) {
    return static_cast<unsigned long>(std::uint32_t{minutes} * 60u);
}

// The combined count of the long DOOR.SYS: a user's counter pair plus the call's own count,
// all in 16 bits.
unsigned CombinedCount(const DoorRecords& r, std::size_t userPair, std::size_t doorWord) {
    return static_cast<std::uint16_t>(r.UserCounterPair(userPair) + r.DoorWord(doorWord));
}

// The board's int is 16 bits: a word printed with "%d" shows as a signed 16-bit number.
int AsBoardInt(std::uint16_t word) {
    return static_cast<std::int16_t>(word);
}

platform::DosStatus WriteText(platform::StreamWriter& out, const std::string& text) {
    platform::DosStatus status = out.Write(text);
    if (!status.ok()) return status;
    return out.Flush();
}

}  // namespace

std::string FirstName(const std::array<std::uint8_t, user::kRecordSize>& userRecord) {
    // Only the first 24 characters count: the 25th byte of the field is forced to NUL.
    char name[user::kUserNameSize];
    std::memcpy(name, userRecord.data() + user::kUserName, user::kUserNameSize);
    name[user::kUserNameSize - 1] = '\0';
    const char* start = name;
    while (*start == ' ') ++start;
    const char* end = start;
    while (*end != '\0' && *end != ' ') ++end;
    return std::string(start, end);
}

std::string ComposeShortDoorSys(const DoorRecords& r, std::uint16_t minutes) {
    return Format("%s\n%u\n%u\n%u\n%c\nS\n", r.userName.c_str(),
                  unsigned{r.DoorWord(door_rec::kComPort)},
                  unsigned{r.DoorWord(door_rec::kPortRate)}, unsigned{minutes},
                  r.DoorFlag(door_rec::kAnsiGraphics) ? 'G' : 'M');
}

std::string ComposeLongDoorSys(const DoorRecords& r, std::uint16_t minutes) {
    const bool sevenBit = r.DoorFlag(door_rec::kSevenBit);
    const char* graphics = sevenBit ? "7E" : r.DoorFlag(door_rec::kAnsiGraphics) ? "GR" : "NG";
    const DateFields lastCall = DoorDate(r.UserWord(user::kLastCallDate));
    const DateFields expiry = DoorDate(r.UserWord(user::kExpiryDate));
    return Format(
        "COM%u:\n%u\n%c\n%u\n%u\nY\nY\n%c\nN\n%s\n%s\n\n\n%s\n0\n%u\n%2.2u/%2.2u/%2.2u\n%lu\n%u\n"
        "%s\n%u\n%c\n\n\n%2.2u/%2.2u/%2.2u\n999999999\nY\n%u\n%u\n%u\n9999\n",
        unsigned{r.DoorWord(door_rec::kComPort)}, unsigned{r.DoorWord(door_rec::kBaudRate)},
        sevenBit ? '7' : '8', unsigned{r.DoorByte(door_rec::kNodeNumber)},
        unsigned{r.DoorWord(door_rec::kPortRate)}, r.DoorByte(door_rec::kPageBell),
        r.userName.c_str(), r.callingFrom.c_str(), r.password.c_str(),
        unsigned{r.UserWord(user::kTimesOn)}, lastCall.month, lastCall.day, lastCall.year,
        Seconds(minutes), unsigned{minutes}, graphics, unsigned{r.UserByte(user::kPageLength)},
        r.UserByte(user::kNoviceFlag) == 0 ? 'Y' : 'N', expiry.month, expiry.day, expiry.year,
        CombinedCount(r, user::kUploadCount, door_rec::kCallUploads),
        CombinedCount(r, user::kDownloadCount, door_rec::kCallDownloads),
        CombinedCount(r, user::kDownloadKilobytes, door_rec::kCallDownloadKilobytes));
}

std::array<std::uint8_t, kPcboardSysSize> ComposePcboardSys(const DoorRecords& r,
                                                            std::uint16_t minutes) {
    const std::string firstName = FirstName(r.user);
    const PackedTime logon = r.UserWord(user::kLastCall);
    const unsigned comPort = r.DoorWord(door_rec::kComPort);

    // Every field before offset 125 has a fixed width; the bytes 0x11 hold the places of
    // the binary words stored below. A five-digit port, its two spaces and the terminator
    // end at byte 133.
    char text[136];
    std::snprintf(text, sizeof text,
                  "-1 0%2s 0 %2s%cU%5.5u%5.5u\xff\xff%-15.15s%-12.12s\x11\x11\x11\x11%2.2u:%2.2u"
                  "\x11\x11\x11\x11           \x11\x11\x11\x11    %-25.25s\x11\x11\x11"
                  "00:00 0-1\x11\x11\x11\x11%u  ",
                  r.DoorFlag(door_rec::kPageBell) ? "-1" : " 0",
                  r.DoorFlag(door_rec::kErrorCorrected) ? "-1" : " 0",
                  r.DoorFlag(door_rec::kSevenBit) ? '7' : r.DoorByte(door_rec::kAnsiGraphics),
                  unsigned{r.DoorWord(door_rec::kPortRate)},
                  unsigned{r.DoorWord(door_rec::kBaudRate)}, firstName.c_str(), r.password.c_str(),
                  TimeHour(logon), TimeMinute(logon), r.userName.c_str(), comPort);

    std::array<std::uint8_t, kPcboardSysSize> record;
    std::memcpy(record.data(), text, record.size());
    std::uint8_t* p = record.data();
    const std::uint16_t allowance = r.UserWord(user::kTimeAllowance326);
    // Time used so far: the allowance less what the board says is left, before any -d.
    PutU16(p + 52, static_cast<std::uint16_t>(allowance - r.DoorWord(door_rec::kMinutesLeft)));
    PutU16(p + 54, r.UserWord(user::kWord78));
    PutU16(p + 61, allowance);
    PutU16(p + 63, 9999);
    PutU16(p + 76, 0);
    PutU16(p + 78, 0);
    PutU16(p + 109, minutes);
    PutU16(p + 121, 0);
    PutU16(p + 123, 0);
    return record;
}

std::string ComposeChainTxt(const DoorRecords& r, std::uint16_t minutes) {
    const std::uint16_t comPort = r.DoorWord(door_rec::kComPort);
    const std::string rate =
        comPort == 0 ? std::string("KB") : Format("%u", unsigned{r.DoorWord(door_rec::kBaudRate)});
    const DateFields lastCall = DoorDate(r.UserWord(user::kLastCallDate));
    // The board's long is 32 bits; the difference wraps there and shows its sign.
    const auto balance =
        static_cast<std::int32_t>(r.UserDword(user::kAmount248) - r.UserWord(user::kDeduction252));
    return Format(
        "999999\n%s\n%s\n\n0\n\n%ld\n%2.2u/%2.2u/%2.2u\n%u\n%u\n50\n0\n%d\n%d\n%d\n%lu\n%s\n%s\n"
        ".\\sysdoor.log\n%s\n%d\n%s\n%s\n%u\n%u\n%u\n%u\n%u\n%s\n",
        r.userName.c_str(), r.userName.c_str(), static_cast<long>(balance), lastCall.month,
        lastCall.day, lastCall.year, unsigned{r.UserByte(user::kScreenWidth)},
        unsigned{r.UserByte(user::kPageLength)}, int{r.UserWord(user::kFlags260) & 0x100},
        r.DoorFlag(door_rec::kAnsiGraphics) ? 1 : 0, AsBoardInt(comPort), Seconds(minutes),
        r.systemDirectory.c_str(), r.systemDirectory.c_str(), rate.c_str(), AsBoardInt(comPort),
        r.boardName.c_str(), r.sysopName.c_str(), unsigned{r.UserWord(user::kWord78)},
        unsigned{r.UserWord(user::kUploadKilobytes)}, unsigned{r.UserWord(user::kUploadCount)},
        unsigned{r.UserWord(user::kDownloadKilobytes)}, unsigned{r.UserWord(user::kDownloadCount)},
        r.DoorFlag(door_rec::kSevenBit) ? "7E1" : "8N1");
}

platform::DosStatus WriteShortDoorSys(platform::StreamWriter& out, const DoorRecords& records,
                                      std::uint16_t minutes) {
    return WriteText(out, ComposeShortDoorSys(records, minutes));
}

platform::DosStatus WriteLongDoorSys(platform::StreamWriter& out, const DoorRecords& records,
                                     std::uint16_t minutes) {
    return WriteText(out, ComposeLongDoorSys(records, minutes));
}

platform::DosStatus WritePcboardSys(platform::StreamWriter& out, const DoorRecords& records,
                                    std::uint16_t minutes) {
    const auto record = ComposePcboardSys(records, minutes);
    platform::DosStatus status = out.Write(record.data(), record.size());
    if (!status.ok()) return status;
    return out.Flush();
}

platform::DosStatus WriteChainTxt(platform::StreamWriter& out, const DoorRecords& records,
                                  std::uint16_t minutes) {
    return WriteText(out, ComposeChainTxt(records, minutes));
}

}  // namespace pellmere::door
