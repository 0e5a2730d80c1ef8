// SPDX-License-Identifier: MIT
// A whole run stopped at every step, then `swabdeck --recover`: the board is what the run
// had committed so far, unit by unit, never a torn pair, never a leftover temporary file.
// And what guards it: one run at a time, recovery before every run, descriptors 0-2 never
// left to a data file, the message files' owners and modes kept when root runs it.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "maint/run/driver.h"
#include "platform/console.h"
#include "platform/journal.h"
#include "tests/support/board.h"
#include "tests/support/fault_loop.h"
#include "tests/support/fixed_clock.h"
#include "tests/support/lock_holder.h"
#include "tests/support/snapshot.h"

namespace pellmere::maint {
namespace {

namespace fs = std::filesystem;
using testing::RunProgram;
using testing::RunResult;
using testing::ScratchDir;

// Every file and directory under the board directory, by its path relative to it.
using Board = testing::Snapshot;

std::optional<testing::SnapshotEntry> FileOf(const Board& board, const std::string& name) {
    auto found = board.entries.find(name);
    if (found == board.entries.end()) return std::nullopt;
    return found->second;
}

using testing::Fault;
using testing::RunEnd;

// A swabdeck run in this process (for a child process), on a fixed clock, with a console
// that nobody reads; its failure, untold.
platform::DosStatus RunHere(const std::vector<std::string>& switches) {
    testing::FixedClock clock({2026, 12, 22}, {10, 0, 0, 0});
    platform::CapturedConsole console;
    std::vector<const char*> argv = {"swabdeck"};
    bool recover = false;
    for (const std::string& s : switches) {
        argv.push_back(s.c_str());
        recover = recover || s == "--recover";
    }
    return RunMaintenance(static_cast<int>(argv.size()), argv.data(), recover, console);
}

// That run in a child process in `dir`, with a power cut at the `n`-th changing call.
RunEnd RunCutAt(const std::string& dir, const std::vector<std::string>& switches, std::uint64_t n) {
    return testing::RunInChild(dir, Fault::kPowerCut, n, [&] { return RunHere(switches); });
}

// The built swabdeck in `dir`; maintenance runs see the fixed clock's day, recovery needs
// no clock.
RunResult Swabdeck(const std::string& dir, const std::vector<std::string>& arguments) {
    std::vector<std::string> argv = {testing::SwabdeckPath()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    const bool recoverOnly = arguments == std::vector<std::string>{"--recover"};
    return RunProgram(argv, dir, {{"TZ", "UTC"}}, recoverOnly ? "" : "2026-12-22 10:00:00");
}

// A scratch directory in memory where the machine has one: the fault loops flush files and
// directories thousands of times, which is slow on a disk and proves nothing more there.
class MemoryScratchDir {
  public:
    MemoryScratchDir() {
        const bool inMemory = access("/dev/shm", W_OK | X_OK) == 0;
        testing::ScopedEnv base("TMPDIR", inMemory ? "/dev/shm" : std::getenv("TMPDIR"));
        dir_ = std::make_unique<ScratchDir>();
    }
    const std::string& path() const { return dir_->path(); }
    std::string File(const std::string& name) const { return dir_->File(name); }

  private:
    std::unique_ptr<ScratchDir> dir_;
};

// A small board of every kind of file, with dates around the fixed clock's day.
void MakeSampleBoard(const std::string& dir) {
    const RunResult made = RunProgram({testing::SampleBoardPath(),
                                       dir,
                                       "--users",
                                       "14",
                                       "--message-areas",
                                       "3",
                                       "--messages-per-area",
                                       "9",
                                       "--max-text",
                                       "1200",
                                       "--registrations",
                                       "12",
                                       "--file-lines",
                                       "14",
                                       "--file-areas",
                                       "2",
                                       "--files-per-area",
                                       "4",
                                       "--date",
                                       "2026-12-22"},
                                      dir);
    ASSERT_EQ(made.exitCode, 0) << made.err;
}

struct WholeRunCase {
    const char* name;
    std::vector<std::string> switches;  // in the order the passes run
    // Files that one unit changes together: after any fault and recovery they all stand as
    // one of the reference boards left them.
    std::vector<testing::Unit> groups;
};

void PrintTo(const WholeRunCase& c, std::ostream* out) {
    *out << c.name;
}

// Each run and fault kind is a test of its own, so that they can run side by side.
class WholeRunFaultTest : public ::testing::TestWithParam<std::tuple<WholeRunCase, Fault>> {
  protected:
    void SetUp() override {
        MakeSampleBoard(dir_.path());
        old_ = testing::TakeSnapshot(dir_.path());
        // The boards the run leaves after each of its passes, and the one it leaves at its
        // normal end, SETUP.DAT written back.
        const std::vector<std::string>& switches = Case().switches;
        references_.push_back(old_);
        for (std::size_t k = 1; k <= switches.size(); ++k) {
            testing::RestoreSnapshot(dir_.path(), old_);
            ASSERT_EQ(
                testing::RunInChild(dir_.path(),
                                    [&] {
                                        return RunHere({switches.begin(), switches.begin() + k});
                                    }),
                RunEnd::kDone);
            Board after = testing::TakeSnapshot(dir_.path());
            after.entries["SETUP.DAT"] = old_.entries.at("SETUP.DAT");
            references_.push_back(after);
        }
        fresh_ = testing::TakeSnapshot(dir_.path());
        references_.push_back(fresh_);
        ASSERT_NE(fresh_, old_);
    }

    const WholeRunCase& Case() const { return std::get<0>(GetParam()); }

    MemoryScratchDir dir_;
    Board old_;
    Board fresh_;
    std::vector<Board> references_;
};

// Every kind of fault, the cut that loses what was not flushed too (a run that met none is
// cut right after its end, and recovery must give the new board). After every stop: a run
// that ended with success left every file new; otherwise recovery leaves every file as the
// run left it after some pass or the next one (a pass may commit in several units), every
// group whole from one reference, no file that none of them has. Recovery of a stop that
// left a new journal is itself stopped at each of its steps, then run again, and gives what
// it gave in one go; and run once more, recovery says it found nothing left and changes
// nothing.
TEST_P(WholeRunFaultTest, AtEveryStepThenRecoveryTwice) {
    testing::FaultLoop loop;
    loop.directory = dir_.path();
    loop.stages = references_;
    loop.units = Case().groups;
    loop.pass = [&] { return RunHere(Case().switches); };
    loop.recover = [&](bool again) {
        const RunResult result = Swabdeck(dir_.path(), {"--recover"});
        if (result.exitCode != 0)
            return platform::DosStatus::Stop("recovery ended with " +
                                             std::to_string(result.exitCode) + ": " + result.err);
        if (again && result.err.find("Nothing to recover") == std::string::npos)
            return platform::DosStatus::Stop("the second recovery found work: " + result.err);
        return platform::DosStatus::Ok();
    };
    loop.recoverInChild = [] { return RunHere({"--recover"}); };
    loop.faults = {std::get<1>(GetParam())};
    loop.mostCalls = 2000;
    testing::ExpectAllOrNothing(loop);
}

const WholeRunCase kWholeRuns[] = {
    {"EveryPass",
     {"/A", "/U", "/M", "/F", "/X"},
     {{"REGISTER.DAT", "REGISTER.IDX", "APPROVED.DAT"},
      {"USER.DAT", "MAINTLOG.DAT"},
      {"USER.DAT", "MSGS/"},
      {"BBSFILES.DAT", "BBSFILES.IDX"}}},
};

std::string WholeRunName(const ::testing::TestParamInfo<std::tuple<WholeRunCase, Fault>>& info) {
    return std::string(std::get<0>(info.param).name) + "_" +
           testing::FaultName(std::get<1>(info.param));
}

INSTANTIATE_TEST_SUITE_P(Runs, WholeRunFaultTest,
                         ::testing::Combine(::testing::ValuesIn(kWholeRuns),
                                            ::testing::ValuesIn(testing::kEveryFault)),
                         WholeRunName);

class Guards : public ::testing::Test {
  protected:
    void SetUp() override {
        MakeSampleBoard(dir_.path());
        old_ = testing::TakeSnapshot(dir_.path());
    }
    ScratchDir dir_;
    Board old_;
};

TEST_F(Guards, RecoverWithNothingPendingTouchesNothing) {
    const Board before = testing::TakeSnapshot(dir_.path());
    const RunResult result = Swabdeck(dir_.path(), {"--recover"});
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_NE(result.err.find("\nNothing to recover: no run was left unfinished\n"),
              std::string::npos)
        << result.err;
    EXPECT_TRUE(testing::SameSnapshot(before, testing::TakeSnapshot(dir_.path())));

    // Recovery needs no setup file: it is what a crash may have left half done.
    ScratchDir empty;
    EXPECT_EQ(Swabdeck(empty.path(), {"--recover"}).exitCode, 0);
    EXPECT_TRUE(testing::ListDirectory(empty.path()).empty());
}

TEST_F(Guards, RecoveryThatCannotReadTheJournalSaysWhy) {
    testing::MakeDirectory(dir_.File("SWABDECK.JNL"));
    const Board before = testing::TakeSnapshot(dir_.path());
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"--recover"}, {"/M"}}) {
        const RunResult result = Swabdeck(dir_.path(), arguments);
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_NE(result.err.find("\nUnable to recover the unfinished run: SWABDECK.JNL: Is a "
                                  "directory\n"),
                  std::string::npos)
            << result.err;
        EXPECT_TRUE(testing::SameSnapshot(before, testing::TakeSnapshot(dir_.path())));
    }
}

