// The all-or-nothing check for a pass: it is run again and again in a child process, each
// time with one more call failing, and after each run (and the recovery a sysop would run)
// the board must be the whole old one or the whole new one.
#pragma once

#include <functional>
#include <map>
#include <string>

namespace pellmere::testing {

// Every regular file directly in a directory, by name, with its bytes.
using BoardFiles = std::map<std::string, std::string>;

BoardFiles ReadBoard(const std::string& directory);
// Makes the directory's regular files exactly `files` (others are removed).
void WriteBoard(const std::string& directory, const BoardFiles& files);

// For each kind of fault (a power cut from the n-th changing call on, one failed changing
// call, one full disk, failing look-ups, failing reads), for n = 1, 2, ... until a run meets
// no fault: the board is set to `before`, `pass` runs in a child process (in `directory`
// as the current directory, the faulty file system installed; it ends the process with 1 on
// a failure), and then recovery runs. A run that ended with 0 must have left `after`
// exactly, before recovery; one that ended with 1 leaves, after recovery, `before` or
// `after` exactly (no temporary or journal file behind). Failures are reported through
// GoogleTest, naming the fault.
void ExpectAllOrNothing(const std::string& directory, const BoardFiles& before,
                        const BoardFiles& after, const std::function<void()>& pass);

}  // namespace pellmere::testing
