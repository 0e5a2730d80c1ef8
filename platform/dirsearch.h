// The DOS directory search: ordinary files only (regular files, no names beginning with
// "."), DOS wildcards "*" and "?" in the last component, any case; the first match is the
// first in byte order of the names. Sizes are clamped to 0xFFFFFFFE; the last-write time
// is local time as a DOS date and time (two-second steps; dates before 1980 become
// 1 January 1980).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace pellmere::platform {

struct FoundFile {
    std::string name;         // the entry's name on the host
    std::uint32_t size = 0;
    std::uint16_t dosDate = 0;  // year - 1980 in bits 9-15, month 5-8, day 0-4
    std::uint16_t dosTime = 0;  // hour 11-15, minute 5-10, seconds / 2 in 0-4
};

// Finds the first ordinary file that matches `dosPattern` (a DOS name whose last
// component may hold wildcards). False when nothing matches.
bool FindFirstFile(std::string_view dosPattern, FoundFile& out);

}  // namespace pellmere::platform
