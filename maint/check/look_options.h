// The options that look at a board without maintaining it: --check (what is wrong),
// --dry-run (what a maintenance run would do) and --json (either report as JSON).
#pragma once

#include <string>
#include <vector>

#include "platform/console.h"

namespace pellmere::maint {

struct LookOptions {
    bool check = false;
    bool dryRun = false;
    bool json = false;
    std::vector<const char*> rest;  // argv[0] and every other argument, in order

    bool Any() const { return check || dryRun || json; }
};

// Takes --check, --dry-run and --json out of the arguments.
LookOptions TakeLookOptions(int argc, const char* const* argv);

// Runs the check or the dry run and writes its report to standard output (the console
// shows the run as usual). Exit code: check 0 nothing found, 2 problems found; dry run 0;
// 1 for a refused command line or a failure.
int RunLookOptions(const LookOptions& options, platform::Console& console);

}  // namespace pellmere::maint
