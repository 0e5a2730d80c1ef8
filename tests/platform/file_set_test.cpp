// SPDX-License-Identifier: MIT
// The unit of replacement against a real scratch board: staged files put in place together,
// discarded units that leave nothing, faults and "kills" at every step of a commit and of
// recovery, owners, modes, links, files that are no regular files, and the lock.
#include "platform/file_set.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/board.h"
#include "tests/support/faulty_file_system.h"
#include "tests/support/in_board_directory.h"
#include "tests/support/snapshot.h"

namespace pellmere::platform {
namespace {

using testing::FaultyFileSystem;
using testing::FileExists;
using testing::FileMode;
using testing::ListDirectory;
using testing::MakeDirectory;
using testing::ReadFile;
using testing::ScopedEnv;
using testing::SetFileMode;
using testing::WriteFile;

// The files of the sample unit, old and new: two replaced files in two directories, a log
// that gets a block appended (its end mark dropped), and a header patched in place.
struct UnitFile {
    const char* hostName;
    const char* oldBytes;
    const char* newBytes;
};
constexpr UnitFile kUnitFiles[] = {
    {"A.DAT", "old data of A", "the new data of A, longer"},
    {"SUB/B.IDX", "old B", "nb"},
    {"LOG.DAT", "log line\r\n\x1A", "log line\r\nappended\r\n"},
    {"P.DAT", "HEADER body", "HEXDER body"},
};

class FileSetTest : public testing::InBoardDirectory {
  protected:
    void SetUp() override {
        InBoardDirectory::SetUp();
        MakeDirectory(dir_.File("SUB"));
        for (const UnitFile& f : kUnitFiles) Write(f.hostName, f.oldBytes);
    }

    // Stages and writes the sample unit; false when a step failed.
    static DosStatus StageSample(FileSet& unit) {
        DosFile* a = nullptr;
        DosFile* b = nullptr;
        DosFile* log = nullptr;
        DosStatus s = unit.Stage("A.DAT", "A.$$$", a);
        if (s.ok()) s = a->WriteAll("the new data of A, longer", 25);
        if (s.ok()) s = unit.Stage("SUB\\B.IDX", "SUB\\B.I$$", b);
        if (s.ok()) s = b->WriteAll("nb", 2);
        if (s.ok()) s = unit.StageAppend("LOG.DAT", "LOG.A$$", true, log);
        if (s.ok()) s = log->WriteAll("appended\r\n", 10);
        static const std::uint8_t kPatch[] = {'X'};
        if (s.ok()) s = unit.StagePatch("P.DAT", 2, kPatch);
        return s;
    }

    // A unit of one replaced file: A.DAT, or B.IDX, which lies in another directory than
    // the journal.
    static DosStatus StageA(FileSet& unit) {
        DosFile* a = nullptr;
        DosStatus s = unit.Stage("A.DAT", "A.$$$", a);
        if (s.ok()) s = a->WriteAll("the new data of A, longer", 25);
        return s;
    }
    static DosStatus StageB(FileSet& unit) {
        DosFile* b = nullptr;
        DosStatus s = unit.Stage("SUB\\B.IDX", "SUB\\B.I$$", b);
        if (s.ok()) s = b->WriteAll("nb", 2);
        return s;
    }

    // A.DAT, and the whole new LOG.DAT as the bytes to append to a LOG.DAT not there yet.
    static DosStatus StageAAndNewLog(FileSet& unit) {
        DosFile* log = nullptr;
        DosStatus s = StageA(unit);
        if (s.ok()) s = unit.StageAppend("LOG.DAT", "LOG.A$$", true, log);
        if (s.ok()) s = log->WriteAll("log line\r\nappended\r\n", 20);
        return s;
    }

