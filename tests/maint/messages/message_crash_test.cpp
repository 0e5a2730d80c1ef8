// A power cut at every step of /M and of the recount: each call that changes the disk in
// turn fails, with every later one, as when the machine stops there. After recovery each
// area is wholly old or wholly new (index and data together), USER.DAT holds the
// renumbered pointers of exactly the areas that are new, nothing temporary is left, and a
// run that met the fault never ended with success unless everything was new.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "maint/messages/message_passes.h"
#include "maint/messages/pending_tasks.h"
#include "maint/run/driver.h"
#include "platform/file_set.h"
#include "tests/maint/messages/message_fixture.h"
#include "tests/support/faulty_file_system.h"

namespace pellmere::maint {
namespace {

using testing::Block;
using testing::DataFile;
using testing::FaultyFileSystem;
using testing::IndexRecord;
using testing::InProcessBoard;
using testing::SampleText;

constexpr unsigned kAreas[] = {0, 4, 9};
constexpr int kFaultMetButSucceeded = 2;

std::string Name(unsigned area, const char* extension) {
    return "MSG" + std::to_string(area) + "." + extension;
}

// Six messages, the second and fifth deleted, each with a chain of two 1-unit blocks, so
// that the purge changes the index, the blocks and the numbering.
void WriteArea(InProcessBoard& board, unsigned area) {
    std::string index;
    DataFile data;
    for (unsigned r = 0; r < 6; ++r) {
        const auto tag = static_cast<std::uint8_t>(area * 10 + r);
        index += IndexRecord(r == 1 || r == 4 ? 0 : 1, r > 1 ? r - 2 : 0, 1 + 2 * r, tag);
        data.At(1 + 2 * r, Block(1, 2 + 2 * r, SampleText(122, tag)));
        data.At(2 + 2 * r, Block(1, 0, SampleText(60, tag + 1)));
    }
    board.Write(Name(area, "IDX"), index);
    board.Write(Name(area, "DAT"), data.bytes());
}

// Users whose pointers of every area run through the old message numbers.
void WriteUsers(InProcessBoard& board) {
    std::string users(23 * user::kRecordSize + 17, '\0');
    for (std::size_t i = 0; i < users.size(); ++i) users[i] = static_cast<char>(i * 13 + 1);
    for (unsigned u = 0; u < 23; ++u)
        for (unsigned area : kAreas)
            testing::PutU16At(users, u * user::kRecordSize + user::LastReadOffset(area),
                              static_cast<std::uint16_t>((u + area) % 8));
    board.Write("USER.DAT", users);
}

// Runs `work` in a child process and gives its exit code; the child's console is quiet.
int InChild(InProcessBoard& board, const std::function<int()>& work) {
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t child = fork();
    if (child == 0) {
        platform::CapturedConsole quiet;
        board.run.console = &quiet;
        _exit(work());
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// What every run does first: finish or undo the unit a failure left behind, then the
// last-read work the journal still holds.
int Recover(InProcessBoard& board) {
    return InChild(board, [&] {
        RecoverUnfinishedRun(board.run, false);
        return 0;
    });
}

struct Snapshot {
    std::map<std::string, std::string> files;  // every file of the board directory
};

Snapshot Take(const InProcessBoard& board, const std::string& dir) {
    Snapshot s;
    for (const std::string& name : testing::ListDirectory(dir)) s.files[name] = board.Read(name);
    return s;
}

// USER.DAT with the last-read words of the areas in `fresh` taken from `after`, the rest
// from `before`.
std::string UsersFor(const std::string& before, const std::string& after,
                     const std::vector<unsigned>& fresh) {
    std::string users = before;
    for (std::size_t at = 0; at + user::kRecordSize <= users.size(); at += user::kRecordSize)
        for (unsigned area : fresh)
            users.replace(at + user::LastReadOffset(area), 2,
                          after.substr(at + user::LastReadOffset(area), 2));
    return users;
}

class MessageCrashFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        for (unsigned area : kAreas) {
            WriteArea(board_, area);
            board_.SetFlag(area, 0x80);
        }
        WriteUsers(board_);
        dir_ = board_.File("");
        old_ = Take(board_, dir_);
    }

    // Puts the board back as it was before the run.
    void Restore() {
        for (const std::string& name : testing::ListDirectory(dir_))
            if (old_.files.count(name) == 0) std::remove(board_.File(name).c_str());
        for (const auto& [name, bytes] : old_.files) board_.Write(name, bytes);
    }

    InProcessBoard board_;
    std::string dir_;
    Snapshot old_;
};

// How a changing call fails: as at a power cut (it and every later one), or alone (the
// run goes on and has to clean up after it).
enum class Fault { kPowerCut, kOneCall };

void PlanFault(FaultyFileSystem& fs, Fault fault, std::uint64_t n) {
    if (fault == Fault::kPowerCut) {
        fs.FailChangingCallsFrom(n);
    } else {
        fs.FailChangingCallAt(n);
    }
}

class MessageCrashTest : public MessageCrashFixture, public ::testing::WithParamInterface<Fault> {};

TEST_P(MessageCrashTest, PurgeAtAnyStepLosesNothingAndTearsNoArea) {
    // Two areas to a batch: the three areas take two batch commits and USER.DAT a third.
    const PurgeBatchLimits limits{std::uint64_t{1} << 30, 2};
    ASSERT_EQ(InChild(board_,
                      [&] {
                          MessagePurge(board_.run, limits);
                          return 0;
                      }),
              0);
    const Snapshot fresh = Take(board_, dir_);
    ASSERT_EQ(fresh.files.size(), old_.files.size());
    ASSERT_NE(fresh.files.at("USER.DAT"), old_.files.at("USER.DAT"));

    std::set<std::size_t> newAreaCounts;  // how many areas were new after each fault
    for (std::uint64_t failFrom = 1;; ++failFrom) {
        SCOPED_TRACE("fault at changing call " + std::to_string(failFrom));
        Restore();
        const int code = InChild(board_, [&] {
            FaultyFileSystem fs;
            PlanFault(fs, GetParam(), failFrom);
            MessagePurge(board_.run, limits);
            return fs.faultMet() ? kFaultMetButSucceeded : 0;
        });
        ASSERT_TRUE(code == 0 || code == 1 || code == kFaultMetButSucceeded) << code;
        ASSERT_EQ(Recover(board_), 0);
        const Snapshot once = Take(board_, dir_);
        // Recovery run again finds nothing more to do.
        ASSERT_EQ(Recover(board_), 0);
        ASSERT_TRUE(Take(board_, dir_).files == once.files) << "recovery changed more";

        ASSERT_EQ(testing::ListDirectory(dir_).size(), old_.files.size())
            << "a temporary or journal file was left";
        std::vector<unsigned> newAreas;
        for (unsigned area : kAreas) {
            const std::string index = once.files.at(Name(area, "IDX"));
            const std::string data = once.files.at(Name(area, "DAT"));
            const bool isOld = index == old_.files.at(Name(area, "IDX")) &&
                               data == old_.files.at(Name(area, "DAT"));
            const bool isNew = index == fresh.files.at(Name(area, "IDX")) &&
                               data == fresh.files.at(Name(area, "DAT"));
            ASSERT_TRUE(isOld || isNew) << "area " << area << " is torn";
            if (isNew) newAreas.push_back(area);
        }
        newAreaCounts.insert(newAreas.size());
        EXPECT_TRUE(once.files.at("USER.DAT") ==
                    UsersFor(old_.files.at("USER.DAT"), fresh.files.at("USER.DAT"), newAreas))
            << "USER.DAT does not hold the pointers of exactly the new areas";
        if (code != 1) {
            EXPECT_TRUE(once.files == fresh.files)
                << "a run that ended with success left old files";
        }
        if (code == 0) break;
        ASSERT_LT(failFrom, 1000u);
    }
    if (GetParam() == Fault::kPowerCut) {
        // Faults fell before the first batch, between the batches and after both.
        EXPECT_EQ(newAreaCounts, (std::set<std::size_t>{0, 2, 3}));
    }
}

TEST_P(MessageCrashTest, RecountAtAnyStepIsAllOrNothing) {
    // Area 9 has no files yet: the recount creates them in the same unit.
    std::remove(board_.File(Name(9, "IDX")).c_str());
    std::remove(board_.File(Name(9, "DAT")).c_str());
    old_ = Take(board_, dir_);
    ASSERT_EQ(InChild(board_,
                      [&] {
                          MessageRecount(board_.run);
                          return 0;
                      }),
              0);
    const Snapshot fresh = Take(board_, dir_);
    ASSERT_EQ(fresh.files.at(Name(9, "DAT")), testing::ExpectedHeader(0, 1, 0));

    for (std::uint64_t failFrom = 1;; ++failFrom) {
        SCOPED_TRACE("fault at changing call " + std::to_string(failFrom));
        Restore();
        const int code = InChild(board_, [&] {
            FaultyFileSystem fs;
            PlanFault(fs, GetParam(), failFrom);
            MessageRecount(board_.run);
            return fs.faultMet() ? kFaultMetButSucceeded : 0;
        });
        ASSERT_TRUE(code == 0 || code == 1 || code == kFaultMetButSucceeded) << code;
        ASSERT_EQ(Recover(board_), 0);
        const Snapshot once = Take(board_, dir_);
        ASSERT_EQ(Recover(board_), 0);
        ASSERT_TRUE(Take(board_, dir_).files == once.files) << "recovery changed more";
        ASSERT_TRUE(once.files == old_.files || once.files == fresh.files)
            << "the recount's headers were applied in part";
        if (code != 1) {
            EXPECT_TRUE(once.files == fresh.files)
                << "a run that ended with success left old files";
        }
        if (code == 0) break;
        ASSERT_LT(failFrom, 1000u);
    }
}

INSTANTIATE_TEST_SUITE_P(Faults, MessageCrashTest,
                         ::testing::Values(Fault::kPowerCut, Fault::kOneCall),
                         [](const auto& info) {
                             return info.param == Fault::kPowerCut ? "PowerCut" : "OneFailedCall";
                         });

}  // namespace
}  // namespace pellmere::maint
