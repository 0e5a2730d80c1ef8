// SPDX-License-Identifier: MIT
// The all-or-nothing check for a pass or a whole run: it is run again and again in a child
// process, each time with one more call failing, and after each run (and the recovery a
// sysop would run, twice) the board must be what the run had made whole so far.
#pragma once

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/status.h"
#include "tests/support/snapshot.h"

namespace pellmere::testing {

// How a run meets its fault at the n-th call of a kind.
enum class Fault {
    kPowerCut,       // the n-th changing call and every later one fail (EIO), as when the
                     // machine stops there
    kCrash,          // the same cut, losing every byte and name not flushed by then
                     // (FaultyFileSystem::CutPowerAt); a run that meets none is cut at its end
    kOneFailedCall,  // only the n-th changing call fails (EIO); the run goes on
    kOneFullDisk,    // the same with ENOSPC
    kLookups,        // every look-up (stat, listing, link) from the n-th on fails (EIO)
    kReads,          // every reading call from the n-th on fails (EIO)
};
inline constexpr Fault kEveryFault[] = {Fault::kPowerCut,    Fault::kCrash,   Fault::kOneFailedCall,
                                        Fault::kOneFullDisk, Fault::kLookups, Fault::kReads};
// For test names: "PowerCut", "Crash", "OneCallEIO", "OneCallENOSPC", "LookUpsEIO", "ReadsEIO".
const char* FaultName(Fault fault);
void PrintTo(Fault fault, std::ostream* out);

// How a run in a child process ended.
enum class RunEnd {
    kDone,              // with success, and it met no fault
    kDoneDespiteFault,  // with success although it met its fault
    kFailed,            // with a failure that says what it was doing
    kBroken,            // otherwise (killed, no message, ...): the test has failed
};

// Runs `work` in a child process with `directory` as its current directory and a faulty
// file system that fails the `n`-th call as `fault` says.
RunEnd RunInChild(const std::string& directory, Fault fault, std::uint64_t n,
                  const std::function<platform::DosStatus()>& work);
// The same with nothing failing.
RunEnd RunInChild(const std::string& directory, const std::function<platform::DosStatus()>& work);

// Names of a board that one unit changes together; a name ending in "/" stands for
// everything below it ("MSGS/").
using Unit = std::vector<std::string>;

// What the loop runs, on which board, and how it judges what each run leaves.
struct FaultLoop {
    std::string directory;
    // The boards a run passes through, in order: the one every run starts from first, the
    // one a run that meets no fault leaves last. A step from one to the next may be done in
    // several units.
    std::vector<Snapshot> stages;
    // Each whole as in one stage after a failed run and its recovery. None: the whole board
    // is one unit.
    std::vector<Unit> units;
    // The work, in the child; a failure it returns must carry the message the sysop is shown.
    std::function<platform::DosStatus()> pass;
    // What a sysop runs after the pass, in `directory` (the board's recovery in-process
    // unless given): after every run, and once more (`again`), which must change nothing.
    std::function<platform::DosStatus(bool again)> recover;
    bool recoverTwice = true;  // false: once (a recovery that checks a second run itself)
    // The same recovery as work for a child. Given, each run stopped by a power cut that
    // leaves a journal other than the run before it left has its recovery cut in turn at
    // every changing call, and then run in full: the board must be what one recovery gave.
    std::function<platform::DosStatus()> recoverInChild;
    // Judges the board after each run and its recovery, in place of the stages and units,
    // where "old or new" per unit is not enough; it reports through GoogleTest.
    std::function<void(const Snapshot& board)> judge;
    std::vector<Fault> faults = {std::begin(kEveryFault), std::end(kEveryFault)};
    // A run (or a recovery) that still meets its fault at this call fails the test: it
    // would never end.
    std::uint64_t mostCalls = 5000;
};

// For each kind of fault, for n = 1, 2, ... until a run meets no fault: the board is set to
// the first stage (only what differs is written, so the files keep their dates), the pass
// runs in a child process under the fault, and then recovery runs. A run that ended with
// success must have left the last stage exactly, before recovery and after it. A failed
// one leaves, after recovery, every entry as in one stage or the next, every unit whole as
// in one stage (or what the judge accepts), and nothing that neither the first nor the last
// stage has. Failures are reported through GoogleTest, naming the fault and the call.
void ExpectAllOrNothing(const FaultLoop& loop);

// One unit of a pass: its files (every name of either map) before and after it.
struct BoardUnit {
    BoardFiles before;
    BoardFiles after;
};

// The loop over a board that is one unit, every kind of fault, the board's own recovery.
void ExpectAllOrNothing(const std::string& directory, const BoardFiles& before,
                        const BoardFiles& after, const std::function<platform::DosStatus()>& pass);
// The same for a run of several units, each of which must be whole old or whole new on its
// own (an earlier unit may be new while a later one is still old); the board holds no other
// file. `recover` replaces the recovery (for work the journal keeps as pending tasks, which
// the pass's own code finishes); it runs in `directory`, once after each run.
void ExpectAllOrNothing(const std::string& directory, const std::vector<BoardUnit>& units,
                        const std::function<platform::DosStatus()>& pass,
                        const std::function<platform::DosStatus()>& recover = {});

}  // namespace pellmere::testing
