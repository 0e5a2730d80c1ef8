// SPDX-License-Identifier: MIT
// The board lock as a run takes it: held for the run's lifetime, and the run ended at once,
// naming the process that holds it, when another run has the board.
#pragma once

#include "maint/board/run_state.h"
#include "platform/file_set.h"

namespace pellmere::maint {

// Takes the board lock for the run's lifetime (`lock` holds it); another run that holds
// it ends this one before it has touched anything.
void LockBoard(RunState& run, platform::BoardLock& lock);
// The same for a look at the board that writes nothing (--check): it waits for no other
// look, creates no lock file, and ends while a run that changes the board holds the lock.
void LockBoardForReading(RunState& run, platform::BoardLock& lock);

}  // namespace pellmere::maint
