// SPDX-License-Identifier: MIT
// The options that look at a board without maintaining it: --check (what is wrong),
// --dry-run (what a maintenance run would do) and --json (either report as JSON).
#pragma once

#include "platform/console.h"
#include "platform/status.h"

namespace pellmere::maint {

// A whole maintenance run, as the program's driver does it, up to its first failure, which
// it returns without telling it: the dry run runs it over its overlay. Handed in by the
// program, which sits above both.
using MaintenanceRun = platform::DosStatus (*)(int argc, const char* const* argv, bool recover,
                                               platform::Console& console);

struct LookOptions {
    bool check = false;
    bool dryRun = false;
    bool json = false;
    bool strict = false;   // --check: notices count as damage
    bool recover = false;  // refused with them: recovery changes the board

    bool Any() const { return check || dryRun || json || strict; }
};

// Runs the check or the dry run, with the maintenance switches among `argv` (the options
// themselves are no switches: the switch parser passes over them), and writes its report
// to standard output (the console shows the run as usual). Exit code: check 0 no damage
// found, 2 damage found (with `strict`, also a notice); dry run the code the real run
// would end with; 1 for a refused command line or a failure. With `json`, standard output
// holds one JSON document whatever happens: the report, or the failure.
int RunLookOptions(const LookOptions& options, int argc, const char* const* argv,
                   platform::Console& console, MaintenanceRun maintenanceRun);

}  // namespace pellmere::maint
