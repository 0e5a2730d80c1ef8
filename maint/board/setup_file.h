// SPDX-License-Identifier: MIT
// SETUP.DAT on disk: loaded whole at the start of a run, written back at its normal end.
#pragma once

#include "maint/board/run_state.h"

namespace pellmere::maint {

// Opens SETUP.DAT for reading and writing and reads it into run.setup; the file stays
// open until SaveSetupRecord. Accepts 8192 or 16384 bytes (longer files: the first 16384).
// The failure, with its message, when it cannot be opened or read or is of another size.
platform::DosStatus LoadSetupRecord(RunState& run);

// Writes run.setup back over the first 16384 bytes of SETUP.DAT, crash-safely; a failure
// leaves the old file.
platform::DosStatus SaveSetupRecord(RunState& run);

}  // namespace pellmere::maint