TEST_F(Guards, SecondRunEndsAtOnceAndTouchesNothing) {
    // What a stopped run leaves: a journal being written and a staged file.
    testing::WriteFile(dir_.File("SWABDECK.J$$"), "torn");
    testing::WriteFile(dir_.File("USER.$$$"), "staged");
    const Board before = testing::TakeSnapshot(dir_.path());
    {
        testing::LockHolder held(dir_.File("SWABDECK.LCK"));
        ASSERT_TRUE(held.held());
        for (const std::vector<std::string>& arguments :
             {std::vector<std::string>{"/A", "/U", "/M", "/F", "/X"}, {"--recover"}}) {
            const RunResult result = Swabdeck(dir_.path(), arguments);
            EXPECT_EQ(result.exitCode, 1);
            EXPECT_NE(result.err.find("\nAnother SWABDECK run is working on this board (process " +
                                      std::to_string(held.pid()) + "); nothing was changed\n"),
                      std::string::npos)
                << result.err;
            EXPECT_TRUE(testing::SameSnapshot(before, testing::TakeSnapshot(dir_.path())));
        }
    }
    // The lock went with its holder. The journal being written is torn, so it names no
    // staged file, but USER.$$$ is a name only a run stages: with the lock held, nothing
    // else can own it.
    const RunResult result = Swabdeck(dir_.path(), {"--recover"});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_NE(result.err.find("Recovery: removed the files of a run that did not finish: "
                              "SWABDECK.J$$, USER.$$$\n"),
              std::string::npos)
        << result.err;
    EXPECT_FALSE(testing::FileExists(dir_.File("SWABDECK.J$$")));
    EXPECT_FALSE(testing::FileExists(dir_.File("USER.$$$")));
}

