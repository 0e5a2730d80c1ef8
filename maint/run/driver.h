// The swabdeck run: banner, switches, setup record, work memory, timestamp, the passes
// in their fixed order, and the setup record written back.
#pragma once

#include "maint/run/run_state.h"
#include "platform/console.h"

namespace pellmere::maint {

// Reads one command-line argument for switches (chains such as /A/F included).
void ParseSwitches(const char* argument, RunOptions& options);

// The whole run; returns the exit code of a normal end (fatal ends exit at once).
int RunSwabdeck(int argc, const char* const* argv, platform::Console& console);

}  // namespace pellmere::maint
