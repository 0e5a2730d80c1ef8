// SPDX-License-Identifier: MIT
// The faulty table's power cut: only what was flushed survives it. Bytes written since a
// file's last flush, and names created, renamed or removed since their directory's last
// flush, are gone afterwards. And a unit of files, cut anywhere in its commit or in the
// recovery after it, is whole old or whole new.
#include <errno.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/file_set.h"
#include "platform/files.h"
#include "platform/parallel.h"
#include "platform/vfs.h"
#include "tests/support/board.h"
#include "tests/support/faulty_file_system.h"
#include "tests/support/in_board_directory.h"
#include "tests/support/snapshot.h"

namespace pellmere::testing {
namespace {

using platform::RawOpen;

// Raw calls on the table, each expected to work.
class Disk {
  public:
    Disk(FaultyFileSystem& fs, std::string directory) : fs_(fs), dir_(std::move(directory)) {}

    int Open(const std::string& name, RawOpen how) {
        int handle = -1;
        EXPECT_EQ(fs_.Open(Path(name), how, handle), 0) << name;
        return handle;
    }
    void Write(int handle, const std::string& bytes) {
        std::size_t put = 0;
        EXPECT_EQ(fs_.Write(handle, bytes.data(), bytes.size(), put), 0);
        EXPECT_EQ(put, bytes.size());
    }
    void Sync(int handle) { EXPECT_EQ(fs_.Sync(handle), 0); }
    void Close(int handle) { EXPECT_EQ(fs_.Close(handle), 0); }
    void SyncDirectory() { EXPECT_EQ(fs_.SyncDirectory(dir_), 0); }
    void Rename(const std::string& from, const std::string& to) {
        EXPECT_EQ(fs_.Rename(Path(from), Path(to)), 0);
    }
    void Unlink(const std::string& name) { EXPECT_EQ(fs_.Unlink(Path(name)), 0); }
    // A new file with `bytes`, flushed, its name not.
    void Stage(const std::string& name, const std::string& bytes) {
        const int handle = Open(name, RawOpen::kCreateNew);
        Write(handle, bytes);
        Sync(handle);
        Close(handle);
    }