    // Of the files of kUnitFiles that `changed` marks (bit i for file i; the others must stay
    // old): 0: every one old, 1: every one new, -1: some old and some new, or neither. With
    // `logMissing`, the old LOG.DAT is no file at all.
    int Generation(unsigned changed = ~0u, bool logMissing = false) const {
        int olds = 0, news = 0, count = 0;
        for (std::size_t i = 0; i < std::size(kUnitFiles); ++i) {
            const UnitFile& f = kUnitFiles[i];
            std::string now = Read(f.hostName);
            bool old = logMissing && f.hostName == std::string("LOG.DAT") ? !Exists(f.hostName)
                                                                          : now == f.oldBytes;
            if ((changed >> i & 1) == 0) {
                if (!old) return -1;
                continue;
            }
            ++count;
            olds += old;
            news += now == f.newBytes;
        }
        if (olds == count) return 0;
        if (news == count) return 1;
        return -1;
    }

    // The names in the board and in SUB: only the data files, no temporary file, no journal.
    std::vector<std::string> Leftovers() const {
        std::vector<std::string> extra;
        for (const std::string& name : ListDirectory(dir_.path()))
            if (name != "A.DAT" && name != "LOG.DAT" && name != "P.DAT" && name != "SUB")
                extra.push_back(name);
        for (const std::string& name : ListDirectory(dir_.File("SUB")))
            if (name != "B.IDX") extra.push_back("SUB/" + name);
        return extra;
    }

