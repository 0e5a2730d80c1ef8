// SPDX-License-Identifier: MIT
// The check's reads of board files: a failure ends the check with the file named.
#include "maint/check/board_files.h"

#include <errno.h>

namespace pellmere::maint {

namespace {
std::string failedFile;
}  // namespace

const std::string& FailedFile() {
    return failedFile;
}

void NoteFailedFile(const std::string& dosName) {
    failedFile = dosName;
}

void ReadFailure(RunState& run, const platform::DosStatus& status) {
    failedFile = status.name();
    FatalExitf(run, "Error reading %s\n\r", status.Describe().c_str());
}

bool IsAbsentForTheBoard(const platform::DosStatus& status) {
    // A file on a drive that is not mapped, or whose path leads outside the board, is not
    // there for the board either: the setup's path is a finding of its own.
    return status.error() == ENOENT || status.error() == platform::kDriveNotMapped ||
           status.error() == platform::kOutsideBoard;
}

bool OpenIfPresent(RunState& run, const std::string& dosName, platform::DosFile& file) {
    const platform::DosStatus status =
        platform::DosFile::Open(dosName, platform::OpenMode::kRead, file);
    if (status.ok()) return true;
    if (IsAbsentForTheBoard(status)) return false;
    failedFile = status.name();
    FatalExitf(run, "Unable to read %s\n\r", status.Describe().c_str());
}

std::uint64_t SizeOf(RunState& run, platform::DosFile& file) {
    std::uint64_t size = 0;
    if (const platform::DosStatus s = file.Size(size); !s.ok()) ReadFailure(run, s);
    return size;
}

std::size_t ReadBlock(RunState& run, platform::DosFile& file, std::vector<std::uint8_t>& block) {
    std::size_t got = 0;
    if (const platform::DosStatus s = file.Read(block.data(), block.size(), got); !s.ok())
        ReadFailure(run, s);
    return got;
}

}  // namespace pellmere::maint
