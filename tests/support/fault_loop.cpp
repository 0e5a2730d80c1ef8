// SPDX-License-Identifier: MIT
// The all-or-nothing fault loop: a pass run again and again with one more call failing.
#include "tests/support/fault_loop.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>

#include "tests/support/board.h"
#include "tests/support/faulty_file_system.h"
#include "tests/support/recovery.h"

namespace pellmere::testing {
namespace {

enum class Fault { kPowerCut, kCrash, kOneFailedCall, kOneFullDisk, kLookups, kReads };

struct FaultKind {
    Fault fault;
    const char* name;
};

constexpr FaultKind kFaults[] = {
    {Fault::kPowerCut, "power cut from changing call"},
    {Fault::kCrash, "power cut losing what was not flushed, at changing call"},
    {Fault::kOneFailedCall, "EIO on changing call"},
    {Fault::kOneFullDisk, "ENOSPC on changing call"},
    {Fault::kLookups, "EIO from look-up"},
    {Fault::kReads, "EIO from reading call"},
};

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

// Exit codes of the child besides the pass's own 1.
constexpr int kDoneWithoutFault = 0;
constexpr int kDoneDespiteFault = 3;
constexpr int kNoDirectory = 4;
constexpr int kFailedUntold = 5;

std::string Describe(const BoardFiles& files) {
    std::string text;
    for (const auto& [name, bytes] : files)
        text += name + " (" + std::to_string(bytes.size()) + ") ";
    return text;
}

// Runs `work` with `directory` as the current directory.
platform::DosStatus InDirectory(const std::string& directory,
                                const std::function<platform::DosStatus()>& work) {
    const std::filesystem::path here = std::filesystem::current_path();
    std::filesystem::current_path(directory);
    platform::DosStatus status = work();
    std::filesystem::current_path(here);
    return status;
}

}  // namespace

BoardFiles ReadBoard(const std::string& directory) {
    BoardFiles files;
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
        // The board lock's file: every run creates it and leaves it, by design.
        if (!entry.is_regular_file() || entry.path().filename() == "SWABDECK.LCK") continue;
        files[entry.path().filename().string()] = ReadFile(entry.path().string());
    }
    return files;
}

void WriteBoard(const std::string& directory, const BoardFiles& files) {
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
        if (entry.is_regular_file() && files.count(entry.path().filename().string()) == 0)
            std::filesystem::remove(entry.path());
    }
    for (const auto& [name, bytes] : files) WriteFile(directory + "/" + name, bytes);
}

namespace {

// Whether every unit is whole old or whole new on `board` (all new: `allNew`), and the
// board holds nothing else.
bool UnitsWhole(const BoardFiles& board, const std::vector<BoardUnit>& units, bool allNew) {
    std::size_t names = 0;
    for (const BoardUnit& unit : units) {
        BoardFiles now;
        for (const BoardFiles* side : {&unit.before, &unit.after})
            for (const auto& entry : *side) {
                auto found = board.find(entry.first);
                if (found != board.end()) now.insert(*found);
            }
        names += now.size();
        if (now != unit.after && (allNew || now != unit.before)) return false;
    }
    return names == board.size();
}

}  // namespace

void ExpectAllOrNothing(const std::string& directory, const BoardFiles& before,
                        const BoardFiles& after, const std::function<platform::DosStatus()>& pass) {
    ExpectAllOrNothing(directory, {BoardUnit{before, after}}, pass);
}

void ExpectAllOrNothing(const std::string& directory, const std::vector<BoardUnit>& units,
                        const std::function<platform::DosStatus()>& pass,
                        const std::function<platform::DosStatus()>& recover) {
    BoardFiles before;
    for (const BoardUnit& unit : units) before.insert(unit.before.begin(), unit.before.end());
    for (const FaultKind& kind : kFaults) {
        for (std::uint64_t n = 1;; ++n) {
            SCOPED_TRACE(std::string(kind.name) + " " + std::to_string(n));
            WriteBoard(directory, before);
            std::fflush(nullptr);
            const pid_t child = fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                if (chdir(directory.c_str()) != 0) _exit(kNoDirectory);
                FaultyFileSystem fs;
                Plan(fs, kind.fault, n);
                const platform::DosStatus passed = pass();
                std::fflush(nullptr);
                // A failure reaches the sysop only through its message.
                if (!passed.ok()) _exit(passed.message().empty() ? kFailedUntold : 1);
                const bool faultMet = fs.faultMet();
                // A run that got through is cut right after it: what it reported done must
                // be on the disk, or be finished by the recovery.
                if (kind.fault == Fault::kCrash && !faultMet) fs.CutPowerNow();
                _exit(faultMet ? kDoneDespiteFault : kDoneWithoutFault);
            }
            int status = 0;
            ASSERT_EQ(waitpid(child, &status, 0), child);
            ASSERT_TRUE(WIFEXITED(status)) << "the pass did not end by itself";
            const int code = WEXITSTATUS(status);
            ASSERT_NE(code, kFailedUntold) << "the pass failed without saying what it was doing";
            ASSERT_TRUE(code == 1 || code == kDoneWithoutFault || code == kDoneDespiteFault)
                << "exit code " << code;
            if (code == kDoneWithoutFault && kind.fault == Fault::kCrash) {
                const platform::DosStatus recovered =
                    recover ? InDirectory(directory, recover) : RecoverBoard(directory);
                ASSERT_TRUE(recovered.ok()) << recovered.Describe();
                const BoardFiles left = ReadBoard(directory);
                ASSERT_TRUE(UnitsWhole(left, units, true))
                    << "a cut after the run ended, and recovery, left " << Describe(left);
                EXPECT_GT(n, 1u) << "the pass made no call of this kind";
                break;
            }
            if (code != 1) {
                // Success is only success when every change is on disk.
                const BoardFiles left = ReadBoard(directory);
                ASSERT_TRUE(UnitsWhole(left, units, true))
                    << "ended with 0, left " << Describe(left);
                if (code == kDoneWithoutFault) {
                    EXPECT_GT(n, 1u) << "the pass made no call of this kind";
                    break;
                }
                continue;
            }
            const platform::DosStatus recovered =
                recover ? InDirectory(directory, recover) : RecoverBoard(directory);
            ASSERT_TRUE(recovered.ok()) << recovered.Describe();
            const BoardFiles left = ReadBoard(directory);
            ASSERT_TRUE(UnitsWhole(left, units, false))
                << "after recovery the board holds " << Describe(left);
            ASSERT_LT(n, 5000u) << "the pass never completed";
        }
    }
}

}  // namespace pellmere::testing
