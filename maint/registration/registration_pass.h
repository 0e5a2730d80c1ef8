// SPDX-License-Identifier: MIT
// The registration pass: clean-up of REGISTER.DAT (/A) or the rebuild of REGISTER.IDX.
//
// REGISTER.DAT is DOS text. A line beginning "@" heads a record that stays; "A" heads one
// that is archived (its head line appended to APPROVED.DAT) and removed; "+" and "-" head
// records that are removed. Lines are taken in pieces of at most 127 characters, each
// piece judged by its own first character.
//
// REGISTER.IDX, no header, one entry per "@" line in file order:
//   OFFSET SIZE FIELD       MEANING
//        0    4 lineOffset  on-disk byte offset of the "@" line in REGISTER.DAT
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

#include "maint/board/run_state.h"
#include "platform/files.h"

namespace pellmere::maint {

// Longest piece of a line taken at one time, line feed included.
inline constexpr std::size_t kRegistrationPieceLength = 127;

// What a line of REGISTER.DAT is, by its first character: the head of a record that stays
// ("@"), of one that goes to the archive ("A"), of one that goes ("+", "-"), or any other
// line, which belongs to the record above it. The pass, the rebuild and the dry run's
// figures all judge a line by this.
enum class RegistrationLine { kKeptHead, kArchivedHead, kRemovedHead, kOther };
inline RegistrationLine KindOfRegistrationLine(char first) {
    switch (first) {
        case '@':
            return RegistrationLine::kKeptHead;
        case 'A':
            return RegistrationLine::kArchivedHead;
        case '+':
        case '-':
            return RegistrationLine::kRemovedHead;
        default:
            return RegistrationLine::kOther;
    }
}
inline constexpr std::size_t kRegistrationIndexEntrySize = 4;

// cleanUp true: removes the "A", "+" and "-" records, archives the "A" head lines, and
// replaces REGISTER.DAT; false: rebuilds only REGISTER.IDX. A failure comes back with the
// message the sysop is shown. One before the commit counts leaves REGISTER.DAT,
// REGISTER.IDX and APPROVED.DAT as they were and no staged file behind; one after it
// leaves the journal, from which recovery puts the whole new unit in place.
[[nodiscard]] platform::DosStatus RegistrationPass(RunState& run, bool cleanUp);

// The entries a rebuild of REGISTER.IDX would write for the open REGISTER.DAT `data`, read
// once from its start through `buffer` with the rebuild's own reading, each handed to
// `entry` in file order. Nothing is written. Fails only when the file cannot be read.
[[nodiscard]] platform::DosStatus ComputeRegistrationIndex(
    platform::DosFile& data, std::span<std::uint8_t> buffer,
    const std::function<void(std::uint32_t lineOffset)>& entry);

}  // namespace pellmere::maint
