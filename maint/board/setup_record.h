// SPDX-License-Identifier: MIT
// SETUP.DAT, the board's configuration: a 16384-byte image of which swabdeck reads a few
// settings and stores a few counters. Every other byte is carried through unchanged.
//
//   OFFSET SIZE  FIELD             MEANING
//   0x0004    4  messageStamp      Timestamp of the last message maintenance
//   0x0012    1  textAttribute     console colours (PC text attribute)
//   0x029E   65  messagePath       prefix of the message area files, NUL-terminated
//   0x02DF   64  messageAreaFlags  byte per message area 0-63
//   0x131F 4160  fileAreaPaths     64 x char[65], download directory per file area
//   0x235F   64  fileAreaFlags     byte per file area; 0x20 = never ranked
//   0x33E1    2  keptUserCount     users kept by the last user purge
//   0x33E7  128  messageCounts     word per message area
//   0x3467    2  totalMessages     sum of the counts of the processed areas
//   0x3469  128  fileCounts        word per file area
//   0x34E9    2  totalFiles        file lines of areas 0-62
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/bytes.h"
#include "common/dates.h"

namespace pellmere::maint {

class SetupRecord {
  public:
    static constexpr std::size_t kSize = 16384;
    static constexpr std::size_t kHalfSize = 8192;

    static constexpr std::size_t kMessageStamp = 0x0004;
    static constexpr std::size_t kTextAttribute = 0x0012;
    static constexpr std::size_t kMessagePath = 0x029E;
    static constexpr std::size_t kMessagePathSize = 65;
    static constexpr std::size_t kMessageAreaFlags = 0x02DF;
    static constexpr std::size_t kFileAreaPaths = 0x131F;
    static constexpr std::size_t kFileAreaPathSize = 65;
    static constexpr std::size_t kFileAreaFlags = 0x235F;
    static constexpr std::size_t kKeptUserCount = 0x33E1;
    static constexpr std::size_t kMessageCounts = 0x33E7;
    static constexpr std::size_t kTotalMessages = 0x3467;
    static constexpr std::size_t kFileCounts = 0x3469;
    static constexpr std::size_t kTotalFiles = 0x34E9;
    static constexpr unsigned kAreas = 64;
    // The bit of a message area's flag byte that has the header recount (and /Z's look at
    // the area's dates) take the area; any non-zero flag has the purge take it.
    static constexpr std::uint8_t kRecountFlag = 0x80;

    static_assert(kMessagePath + kMessagePathSize == kMessageAreaFlags);
    static_assert(kFileAreaPaths + kAreas * kFileAreaPathSize == kFileAreaFlags);
    static_assert(kMessageCounts + 2 * kAreas == kTotalMessages);
    static_assert(kFileCounts + 2 * kAreas == kTotalFiles);

    std::uint8_t* bytes() { return bytes_.data(); }
    const std::uint8_t* bytes() const { return bytes_.data(); }

    Timestamp messageStamp() const { return Timestamp::Read(&bytes_[kMessageStamp]); }
    void setMessageStamp(Timestamp t) { t.Write(&bytes_[kMessageStamp]); }

    std::uint8_t textAttribute() const { return bytes_[kTextAttribute]; }

    std::string messagePath() const { return Text(kMessagePath, kMessagePathSize); }
    std::uint8_t messageAreaFlags(unsigned area) const { return bytes_[kMessageAreaFlags + area]; }

    std::string fileAreaPath(unsigned area) const {
        return Text(kFileAreaPaths + kFileAreaPathSize * area, kFileAreaPathSize);
    }
    std::uint8_t fileAreaFlags(unsigned area) const { return bytes_[kFileAreaFlags + area]; }

    std::uint16_t keptUserCount() const { return GetU16(&bytes_[kKeptUserCount]); }
    void setKeptUserCount(std::uint16_t v) { PutU16(&bytes_[kKeptUserCount], v); }

    std::uint16_t messageCount(unsigned area) const {
        return GetU16(&bytes_[kMessageCounts + 2 * area]);
    }
    void setMessageCount(unsigned area, std::uint16_t v) {
        PutU16(&bytes_[kMessageCounts + 2 * area], v);
    }
    std::uint16_t totalMessages() const { return GetU16(&bytes_[kTotalMessages]); }
    void setTotalMessages(std::uint16_t v) { PutU16(&bytes_[kTotalMessages], v); }

    std::uint16_t fileCount(unsigned area) const { return GetU16(&bytes_[kFileCounts + 2 * area]); }
    void setFileCount(unsigned area, std::uint16_t v) {
        PutU16(&bytes_[kFileCounts + 2 * area], v);
    }
    std::uint16_t totalFiles() const { return GetU16(&bytes_[kTotalFiles]); }
    void setTotalFiles(std::uint16_t v) { PutU16(&bytes_[kTotalFiles], v); }

  private:
    // A NUL-terminated text in a fixed-size field; a field without NUL ends at its size.
    std::string Text(std::size_t offset, std::size_t size) const {
        std::size_t n = 0;
        while (n < size && bytes_[offset + n] != 0) ++n;
        return std::string(reinterpret_cast<const char*>(&bytes_[offset]), n);
    }

    std::array<std::uint8_t, kSize> bytes_{};
};

}  // namespace pellmere::maint
