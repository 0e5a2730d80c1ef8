// SPDX-License-Identifier: MIT
// One record of USER.DAT, also the caller's record in the board's memory:
// 400 bytes, little-endian, no header; record n starts at byte 400 * n.
//
//   OFFSET SIZE FIELD              MEANING
//        0   25 userName           NUL-terminated; first byte 0 = empty slot
//       25   25 callingFrom        NUL-terminated
//       50   11 password           NUL-terminated
//       61    1 pageLength         screen length in lines
//       62    1 screenWidth        screen width in columns
//       63    1 noviceFlag         0 = expert mode
//       68    4 lastCall           Timestamp (time word at 68, date word at 70)
//       76    2 timesOn            number of calls
//       78    2 (word 78)          carried to PCBOARD.SYS and CHAIN.TXT
//       80    4 uploadKilobytes    counter pair
//       84    4 downloadKilobytes  counter pair
//       88    4 uploadCount        counter pair
//       92    4 downloadCount      counter pair
//       96    4 (pair E)           shown after "E" in the maintenance log
//      100    4 (pair R)           shown after "R" in the maintenance log
//      110  128 lastRead           word per message area 0-63
//      248    4 (amount)           CHAIN.TXT prints it less the word at 252
//      252    2 (deduction)        subtracted from the dword at 248
//      254    4 expiry             Timestamp; only the date word at 256 counts
//      260    2 (flag bits)        only bit 8 (0x100) is used
//      326    2 (time allowance)   minutes, as PCBOARD.SYS carries it
// Every other byte is carried through unchanged.
#pragma once

#include <cstddef>

namespace pellmere::user {

inline constexpr std::size_t kRecordSize = 400;

inline constexpr std::size_t kUserName = 0;
inline constexpr std::size_t kUserNameSize = 25;
inline constexpr std::size_t kCallingFrom = 25;
inline constexpr std::size_t kCallingFromSize = 25;
inline constexpr std::size_t kPassword = 50;
inline constexpr std::size_t kPasswordSize = 11;
inline constexpr std::size_t kPageLength = 61;
inline constexpr std::size_t kScreenWidth = 62;
inline constexpr std::size_t kNoviceFlag = 63;
inline constexpr std::size_t kLastCall = 68;
inline constexpr std::size_t kLastCallDate = 70;
inline constexpr std::size_t kTimesOn = 76;
inline constexpr std::size_t kWord78 = 78;
inline constexpr std::size_t kUploadKilobytes = 80;
inline constexpr std::size_t kDownloadKilobytes = 84;
inline constexpr std::size_t kUploadCount = 88;
inline constexpr std::size_t kDownloadCount = 92;
inline constexpr std::size_t kCounterE = 96;
inline constexpr std::size_t kCounterR = 100;
inline constexpr std::size_t kLastRead = 110;
inline constexpr std::size_t kLastReadAreas = 64;
inline constexpr std::size_t kAmount248 = 248;
inline constexpr std::size_t kDeduction252 = 252;
inline constexpr std::size_t kExpiry = 254;
inline constexpr std::size_t kExpiryDate = 256;
inline constexpr std::size_t kFlags260 = 260;
inline constexpr std::size_t kTimeAllowance326 = 326;

inline constexpr std::size_t LastReadOffset(unsigned area) {
    return kLastRead + 2 * area;
}

static_assert(kUserName + kUserNameSize == kCallingFrom);
static_assert(kPassword + kPasswordSize == kPageLength);
static_assert(LastReadOffset(63) + 2 == 238);

}  // namespace pellmere::user
