// SPDX-License-Identifier: MIT
// The check's reads of board files: a failure comes back with the file named.
#include "maint/check/board_files.h"

#include <errno.h>

#include "platform/format.h"

namespace pellmere::maint {

platform::DosStatus ReadFailure(const platform::DosStatus& status) {
    return status.SayingAll(platform::Format("Error reading %s\n\r", status.Describe().c_str()));
}

bool IsAbsentForTheBoard(const platform::DosStatus& status) {
    // A file on a drive that is not mapped, or whose path leads outside the board, is not
    // there for the board either: the setup's path is a finding of its own.
    return status.error() == ENOENT || status.error() == platform::kDriveNotMapped ||
           status.error() == platform::kOutsideBoard;
}

platform::DosStatus OpenIfPresent(const std::string& dosName, platform::DosFile& file,
                                  bool& present) {
    const platform::DosStatus status =
        platform::DosFile::Open(dosName, platform::OpenMode::kRead, file);
    present = status.ok();
    if (status.ok() || IsAbsentForTheBoard(status)) return platform::DosStatus::Ok();
    return status.SayingAll(platform::Format("Unable to read %s\n\r", status.Describe().c_str()));
}

platform::DosStatus SizeOf(platform::DosFile& file, std::uint64_t& size) {
    size = 0;
    if (const platform::DosStatus s = file.Size(size); !s.ok()) return ReadFailure(s);
    return platform::DosStatus::Ok();
}

platform::DosStatus ReadBlock(platform::DosFile& file, std::vector<std::uint8_t>& block,
                              std::size_t& got) {
    got = 0;
    if (const platform::DosStatus s = file.Read(block.data(), block.size(), got); !s.ok())
        return ReadFailure(s);
    return platform::DosStatus::Ok();
}

}  // namespace pellmere::maint