  private:
    std::string Path(const std::string& name) const { return dir_ + "/" + name; }
    FaultyFileSystem& fs_;
    std::string dir_;
};

TEST(CrashMode, OnlyWhatWasFlushedOutlivesTheCut) {
    struct Case {
        const char* name;
        BoardFiles before;
        std::function<void(Disk&)> steps;
        BoardFiles after;  // what the cut leaves
    };
    const Case cases[] = {
        {"bytes after the last flush of a file are lost",
         {},
         [](Disk& d) {
             const int h = d.Open("A.DAT", RawOpen::kCreateNew);
             d.Write(h, "kept");
             d.Sync(h);
             d.SyncDirectory();
             d.Write(h, " lost");
             d.Close(h);
         },
         {{"A.DAT", "kept"}}},
        {"a file written in place without a flush keeps its old bytes",
         {{"A.DAT", "old bytes"}},
         [](Disk& d) {
             const int h = d.Open("A.DAT", RawOpen::kCreateOrEmpty);
             d.Write(h, "new");
             d.Close(h);
         },
         {{"A.DAT", "old bytes"}}},
        {"a file written in place and flushed keeps its new bytes",
         {{"A.DAT", "old bytes"}},
         [](Disk& d) {
             const int h = d.Open("A.DAT", RawOpen::kCreateOrEmpty);
             d.Write(h, "new");
             d.Sync(h);
             d.Close(h);
         },
         {{"A.DAT", "new"}}},
        {"a new file flushed is lost while its name is not",
         {{"B.DAT", "b"}},
         [](Disk& d) { d.Stage("A.DAT", "flushed"); },
         {{"B.DAT", "b"}}},
        {"a new name flushed before its bytes holds nothing",
         {},
         [](Disk& d) {
             const int h = d.Open("A.DAT", RawOpen::kCreateNew);
             d.Write(h, "lost");
             d.SyncDirectory();
             d.Close(h);
         },
         {{"A.DAT", ""}}},
        {"a rename without a directory flush is undone",
         {{"A.DAT", "old"}},
         [](Disk& d) {
             d.Stage("A.$$$", "new");
             d.SyncDirectory();
             d.Rename("A.$$$", "A.DAT");
         },
         {{"A.DAT", "old"}, {"A.$$$", "new"}}},
        {"a rename with a directory flush stays",
         {{"A.DAT", "old"}},
         [](Disk& d) {
             d.Stage("A.$$$", "new");
             d.Rename("A.$$$", "A.DAT");
             d.SyncDirectory();
         },
         {{"A.DAT", "new"}}},
        {"a rename of an unflushed file stays, empty",
         {{"A.DAT", "old"}},
         [](Disk& d) {
             const int h = d.Open("A.$$$", RawOpen::kCreateNew);
             d.Write(h, "new");
             d.Close(h);
             d.Rename("A.$$$", "A.DAT");
             d.SyncDirectory();
         },
         {{"A.DAT", ""}}},
        {"an unlink without a directory flush is undone",
         {{"A.DAT", "a"}, {"B.DAT", "b"}},
         [](Disk& d) {
             d.Unlink("A.DAT");
             d.Unlink("B.DAT");
             d.SyncDirectory();
             // After the flush: this one comes back.
             d.Stage("C.DAT", "c");
             d.SyncDirectory();
             d.Unlink("C.DAT");
         },
         {{"C.DAT", "c"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        RestoreSnapshot(dir.path(), c.before);
        {
            FaultyFileSystem fs;
            fs.CutPowerAt(1000);
            Disk disk(fs, dir.path());
            c.steps(disk);
            EXPECT_FALSE(fs.powerCut());
            fs.CutPowerNow();
            EXPECT_TRUE(fs.powerCut());
        }
        EXPECT_EQ(TakeSnapshot(dir.path()).Files(), c.after);
    }
}

// The n-th changing call is not made: the disk is put back there, and every later change
// fails as after a real cut.
TEST(CrashMode, TheCutComesAtTheNthChangingCallAndEveryLaterOneFails) {
    ScratchDir dir;
    RestoreSnapshot(dir.path(), BoardFiles{{"A.DAT", "old"}});
    {
        FaultyFileSystem fs;
        Disk disk(fs, dir.path());
        // Calls: open 1, write 2, sync 3, close (none), rename 4.
        fs.CutPowerAt(4);
        disk.Stage("A.$$$", "new");
        EXPECT_FALSE(fs.powerCut());
        EXPECT_EQ(fs.Rename(dir.File("A.$$$"), dir.File("A.DAT")), EIO);
        EXPECT_TRUE(fs.powerCut());
        EXPECT_TRUE(fs.faultMet());
        EXPECT_EQ(fs.SyncDirectory(dir.path()), EIO);
        int handle = -1;
        EXPECT_EQ(fs.Open(dir.File("B.DAT"), RawOpen::kCreateNew, handle), EIO);
    }
    EXPECT_EQ(TakeSnapshot(dir.path()).Files(), (BoardFiles{{"A.DAT", "old"}}));
}

// A unit over the board and a directory below it: a file replaced in each, a log appended
// to and a header patched in place; a unit of one file below, and one of a file in the
// board, each of which goes without a journal.
const BoardFiles kOld = {
    {"A.DAT", "old data of A"}, {"SUB/B.IDX", "old B"}, {"LOG.DAT", "log line\r\n"},
    {"P.DAT", "HEADER body"},   {"C.DAT", "old C"},
};

using Stager = platform::DosStatus (*)(platform::FileSet&);

platform::DosStatus StageWholeUnit(platform::FileSet& unit) {
    platform::DosFile* a = nullptr;
    platform::DosFile* b = nullptr;
    platform::DosFile* log = nullptr;
    platform::DosStatus s = unit.Stage("A.DAT", "A.$$$", a);
    if (s.ok()) s = a->WriteAll("new A", 5);
    if (s.ok()) s = unit.Stage("SUB\\B.IDX", "SUB\\B.I$$", b);
    if (s.ok()) s = b->WriteAll("new B", 5);
    if (s.ok()) s = unit.StageAppend("LOG.DAT", "LOG.A$$", false, log);
    if (s.ok()) s = log->WriteAll("appended\r\n", 10);
    static const std::uint8_t kPatch[] = {'X'};
    if (s.ok()) s = unit.StagePatch("P.DAT", 2, kPatch);
    return s;
}

// The same unit, leaving work for later in the journal: it stays there, alone, after the
// unit, until the next unit ends it.
platform::DosStatus StageWholeUnitWithTask(platform::FileSet& unit) {
    unit.AddPendingTask({"RENUMBER", {1, 2, 3}});
    return StageWholeUnit(unit);
}

// Work for later and no file: the unit is its journal alone.
platform::DosStatus StageTaskOnly(platform::FileSet& unit) {
    unit.AddPendingTask({"RENUMBER", {4, 5, 6}});
    return platform::DosStatus::Ok();
}

platform::DosStatus StageFileBelow(platform::FileSet& unit) {
    platform::DosFile* b = nullptr;
    platform::DosStatus s = unit.Stage("SUB\\B.IDX", "SUB\\B.I$$", b);
    if (s.ok()) s = b->WriteAll("new B", 5);
    return s;
}

platform::DosStatus StageFileC(platform::FileSet& unit) {
    platform::DosFile* c = nullptr;
    platform::DosStatus s = unit.Stage("C.DAT", "C.$$$", c);
    if (s.ok()) s = c->WriteAll("new C", 5);
    return s;
}

// The old board with `changes` made.
BoardFiles Changed(const BoardFiles& changes) {
    BoardFiles files = kOld;
    for (const auto& [name, bytes] : changes) files[name] = bytes;
    return files;
}

const BoardFiles kWholeUnitNew = Changed({{"A.DAT", "new A"},
                                          {"SUB/B.IDX", "new B"},
                                          {"LOG.DAT", "log line\r\nappended\r\n"},
                                          {"P.DAT", "HEXDER body"}});

class CrashedCommit : public InBoardDirectory {
  protected:
    void SetUp() override {
        InBoardDirectory::SetUp();
        std::filesystem::create_directory(dir_.File("SUB"));
    }

    // Commits the units `stagers` make, one after the other, with the power cut at the
    // `n`-th changing call (or right after the last commit); whether the cut came first.
    bool CommitCutAt(std::uint64_t n, const std::vector<Stager>& stagers) {
        FaultyFileSystem fs;
        fs.CutPowerAt(n);
        platform::DosStatus status;
        for (Stager stage : stagers) {
            platform::FileSet unit;
            status = stage(unit);
            if (status.ok()) status = unit.Commit();
            if (!status.ok()) break;
        }
        const bool cut = fs.powerCut();
        EXPECT_NE(status.ok(), cut) << status.Describe();
        if (!cut) fs.CutPowerNow();
        return cut;
    }

    // Recovery as a run makes it (the pending unit, then the sweep of staged files whose
    // journal was lost) with the power cut at its `n`-th changing call, or right after it;
    // whether the cut came during the recovery. A recovery that got through tells the sysop
    // which files it removed: the cut right after it must not bring one of them back.
    bool RecoverCutAt(std::uint64_t n) {
        FaultyFileSystem fs;
        fs.CutPowerAt(n);
        std::vector<std::string> removed;
        const platform::DosStatus status = Recover(&removed);
        const bool cut = fs.powerCut();
        EXPECT_NE(status.ok(), cut) << status.Describe();
        if (!cut) {
            fs.CutPowerNow();
            for (std::string name : removed) {
                std::replace(name.begin(), name.end(), '\\', '/');
                EXPECT_FALSE(FileExists(dir_.File(name))) << name << " came back after the cut";
            }
        }
        return cut;
    }

    // `removed` gets the names of the staged files it removed.
    static platform::DosStatus Recover(std::vector<std::string>* removed = nullptr) {
        platform::RecoveryReport report;
        platform::DosStatus status = platform::RecoverPendingUnit(report);
        std::vector<std::string> leftovers;
        if (status.ok())
            status =
                platform::RemoveLeftovers({"A.$$$", "SUB\\B.I$$", "LOG.A$$", "C.$$$"}, leftovers);
        if (removed != nullptr) {
            *removed = report.removed;
            removed->insert(removed->end(), leftovers.begin(), leftovers.end());
        }
        return status;
    }

    // After a last recovery, the board holds one of `states` and nothing else; the last of
    // them when `mustBeNew`.
    void ExpectWhole(const std::vector<BoardFiles>& states, bool mustBeNew) {
        const platform::DosStatus status = Recover();
        ASSERT_TRUE(status.ok()) << status.Describe();
        const BoardFiles left = TakeSnapshot(dir_.path()).Files();
        if (mustBeNew)
            EXPECT_EQ(left, states.back()) << Describe(left);
        else
            EXPECT_NE(std::find(states.begin(), states.end(), left), states.end())
                << Describe(left);
    }

    static std::string Describe(const BoardFiles& files) {
        std::string text;
        for (const auto& [name, bytes] : files) text += name + "=\"" + bytes + "\" ";
        return text;
    }
};

// The cut comes at every changing call of the commits in turn, and then at every changing
// call of the recovery that follows; a last recovery must find each unit whole old or whole
// new (a later one new only when the earlier ones are). Commits that said they were done
// must all be new after the cut, and the files a recovery that ended says it removed must
// stay removed. A second unit after the first flushes the board's
// directory: what the first left unflushed elsewhere must not be lost by it.
TEST_F(CrashedCommit, ACutInTheCommitOrInItsRecoveryLeavesWholeUnits) {
    struct Sample {
        const char* name;
        std::vector<Stager> units;
        // After the last unit, but for a journal that it leaves; the states between are
        // taken from runs without a cut.
        BoardFiles after;
        bool leavesJournal = false;
    };
    const BoardFiles bothNew = [] {
        BoardFiles files = kWholeUnitNew;
        files["C.DAT"] = "new C";
        return files;
    }();
    const Sample samples[] = {
        {"a unit with a journal", {StageWholeUnit}, kWholeUnitNew},
        {"one file in a directory below", {StageFileBelow}, Changed({{"SUB/B.IDX", "new B"}})},
        {"a unit with a journal, then one file beside the journal",
         {StageWholeUnit, StageFileC},
         bothNew},
        {"a unit that leaves work in the journal, then one that ends it",
         {StageWholeUnitWithTask, StageFileC},
         bothNew},
        {"a unit of work left in the journal alone", {StageTaskOnly}, kOld, true},
    };
    for (const Sample& sample : samples) {
        std::vector<BoardFiles> states;  // before the units, and after each one
        RestoreSnapshot(dir_.path(), kOld);
        states.push_back(kOld);
        for (Stager stage : sample.units) {
            platform::FileSet unit;
            ASSERT_TRUE(stage(unit).ok() && unit.Commit().ok()) << sample.name;
            states.push_back(TakeSnapshot(dir_.path()).Files());
        }
        BoardFiles last = states.back();
        EXPECT_EQ(last.erase("SWABDECK.JNL"), sample.leavesJournal ? 1u : 0u) << sample.name;
        ASSERT_EQ(last, sample.after) << sample.name;
        for (std::uint64_t n = 1;; ++n) {
            SCOPED_TRACE(std::string(sample.name) + ", commit cut at call " + std::to_string(n));
            RestoreSnapshot(dir_.path(), kOld);
            const bool cut = CommitCutAt(n, sample.units);
            if (!cut) {
                ExpectWhole(states, true);
                break;
            }
            const BoardFiles crashed = TakeSnapshot(dir_.path()).Files();
            for (std::uint64_t m = 1;; ++m) {
                SCOPED_TRACE("recovery cut at call " + std::to_string(m));
                RestoreSnapshot(dir_.path(), crashed);
                const bool recoveryCut = RecoverCutAt(m);
                ExpectWhole(states, false);
                if (!recoveryCut || ::testing::Test::HasFailure()) break;
            }
            if (::testing::Test::HasFailure()) return;
        }
    }
}

// A flush taken ahead on the helper thread that fails (as a disk that loses a write may
// make it): the host's Sync or Close of the handle must report it.
std::atomic<int> earlyFlushes{0};
int FailingFlush(int) {
    ++earlyFlushes;
    return EIO;
}

TEST(HostEarlyFlush, AnErrorOfAFlushTakenAheadReachesTheSyncOrTheClose) {
    const ScopedEnv threads("PELLMERE_THREADS", nullptr);
    if (platform::UsableThreads() < 2) GTEST_SKIP() << "one processor: no flush is taken ahead";
    struct Fake {
        Fake() { platform::SetHostEarlyFlush(FailingFlush); }
        ~Fake() { platform::SetHostEarlyFlush(nullptr); }
    } fake;
    ScratchDir dir;
    platform::FileSystem& host = platform::HostFileSystem();
    for (bool bySync : {true, false}) {
        SCOPED_TRACE(bySync ? "sync" : "close");
        earlyFlushes = 0;
        int handle = -1;
        ASSERT_EQ(host.Open(dir.File("A.DAT"), RawOpen::kCreateOrEmpty, handle), 0);
        std::size_t put = 0;
        ASSERT_EQ(host.Write(handle, "bytes", 5, put), 0);
        host.StartFlush(handle);
        for (int i = 0; i < 5000 && earlyFlushes == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_EQ(earlyFlushes, 1) << "the flush was not taken ahead";
        if (bySync) {
            EXPECT_EQ(host.Sync(handle), EIO);
            EXPECT_EQ(host.Close(handle), 0) << "the error is reported once";
        } else {
            EXPECT_EQ(host.Close(handle), EIO);
        }
    }
}

}  // namespace
}  // namespace pellmere::testing
