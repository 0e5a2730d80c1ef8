// SPDX-License-Identifier: MIT
// The four door information files: DOOR.SYS short (GAP) and long (DOORWAY), PCBOARD.SYS
// and CHAIN.TXT (WWIV). Each Compose function gives the file's contents exactly as the
// writer puts them in the stream (text with "\n" line ends, which the text-mode stream
// turns into CR LF; PCBOARD.SYS as its 128 raw bytes); each Write function writes them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "doorfile/door_record.h"
#include "platform/status.h"
#include "platform/streams.h"

namespace pellmere::door {

inline constexpr std::size_t kPcboardSysSize = 128;

// The first space-delimited word of the first 24 characters of the user name, or an empty
// text when the name holds no word.
std::string FirstName(const std::array<std::uint8_t, user::kRecordSize>& userRecord);

std::string ComposeShortDoorSys(const DoorRecords& records, std::uint16_t minutes);
std::string ComposeLongDoorSys(const DoorRecords& records, std::uint16_t minutes);
std::array<std::uint8_t, kPcboardSysSize> ComposePcboardSys(const DoorRecords& records,
                                                            std::uint16_t minutes);
std::string ComposeChainTxt(const DoorRecords& records, std::uint16_t minutes);

// Each writes the whole file to `out` and flushes it; the status is that of the stream,
// so a full disk is not mistaken for a written file.
[[nodiscard]] platform::DosStatus WriteShortDoorSys(platform::StreamWriter& out,
                                                    const DoorRecords& records,
                                                    std::uint16_t minutes);
[[nodiscard]] platform::DosStatus WriteLongDoorSys(platform::StreamWriter& out,
                                                   const DoorRecords& records,
                                                   std::uint16_t minutes);
[[nodiscard]] platform::DosStatus WritePcboardSys(platform::StreamWriter& out,
                                                  const DoorRecords& records,
                                                  std::uint16_t minutes);
[[nodiscard]] platform::DosStatus WriteChainTxt(platform::StreamWriter& out,
                                                const DoorRecords& records, std::uint16_t minutes);

}  // namespace pellmere::door
