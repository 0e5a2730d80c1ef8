// SPDX-License-Identifier: MIT
// Recovery against journals planted by someone who can write the board's directory: each is
// refused before anything changes, or undone, and no file outside the board is touched.
// Also the temporary files a power cut leaves with no journal, and the board lock.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/file_set.h"
#include "platform/journal.h"
#include "tests/support/board.h"
#include "tests/support/faulty_file_system.h"
#include "tests/support/in_board_directory.h"
#include "tests/support/lock_holder.h"
#include "tests/support/snapshot.h"

namespace pellmere::platform {
namespace {

using journal::Step;
using journal::Tag;
using testing::FileExists;
using testing::ListDirectory;
using testing::ReadFile;
using testing::ScopedEnv;
using testing::ScratchDir;
using testing::WriteFile;

constexpr char kOldUsers[] = "old users";
constexpr char kNewUsers[] = "new users, staged";

// Bytes of a journal: records, and for a committed one the closing record.
class JournalBytes {
  public:
    JournalBytes& Staged(const std::string& finalName, const std::string& partner) {
        journal::AddStagedRecord(bytes_, finalName, partner);
        return *this;
    }
    JournalBytes& Replace(const std::string& finalName, const std::string& partner) {
        Step step;
        step.finalName = finalName;
        step.partner = partner;
        journal::AddStepRecord(bytes_, step);
        return *this;
    }
    JournalBytes& Append(const std::string& finalName, const std::string& partner,
                         std::uint64_t kept) {
        Step step;
        step.tag = Tag::kAppend;
        step.finalName = finalName;
        step.partner = partner;
        step.number = kept;
        journal::AddStepRecord(bytes_, step);
        return *this;
    }
    JournalBytes& Patch(const std::string& finalName, std::uint64_t offset,
                        const std::string& bytes) {
        Step step;
        step.tag = Tag::kPatch;
        step.finalName = finalName;
        step.number = offset;
        step.bytes.assign(bytes.begin(), bytes.end());
        journal::AddStepRecord(bytes_, step);
        return *this;
    }
    JournalBytes& Task(const std::string& kind, std::vector<std::uint8_t> data) {
        journal::AddTaskRecord(bytes_, {kind, std::move(data)});
        return *this;
    }
    std::string Committed() const {
        std::vector<std::uint8_t> all = bytes_;
        journal::AddCommitRecord(all, all.size(), journal::Crc32(0, all.data(), all.size()));
        return std::string(all.begin(), all.end());
    }
    std::string Uncommitted() const { return std::string(bytes_.begin(), bytes_.end()); }

  private:
    std::vector<std::uint8_t> bytes_;
};

class PlantedJournal : public testing::InBoardDirectory {
  protected:
    void SetUp() override {
        InBoardDirectory::SetUp();
        // A unit that did count: USER.DAT's replacement staged, ready to be put in place.
        Write("USER.DAT", kOldUsers);
        Write("USER.$$$", kNewUsers);
        Write("LOG.DAT", "log\r\n");
        testing::MakeDirectory(dir_.File("MSGS"));
        Write("MSGS/MSG0.IDX", "index");
        // What lies outside the board: a file to replace or patch, one that looks staged.
        WriteFile(decoy_.File("DECOY.DAT"), "root's file");
        WriteFile(decoy_.File("DECOY.$$$"), "root's other file");
        chmod(decoy_.File("DECOY.DAT").c_str(), 0444);
    }

    // The path of the decoy directory from the board, through "..".
    std::string UpToDecoy() const {
        std::string up;
        for (char c : dir_.path())
            if (c == '/') up += "..\\";
        return up + decoy_.path().substr(1);
    }

