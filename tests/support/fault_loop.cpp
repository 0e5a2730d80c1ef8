// SPDX-License-Identifier: MIT
// The all-or-nothing fault loop: a pass run again and again with one more call failing.
#include "tests/support/fault_loop.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>

#include "platform/journal.h"
#include "tests/support/faulty_file_system.h"
#include "tests/support/recovery.h"

namespace pellmere::testing {
namespace {

void Plan(FaultyFileSystem& fs, Fault fault, std::uint64_t n) {
    switch (fault) {
        case Fault::kPowerCut:
            fs.FailChangingCallsFrom(n, EIO);
            break;
        case Fault::kCrash:
            fs.CutPowerAt(n);
            break;
        case Fault::kOneFailedCall:
            fs.FailChangingCallAt(n, EIO);
            break;
        case Fault::kOneFullDisk:
            fs.FailChangingCallAt(n, ENOSPC);
            break;
        case Fault::kLookups:
            fs.FailLookupsFrom(n, EIO);
            break;
        case Fault::kReads:
            fs.FailReadingCallsFrom(n, EIO);
            break;
    }
}

// Exit codes of the child.
constexpr int kChildDone = 0;
constexpr int kChildFailed = 1;
constexpr int kChildDoneDespiteFault = 3;
constexpr int kChildNoDirectory = 4;
constexpr int kChildFailedUntold = 5;

// Runs `work` with `directory` as the current directory.
platform::DosStatus InDirectory(const std::string& directory,
                                const std::function<platform::DosStatus()>& work) {
    const std::filesystem::path here = std::filesystem::current_path();
    std::filesystem::current_path(directory);
    platform::DosStatus status = work();
    std::filesystem::current_path(here);
    return status;
}

// The entry of `name` on `board`, or null.
const SnapshotEntry* EntryOf(const Snapshot& board, const std::string& name) {
    auto found = board.entries.find(name);
    return found == board.entries.end() ? nullptr : &found->second;
}

// Whether two boards agree on `name`: both lack it, or both hold the same entry.
bool Agree(const Snapshot& one, const Snapshot& other, const std::string& name) {
    const SnapshotEntry* a = EntryOf(one, name);
    const SnapshotEntry* b = EntryOf(other, name);
    return a == nullptr || b == nullptr ? a == b : *a == *b;
}

bool InUnit(const Unit& unit, const std::string& name) {
    for (const std::string& member : unit) {
        if (member == name) return true;
        if (!member.empty() && member.back() == '/' && name.compare(0, member.size(), member) == 0)
            return true;
    }
    return false;
}

// Whether `board` and `stage` agree on every name of `unit` (every name at all when null).
bool SameOn(const Snapshot& board, const Snapshot& stage, const Unit* unit) {
    for (const Snapshot* side : {&board, &stage})
        for (const auto& entry : side->entries) {
            if (unit != nullptr && !InUnit(*unit, entry.first)) continue;
            if (!Agree(board, stage, entry.first)) return false;
        }
    return true;
}

// The board after a failed run and its recovery: every entry as one stage or the next left
// it, every unit whole as one stage left it, nothing that neither the first nor the last
// stage has.
void ExpectCommittedSoFar(const Snapshot& board, const std::vector<Snapshot>& stages,
                          const std::vector<Unit>& units) {
    bool somePass = false;
    for (std::size_t i = 0; i + 1 < stages.size() && !somePass; ++i) {
        bool fits = true;
        for (const Snapshot* side : {&board, &stages[i], &stages[i + 1]})
            for (const auto& entry : side->entries)
                if (!Agree(board, stages[i], entry.first) &&
                    !Agree(board, stages[i + 1], entry.first))
                    fits = false;
        somePass = fits;
    }
    EXPECT_TRUE(somePass) << "an entry is neither as one stage left it nor as the next: "
                          << ::testing::PrintToString(board);
    for (const auto& entry : board.entries)
        EXPECT_TRUE(stages.front().Has(entry.first) || stages.back().Has(entry.first))
            << entry.first << " was left behind";
    for (const Unit& unit : units) {
        bool whole = false;
        for (const Snapshot& stage : stages) whole = whole || SameOn(board, stage, &unit);
        EXPECT_TRUE(whole) << "torn: " << ::testing::PrintToString(unit);
    }
    if (units.empty()) {
        bool whole = false;
        for (const Snapshot& stage : stages) whole = whole || SameOn(board, stage, nullptr);
        EXPECT_TRUE(whole) << "the board is none of the stages: "
                           << ::testing::PrintToString(board);
    }
}

}  // namespace

const char* FaultName(Fault fault) {
    switch (fault) {
        case Fault::kPowerCut:
            return "PowerCut";
        case Fault::kCrash:
            return "Crash";
        case Fault::kOneFailedCall:
            return "OneCallEIO";
        case Fault::kOneFullDisk:
            return "OneCallENOSPC";
        case Fault::kLookups:
            return "LookUpsEIO";
        case Fault::kReads:
            return "ReadsEIO";
    }
    return "?";
}

void PrintTo(Fault fault, std::ostream* out) {
    *out << FaultName(fault);
}

RunEnd RunInChild(const std::string& directory, const std::function<platform::DosStatus()>& work) {
    return RunInChild(directory, Fault::kPowerCut, 0, work);
}

RunEnd RunInChild(const std::string& directory, Fault fault, std::uint64_t n,
                  const std::function<platform::DosStatus()>& work) {
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child < 0) {
        ADD_FAILURE() << "fork: " << std::strerror(errno);
        return RunEnd::kBroken;
    }
    if (child == 0) {
        if (chdir(directory.c_str()) != 0) _exit(kChildNoDirectory);
        FaultyFileSystem fs;
        if (n != 0) Plan(fs, fault, n);
        const platform::DosStatus status = work();
        std::fflush(nullptr);
        // A failure reaches the sysop only through its message.
        if (!status.ok()) _exit(status.message().empty() ? kChildFailedUntold : kChildFailed);
        const bool faultMet = fs.faultMet();
        // A run that got through is cut right after it: what it reported done must be on
        // the disk, or be finished by the recovery.
        if (n != 0 && fault == Fault::kCrash && !faultMet) fs.CutPowerNow();
        _exit(faultMet ? kChildDoneDespiteFault : kChildDone);
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
        ADD_FAILURE() << "the work did not end by itself";
        return RunEnd::kBroken;
    }
    switch (WEXITSTATUS(status)) {
        case kChildDone:
            return RunEnd::kDone;
        case kChildDoneDespiteFault:
            return RunEnd::kDoneDespiteFault;
        case kChildFailed:
            return RunEnd::kFailed;
        case kChildFailedUntold:
            ADD_FAILURE() << "the work failed without saying what it was doing";
            return RunEnd::kBroken;
        default:
            ADD_FAILURE() << "exit code " << WEXITSTATUS(status);
            return RunEnd::kBroken;
    }
}

