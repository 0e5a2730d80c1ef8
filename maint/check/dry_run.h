// SPDX-License-Identifier: MIT
// swabdeck --dry-run: the maintenance passes run for real over a scratch overlay, and what
// they did is read off by comparing the board with the overlay; the board is not touched.
#pragma once

#include "maint/check/look_options.h"
#include "platform/console.h"

namespace pellmere::maint {

// Runs the passes that the switches in `argv` select (argv[0] the program) exactly as a
// real run would, over an overlay that keeps every write off the board, then writes what
// they decided to standard output (as JSON with `json`). Returns 0, or 1 when the run
// fails as the real run would (its failure told as the real run tells it, and with `json`
// as the failure document), when the figures cannot be read off, or when the report
// cannot be written. The overlay's scratch files are gone before the dry run ends.
int RunDryRun(int argc, const char* const* argv, bool json, platform::Console& console,
              MaintenanceRun maintenanceRun);

}  // namespace pellmere::maint
