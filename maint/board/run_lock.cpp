// SPDX-License-Identifier: MIT
// The board lock as a run takes it, and the failure when another run holds the board.
#include "maint/board/run_lock.h"

#include <errno.h>

#include "platform/format.h"

namespace pellmere::maint {

namespace {

// The failure of a lock not taken (`s`), naming the process that holds the board where the
// system could tell.
platform::DosStatus NotLocked(const platform::BoardLock& lock, const platform::DosStatus& s) {
    if (s.ok()) return s;
    if (s.error() == EWOULDBLOCK) {
        if (lock.holder() > 0)
            return s.SayingAll(platform::Format(
                "Another SWABDECK run is working on this board (process %ld); nothing "
                "was changed\n\r",
                lock.holder()));
        return s.SayingAll(
            "Another SWABDECK run is working on this board; nothing was changed\n\r");
    }
    return s.SayingAll(
        platform::Format("Unable to lock the board directory: %s\n\r", s.Reason().c_str()));
}

}  // namespace

// Two runs on one board would interleave their units; the second one stops before it has
// touched anything. The lock goes with the process, so a crash leaves none behind.
platform::DosStatus LockBoard(platform::BoardLock& lock) {
    return NotLocked(lock, lock.Acquire());
}

// SWABDECK.LCK is opened for reading only, so a look writes nothing, not even the lock file;
// where there is none, no run has locked this board yet, and a run that starts later
// creates it and takes it for writing, which the look does not wait for.
platform::DosStatus LockBoardForReading(platform::BoardLock& lock) {
    return NotLocked(lock, lock.AcquireForReading());
}

}  // namespace pellmere::maint
