// SPDX-License-Identifier: MIT
// swabdeck --check: the whole board read once and every problem listed, nothing written.
#pragma once

#include "maint/board/run_state.h"
#include "maint/check/report.h"

namespace pellmere::maint {

// Reads the board in the current directory and hands every finding to `report`, in the
// order a sysop reads them. Nothing is opened for writing: the indexes a rebuild would
// write are computed as the rebuilds compute them and compared with the board's own as
// they come. The message areas and the users are read on a thread of their own while the
// file list's download directories are searched, where the file system serves several
// threads. A failure to read (anything but a missing file) ends the run with code 1
// through FatalExit, on the calling thread.
CheckSummary CheckBoard(RunState& run, CheckReportWriter& report);

// Stops and waits for the thread CheckBoard reads on, if it runs: a run that ends early
// calls it before the program ends.
void StopCheckThread();

}  // namespace pellmere::maint
