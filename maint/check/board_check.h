// swabdeck --check: the whole board read once and every problem listed, nothing written.
#pragma once

#include "maint/check/report.h"
#include "maint/board/run_state.h"

namespace pellmere::maint {

// Reads the board in the current directory and hands every problem found to `sink`. Nothing on the
// board is written, created or dated anew: the indexes a rebuild would write are made in
// a scratch overlay outside the board and compared with the board's own. A failure to read
// (anything but a missing file) ends the run with code 1 through FatalExit.
CheckSummary CheckBoard(RunState& run, ProblemSink& sink);

}  // namespace pellmere::maint
