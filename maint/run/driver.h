// The swabdeck run: banner, switches, setup record, work memory, timestamp, the passes
// in their fixed order, and the setup record written back.
#pragma once

#include "maint/run/run_state.h"
#include "platform/console.h"

namespace pellmere::maint {

// Reads one command-line argument for switches (chains such as /A/F included).
void ParseSwitches(const char* argument, RunOptions& options);

// Puts in place a unit that an earlier run had committed, removes the staged files of one
// that it had not, and then renumbers the last-read pointers that a message purge left to
// do, each exactly once, saying on the console what it did (with `sayWhenNothing`, also
// that nothing was pending). Ends the run when it cannot. Needs the work memory. Every run
// does this before it stages anything: a new unit would take the place of a journal left
// behind.
void RecoverUnfinishedRun(RunState& run, bool sayWhenNothing);

// The whole run; returns the exit code of a normal end (fatal ends exit at once).
int RunSwabdeck(int argc, const char* const* argv, platform::Console& console);

}  // namespace pellmere::maint