// Anyone who can read the board's directory can flock it; that holds up no run.
TEST_F(Guards, ALockOnTheBoardDirectoryBlocksNothing) {
    const int held = open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"--recover"}, {"--check"}, {"/Z"}}) {
        const RunResult result = Swabdeck(dir_.path(), arguments);
        EXPECT_EQ(result.err.find("Another SWABDECK run"), std::string::npos) << result.err;
        // (The check's own verdict on this board is another matter.)
        if (arguments[0] != "--check") {
            EXPECT_EQ(result.exitCode, 0) << result.err;
        }
    }
    close(held);
}

// A journal planted by whoever can write the board's directory names a file outside it:
// the run ends with the name and the reason, and neither the board nor the file changes.
TEST_F(Guards, APlantedJournalEndsTheRunAndTouchesNothing) {
    ScratchDir decoy;
    testing::WriteFile(decoy.File("DECOY.DAT"), "root's file");
    testing::WriteFile(decoy.File("DECOY.$$$"), "the attacker's text");
    const std::string host = decoy.File("DECOY.DAT");
    std::vector<std::uint8_t> bytes;
    platform::journal::Step step;
    step.finalName = host;
    step.partner = "DECOY.$$$";
    platform::journal::AddStepRecord(bytes, step);
    platform::journal::AddCommitRecord(bytes, bytes.size(),
                                       platform::journal::Crc32(0, bytes.data(), bytes.size()));
    testing::WriteFile(dir_.File("SWABDECK.JNL"), std::string(bytes.begin(), bytes.end()));
    const Board before = testing::TakeSnapshot(dir_.path());
    const Board decoys = testing::TakeSnapshot(decoy.path());
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"--recover"}, {"/Z"}}) {
        const RunResult result = Swabdeck(dir_.path(), arguments);
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_NE(result.err.find("\nUnable to recover the unfinished run: " + host +
                                  ": leads outside the board\n"),
                  std::string::npos)
            << result.err;
        EXPECT_TRUE(testing::SameSnapshot(before, testing::TakeSnapshot(dir_.path())));
        EXPECT_TRUE(testing::SameSnapshot(decoys, testing::TakeSnapshot(decoy.path())));
    }
}