    ScratchDir decoy_;
    ScopedEnv driveC_{"PELLMERE_DRIVE_C", nullptr};
    ScopedEnv driveQ_{"PELLMERE_DRIVE_Q", nullptr};
};

// Each journal is refused with the name of what does not fit and its reason; the board
// and the decoys stay byte for byte as they were, the journal included.
TEST_F(PlantedJournal, AStepThatDoesNotFitIsRefusedBeforeAnythingChanges) {
    const std::string host = decoy_.path() + "/DECOY.DAT";
    const std::string up = UpToDecoy() + "\\DECOY.DAT";
    const std::string withNul = std::string("USER.DAT\0/etc/passwd", 20);
    struct Case {
        const char* name;
        std::string journalName;  // kJournalName or kJournalTempName
        std::string bytes;
        int error;
        std::string refused;  // the name the refusal gives
    };
    // In every committed journal a sound step comes first: it must not be done either.
    auto sound = [] { return JournalBytes().Replace("USER.DAT", "USER.$$$"); };
    const Case cases[] = {
        {"a host path", kJournalName, sound().Replace(host, "DECOY.$$$").Committed(), kOutsideBoard,
         host},
        {"a host path, appended", kJournalName, sound().Append(host, "DECOY.$$$", 0).Committed(),
         kOutsideBoard, host},
        {"a host path, patched", kJournalName, sound().Patch(host, 0, "owned").Committed(),
         kOutsideBoard, host},
        {"up through ..", kJournalName, sound().Replace(up, "DECOY.$$$").Committed(), kOutsideBoard,
         up},
        {"a NUL in the name", kJournalName, sound().Replace(withNul, "USER.$$$").Committed(),
         kBadJournal, withNul},
        {"a drive not mapped", kJournalName, sound().Patch("Q:\\USER.DAT", 0, "x").Committed(),
         kDriveNotMapped, "Q:\\USER.DAT"},
        {"a partner of another file", kJournalName,
         sound().Replace("LOG.DAT", "USER.DAT").Committed(), kBadJournal, "USER.DAT"},
        {"a partner in another directory", kJournalName,
         sound().Replace("LOG.DAT", "..\\LOG.$$$").Committed(), kBadJournal, "..\\LOG.$$$"},
        {"a patch 1 TiB into the file", kJournalName,
         sound().Patch("LOG.DAT", std::uint64_t{1} << 40, "x").Committed(), kBadJournal, "LOG.DAT"},
        {"an append that keeps more than the file holds", kJournalName,
         sound().Append("LOG.DAT", "LOG.A$$", 1000).Committed(), kBadJournal, "LOG.DAT"},
        {"one file twice", kJournalName, sound().Patch("USER.DAT", 0, "x").Committed(), kBadJournal,
         "USER.DAT"},
        {"a task twice", kJournalName,
         sound().Task("last-read", {3, 1}).Task("last-read", {3, 1}).Committed(), kBadJournal,
         kJournalName},
        {"the same area's task twice", kJournalName,
         sound().Task("last-read", {3, 1}).Task("last-read", {3, 2}).Committed(), kBadJournal,
         kJournalName},
        {"staged names outside the board", kJournalTempName,
         JournalBytes().Staged("USER.DAT", "USER.$$$").Staged(host, "DECOY.$$$").Uncommitted(),
         kOutsideBoard, host},
        {"staged names up through ..", kJournalTempName,
         JournalBytes().Staged(up, "DECOY.$$$").Uncommitted(), kOutsideBoard, up},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Write(c.journalName, c.bytes);
        const auto board = testing::TakeSnapshot(dir_.path());
        const auto decoys = testing::TakeSnapshot(decoy_.path());
        RecoveryReport report;
        const DosStatus s = RecoverPendingUnit(report);
        EXPECT_EQ(s.error(), c.error) << s.Describe();
        EXPECT_EQ(s.name(), c.refused);
        EXPECT_TRUE(testing::SameSnapshot(board, testing::TakeSnapshot(dir_.path())));
        EXPECT_TRUE(testing::SameSnapshot(decoys, testing::TakeSnapshot(decoy_.path())));
        ASSERT_EQ(unlink(dir_.File(c.journalName).c_str()), 0);
    }
    EXPECT_EQ(Read("USER.DAT"), kOldUsers);
}

// A committed step whose temporary file is a link (to a file the board must not read) is
// refused before anything changes: recovery neither reads it into a file of the board nor
// renames the link into a file's place.
TEST_F(PlantedJournal, AStagedFileThatIsALinkIsRefusedBeforeAnythingChanges) {
    struct Case {
        const char* name;
        std::string journal;
        const char* link;
    };
    const Case cases[] = {
        {"appended", JournalBytes().Append("LOG.DAT", "LOG.A$$", 5).Committed(), "LOG.A$$"},
        {"replacing", JournalBytes().Replace("LOG.DAT", "LOG.$$$").Committed(), "LOG.$$$"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(symlink(decoy_.File("DECOY.DAT").c_str(), dir_.File(c.link).c_str()), 0);
        Write(kJournalName, c.journal);
        const auto board = testing::TakeSnapshot(dir_.path());
        RecoveryReport report;
        const DosStatus s = RecoverPendingUnit(report);
        EXPECT_EQ(s.error(), kBadJournal) << s.Describe();
        EXPECT_EQ(s.name(), c.link);
        EXPECT_TRUE(testing::SameSnapshot(board, testing::TakeSnapshot(dir_.path())));
        EXPECT_EQ(Read("LOG.DAT"), "log\r\n");
        ASSERT_EQ(unlink(dir_.File(c.link).c_str()), 0);
        ASSERT_EQ(unlink(dir_.File(kJournalName).c_str()), 0);
    }
}

// A unit that never committed is undone by removing its staged files: a file they stood for
// that may not be replaced now (made read-only since) does not keep every later run from
// starting.
TEST_F(PlantedJournal, AnUncommittedUnitIsUndoneThoughItsFileIsNowReadOnly) {
    ASSERT_EQ(chmod(dir_.File("USER.DAT").c_str(), 0444), 0);
    Write(kJournalTempName, JournalBytes().Staged("USER.DAT", "USER.$$$").Uncommitted());
    RecoveryReport report;
    const DosStatus s = RecoverPendingUnit(report);
    EXPECT_TRUE(s.ok()) << s.Describe();
    EXPECT_EQ(Read("USER.DAT"), kOldUsers);
    EXPECT_FALSE(Exists("USER.$$$"));
    EXPECT_FALSE(Exists(kJournalTempName));
}

// A journal larger than any unit writes is refused before it is read (a sparse file of
// 1 TiB costs nothing to plant and would take all the memory there is), whichever it is.
TEST_F(PlantedJournal, AnOversizedJournalIsRefusedUnread) {
    for (const char* name : {kJournalName, kJournalTempName}) {
        for (std::uint64_t size : {journal::kMaxJournalBytes + 1, std::uint64_t{1} << 40}) {
            const int fd = open(dir_.File(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ASSERT_GE(fd, 0);
            const bool made = ftruncate(fd, static_cast<off_t>(size)) == 0;
            close(fd);
            if (!made) continue;  // a file system that cannot hold it sparse
            const auto board = testing::TakeSnapshot(decoy_.path());
            RecoveryReport report;
            const DosStatus s = RecoverPendingUnit(report);
            EXPECT_EQ(s.error(), kBadJournal) << name << " " << size;
            EXPECT_EQ(s.name(), name);
            EXPECT_EQ(Read("USER.$$$"), kNewUsers);
            EXPECT_TRUE(testing::SameSnapshot(board, testing::TakeSnapshot(decoy_.path())));
            ASSERT_EQ(unlink(dir_.File(name).c_str()), 0);
        }
    }
}

// What a sound journal is still allowed to do, with names as the passes give them: a unit
// that never committed is undone, one that did is finished, both in the board they are in.
TEST_F(PlantedJournal, SoundJournalsAreUndoneOrFinishedInTheBoardTheyAreIn) {
    Write("MSGS/MSG0.I$$", "staged index");
    Write(kJournalTempName, JournalBytes()
                                .Staged("msgs/MSG0.IDX", "MSG0.I$$")
                                .Staged("USER.DAT", "USER.$$$")
                                .Uncommitted());
    RecoveryReport report;
    ASSERT_TRUE(RecoverPendingUnit(report).ok());
    EXPECT_EQ(report.removed,
              (std::vector<std::string>{"msgs/MSG0.I$$", "USER.$$$", kJournalTempName}));
    EXPECT_FALSE(Exists("MSGS/MSG0.I$$") || Exists("USER.$$$") || Exists(kJournalTempName));
    EXPECT_EQ(Read("USER.DAT"), kOldUsers);

    Write("USER.$$$", kNewUsers);
    Write("LOG.A$$", "more\r\n");
    Write(kJournalName, JournalBytes()
                            .Replace("USER.DAT", "USER.$$$")
                            .Append("LOG.DAT", "LOG.A$$", 5)
                            .Patch("MSGS\\MSG0.IDX", 0, "INDEX")
                            .Committed());
    ASSERT_TRUE(RecoverPendingUnit(report).ok());
    EXPECT_EQ(report.finished, (std::vector<std::string>{"USER.DAT", "LOG.DAT", "MSGS\\MSG0.IDX"}));
    EXPECT_EQ(Read("USER.DAT"), kNewUsers);
    EXPECT_EQ(Read("LOG.DAT"), "log\r\nmore\r\n");
    EXPECT_EQ(Read("MSGS/MSG0.IDX"), "INDEX");
    EXPECT_EQ(ListDirectory(dir_.path()),
              (std::vector<std::string>{"LOG.DAT", "MSGS", "USER.DAT"}));
}

// The journal names the board's files, not their places on the host: a board restored to
// another directory after a crash is recovered there, and the first one is not touched.
TEST_F(PlantedJournal, ABoardCopiedElsewhereIsRecoveredWhereItLies) {
    {
        testing::FaultyFileSystem fs;
        fs.FailRenameTo("USER.DAT");  // the first step once the journal counted
        FileSet unit;
        DosFile* users = nullptr;
        ASSERT_TRUE(unit.Stage("USER.DAT", "USER.$$$", users).ok());
        ASSERT_TRUE(users->WriteAll("newest users", 12).ok());
        DosFile* log = nullptr;
        ASSERT_TRUE(unit.StageAppend("LOG.DAT", "LOG.A$$", false, log).ok());
        ASSERT_TRUE(log->WriteAll("more\r\n", 6).ok());
        ASSERT_FALSE(unit.Commit().ok());
    }
    ASSERT_TRUE(Exists(kJournalName));
    const auto original = testing::TakeSnapshot(dir_.path());
    ScratchDir copy;
    std::filesystem::copy(dir_.path(), copy.path(), std::filesystem::copy_options::recursive);
    ASSERT_EQ(chdir(copy.path().c_str()), 0);
    RecoveryReport report;
    const DosStatus s = RecoverPendingUnit(report);
    ASSERT_EQ(chdir(dir_.path().c_str()), 0);
    ASSERT_TRUE(s.ok()) << s.Describe();
    EXPECT_EQ(ReadFile(copy.File("USER.DAT")), "newest users");
    EXPECT_EQ(ReadFile(copy.File("LOG.DAT")), "log\r\nmore\r\n");
    EXPECT_FALSE(FileExists(copy.File(kJournalName)));
    EXPECT_TRUE(testing::SameSnapshot(original, testing::TakeSnapshot(dir_.path())));
    ASSERT_TRUE(RecoverPendingUnit(report).ok());  // the first board's own unit, here
    EXPECT_EQ(Read("USER.DAT"), "newest users");
}

// After a power cut the journal that named them may be lost: the temporary names of the
// passes go, and only regular files (or links, never what they lead to) inside the board.
TEST_F(PlantedJournal, LeftoverTemporaryFilesAreRemovedAndNothingElse) {
    Write("MSGS/MSG0.D$$", "staged data");
    Write("SETUP.$$$", "staged setup");
    testing::MakeDirectory(dir_.File("BBSFILES.$$$"));
    ASSERT_EQ(mkfifo(dir_.File("REGISTER.$$$").c_str(), 0644), 0);
    ASSERT_EQ(symlink(decoy_.File("DECOY.$$$").c_str(), dir_.File("APPROVED.A$$").c_str()), 0);
    const std::vector<std::string> names = {
        "USER.$$$",
        "SETUP.$$$",
        "BBSFILES.$$$",
        "REGISTER.$$$",
        "APPROVED.A$$",
        "MSGS\\MSG0.D$$",
        "MSGS\\MSG1.D$$",              // not there
        "USER.DAT",                    // no temporary name
        UpToDecoy() + "\\DECOY.$$$",   // off the board
        decoy_.path() + "/DECOY.$$$",  // a host path
        "Q:\\MSG0.D$$",                // a drive not mapped
    };
    const auto decoys = testing::TakeSnapshot(decoy_.path());
    std::vector<std::string> removed;
    ASSERT_TRUE(RemoveLeftovers(names, removed).ok());
    EXPECT_EQ(removed, (std::vector<std::string>{"USER.$$$", "SETUP.$$$", "APPROVED.A$$",
                                                 "MSGS\\MSG0.D$$"}));
    EXPECT_EQ(
        ListDirectory(dir_.path()),
        (std::vector<std::string>{"BBSFILES.$$$", "LOG.DAT", "MSGS", "REGISTER.$$$", "USER.DAT"}));
    EXPECT_EQ(ListDirectory(dir_.File("MSGS")), std::vector<std::string>{"MSG0.IDX"});
    EXPECT_TRUE(testing::SameSnapshot(decoys, testing::TakeSnapshot(decoy_.path())));
}

// Staging takes only names that recovery would take back.
TEST_F(PlantedJournal, StagingRefusesWhatRecoveryWouldRefuse) {
    struct Case {
        const char* finalName;
        const char* tempName;
        int error;
    };
    const Case cases[] = {
        {"USER.DAT", "USER.TMP", EINVAL},
        {"USER.DAT", "LOG.$$$", EINVAL},
        {"USER.DAT", "MSGS\\USER.$$$", EINVAL},
        {"Q:\\USER.DAT", "Q:\\USER.$$$", kDriveNotMapped},
    };
    for (const Case& c : cases) {
        FileSet unit;
        DosFile* out = nullptr;
        const DosStatus s = unit.Stage(c.finalName, c.tempName, out);
        EXPECT_EQ(s.error() == kDriveNotMapped || s.error() == ENOENT ? kDriveNotMapped : s.error(),
                  c.error)
            << c.finalName << " " << c.tempName << " " << s.Describe();
    }
    static const std::uint8_t kByte[] = {1};
    FileSet unit;
    EXPECT_EQ(unit.StagePatch("LOG.DAT", std::uint64_t{1} << 40, kByte).error(), EINVAL);
    EXPECT_EQ(Read("LOG.DAT"), "log\r\n");
    EXPECT_FALSE(Exists(kJournalTempName));
}

class BoardLockTest : public testing::InBoardDirectory {};

TEST_F(BoardLockTest, AnotherProcessHoldingTheLockIsNamed) {
    for (bool holderWrites : {true, false}) {
        testing::LockHolder held(dir_.File(kLockName), holderWrites);
        ASSERT_TRUE(held.held());
        BoardLock lock;
        const DosStatus s = lock.Acquire();
        EXPECT_EQ(s.error(), EWOULDBLOCK) << s.Describe();
        EXPECT_EQ(lock.holder(), held.pid());
        // A look waits for no other look, only for a run that writes.
        BoardLock look;
        EXPECT_EQ(look.AcquireForReading().ok(), !holderWrites);
    }
    BoardLock free;
    EXPECT_TRUE(free.Acquire().ok());
}

TEST_F(BoardLockTest, AFlockOnTheDirectoryHoldsUpNoRun) {
    const int held = open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
    BoardLock lock;
    EXPECT_TRUE(lock.Acquire().ok());
    close(held);
}

TEST_F(BoardLockTest, TheLockFileIsMadeOnceAndOnlyByARunThatWrites) {
    {
        BoardLock look;
        ASSERT_TRUE(look.AcquireForReading().ok());
        EXPECT_FALSE(Exists(kLockName));
    }
    {
        BoardLock run;
        ASSERT_TRUE(run.Acquire().ok());
        struct stat st;
        ASSERT_EQ(lstat(dir_.File(kLockName).c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_uid, geteuid());
        EXPECT_EQ(st.st_mode & 0022, 0u);
        // One run at a time within a process too.
        BoardLock second;
        EXPECT_EQ(second.Acquire().error(), EWOULDBLOCK);
    }
    EXPECT_TRUE(Exists(kLockName));  // never removed: a removal would race
}

TEST_F(BoardLockTest, ALockFileThatIsNoPlainFileIsRefused) {
    ScratchDir decoy;
    WriteFile(decoy.File("TARGET"), "root's file");
    ASSERT_EQ(symlink(decoy.File("TARGET").c_str(), dir_.File(kLockName).c_str()), 0);
    for (bool forWriting : {true, false}) {
        BoardLock lock;
        const DosStatus s = forWriting ? lock.Acquire() : lock.AcquireForReading();
        EXPECT_EQ(s.error(), ELOOP) << s.Describe();
    }
    EXPECT_EQ(ReadFile(decoy.File("TARGET")), "root's file");
    ASSERT_EQ(unlink(dir_.File(kLockName).c_str()), 0);
    ASSERT_EQ(mkfifo(dir_.File(kLockName).c_str(), 0644), 0);
    BoardLock lock;
    EXPECT_EQ(lock.Acquire().error(), kNotRegularFile);
}

}  // namespace
}  // namespace pellmere::platform
