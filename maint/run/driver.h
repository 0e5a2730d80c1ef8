// SPDX-License-Identifier: MIT
// The swabdeck run: banner, switches, the board lock, recovery of what an earlier run left,
// setup record, work memory, timestamp, the passes in their fixed order, and the setup
// record written back.
#pragma once

#include "maint/board/run_lock.h"
#include "maint/board/run_state.h"
#include "maint/board/switches.h"
#include "platform/console.h"
#include "platform/file_set.h"

namespace pellmere::maint {

// Puts in place a unit that an earlier run had committed, removes the staged files of one
// that it had not, removes the temporary files that a power cut may have left with no
// journal naming them (those of the message areas under SETUP.DAT's message path when that
// file can be read), and then renumbers the last-read pointers that a message purge left to
// do, each exactly once, saying on the console what it did (with `sayWhenNothing`, also
// that nothing was pending); the failure when it cannot. Needs the work memory. Every run
// does this before it stages anything: a new unit would take the place of a journal left
// behind.
[[nodiscard]] platform::DosStatus RecoverUnfinishedRun(RunState& run, bool sayWhenNothing);

// The whole run, up to its first failure, which it returns for the caller to tell. With
// `recover` (--recover) and no switch, the run recovers and ends.
[[nodiscard]] platform::DosStatus RunMaintenance(int argc, const char* const* argv, bool recover,
                                                 platform::Console& console);

// The whole run, its failure told on the console; the exit code.
int RunSwabdeck(int argc, const char* const* argv, bool recover, platform::Console& console);

}  // namespace pellmere::maint
