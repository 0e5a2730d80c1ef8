// SPDX-License-Identifier: MIT
// The board's records that dropgen reads out of the board's memory: DOOR_REC (the current
// call), the SystemRecord (the board), and the caller's UserRecord, which DOOR_REC points to.
//
// DOOR_REC, at least 60 bytes; only these bytes are read. Flags hold "Y" or "N", and only
// an upper-case "Y" counts as yes.
//   OFFSET SIZE FIELD                  MEANING
//        0    2 comPort                COM port of the caller's line; 0 = local console
//        4    2 baudRate               connect rate
//        6    2 portRate               rate between computer and modem (DTE rate)
//        9    1 nodeNumber             node number
//       10    1 pageBell               flag: page bell on
//       12    1 ansiGraphics           flag: the caller uses ANSI graphics
//       13    1 sevenBit               flag: 7 data bits, even parity
//       14    1 errorCorrected         flag: error-corrected connection
//       30    2 minutesLeft            minutes left in this call
//       32    2 callUploads            uploads of this call
//       34    2 callDownloads          downloads of this call
//       38    2 callDownloadKilobytes  kilobytes downloaded in this call
//       52    4 systemRecord           FarAddress (offset word, segment word)
//       56    4 userRecord             FarAddress of the caller's 400-byte UserRecord
//
// SystemRecord: three NUL-terminated texts at fixed offsets, nothing else is read.
//   OFFSET FIELD            MEANING
//       28 sysopName        at most 24 characters
//       53 boardName
//      540 systemDirectory
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/bytes.h"
#include "common/user_record.h"
#include "platform/memory.h"
#include "platform/status.h"

namespace pellmere::door {

using platform::FarAddress;

namespace door_rec {
inline constexpr std::size_t kSize = 60;
inline constexpr std::size_t kComPort = 0;
inline constexpr std::size_t kBaudRate = 4;
inline constexpr std::size_t kPortRate = 6;
inline constexpr std::size_t kNodeNumber = 9;
inline constexpr std::size_t kPageBell = 10;
inline constexpr std::size_t kAnsiGraphics = 12;
inline constexpr std::size_t kSevenBit = 13;
inline constexpr std::size_t kErrorCorrected = 14;
inline constexpr std::size_t kMinutesLeft = 30;
inline constexpr std::size_t kCallUploads = 32;
inline constexpr std::size_t kCallDownloads = 34;
inline constexpr std::size_t kCallDownloadKilobytes = 38;
inline constexpr std::size_t kSystemRecord = 52;
inline constexpr std::size_t kUserRecord = 56;
static_assert(kUserRecord + 4 == kSize);
}  // namespace door_rec

namespace system_record {
inline constexpr std::size_t kSysopName = 28;
inline constexpr std::size_t kBoardName = 53;
inline constexpr std::size_t kSystemDirectory = 540;
}  // namespace system_record

// A FarAddress as the records store it: offset word first, then segment word.
inline FarAddress GetFarAddress(const std::uint8_t* p) {
    return FarAddress{GetU16(p + 2), GetU16(p)};
}
inline void PutFarAddress(std::uint8_t* p, FarAddress a) {
    PutU16(p, a.offset);
    PutU16(p + 2, a.segment);
}

// The formats of the command line, numbered as the board asks for them.
enum class DoorFormat : int {
    kShortDoorSys = 0,
    kLongDoorSys = 1,
    kPcboardSys = 2,
    kChainTxt = 3,
};

// Everything a writer reads of the board's memory, fetched before the output file is
// created so that a record outside the image is refused without touching the disk.
// The texts are read from memory up to their terminators, as the writers print them.
struct DoorRecords {
    std::array<std::uint8_t, door_rec::kSize> door{};
    std::array<std::uint8_t, user::kRecordSize> user{};
    std::string userName;
    std::string callingFrom;      // long DOOR.SYS only
    std::string password;         // long DOOR.SYS and PCBOARD.SYS
    std::string sysopName;        // CHAIN.TXT only
    std::string boardName;        // CHAIN.TXT only
    std::string systemDirectory;  // CHAIN.TXT only

    std::uint16_t DoorWord(std::size_t offset) const { return GetU16(door.data() + offset); }
    std::uint8_t DoorByte(std::size_t offset) const { return door[offset]; }
    bool DoorFlag(std::size_t offset) const { return door[offset] == 'Y'; }
    std::uint16_t UserWord(std::size_t offset) const { return GetU16(user.data() + offset); }
    std::uint32_t UserDword(std::size_t offset) const { return GetU32(user.data() + offset); }
    std::uint8_t UserByte(std::size_t offset) const { return user[offset]; }
    std::uint16_t UserCounterPair(std::size_t offset) const {
        return GetCounterPair(user.data() + offset);
    }
};

// Opens the image of the board's memory that PELLMERE_MEMORY names. A failure carries
// dropgen's message, which says whether no image is named or why it cannot be read.
platform::DosStatus OpenBoardMemory(platform::MemoryReader& memory);

// Reads DOOR_REC at `doorRec`, the user record it points to, and the texts `format`
// prints. Reads nothing else, writes nothing. A failure carries dropgen's message, which
// names the record that does not lie inside the image, or why the image cannot be read.
platform::DosStatus GatherDoorRecords(const platform::MemoryReader& memory, FarAddress doorRec,
                                      DoorFormat format, DoorRecords& out);

}  // namespace pellmere::door