void ExpectAllOrNothing(const FaultLoop& loop) {
    ASSERT_GE(loop.stages.size(), 2u) << "a loop needs the board before and after";
    const Snapshot& before = loop.stages.front();
    const Snapshot& after = loop.stages.back();
    const auto recover = [&](bool again) {
        if (loop.recover) return InDirectory(loop.directory, [&] { return loop.recover(again); });
        return RecoverBoard(loop.directory);
    };
    std::optional<Snapshot> current;  // what the directory holds, once a run has been judged
    for (Fault fault : loop.faults) {
        std::optional<SnapshotEntry> lastJournal;  // what the run before left to recover
        for (std::uint64_t n = 1;; ++n) {
            SCOPED_TRACE(std::string(FaultName(fault)) + " at call " + std::to_string(n));
            // Only what the last run changed is written back.
            RestoreSnapshot(loop.directory, before, {}, current ? &*current : nullptr);
            current.reset();
            const RunEnd end = RunInChild(loop.directory, fault, n, loop.pass);
            ASSERT_NE(end, RunEnd::kBroken);
            // Success is only success when every change is on disk; a run cut at its end
            // leaves that to recovery.
            const bool cutAtEnd = fault == Fault::kCrash && end == RunEnd::kDone;
            const bool mustBeNew = end != RunEnd::kFailed && !cutAtEnd;
            const Snapshot stopped =
                mustBeNew || loop.recoverInChild ? TakeSnapshot(loop.directory) : Snapshot();
            if (mustBeNew) {
                ASSERT_TRUE(SameSnapshot(after, stopped)) << "success, but not every file is new";
            }
            const platform::DosStatus recovered = recover(false);
            ASSERT_TRUE(recovered.ok()) << recovered.Shown();
            const Snapshot once = TakeSnapshot(loop.directory);
            if (end != RunEnd::kFailed) {
                ASSERT_TRUE(SameSnapshot(after, once))
                    << (cutAtEnd ? "a cut after the run ended, and recovery, left old files"
                                 : "recovery after a run that ended with success changed it");
            }
            if (loop.judge) {
                loop.judge(once);
            } else if (end == RunEnd::kFailed) {
                ExpectCommittedSoFar(once, loop.stages, loop.units);
            }
            if (::testing::Test::HasFailure()) return;
            // Recovery is itself cut at each of its steps where a journal has just counted:
            // the boards it passes through are those of every later stop of that unit.
            const SnapshotEntry* left = EntryOf(stopped, platform::kJournalName);
            const std::optional<SnapshotEntry> journal =
                left != nullptr ? std::optional<SnapshotEntry>(*left) : std::nullopt;
            if (loop.recoverInChild && fault == Fault::kPowerCut && journal &&
                journal != lastJournal) {
                for (std::uint64_t m = 1;; ++m) {
                    SCOPED_TRACE("recovery cut at changing call " + std::to_string(m));
                    RestoreSnapshot(loop.directory, stopped);
                    const RunEnd cut =
                        RunInChild(loop.directory, Fault::kPowerCut, m, loop.recoverInChild);
                    ASSERT_TRUE(cut == RunEnd::kDone || cut == RunEnd::kFailed);
                    const platform::DosStatus again = recover(false);
                    ASSERT_TRUE(again.ok()) << again.Shown();
                    ASSERT_TRUE(SameSnapshot(once, TakeSnapshot(loop.directory)));
                    if (cut == RunEnd::kDone) break;
                    ASSERT_LT(m, loop.mostCalls) << "the recovery never completed";
                }
            }
            lastJournal = journal;
            if (loop.recoverTwice) {
                // Run again, recovery finds nothing left and changes nothing.
                const platform::DosStatus second = recover(true);
                ASSERT_TRUE(second.ok()) << second.Shown();
                current = TakeSnapshot(loop.directory);
                ASSERT_TRUE(SameSnapshot(once, *current))
                    << "the second recovery changed the board";
            } else {
                current = once;
            }
            if (end == RunEnd::kDone) {
                EXPECT_GT(n, 1u) << "the pass made no call of this kind";
                break;
            }
            ASSERT_LT(n, loop.mostCalls) << "the pass never completed";
        }
    }
}

void ExpectAllOrNothing(const std::string& directory, const BoardFiles& before,
                        const BoardFiles& after, const std::function<platform::DosStatus()>& pass) {
    ExpectAllOrNothing(directory, {BoardUnit{before, after}}, pass);
}

void ExpectAllOrNothing(const std::string& directory, const std::vector<BoardUnit>& units,
                        const std::function<platform::DosStatus()>& pass,
                        const std::function<platform::DosStatus()>& recover) {
    FaultLoop loop;
    loop.directory = directory;
    BoardFiles before, after;
    for (const BoardUnit& unit : units) {
        before.insert(unit.before.begin(), unit.before.end());
        after.insert(unit.after.begin(), unit.after.end());
        Unit& names = loop.units.emplace_back();
        for (const BoardFiles* side : {&unit.before, &unit.after})
            for (const auto& entry : *side)
                if (!InUnit(names, entry.first)) names.push_back(entry.first);
    }
    loop.stages = {Snapshot::OfFiles(before), Snapshot::OfFiles(after)};
    loop.pass = pass;
    if (recover) {
        loop.recover = [recover](bool) { return recover(); };
        loop.recoverTwice = false;
    }
    ExpectAllOrNothing(loop);
}

}  // namespace pellmere::testing