// A run stopped once its unit had counted, and then one byte of the journal flipped: the run
// after it must not take the journal for one that never counted and throw the staged files
// away; it ends with the reason and leaves everything for the sysop.
TEST_F(Guards, AGarbledCommittedJournalKeepsTheStagedFiles) {
    bool found = false;
    for (std::uint64_t n = 1; n < 2000 && !found; ++n) {
        testing::RestoreSnapshot(dir_.path(), old_);
        if (RunCutAt(dir_.path(), {"/A"}, n) == RunEnd::kDone) break;
        found = testing::FileExists(dir_.File("SWABDECK.JNL"));
    }
    ASSERT_TRUE(found) << "no step left a committed journal";
    std::string journal = testing::ReadFile(dir_.File("SWABDECK.JNL"));
    journal[journal.size() / 2] ^= 0x20;
    testing::WriteFile(dir_.File("SWABDECK.JNL"), journal);
    const Board stopped = testing::TakeSnapshot(dir_.path());
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"--recover"}, {"/A"}}) {
        const RunResult result = Swabdeck(dir_.path(), arguments);
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_NE(result.err.find("\nUnable to recover the unfinished run: SWABDECK.JNL: damaged "
                                  "journal\n"),
                  std::string::npos)
            << result.err;
        EXPECT_TRUE(testing::SameSnapshot(stopped, testing::TakeSnapshot(dir_.path())));
    }
}

// A power cut can lose the journal that named the staged files: recovery knows every name
// the passes stage, in the board's home and under the message path, and removes them.
TEST_F(Guards, RecoveryRemovesTheTemporaryFilesAPowerCutLeft) {
    const char* const left[] = {"USER.$$$",  "REGISTER.I$$",  "BBSFILES.$$$",
                                "SETUP.$$$", "MSGS/MSG3.I$$", "MSGS/MSG3.D$$"};
    for (const char* name : left) testing::WriteFile(dir_.File(name), "staged");
    const RunResult result = Swabdeck(dir_.path(), {"--recover"});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_NE(result.err.find("Recovery: removed the files of a run that did not finish: "
                              "USER.$$$, REGISTER.I$$, BBSFILES.$$$, SETUP.$$$, MSGS\\MSG3.I$$, "
                              "MSGS\\MSG3.D$$\n"),
              std::string::npos)
        << result.err;
    EXPECT_TRUE(testing::SameSnapshot(old_, testing::TakeSnapshot(dir_.path())));

    // Without a setup file the message path is not known: the home's go, and it says so.
    for (const char* name : left) testing::WriteFile(dir_.File(name), "staged");
    ASSERT_EQ(unlink(dir_.File("SETUP.DAT").c_str()), 0);
    const RunResult blind = Swabdeck(dir_.path(), {"--recover"});
    EXPECT_EQ(blind.exitCode, 0) << blind.err;
    EXPECT_NE(blind.err.find("SETUP.DAT could not be read; the message areas' temporary files "
                             "were not looked for"),
              std::string::npos)
        << blind.err;
    EXPECT_FALSE(testing::FileExists(dir_.File("USER.$$$")));
    EXPECT_TRUE(testing::FileExists(dir_.File("MSGS/MSG3.I$$")));

    // A setup file that is there but cannot be read: finding nothing in the home is not
    // "nothing to recover".
    testing::MakeDirectory(dir_.File("SETUP.DAT"));
    const RunResult unread = Swabdeck(dir_.path(), {"--recover"});
    EXPECT_EQ(unread.exitCode, 0) << unread.err;
    EXPECT_NE(unread.err.find("SETUP.DAT could not be read"), std::string::npos) << unread.err;
    EXPECT_EQ(unread.err.find("Nothing to recover"), std::string::npos) << unread.err;
}

