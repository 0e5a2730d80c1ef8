// The file-list pass: clean-up of BBSFILES.DAT (/F) or the rebuild of BBSFILES.IDX.
//
// Both modes read BBSFILES.DAT line by line, give every line its FileIndexEntry, write
// the entries to BBSFILES.IDX in blocks of 200 behind a 1024-byte header, count the file
// lines per area into the setup record and rank the found files by their counts. Clean-up
// also drops the deleted lines (first byte 0x7F) and puts the rest in place of
// BBSFILES.DAT through BBSFILES.$$$.
#pragma once

#include "maint/board/run_state.h"

namespace pellmere::maint {

// cleanUp true: BBSFILES.DAT is rewritten without its deleted lines, then indexed; false:
// only BBSFILES.IDX and the counters are rebuilt. Returns only on success. A failure
// ends the run through FatalExit with BBSFILES.DAT unchanged (apart from a failure in
// writing the index header, which comes after the cleaned list is in place), with
// BBSFILES.$$$ removed and BBSFILES.IDX removed or left without a valid header.
void FileListPass(RunState& run, bool cleanUp);

}  // namespace pellmere::maint
