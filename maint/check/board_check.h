// SPDX-License-Identifier: MIT
// swabdeck --check: the whole board read once and every problem listed, nothing written.
#pragma once

#include "maint/board/run_state.h"
#include "maint/check/report.h"
#include "platform/status.h"

namespace pellmere::maint {

// Reads the board in the current directory and hands every finding to `report`, in the
// order a sysop reads them, and what it found in all to `summary`. Nothing is opened for
// writing: the indexes a rebuild would write are computed as the rebuilds compute them
// and compared with the board's own as they come. The message areas and the users are
// read on a thread of their own while the file list's download directories are searched,
// where the file system serves several threads; that thread is joined before this
// returns. A failure to read (anything but a missing file) stops the check and comes back
// with its message and the file named; the findings made until then are moot.
[[nodiscard]] platform::DosStatus CheckBoard(RunState& run, CheckReportWriter& report,
                                             CheckSummary& summary);

}  // namespace pellmere::maint
