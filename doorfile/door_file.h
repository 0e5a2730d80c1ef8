// SPDX-License-Identifier: MIT
// The door file put in place whole: written under a temporary name beside it that only its
// owner can read from the start, flushed, and renamed over the door file's name, so that a
// door never reads half a file and a link at that name is replaced, never written through.
#pragma once

#include <functional>
#include <string_view>

#include "platform/status.h"
#include "platform/streams.h"

namespace pellmere::door {

using DoorFileFill = std::function<platform::DosStatus(platform::StreamWriter&)>;

// Writes the door file `dosName` in the current directory through `fill`, by way of
// `tempDosName` (created O_EXCL|O_NOFOLLOW with mode 0600; a leftover of a killed run
// under that name is removed first). An existing door file of any case keeps its name; a
// read-only one (or a directory) is refused. On a failure the temporary file is removed and
// the old door file is left as it was, except when only the flush of the directory after
// the rename failed: the new door file then stands, but may not survive a crash. A failure
// carries dropgen's message: whether the file could not be created (nothing was written)
// or not be written, flushed or put in place, then the reason, with the host name of the
// file it concerns, on a line of its own.
platform::DosStatus WriteDoorFile(std::string_view dosName, std::string_view tempDosName,
                                  bool textMode, const DoorFileFill& fill);

}  // namespace pellmere::door
