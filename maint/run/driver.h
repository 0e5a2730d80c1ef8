// The swabdeck run: banner, switches, the board lock, recovery of what an earlier run left,
// setup record, work memory, timestamp, the passes in their fixed order, and the setup
// record written back.
#pragma once

#include "maint/run/run_state.h"
#include "platform/console.h"
#include "platform/file_set.h"

namespace pellmere::maint {

// Reads one command-line argument for switches (chains such as /A/F included).
void ParseSwitches(const char* argument, RunOptions& options);

// Takes the board lock for the run's lifetime (`lock` holds it); another run that holds
// it ends this one before it has touched anything.
void LockBoard(RunState& run, platform::BoardLock& lock);

// Puts in place a unit that an earlier run had committed, removes the staged files of one
// that it had not, and then renumbers the last-read pointers that a message purge left to
// do, each exactly once, saying on the console what it did (with `sayWhenNothing`, also
// that nothing was pending). Ends the run when it cannot. Needs the work memory. Every run
// does this before it stages anything: a new unit would take the place of a journal left
// behind.
void RecoverUnfinishedRun(RunState& run, bool sayWhenNothing);

// The whole run; returns the exit code of a normal end (fatal ends exit at once). With
// `recover` (--recover) and no switch, the run recovers and ends.
int RunSwabdeck(int argc, const char* const* argv, bool recover, platform::Console& console);

}  // namespace pellmere::maint
