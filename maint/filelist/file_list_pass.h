// The file-list pass: clean-up of BBSFILES.DAT (/F) or the rebuild of BBSFILES.IDX.
#pragma once

#include "maint/run/run_state.h"

namespace pellmere::maint {

void FileListPass(RunState& run, bool cleanUp);

}  // namespace pellmere::maint
