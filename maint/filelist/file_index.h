// SPDX-License-Identifier: MIT
// The records of BBSFILES.IDX, the board's index of its file list: the 25-byte entry that
// describes one line of BBSFILES.DAT, and the 20-slot ranking lists of the header.
//
// FileIndexEntry, 25 bytes, little-endian, no gaps:
//   OFFSET SIZE FIELD       MEANING
//        0    1 area        file area 0-63; 0 for a deleted line
//        1    1 flags       0x01 FileMissing, 0x02 PathGiven, 0x04 AreaComment, 0x08 DeletedLine
//        2   13 name        NUL-terminated 8.3 name in upper case; "*" for a comment entry,
//                           two bytes 0x7F for a deleted line; zero bytes behind the NUL
//       15    2 date        PackedDate (year - 1900); 0 = no date
//       17    4 size        bytes on disk; 0xFFFFFFFF = no size
//       21    4 lineOffset  on-disk offset of the line's first byte in BBSFILES.DAT
//
// RankList, 20 slots of 6 bytes (an empty slot is six bytes 0xFF):
//   OFFSET SIZE FIELD       MEANING
//        0    2 count       the count field of the listed file's line
//        2    4 lineOffset  the line's offset in BBSFILES.DAT
//
// BBSFILES.IDX:
//   OFFSET SIZE FIELD            MEANING
//        0  256 FirstEntryTable  64 x int32: number of each area's first entry, -1 none
//      256  256 LastEntryTable   64 x int32: number of each area's last entry, -1 none
//      512  120 HighCountList    RankList, highest counts first
//      632  120 LowCountList     RankList, lowest counts first
//      752  272 (reserved)       zero bytes; readers ignore them
//     1024    - EntryBlocks      200 entries (5000 bytes) each, the last one zero-filled
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/bytes.h"
#include "common/dates.h"

namespace pellmere::maint {

inline constexpr std::size_t kFileIndexEntrySize = 25;
inline constexpr std::size_t kEntryArea = 0;
inline constexpr std::size_t kEntryFlags = 1;
inline constexpr std::size_t kEntryName = 2;
inline constexpr std::size_t kEntryNameSize = 13;
inline constexpr std::size_t kEntryDate = 15;
inline constexpr std::size_t kEntrySize = 17;
inline constexpr std::size_t kEntryLineOffset = 21;
static_assert(kEntryLineOffset + 4 == kFileIndexEntrySize);

inline constexpr std::uint8_t kFileMissing = 0x01;
inline constexpr std::uint8_t kPathGiven = 0x02;
inline constexpr std::uint8_t kAreaComment = 0x04;
inline constexpr std::uint8_t kDeletedLine = 0x08;

inline constexpr std::uint32_t kNoSize = 0xFFFFFFFFu;

// One entry in place: a view of 25 bytes (of the EntryBlock, or of a test's buffer).
class FileIndexEntry {
  public:
    explicit FileIndexEntry(std::uint8_t* bytes) : p_(bytes) {}

    void Clear() { std::memset(p_, 0, kFileIndexEntrySize); }

    std::uint8_t area() const { return p_[kEntryArea]; }
    void setArea(std::uint8_t v) { p_[kEntryArea] = v; }
    std::uint8_t flags() const { return p_[kEntryFlags]; }
    void addFlags(std::uint8_t v) { p_[kEntryFlags] |= v; }
    // The name bytes; at most 12 characters, always NUL-terminated.
    const char* name() const { return reinterpret_cast<const char*>(p_ + kEntryName); }
    std::uint8_t* nameBytes() { return p_ + kEntryName; }
    PackedDate date() const { return GetU16(p_ + kEntryDate); }
    void setDate(PackedDate v) { PutU16(p_ + kEntryDate, v); }
    std::uint32_t size() const { return GetU32(p_ + kEntrySize); }
    void setSize(std::uint32_t v) { PutU32(p_ + kEntrySize, v); }
    std::uint32_t lineOffset() const { return GetU32(p_ + kEntryLineOffset); }
    void setLineOffset(std::uint32_t v) { PutU32(p_ + kEntryLineOffset, v); }

    const std::uint8_t* bytes() const { return p_; }

  private:
    std::uint8_t* p_;
};

inline constexpr unsigned kRankSlots = 20;
inline constexpr std::size_t kRankSlotSize = 6;
inline constexpr std::size_t kRankListSize = kRankSlots * kRankSlotSize;
inline constexpr std::uint16_t kEmptyRankCount = 0xFFFF;

// A ranking list as it stands in the index header: the occupied slots at the front.
struct RankList {
    std::uint8_t bytes[kRankListSize];

    void Clear() { std::memset(bytes, 0xFF, sizeof bytes); }
    std::uint16_t count(unsigned slot) const { return GetU16(bytes + kRankSlotSize * slot); }
    std::uint32_t lineOffset(unsigned slot) const {
        return GetU32(bytes + kRankSlotSize * slot + 2);
    }
    void Set(unsigned slot, std::uint16_t count, std::uint32_t lineOffset) {
        PutU16(bytes + kRankSlotSize * slot, count);
        PutU32(bytes + kRankSlotSize * slot + 2, lineOffset);
    }
};

inline constexpr int kRankFalling = +1;  // highest count first
inline constexpr int kRankRising = -1;   // lowest count first

inline constexpr std::size_t kFileIndexAreas = 64;
inline constexpr std::size_t kFirstEntryTable = 0;
inline constexpr std::size_t kLastEntryTable = 256;
inline constexpr std::size_t kHighCountList = 512;
inline constexpr std::size_t kLowCountList = 632;
inline constexpr std::size_t kFileIndexHeaderUsed = 752;
inline constexpr std::size_t kFileIndexHeaderSize = 1024;
inline constexpr std::size_t kEntriesPerBlock = 200;
inline constexpr std::size_t kEntryBlockSize = kEntriesPerBlock * kFileIndexEntrySize;
static_assert(kLowCountList + kRankListSize == kFileIndexHeaderUsed);
static_assert(kEntryBlockSize == 5000);

}  // namespace pellmere::maint
