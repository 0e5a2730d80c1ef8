// SPDX-License-Identifier: MIT
// The files of one message area: the index of 128-byte records, the data file of 128-byte
// units (a header, then chains of text blocks), and their names under the message path.
//
// MessageIndexRecord, 128 bytes, one per message; message m stands at 128 * (m - 1):
//   OFFSET SIZE FIELD            MEANING
//        0    1 activeFlag       0 = deleted
//        1  100 -                the board's; carried unchanged
//      101    6 keepUntil        DateTimeBytes; kept while the run date is not later
//      107    1 -                carried unchanged
//      108    2 recordReference  0-based position of another record of the area; 0 = none
//      110   14 -                carried unchanged
//      124    4 textPointer      first block of the text chain; 0 = no text
//
// MessageDataHeader, unit 0 of the data file, 128 bytes:
//   OFFSET SIZE FIELD            MEANING
//        0    1 -                0xFF
//        1   10 recordCount      decimal, 10 digits
//       11    1 -                ';'
//       12   10 unitCount        decimal, 10 digits: units in use, header included
//       22    1 -                ';'
//       23    5 activeCount      decimal, 5 digits
//       28    1 -                0xFF
//       29   99 -                spaces
//
// MessageBlockHeader, the first 6 bytes of a block of 1 to 7 units (unit n at 128 * n):
//   OFFSET SIZE FIELD            MEANING
//        0    1 marker           0xFF
//        1    1 unitCount        k, 1-7; the text area is 128 * k - 6 bytes
//        2    4 link             next block of the chain; 0 = last block
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "maint/board/setup_record.h"

namespace pellmere::maint {

inline constexpr std::size_t kUnitSize = 128;

namespace message_index {
inline constexpr std::size_t kRecordSize = 128;
inline constexpr std::size_t kActiveFlag = 0;
inline constexpr std::size_t kKeepUntil = 101;
inline constexpr std::size_t kRecordReference = 108;
inline constexpr std::size_t kTextPointer = 124;
static_assert(kTextPointer + 4 == kRecordSize);
}  // namespace message_index

namespace message_block {
inline constexpr std::size_t kHeaderSize = 6;
inline constexpr std::size_t kMarker = 0;
inline constexpr std::size_t kUnitCount = 1;
inline constexpr std::size_t kLink = 2;
inline constexpr std::uint8_t kMarkerByte = 0xFF;
inline constexpr unsigned kMaxUnits = 7;
// Text bytes a block of `units` units carries.
inline constexpr std::size_t TextSize(unsigned units) {
    return kUnitSize * units - kHeaderSize;
}
}  // namespace message_block

inline constexpr std::size_t kDataHeaderSize = kUnitSize;
using MessageDataHeader = std::array<std::uint8_t, kDataHeaderSize>;

// "%sMSG%u.%s": the message path verbatim (empty, or ending in a backslash), the area
// number and the extension ("IDX", "DAT", "I$$", "D$$").
std::string AreaFileName(std::string_view messagePath, unsigned area, std::string_view extension);
std::string AreaFileName(const SetupRecord& setup, unsigned area, std::string_view extension);

// The 128-byte header of a data file; the formatting's closing NUL is not part of it.
MessageDataHeader FormatDataHeader(std::uint32_t recordCount, std::uint32_t unitCount,
                                   std::uint16_t activeCount);

// What the header recount counts, as the recount and the check both take it from the files'
// bytes. The index: every record by its active flag, and a trailing piece shorter than a
// record as one more record. `Add` takes the index's bytes in order, each piece starting on
// a record's boundary.
struct IndexTally {
    std::uint32_t records = 0;
    std::uint32_t active = 0;

    void Add(const std::uint8_t* bytes, std::size_t size) {
        for (std::size_t at = 0; at < size; at += message_index::kRecordSize) {
            ++records;
            if (bytes[at + message_index::kActiveFlag] != 0) ++active;
        }
    }
};

// The data file: blocks taken back to back from unit 1, any non-zero first byte starting
// one and its unit count taken as it is, up to a unit whose first byte or count is 0 or
// that the file cuts short. `readHead(unit, head, got)` reads a unit's first two bytes
// (`got` fewer past the end) and returns its status; the count is `units`, unit 0 (the
// header) included.
template <typename ReadHead>
[[nodiscard]] auto CountRecountUnits(ReadHead&& readHead, std::uint32_t& units) {
    units = 1;
    for (std::uint64_t unit = 1;;) {
        std::uint8_t head[2] = {0, 0};
        std::size_t got = 0;
        auto status = readHead(unit, head, got);
        if (!status.ok() || got < sizeof head || head[0] == 0 || head[1] == 0) return status;
        units += head[1];
        unit += head[1];
    }
}

}  // namespace pellmere::maint
