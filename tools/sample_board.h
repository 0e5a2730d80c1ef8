// SPDX-License-Identifier: MIT
// The sample-board generator: a consistent board, deterministic from a seed, with sizes
// from the command line. Each writer adds one kind of file; main() runs them in order
// and writes USER.DAT and SETUP.DAT last, so writers may set fields of both images.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pellmere::tools {

struct SampleOptions {
    std::uint32_t seed = 1;
    unsigned users = 200;
    unsigned messageAreas = 6;  // flagged message areas
    unsigned messagesPerArea = 120;
    unsigned maxTextBytes = 3000;
    unsigned registrations = 300;  // REGISTER.DAT records
    unsigned fileLines = 400;      // BBSFILES.DAT lines
    unsigned fileAreas = 8;
    unsigned filesPerArea = 40;  // files on disk per download directory
    bool smallSetup = false;     // write an 8192-byte SETUP.DAT
    // The date the board is "today": expiry and keep-until dates lie around it.
    unsigned year = 2026, month = 12, day = 22;
};

// A small deterministic generator (xorshift), so the same seed gives the same board.
class SampleRandom {
  public:
    explicit SampleRandom(std::uint32_t seed) : state_(seed * 2654435761u + 0x9E3779B9u) {
        if (state_ == 0) state_ = 1;
    }
    std::uint32_t Next() {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 17;
        state_ ^= state_ << 5;
        return state_;
    }
    // A number from 0 to n - 1 (n > 0).
    std::uint32_t Below(std::uint32_t n) { return Next() % n; }
    bool Chance(unsigned percent) { return Below(100) < percent; }

  private:
    std::uint32_t state_;
};

struct SampleBoard {
    std::string directory;  // host directory the board is written into
    SampleOptions options;
    SampleRandom random{1};
    std::vector<std::uint8_t> setup = std::vector<std::uint8_t>(16384, 0);
    std::vector<std::uint8_t> users;  // USER.DAT image, 400 bytes per record

    // Today's date as the board stores dates (year - 1900 base).
    std::uint16_t Today() const {
        return static_cast<std::uint16_t>(((options.year - 1900) % 128) << 9 | options.month << 5 |
                                          options.day);
    }

    std::string Path(const std::string& name) const { return directory + "/" + name; }
};

// A calendar day relative to the board's today.
struct SampleDay {
    int year, month, day;
};
SampleDay DaysFromToday(const SampleBoard& board, int days);

// Writes a whole file, or ends the generator with a message.
void WriteWholeFile(const std::string& path, const void* bytes, std::size_t size);

// The writers, in the order main() runs them.
void WriteUsers(SampleBoard& board);          // fills board.users
void WriteMessageAreas(SampleBoard& board);   // message areas; sets lastRead in board.users
void WriteRegistrations(SampleBoard& board);  // REGISTER.DAT
void WriteFileList(SampleBoard& board);       // BBSFILES.DAT and the download directories

}  // namespace pellmere::tools