    // Every file and directory of the board, the leftovers among them.
    testing::Snapshot Board() const { return testing::TakeSnapshot(dir_.path()); }
};

TEST_F(FileSetTest, CommitPutsEveryFileInPlaceAndLeavesNothingBehind) {
    FileSet unit;
    ASSERT_TRUE(StageSample(unit).ok());
    EXPECT_EQ(Generation(), 0);  // nothing changes before the commit
    DosStatus s = unit.Commit();
    ASSERT_TRUE(s.ok()) << s.Describe();
    EXPECT_EQ(Generation(), 1);
    EXPECT_EQ(Leftovers(), std::vector<std::string>{});
}

TEST_F(FileSetTest, AnUncommittedUnitLeavesTheOldFilesAlone) {
    struct Case {
        const char* name;
        bool discard;  // Discard(), else the set is destroyed
    };
    for (const Case& c : {Case{"discarded", true}, Case{"destroyed", false}}) {
        {
            FileSet unit;
            ASSERT_TRUE(StageSample(unit).ok()) << c.name;
            if (c.discard) unit.Discard();
        }
        EXPECT_EQ(Generation(), 0) << c.name;
        EXPECT_EQ(Leftovers(), std::vector<std::string>{}) << c.name;
    }
}

TEST_F(FileSetTest, AppendDropsOnlyATrailingEndMarkOfALongerFile) {
    struct Case {
        const char* name;
        const char* before;
        bool drop;
        const char* after;
    };
    const Case cases[] = {
        {"mark dropped", "ab\x1A", true, "abNEW"},
        {"mark kept when asked", "ab\x1A", false, "ab\x1ANEW"},
        {"no mark", "ab", true, "abNEW"},
        {"a lone mark stays", "\x1A", true, "\x1ANEW"},
        {"mark inside stays",
         "a\x1A"
         "b",
         true,
         "a\x1A"
         "bNEW"},
        {"empty", "", true, "NEW"},
    };
    for (const Case& c : cases) {
        Write("LOG.DAT", c.before);
        FileSet unit;
        DosFile* log = nullptr;
        ASSERT_TRUE(unit.StageAppend("LOG.DAT", "LOG.A$$", c.drop, log).ok()) << c.name;
        ASSERT_TRUE(log->WriteAll("NEW", 3).ok());
        ASSERT_TRUE(unit.Commit().ok()) << c.name;
        EXPECT_EQ(Read("LOG.DAT"), c.after) << c.name;
    }
    // A missing file is created.
    ASSERT_EQ(unlink(dir_.File("LOG.DAT").c_str()), 0);
    FileSet unit;
    DosFile* log = nullptr;
    ASSERT_TRUE(unit.StageAppend("LOG.DAT", "LOG.A$$", true, log).ok());
    ASSERT_TRUE(log->WriteAll("NEW", 3).ok());
    ASSERT_TRUE(unit.Commit().ok());
    EXPECT_EQ(Read("LOG.DAT"), "NEW");
}

// A patch of the bytes the file holds already costs no journal and no flush (every flush
// fails here), yet the file's date moves on as the write would move it. The changed patch
// beside it shows that the same faults stop a unit that has something to journal.
TEST_F(FileSetTest, APatchThatChangesNothingOnlyMovesTheDateOn) {
    struct Case {
        const char* name;
        std::uint64_t offset;
        const char* patch;
        bool committed;
    };
    const Case cases[] = {
        {"same bytes", 1, "EAD", true},
        {"one byte differs", 1, "EXD", false},
        {"runs past the end", 9, "dy!", false},
    };
    for (const Case& c : cases) {
        Write("P.DAT", "HEADER body");
        const timespec old[2] = {{1000000000, 0}, {1000000000, 0}};  // September 2001
        ASSERT_EQ(utimensat(AT_FDCWD, dir_.File("P.DAT").c_str(), old, 0), 0);
        {
            FaultyFileSystem fs;
            for (const char* name : {"P.DAT", "SWABDECK.J$$", "SWABDECK.JNL", "."})
                fs.FailSyncOf(name);
            FileSet unit;
            ASSERT_TRUE(unit.StagePatch("P.DAT", c.offset,
                                        {reinterpret_cast<const std::uint8_t*>(c.patch), 3})
                            .ok())
                << c.name;
            const DosStatus s = unit.Commit();
            EXPECT_EQ(s.ok(), c.committed) << c.name << ": " << s.Describe();
        }
        EXPECT_EQ(Read("P.DAT"), "HEADER body") << c.name;
        EXPECT_EQ(Leftovers(), std::vector<std::string>{}) << c.name;
        struct stat st {};
        ASSERT_EQ(stat(dir_.File("P.DAT").c_str(), &st), 0);
        EXPECT_EQ(st.st_mtime > old[1].tv_sec, c.committed) << c.name;
    }
}

// Every changing call of a commit in turn is the last one that works (a kill or a power cut
// there), or the only one that fails; recovery then leaves the whole old unit or the whole
// new one, and a second recovery changes nothing. The same for a unit of one replaced file,
// which is committed without a journal.
TEST_F(FileSetTest, RecoveryAfterAFaultAtEveryStepOfACommitLeavesAWholeUnit) {
    struct Sample {
        const char* name;
        DosStatus (*stage)(FileSet&);
        unsigned changed;  // the files of kUnitFiles it replaces, as for Generation
        bool logMissing;   // LOG.DAT is not there before the unit
    };
    const Sample samples[] = {
        {"the sample unit", StageSample, ~0u, false},
        {"one file", StageA, 1u << 0, false},
        {"one file in another directory", StageB, 1u << 1, false},
        {"one file and a new log", StageAAndNewLog, 1u << 0 | 1u << 2, true},
    };
    for (const Sample& sample : samples) {
        for (bool once : {false, true}) {
            bool metEveryTime = true;
            for (std::uint64_t n = 1; metEveryTime; ++n) {
                SCOPED_TRACE(std::string(sample.name) + (once ? ", only call " : ", from call ") +
                             std::to_string(n));
                for (const UnitFile& f : kUnitFiles) Write(f.hostName, f.oldBytes);
                if (sample.logMissing) {
                    ASSERT_EQ(unlink(dir_.File("LOG.DAT").c_str()), 0);
                }
                DosStatus committed;
                {
                    FaultyFileSystem fs;
                    if (once)
                        fs.FailChangingCallAt(n);
                    else
                        fs.FailChangingCallsFrom(n);
                    FileSet unit;
                    committed = sample.stage(unit);
                    if (committed.ok()) committed = unit.Commit();
                    metEveryTime = fs.faultMet();
                    EXPECT_NE(committed.ok(), fs.faultMet());
                }
                if (committed.ok()) {
                    EXPECT_EQ(Generation(sample.changed, sample.logMissing), 1);
                    EXPECT_EQ(Leftovers(), std::vector<std::string>{});
                }
                RecoveryReport report;
                DosStatus recovered = RecoverPendingUnit(report);
                ASSERT_TRUE(recovered.ok()) << recovered.Describe();
                int generation = Generation(sample.changed, sample.logMissing);
                EXPECT_NE(generation, -1) << ::testing::PrintToString(Board());
                if (committed.ok()) {
                    EXPECT_EQ(generation, 1);
                }
                EXPECT_EQ(Leftovers(), std::vector<std::string>{});

                const testing::Snapshot before = Board();
                ASSERT_TRUE(RecoverPendingUnit(report).ok());
                EXPECT_FALSE(report.journalFound);
                EXPECT_TRUE(report.finished.empty());
                EXPECT_TRUE(report.removed.empty());
                EXPECT_TRUE(testing::SameSnapshot(before, Board()));
            }
        }
    }
}

// Recovery itself killed at each of its steps, then run again: the unit ends whole and new.
TEST_F(FileSetTest, RecoveryInterruptedAtAnyStepCanRunAgain) {
    // The first call that belongs to the steps after the journal: found by counting the
    // calls of a commit up to and including the rename of the journal.
    std::uint64_t journalCounted = 0;
    {
        for (std::uint64_t n = 1; journalCounted == 0; ++n) {
            for (const UnitFile& f : kUnitFiles) Write(f.hostName, f.oldBytes);
            {
                FaultyFileSystem fs;
                fs.FailChangingCallsFrom(n);
                FileSet unit;
                DosStatus s = StageSample(unit);
                if (s.ok()) s = unit.Commit();
                ASSERT_TRUE(fs.faultMet());
                if (FileExists(dir_.File(kJournalName))) journalCounted = n;
            }
            RecoveryReport report;
            ASSERT_TRUE(RecoverPendingUnit(report).ok());
        }
    }
    bool metEveryTime = true;
    for (std::uint64_t m = 1; metEveryTime; ++m) {
        SCOPED_TRACE("recovery killed from call " + std::to_string(m));
        for (const UnitFile& f : kUnitFiles) Write(f.hostName, f.oldBytes);
        {
            FaultyFileSystem fs;
            fs.FailChangingCallsFrom(journalCounted);
            FileSet unit;
            DosStatus s = StageSample(unit);
            if (s.ok()) s = unit.Commit();
            ASSERT_FALSE(s.ok());
        }
        ASSERT_TRUE(FileExists(dir_.File(kJournalName)));
        {
            FaultyFileSystem fs;
            fs.FailChangingCallsFrom(m);
            RecoveryReport report;
            DosStatus s = RecoverPendingUnit(report);
            metEveryTime = fs.faultMet();
            EXPECT_NE(s.ok(), fs.faultMet());
        }
        RecoveryReport report;
        ASSERT_TRUE(RecoverPendingUnit(report).ok());
        EXPECT_EQ(Generation(), 1) << ::testing::PrintToString(Board());
        EXPECT_EQ(Leftovers(), std::vector<std::string>{});
    }
}

// A journal being written when the run stopped may be cut anywhere: its unit never happened,
// and the staged files it names up to the cut go.
TEST_F(FileSetTest, ATornJournalBeingWrittenIsUndone) {
    for (const UnitFile& f : kUnitFiles) Write(f.hostName, f.oldBytes);
    {
        FaultyFileSystem fs;
        FileSet unit;
        ASSERT_TRUE(StageSample(unit).ok());
        // Keep the staged files and the journal as a crash before the rename leaves them.
        fs.FailChangingCallsFrom(fs.changingCalls() + 1);
        ASSERT_FALSE(unit.Commit().ok());
    }
    const std::string journal = Read(kJournalTempName);
    ASSERT_FALSE(journal.empty());
    for (std::size_t cut : {journal.size(), journal.size() - 1, journal.size() / 2}) {
        WriteFile(dir_.File(kJournalTempName), journal.substr(0, cut));
        WriteFile(dir_.File("A.$$$"), "staged");
        RecoveryReport report;
        ASSERT_TRUE(RecoverPendingUnit(report).ok()) << cut;
        EXPECT_FALSE(report.journalFound);
        EXPECT_EQ(Generation(), 0) << cut;
        EXPECT_FALSE(Exists("A.$$$")) << cut;
        EXPECT_FALSE(Exists(kJournalTempName)) << cut;
    }
}

// A committed journal that does not read to its end (cut, or a byte flipped anywhere) is
// damage, not a unit that never happened: recovery refuses it, and the staged files, the old
// files and the journal all stay as they are, so that nothing of the new unit is lost.
TEST_F(FileSetTest, AGarbledCommittedJournalIsRefusedAndEveryFileStays) {
    for (const UnitFile& f : kUnitFiles) Write(f.hostName, f.oldBytes);
    {
        FaultyFileSystem fs;
        fs.FailRenameTo("A.DAT");  // the first step after the journal counted
        FileSet unit;
        ASSERT_TRUE(StageSample(unit).ok());
        ASSERT_FALSE(unit.Commit().ok());
    }
    const std::string journal = Read(kJournalName);
    ASSERT_FALSE(journal.empty());
    std::vector<std::string> damaged = {journal.substr(0, journal.size() - 1),
                                        journal.substr(0, journal.size() / 2), journal + "x"};
    for (std::size_t at : {std::size_t{0}, journal.size() / 3, journal.size() - 1}) {
        damaged.push_back(journal);
        damaged.back()[at] ^= 0x01;
    }
    for (const std::string& bytes : damaged) {
        WriteFile(dir_.File(kJournalName), bytes);
        const testing::Snapshot before = Board();
        RecoveryReport report;
        const DosStatus s = RecoverPendingUnit(report);
        EXPECT_EQ(s.error(), kBadJournal) << s.Describe();
        EXPECT_EQ(s.name(), kJournalName);
        EXPECT_TRUE(testing::SameSnapshot(before, Board()));
        EXPECT_EQ(Read(kJournalName), bytes);
    }
    // The journal as it was written: the unit is finished.
    WriteFile(dir_.File(kJournalName), journal);
    RecoveryReport report;
    ASSERT_TRUE(RecoverPendingUnit(report).ok());
    EXPECT_EQ(Generation(), 1) << ::testing::PrintToString(Board());
    EXPECT_EQ(Leftovers(), std::vector<std::string>{});
}

TEST_F(FileSetTest, RecoveryWithNothingPendingSaysSoAndTouchesNothing) {
    const testing::Snapshot before = Board();
    FaultyFileSystem fs;
    RecoveryReport report;
    ASSERT_TRUE(RecoverPendingUnit(report).ok());
    EXPECT_FALSE(report.journalFound);
    EXPECT_TRUE(report.finished.empty() && report.removed.empty() && report.pendingTasks.empty());
    EXPECT_EQ(fs.changingCalls(), 0u);
    EXPECT_TRUE(testing::SameSnapshot(before, Board()));
}

TEST_F(FileSetTest, RecoveryThatCannotLookIsAnError) {
    FaultyFileSystem fs;
    fs.FailStatOf(kJournalName, EIO);
    RecoveryReport report;
    DosStatus s = RecoverPendingUnit(report);
    EXPECT_EQ(s.error(), EIO);
    EXPECT_EQ(s.name(), kJournalName);
}

TEST_F(FileSetTest, PendingTasksStayInTheJournalUntilAUnitResolvesThem) {
    {
        FileSet unit;
        ASSERT_TRUE(StageSample(unit).ok());
        unit.AddPendingTask({"renumber", {1, 2, 3}});
        ASSERT_TRUE(unit.Commit().ok());
        EXPECT_EQ(Generation(), 1);
        ASSERT_TRUE(FileExists(dir_.File(kJournalName)));
        // The set carries its tasks on into its next commit.
        DosFile* a = nullptr;
        ASSERT_TRUE(unit.Stage("A.DAT", "A.$$$", a).ok());
        ASSERT_TRUE(a->WriteAll("third", 5).ok());
        ASSERT_TRUE(unit.Commit().ok());
        EXPECT_EQ(Read("A.DAT"), "third");
    }
    RecoveryReport report;
    ASSERT_TRUE(RecoverPendingUnit(report).ok());
    ASSERT_EQ(report.pendingTasks.size(), 1u);
    EXPECT_EQ(report.pendingTasks[0].kind, "renumber");
    EXPECT_EQ(report.pendingTasks[0].data, (std::vector<std::uint8_t>{1, 2, 3}));
    EXPECT_FALSE(report.journalFound);

    FileSet finisher;
    DosFile* a = nullptr;
    ASSERT_TRUE(finisher.Stage("A.DAT", "A.$$$", a).ok());
    ASSERT_TRUE(a->WriteAll("done", 4).ok());
    finisher.ResolvePendingTasks();
    ASSERT_TRUE(finisher.Commit().ok());
    EXPECT_FALSE(FileExists(dir_.File(kJournalName)));
    ASSERT_TRUE(RecoverPendingUnit(report).ok());
    EXPECT_TRUE(report.pendingTasks.empty());
}

TEST_F(FileSetTest, AReplacedFileKeepsItsModeAndALinkKeepsLeadingToIt) {
    SetFileMode(dir_.File("A.DAT"), 0600);
    MakeDirectory(dir_.File("real"));
    WriteFile(dir_.File("real/setup.dat"), "old setup");
    ASSERT_EQ(symlink("real/setup.dat", dir_.File("SETUP.DAT").c_str()), 0);

    FileSet unit;
    DosFile* a = nullptr;
    DosFile* setup = nullptr;
    ASSERT_TRUE(unit.Stage("A.DAT", "A.$$$", a).ok());
    // The copy of a private file is as private while it is written.
    EXPECT_EQ(FileMode(dir_.File("A.$$$")), 0600u);
    ASSERT_TRUE(a->WriteAll("new", 3).ok());
    ASSERT_TRUE(unit.Stage("SETUP.DAT", "SETUP.$$$", setup).ok());
    EXPECT_EQ(setup->hostPath().find(dir_.File("real/")), 0u) << setup->hostPath();
    ASSERT_TRUE(setup->WriteAll("new setup", 9).ok());
    ASSERT_TRUE(unit.Commit().ok());

    EXPECT_EQ(FileMode(dir_.File("A.DAT")), 0600u);
    struct stat st;
    ASSERT_EQ(lstat(dir_.File("SETUP.DAT").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(ReadFile(dir_.File("real/setup.dat")), "new setup");
    EXPECT_EQ(ListDirectory(dir_.File("real")), std::vector<std::string>{"setup.dat"});
}

TEST_F(FileSetTest, AsRootAReplacedFileKeepsItsOwnerAndGroup) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another owner";
    ASSERT_EQ(chown(dir_.File("A.DAT").c_str(), 1234, 5678), 0);
    SetFileMode(dir_.File("A.DAT"), 0660);
    FileSet unit;
    DosFile* a = nullptr;
    ASSERT_TRUE(unit.Stage("A.DAT", "A.$$$", a).ok());
    ASSERT_TRUE(a->WriteAll("new", 3).ok());
    ASSERT_TRUE(unit.Commit().ok());
    struct stat st;
    ASSERT_EQ(stat(dir_.File("A.DAT").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 5678u);
    EXPECT_EQ(st.st_mode & 07777, 0660u);
}

TEST_F(FileSetTest, StagingRefusesWhatCannotBeReplaced) {
    ASSERT_EQ(mkfifo(dir_.File("FIFO.DAT").c_str(), 0666), 0);
    MakeDirectory(dir_.File("DIR.DAT"));
    WriteFile(dir_.File("RO.DAT"), "read only");
    SetFileMode(dir_.File("RO.DAT"), 0444);
    ASSERT_EQ(symlink("/dev/zero", dir_.File("ZERO.DAT").c_str()), 0);
    ASSERT_EQ(symlink("nowhere", dir_.File("DANGLING.DAT").c_str()), 0);
    struct Case {
        const char* finalName;
        int error;
    };
    const Case cases[] = {
        {"FIFO.DAT", kNotRegularFile}, {"ZERO.DAT", kNotRegularFile},
        {"DIR.DAT", EISDIR},           {"RO.DAT", EACCES},
        {"DANGLING.DAT", ENOENT},
    };
    for (const Case& c : cases) {
        for (bool append : {false, true}) {
            FileSet unit;
            DosFile* out = nullptr;
            DosStatus s = append ? unit.StageAppend(c.finalName, "X.$$$", false, out)
                                 : unit.Stage(c.finalName, "X.$$$", out);
            EXPECT_EQ(s.error(), c.error) << c.finalName << " " << s.Describe();
            EXPECT_EQ(s.name(), c.finalName);
            EXPECT_EQ(out, nullptr);
            static const std::uint8_t kByte[] = {0};
            EXPECT_EQ(unit.StagePatch(c.finalName, 0, kByte).error(), c.error) << c.finalName;
        }
    }
    EXPECT_FALSE(FileExists(dir_.File("X.$$$")));
    EXPECT_FALSE(FileExists(dir_.File(kJournalTempName)));
    EXPECT_NE(DosStatus::Failure(kNotRegularFile, "FIFO.DAT").Describe().find("regular"),
              std::string::npos);
}

TEST_F(FileSetTest, StagingFailsOnALookUpThatFailsAndLeavesNothing) {
    struct Case {
        const char* name;
        void (*plan)(FaultyFileSystem&);
    };
    const Case cases[] = {
        {"stat", [](FaultyFileSystem& fs) { fs.FailStatOf("A.DAT", EIO); }},
        {"listing", [](FaultyFileSystem& fs) { fs.FailListingOf(".", EIO); }},
        {"create", [](FaultyFileSystem& fs) { fs.FailOpenOf("A.$$$", ENOSPC); }},
        {"intent", [](FaultyFileSystem& fs) { fs.FailOpenOf(kJournalTempName, EACCES); }},
    };
    for (const Case& c : cases) {
        FaultyFileSystem fs;
        c.plan(fs);
        FileSet unit;
        DosFile* out = nullptr;
        // "a.dat" is found only through a listing, so the listing's failure matters.
        DosStatus s =
            unit.Stage(c.name == std::string("listing") ? "a.dat" : "A.DAT", "A.$$$", out);
        EXPECT_FALSE(s.ok()) << c.name;
        unit.Discard();
        EXPECT_EQ(Leftovers(), std::vector<std::string>{}) << c.name;
        EXPECT_EQ(Generation(), 0) << c.name;
    }
}

// The journal's temporary file is created, and then the look at what was opened fails: the
// file just created goes again, whether a staged file or only a patch made the unit write it.
TEST_F(FileSetTest, AJournalCreatedButNotOpenedToTheEndIsRemoved) {
    for (const bool patchOnly : {false, true}) {
        FaultyFileSystem fs;
        fs.FailStatOf(kJournalTempName, EIO);
        FileSet unit;
        DosStatus s;
        if (patchOnly) {
            static const std::uint8_t kPatch[] = {'X'};
            s = unit.StagePatch("P.DAT", 2, kPatch);
            if (s.ok()) s = unit.Commit();
        } else {
            DosFile* out = nullptr;
            s = unit.Stage("A.DAT", "A.$$$", out);
        }
        EXPECT_EQ(s.error(), EIO) << patchOnly;
        unit.Discard();
        EXPECT_EQ(Leftovers(), std::vector<std::string>{}) << patchOnly;
        EXPECT_EQ(Generation(), 0) << patchOnly;
    }
}

TEST_F(FileSetTest, AStaleJournalMustBeRecoveredBeforeAnotherUnitStages) {
    WriteFile(dir_.File(kJournalTempName), "left by a crash");
    FileSet unit;
    DosFile* out = nullptr;
    EXPECT_EQ(unit.Stage("A.DAT", "A.$$$", out).error(), EEXIST);
    EXPECT_EQ(Read(kJournalTempName), "left by a crash");
    RecoveryReport report;
    ASSERT_TRUE(RecoverPendingUnit(report).ok());
    EXPECT_TRUE(unit.Stage("A.DAT", "A.$$$", out).ok());
}

TEST_F(FileSetTest, OneRunHoldsTheBoardLockAtATime) {
    std::vector<std::string> before = ListDirectory(dir_.path());
    {
        BoardLock first;
        ASSERT_TRUE(first.Acquire().ok());
        BoardLock second;
        EXPECT_EQ(second.Acquire().error(), EWOULDBLOCK);
        EXPECT_EQ(ListDirectory(dir_.path()), before);  // nothing but the lock's own file
    }
    BoardLock again;
    EXPECT_TRUE(again.Acquire().ok());
}

}  // namespace
}  // namespace pellmere::platform
