// SPDX-License-Identifier: MIT
// SETUP.DAT on disk: loaded whole at the start of a run, written back at its normal end.
#pragma once

#include "maint/board/run_state.h"

namespace pellmere::maint {

// Opens SETUP.DAT for reading and writing and reads it into run.setup; the file stays
// open until SaveSetupRecord. Accepts 8192 or 16384 bytes (longer files: the first 16384).
void LoadSetupRecord(RunState& run);

// Writes run.setup back over the first 16384 bytes of SETUP.DAT, crash-safely.
void SaveSetupRecord(RunState& run);

}  // namespace pellmere::maint
