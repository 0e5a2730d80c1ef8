// SPDX-License-Identifier: MIT
// The board lock as a run takes it, and the run's end when another run holds the board.
#include "maint/board/run_lock.h"

#include <errno.h>

namespace pellmere::maint {

namespace {

// Ends the run unless the lock was taken (`s`), naming the process that holds the board
// where the system could tell.
void EndUnlessLocked(RunState& run, const platform::BoardLock& lock, const platform::DosStatus& s) {
    if (s.ok()) return;
    if (s.error() == EWOULDBLOCK) {
        if (lock.holder() > 0)
            FatalExitf(run,
                       "Another SWABDECK run is working on this board (process %ld); nothing "
                       "was changed\n\r",
                       lock.holder());
        FatalExit(run, "Another SWABDECK run is working on this board; nothing was changed\n\r");
    }
    FatalExitf(run, "Unable to lock the board directory: %s\n\r", s.Reason().c_str());
}

}  // namespace

// Two runs on one board would interleave their units; the second one stops before it has
// touched anything. The lock goes with the process, so a crash leaves none behind.
void LockBoard(RunState& run, platform::BoardLock& lock) {
    EndUnlessLocked(run, lock, lock.Acquire());
}

// SWABDECK.LCK is opened for reading only, so a look writes nothing, not even the lock file;
// where there is none, no run has locked this board yet, and a run that starts later
// creates it and takes it for writing, which the look does not wait for.
void LockBoardForReading(RunState& run, platform::BoardLock& lock) {
    EndUnlessLocked(run, lock, lock.AcquireForReading());
}

}  // namespace pellmere::maint
