// SPDX-License-Identifier: MIT
// The work the message purge leaves in the journal for later: each committed area's
// renumbering of the users' last-read pointers, applied to USER.DAT once for all areas at
// the end of the purge, or by recovery when a run ended before it could.
//
// A "last-read" task's data, little-endian:
//   OFFSET SIZE FIELD     MEANING
//        0    1 area      message area 0-63
//        1    4 covered   N: old message numbers 1..N described (N <= 32768)
//        5  N/8 kept      bit (m - 1) % 8 of byte (m - 1) / 8 set: old message m was kept
// The new number of a kept message is the count of kept messages up to it, so the bits
// alone give every pointer its nearest kept message at or before it.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/files.h"
#include "platform/status.h"

#include "maint/board/run_state.h"
#include "platform/file_set.h"

namespace pellmere::maint {

inline constexpr char kLastReadTaskKind[] = "last-read";

// One area's renumbering of the last-read pointers.
struct LastReadTable {
    unsigned area = 0;
    // For each old pointer 0..N, the new number of the nearest kept message at or before
    // it; pointers past N take entry N, pointers above 32768 (and 0) become 0.
    std::vector<std::uint16_t> nearest;
};

// The task that renumbers `area`'s last-read pointers through `renumberMap` (old message
// number -> new, 0 = dropped; entry 0 unused).
platform::PendingTask LastReadTask(unsigned area, const std::vector<std::uint32_t>& renumberMap);

// Reads a task back; false when it is not a last-read task or its data is not whole.
bool DecodeLastReadTask(const platform::PendingTask& task, LastReadTable& out);

// Opens USER.DAT for reading and writing (so that a read-only file is refused before
// anything is staged). The failure says "Unable to open USER.DAT file" when it does not
// exist, the reason as well for any other failure.
[[nodiscard]] platform::DosStatus OpenUserFile(platform::DosFile& users);

// Stages USER.$$$ for USER.DAT in `unit` from `users` (read from its start, in chunks,
// through WorkBuffer A) with the tables of every last-read task of `tasks` applied to every
// record in one pass, and commits it in the unit that resolves those tasks. A trailing
// piece shorter than a record is carried unchanged. On failure the caller discards the
// unit; USER.DAT is then the old file, or, when the failure came after the journal
// counted, recovery finishes it.
[[nodiscard]] platform::DosStatus CommitRenumberedUsers(
    RunState& run, platform::FileSet& unit, platform::DosFile& users,
    const std::vector<platform::PendingTask>& tasks);

// Finishes the tasks that recovery found in the journal: USER.DAT rewritten once with the
// tables of every last-read task, committed in the unit that drops the tasks, so that no
// table is ever applied twice. A failure is returned with the sysop's message; a task of
// another kind, or one that cannot be read, leaves the journal as it was.
[[nodiscard]] platform::DosStatus FinishMessagePurgeTasks(
    RunState& run, const std::vector<platform::PendingTask>& tasks);

}  // namespace pellmere::maint
