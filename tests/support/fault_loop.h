// SPDX-License-Identifier: MIT
// The all-or-nothing check for a pass: it is run again and again in a child process, each
// time with one more call failing, and after each run (and the recovery a sysop would run)
// the board must be the whole old one or the whole new one.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/status.h"

namespace pellmere::testing {

// Every regular file directly in a directory, by name, with its bytes.
using BoardFiles = std::map<std::string, std::string>;

BoardFiles ReadBoard(const std::string& directory);
// Makes the directory's regular files exactly `files` (others are removed).
void WriteBoard(const std::string& directory, const BoardFiles& files);

// One unit of a pass: its files (every name of either map) before and after it.
struct BoardUnit {
    BoardFiles before;
    BoardFiles after;
};

// For each kind of fault (a power cut from the n-th changing call on, the same cut losing
// every byte and name not flushed (FaultyFileSystem::CutPowerAt), one failed changing call,
// one full disk, failing look-ups, failing reads), for n = 1, 2, ... until a run meets no
// fault: the board is set to `before`, `pass` runs in a child process (in `directory` as
// the current directory, the faulty file system installed; it returns its failure, which
// must carry the message the sysop is shown), and then recovery runs. A run that ended with 0 must
// have left `after` exactly, before recovery; one that ended with 1 leaves, after recovery,
// `before` or `after` exactly (no temporary or journal file behind). The losing cut also comes
// right after a run that met none: after recovery, the board must be `after`. Failures are reported
// through GoogleTest, naming the fault.
void ExpectAllOrNothing(const std::string& directory, const BoardFiles& before,
                        const BoardFiles& after, const std::function<platform::DosStatus()>& pass);
// The same for a run of several units, each of which must be whole old or whole new on its
// own (an earlier unit may be new while a later one is still old); the board holds no other
// file.
// `recover` replaces the recovery run after a failed pass (for work the journal keeps as
// pending tasks, which the pass's own code finishes); it runs in `directory`.
void ExpectAllOrNothing(const std::string& directory, const std::vector<BoardUnit>& units,
                        const std::function<platform::DosStatus()>& pass,
                        const std::function<platform::DosStatus()>& recover = {});

}  // namespace pellmere::testing
