// SPDX-License-Identifier: MIT
// Recovery of an interrupted unit. A unit of three files (A.DAT and SUB/B.IDX replaced,
// LOG.DAT appended to) is committed on a board in memory and cut off at a chosen
// changing call, as by a power cut; the journal it leaves may then be damaged, and
// recovery runs on what is there, itself perhaps cut off once and run again.
//   parts: 0 old A.DAT, 1 new A.DAT, 2 the bytes appended to LOG.DAT, 3 damage
//   control 0: bits 0-1 damage (0 none, 1 part 3 written over the journal at the offset
//              control 3 gives, 2 the journal cut there, 3 the journal replaced by part 3)
//              bits 2-7: recovery cut off at that changing call (0: not cut off)
//   control 1-2: the commit cut off at that changing call (little-endian; 0: not cut off)
#include <string>
#include <utility>
#include <vector>

#include "platform/file_set.h"
#include "tests/fuzz/harness.h"
#include "tests/support/faulty_file_system.h"
#include "tests/support/memory_file_system.h"

using namespace pellmere;

namespace {

const std::string kOldB = "old B";
const std::string kOldLog = "log line\r\n\x1A";

struct Unit {
    std::string oldA, newA, newB, appended;
    std::string newLog() const { return kOldLog.substr(0, kOldLog.size() - 1) + appended; }
};

// 0: every file old, 1: every file new, -1: anything else.
int Generation(const testing::MemoryFileSystem& fs, const Unit& unit) {
    const std::string a = fs.FileBytes("A.DAT"), b = fs.FileBytes("SUB/B.IDX"),
                      log = fs.FileBytes("LOG.DAT");
    if (a == unit.oldA && b == kOldB && log == kOldLog) return 0;
    if (a == unit.newA && b == unit.newB && log == unit.newLog()) return 1;
    return -1;
}

void CommitUnit(const Unit& unit) {
    platform::FileSet set;
    platform::DosFile* a = nullptr;
    platform::DosFile* b = nullptr;
    platform::DosFile* log = nullptr;
    platform::DosStatus s = set.Stage("A.DAT", "A.$$$", a);
    if (s.ok()) s = a->WriteAll(unit.newA.data(), unit.newA.size());
    if (s.ok()) s = set.Stage("SUB\\B.IDX", "SUB\\B.I$$", b);
    if (s.ok()) s = b->WriteAll(unit.newB.data(), unit.newB.size());
    if (s.ok()) s = set.StageAppend("LOG.DAT", "LOG.A$$", true, log);
    if (s.ok()) s = log->WriteAll(unit.appended.data(), unit.appended.size());
    if (s.ok()) (void)set.Commit();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fuzz::FuzzInput input(data, size);
    Unit unit;
    unit.oldA = input.Part(0);
    unit.newA = input.Part(1);
    unit.newB = std::string(unit.newA.rbegin(), unit.newA.rend()) + "B";
    unit.appended = input.Part(2);
    const unsigned damage = input.Control(0) & 0x03;
    const unsigned recoveryCut = input.Control(0) >> 2;
    const unsigned commitCut = input.Control(1) | static_cast<unsigned>(input.Control(2)) << 8;

    testing::MemoryFileSystem fs;
    testing::FaultyFileSystem faults(fs);
    fs.PutFile("A.DAT", unit.oldA);
    fs.PutFile("SUB/B.IDX", kOldB);
    fs.PutFile("LOG.DAT", kOldLog);
    if (commitCut != 0) faults.FailChangingCallsFrom(commitCut);
    CommitUnit(unit);  // the set is gone: what it left is what a crash would leave
    faults.FailChangingCallsFrom(0);
    FUZZ_CHECK(fs.openHandles() == 0, "commit left files open");
    if (commitCut == 0 || !faults.faultMet())
        FUZZ_CHECK(Generation(fs, unit) == 1, "unit not committed");

    const bool journal = fs.HasFile(platform::kJournalName);
    if (journal && damage != 0) {
        std::string bytes = fs.FileBytes(platform::kJournalName);
        const std::size_t at = bytes.empty() ? 0 : input.Control(3) % (bytes.size() + 1);
        if (damage == 1) bytes.replace(at, input.Part(3).size(), input.Part(3));
        if (damage == 2) bytes.resize(at);
        if (damage == 3) bytes = input.Part(3);
        fs.PutFile(platform::kJournalName, bytes);
    }
    const bool damaged = journal && damage != 0;

    if (recoveryCut != 0) {
        faults.FailChangingCallsFrom(recoveryCut);
        platform::RecoveryReport report;
        (void)platform::RecoverPendingUnit(report);
        faults.FailChangingCallsFrom(0);
        FUZZ_CHECK(fs.openHandles() == 0, "cut-off recovery left files open");
    }
    // What a refused recovery must leave as it found it.
    std::vector<std::pair<std::string, std::string>> before;
    for (const std::string& path : fs.FilePaths()) before.emplace_back(path, fs.FileBytes(path));
    platform::RecoveryReport report;
    const platform::DosStatus status = platform::RecoverPendingUnit(report);
    FUZZ_CHECK(fs.openHandles() == 0, "recovery left files open");
    if (!status.ok()) {
        FUZZ_CHECK(damaged, "recovery of a sound journal failed: %s", status.Describe().c_str());
        std::vector<std::pair<std::string, std::string>> after;
        for (const std::string& path : fs.FilePaths()) after.emplace_back(path, fs.FileBytes(path));
        FUZZ_CHECK(after == before, "a refused recovery changed the board: %s",
                   status.Describe().c_str());
        // The sysop's way out: the damaged journal put aside, recovery runs through, and the
        // process can take the next board.
        (void)fs.Unlink(platform::kJournalName);
        platform::RecoveryReport cleared;
        FUZZ_CHECK(platform::RecoverPendingUnit(cleared).ok(), "recovery without the journal");
    }
    if (!damaged) {
        FUZZ_CHECK(status.ok(), "recovery of a sound journal failed: %s",
                   status.Describe().c_str());
    }
    if (status.ok()) {
        // Each replaced file whole, old or new; a sound journal also keeps the unit whole.
        const std::string a = fs.FileBytes("A.DAT"), b = fs.FileBytes("SUB/B.IDX");
        FUZZ_CHECK(a == unit.oldA || a == unit.newA, "A.DAT torn");
        FUZZ_CHECK(b == kOldB || b == unit.newB, "B.IDX torn");
        if (!damaged) {
            FUZZ_CHECK(Generation(fs, unit) >= 0, "unit torn");
            FUZZ_CHECK(!fs.HasFile(platform::kJournalName), "journal left");
            for (const char* temp : {"A.$$$", "SUB/B.I$$", "LOG.A$$", platform::kJournalTempName})
                FUZZ_CHECK(!fs.HasFile(temp), "%s left", temp);
            // Recovery again finds nothing to do.
            const int before = Generation(fs, unit);
            platform::RecoveryReport again;
            FUZZ_CHECK(platform::RecoverPendingUnit(again).ok() && !again.journalFound &&
                           Generation(fs, unit) == before,
                       "second recovery changed the board");
        }
    }
    return 0;
}
