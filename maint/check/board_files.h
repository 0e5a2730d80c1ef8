// SPDX-License-Identifier: MIT
// Reading the board's files for the check and the dry run, which only look: a file that is
// not there is absence; any other failure (a read error, a directory in a file's place)
// ends the run with code 1 through FatalExit, never taken for absence or for an end.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "maint/board/run_state.h"
#include "platform/files.h"

namespace pellmere::maint {

[[noreturn]] void ReadFailure(RunState& run, const platform::DosStatus& status);

// The file whose failure ended the run through ReadFailure or OpenIfPresent (its name as
// the failure gives it); empty when none did.
const std::string& FailedFile();
// Names the file to blame for a failure the caller is about to end the run with.
void NoteFailedFile(const std::string& dosName);

// Whether a failed open means only that the file is not there for the board: it does not
// exist, or its name lies on an unmapped drive or outside the board.
bool IsAbsentForTheBoard(const platform::DosStatus& status);

// Opens a board file for reading; false when there is none.
bool OpenIfPresent(RunState& run, const std::string& dosName, platform::DosFile& file);

std::uint64_t SizeOf(RunState& run, platform::DosFile& file);

// Fills `block` from the file; the bytes read (fewer than its size only at the end).
std::size_t ReadBlock(RunState& run, platform::DosFile& file, std::vector<std::uint8_t>& block);

// Calls `each(bytes, got)` for every block of `blockSize` bytes of a file that is there.
template <typename Each>
void ForEachBlock(RunState& run, const std::string& dosName, std::size_t blockSize, Each each) {
    platform::DosFile file;
    if (!OpenIfPresent(run, dosName, file)) return;
    std::vector<std::uint8_t> block(blockSize);
    for (;;) {
        const std::size_t got = ReadBlock(run, file, block);
        each(block.data(), got);
        if (got < block.size()) break;
    }
}

}  // namespace pellmere::maint
