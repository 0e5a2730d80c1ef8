// SPDX-License-Identifier: MIT
// The board lock as a run takes it: held for the run's lifetime, and refused, naming the
// process that holds it, when another run has the board.
#pragma once

#include "platform/file_set.h"
#include "platform/status.h"

namespace pellmere::maint {

// Takes the board lock for the run's lifetime (`lock` holds it). The failure when another
// run holds it, before this one has touched anything, says so (and names its process).
[[nodiscard]] platform::DosStatus LockBoard(platform::BoardLock& lock);
// The same for a look at the board that writes nothing (--check): it waits for no other
// look, creates no lock file, and ends while a run that changes the board holds the lock.
[[nodiscard]] platform::DosStatus LockBoardForReading(platform::BoardLock& lock);

}  // namespace pellmere::maint
