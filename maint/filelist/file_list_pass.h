// SPDX-License-Identifier: MIT
// The file-list pass: clean-up of BBSFILES.DAT (/F) or the rebuild of BBSFILES.IDX.
//
// Both modes read BBSFILES.DAT line by line, give every line its FileIndexEntry, write
// the entries to BBSFILES.IDX in blocks of 200 behind a 1024-byte header, count the file
// lines per area into the setup record and rank the found files by their counts. Clean-up
// also drops the deleted lines (first byte 0x7F) and puts the rest in place of
// BBSFILES.DAT through BBSFILES.$$$.
#pragma once

#include <cstddef>
#include <cstdint>

#include "maint/board/run_state.h"
#include "platform/status.h"

namespace pellmere::maint {

// cleanUp true: BBSFILES.DAT is rewritten without its deleted lines, then indexed; false:
// only BBSFILES.IDX and the counters are rebuilt. A failure comes back with the message the
// sysop is shown. One before the commit counts leaves BBSFILES.DAT and BBSFILES.IDX as they
// were and no staged file behind; one after it leaves the journal, from which recovery puts
// the whole new unit in place.
[[nodiscard]] platform::DosStatus FileListPass(RunState& run, bool cleanUp);

// Where ComputeFileIndex hands what a rebuild of BBSFILES.IDX would write.
class FileIndexSink {
  public:
    virtual ~FileIndexSink() = default;
    // Whole EntryBlocks in file order, the last one zero-filled, as the index holds them
    // behind its header.
    virtual void Entries(const std::uint8_t* bytes, std::size_t size) = 0;
    // The used part of the header (kFileIndexHeaderUsed bytes), once every entry is out.
    virtual void Header(const std::uint8_t* bytes) = 0;
};

// The rebuild of BBSFILES.IDX without writing it: BBSFILES.DAT is read once, exactly as the
// rebuild reads it, every byte the rebuild would write goes to `sink`, and the file counts
// go into run.setup. Nothing is opened for writing, and a missing list is an empty one.
// A failure to read the list or to search a download directory comes back with the message
// the sysop is shown.
[[nodiscard]] platform::DosStatus ComputeFileIndex(RunState& run, FileIndexSink& sink);

}  // namespace pellmere::maint