TEST_F(Guards, EveryRunRecoversFirst) {
    // A run stopped once its first unit had counted and before it was in place: the run
    // after it must give what recovery and then that run give.
    const std::vector<std::string> switches = {"/M", "/X"};
    const Board old = testing::TakeSnapshot(dir_.path());
    bool found = false;
    for (std::uint64_t n = 1; n < 2000 && !found; ++n) {
        testing::RestoreSnapshot(dir_.path(), old);
        if (RunCutAt(dir_.path(), switches, n) == RunEnd::kDone) break;
        found = testing::FileExists(dir_.File("SWABDECK.JNL"));
    }
    ASSERT_TRUE(found) << "no step left a committed journal";
    const Board stopped = testing::TakeSnapshot(dir_.path());

    const RunResult direct = Swabdeck(dir_.path(), switches);
    ASSERT_EQ(direct.exitCode, 0) << direct.err;
    EXPECT_NE(direct.err.find("Recovery: put the unfinished run's changes in place: "),
              std::string::npos)
        << direct.err;
    const Board afterDirect = testing::TakeSnapshot(dir_.path());

    testing::RestoreSnapshot(dir_.path(), stopped);
    ASSERT_EQ(Swabdeck(dir_.path(), {"--recover"}).exitCode, 0);
    ASSERT_EQ(Swabdeck(dir_.path(), switches).exitCode, 0);
    EXPECT_TRUE(testing::SameSnapshot(afterDirect, testing::TakeSnapshot(dir_.path())));
}

// A run cut off while it staged its files leaves them for recovery, which names them as
// the board names its files, not by the board's path on the host.
TEST_F(Guards, RecoveryNamesTheStagedFilesItRemovesInsideTheBoard) {
    const Board old = testing::TakeSnapshot(dir_.path());
    bool staged = false;
    for (std::uint64_t n = 1; n < 2000 && !staged; ++n) {
        testing::RestoreSnapshot(dir_.path(), old);
        if (RunCutAt(dir_.path(), {"/U"}, n) == RunEnd::kDone) break;
        staged = testing::FileExists(dir_.File("USER.$$$")) &&
                 testing::FileExists(dir_.File("SWABDECK.J$$"));
    }
    ASSERT_TRUE(staged) << "no step left a staged USER.$$$";
    const RunResult result = Swabdeck(dir_.path(), {"--recover"});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_NE(result.err.find("Recovery: removed the files of a run that did not finish: "
                              "USER.$$$"),
              std::string::npos)
        << result.err;
    EXPECT_EQ(result.err.find(dir_.path()), std::string::npos) << result.err;
    EXPECT_TRUE(testing::SameSnapshot(old, testing::TakeSnapshot(dir_.path())));
}

