// SPDX-License-Identifier: MIT
// The board's switches on the command line (/A, /U, ...), as every mode of a run reads them.
#pragma once

#include "maint/board/run_state.h"

namespace pellmere::maint {

// Reads one command-line argument for switches (chains such as /A/F included).
void ParseSwitches(const char* argument, RunOptions& options);

}  // namespace pellmere::maint
