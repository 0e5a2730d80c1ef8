// SPDX-License-Identifier: MIT
// Reading the board's files for the check and the dry run, which only look: a file that is
// not there is absence; any other failure (a read error, a directory in a file's place)
// comes back with the file named, for the look to end with; it is never taken for absence
// or for an end.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/status.h"

namespace pellmere::maint {

// A failed read as the look tells it: "Error reading NAME: reason".
[[nodiscard]] platform::DosStatus ReadFailure(const platform::DosStatus& status);

// Whether a failed open means only that the file is not there for the board: it does not
// exist, or its name lies on an unmapped drive or outside the board.
bool IsAbsentForTheBoard(const platform::DosStatus& status);

// Opens a board file for reading; `present` false when there is none. A failure to open
// one that is there: "Unable to read NAME: reason".
[[nodiscard]] platform::DosStatus OpenIfPresent(const std::string& dosName, platform::DosFile& file,
                                                bool& present);

[[nodiscard]] platform::DosStatus SizeOf(platform::DosFile& file, std::uint64_t& size);

// Fills `block` from the file; `got` is the bytes read (fewer than its size only at the end).
[[nodiscard]] platform::DosStatus ReadBlock(platform::DosFile& file,
                                            std::vector<std::uint8_t>& block, std::size_t& got);

}  // namespace pellmere::maint