TEST_F(Guards, ClosedStandardDescriptorsTakeNoDataFile) {
    const std::string setup = testing::ReadFile(dir_.File("SETUP.DAT"));
    ScratchDir same;
    MakeSampleBoard(same.path());
    // Standard error alone closed, then all three (as "2>&-" and "<&- >&- 2>&-" leave them).
    for (const std::vector<int>& closedHandles : {std::vector<int>{2}, std::vector<int>{0, 1, 2}}) {
        const RunResult closed = RunProgram({testing::SwabdeckPath(), "/A", "/U"}, dir_.path(),
                                            {{"TZ", "UTC"}}, "2026-12-22 10:00:00", closedHandles);
        EXPECT_EQ(closed.exitCode, 0) << closedHandles.size();
        EXPECT_EQ(testing::ReadFile(dir_.File("SETUP.DAT")).size(), setup.size())
            << closedHandles.size();
        // The lock file is the first file a run opens: it would take descriptor 2, and the
        // console's text with it.
        EXPECT_EQ(testing::ReadFile(dir_.File("SWABDECK.LCK")), "") << closedHandles.size();
    }
    // The same runs with the descriptors open leave the same board.
    for (int run = 0; run < 2; ++run) ASSERT_EQ(Swabdeck(same.path(), {"/A", "/U"}).exitCode, 0);
    EXPECT_TRUE(testing::SameSnapshot(testing::TakeSnapshot(dir_.path()),
                                      testing::TakeSnapshot(same.path())));
}

// The helper threads (the listings read ahead, the recount side by side, the early
// flushes) change nothing but the time: with PELLMERE_THREADS=1 a whole run leaves the
// same files and shows the same console as with every processor.
TEST_F(Guards, OneThreadGivesTheSameRunAsMany) {
    ScratchDir single;
    MakeSampleBoard(single.path());
    const std::vector<std::string> argv = {testing::SwabdeckPath(), "/A", "/U", "/M", "/F", "/X"};
    const RunResult many = RunProgram(argv, dir_.path(), {{"TZ", "UTC"}}, "2026-12-22 10:00:00");
    const RunResult one = RunProgram(
        argv, single.path(), {{"TZ", "UTC"}, {"PELLMERE_THREADS", "1"}}, "2026-12-22 10:00:00");
    ASSERT_EQ(many.exitCode, 0) << many.err;
    ASSERT_EQ(one.exitCode, 0) << one.err;
    EXPECT_EQ(one.err, many.err);
    EXPECT_TRUE(testing::SameSnapshot(testing::TakeSnapshot(single.path()),
                                      testing::TakeSnapshot(dir_.path())));
}

// The other passes are checked on their own files beside the refusal of special files;
// here the message purge and the recount, which replace every area's files and USER.DAT.
TEST_F(Guards, RunAsRootKeepsTheMessageFilesOwnersAndModes) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give files to another owner";
    struct Kept {
        unsigned owner, group, mode;
    };
    std::map<std::string, Kept> before;
    unsigned i = 0;
    for (const auto& entry : fs::recursive_directory_iterator(dir_.path())) {
        if (!entry.is_regular_file()) continue;
        const std::string path = entry.path().string();
        const Kept kept{1234, 5678 + i % 2, i % 3 == 0 ? 0640u : i % 3 == 1 ? 0660u : 0604u};
        ++i;
        ASSERT_EQ(chown(path.c_str(), kept.owner, kept.group), 0);
        ASSERT_EQ(chmod(path.c_str(), kept.mode), 0);
        before[path] = kept;
    }

    const RunResult result = Swabdeck(dir_.path(), {"/M", "/X"});
    ASSERT_EQ(result.exitCode, 0) << result.err;

    const Board after = testing::TakeSnapshot(dir_.path());
    for (const char* name : {"USER.DAT", "MSGS/MSG0.IDX", "MSGS/MSG0.DAT", "SETUP.DAT"})
        EXPECT_NE(FileOf(after, name), FileOf(old_, name)) << name << " was not replaced";
    for (const auto& [path, kept] : before) {
        struct stat st;
        ASSERT_EQ(lstat(path.c_str(), &st), 0) << path;
        EXPECT_EQ(st.st_uid, kept.owner) << path;
        EXPECT_EQ(st.st_gid, kept.group) << path;
        EXPECT_EQ(st.st_mode & 07777, kept.mode) << path;
    }
}

}  // namespace
}  // namespace pellmere::maint
