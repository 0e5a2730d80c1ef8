// SPDX-License-Identifier: MIT
// A fault at every step of /M and of the recount: each call that changes the disk in turn
// fails, alone or with every later one (as when the machine stops there), and in one unit
// every look-up and read as well. After recovery each area is wholly old or wholly new
// (index and data together), USER.DAT holds the renumbered pointers of exactly the areas
// that are new, nothing temporary is left, recovery run again changes nothing, and a run
// that met the fault never ended with success unless everything was new.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "maint/messages/message_passes.h"
#include "maint/messages/pending_tasks.h"
#include "maint/run/driver.h"
#include "platform/file_set.h"
#include "tests/maint/messages/message_fixture.h"
#include "tests/support/fault_loop.h"
#include "tests/support/faulty_file_system.h"
#include "tests/support/snapshot.h"

namespace pellmere::maint {
namespace {

using testing::Block;
using testing::DataFile;
using testing::FaultyFileSystem;
using testing::IndexRecord;
using testing::SameSnapshot;
using testing::SampleText;
using testing::Snapshot;
using testing::TakeSnapshot;

constexpr unsigned kAreas[] = {0, 4, 9};
constexpr int kFaultMetButSucceeded = 2;

std::string Name(unsigned area, const char* extension) {
    return "MSG" + std::to_string(area) + "." + extension;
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

// Three flagged areas, and users whose pointers of every area run through the old message
// numbers.
class MessageCrashFixture : public testing::MessagePassTest {
  protected:
    void SetUp() override {
        MessagePassTest::SetUp();
        for (unsigned area : kAreas) {
            WriteArea(area);
            SetFlag(area, 0x80);
        }
        std::string users(23 * user::kRecordSize + 17, '\0');
        for (std::size_t i = 0; i < users.size(); ++i) users[i] = static_cast<char>(i * 13 + 1);
        for (unsigned u = 0; u < 23; ++u)
            for (unsigned area : kAreas)
                testing::PutU16At(users, u * user::kRecordSize + user::LastReadOffset(area),
                                  static_cast<std::uint16_t>((u + area) % 8));
        Write("USER.DAT", users);
        old_ = TakeSnapshot(dir_.path());
    }

    // Six messages, the second and fifth deleted, each with a chain of two 1-unit blocks, so
    // that the purge changes the index, the blocks and the numbering.
    void WriteArea(unsigned area) {
        std::string index;
        DataFile data;
        for (unsigned r = 0; r < 6; ++r) {
            const auto tag = static_cast<std::uint8_t>(area * 10 + r);
            index += IndexRecord(r == 1 || r == 4 ? 0 : 1, r > 1 ? r - 2 : 0, 1 + 2 * r, tag);
            data.At(1 + 2 * r, Block(1, 2 + 2 * r, SampleText(122, tag)));
            data.At(2 + 2 * r, Block(1, 0, SampleText(60, tag + 1)));
        }
        Write(Name(area, "IDX"), index);
        Write(Name(area, "DAT"), data.bytes());
    }

    // Runs `work` in a child process and gives its exit code; the child's console is quiet.
    int InChild(const std::function<int()>& work) {
        std::fflush(stdout);
        std::fflush(stderr);
        const pid_t child = fork();
        if (child == 0) {
            platform::CapturedConsole quiet;
            run_.console = &quiet;
            _exit(work());
        }
        int status = 0;
        if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
        return WEXITSTATUS(status);
    }

    // What every run does first: finish or undo the unit a failure left behind, then the
    // last-read work the journal still holds.
    int Recover() {
        return InChild([&] { return RecoverUnfinishedRun(run_, false).ok() ? 0 : 1; });
    }

    // Recovery as the fault loop runs it after a failed run: it ends with 0, and run again
    // it finds nothing more to do.
    platform::DosStatus RecoverTwice() {
        if (Recover() != 0) return platform::DosStatus::Failure(EIO, "recovery");
        const Snapshot once = TakeSnapshot(dir_.path());
        if (Recover() != 0) return platform::DosStatus::Failure(EIO, "second recovery");
        EXPECT_TRUE(SameSnapshot(once, TakeSnapshot(dir_.path()))) << "recovery changed more";
        return platform::DosStatus::Ok();
    }

    // A whole run of `pass` without a fault: the board it leaves, after which recovery
    // finds nothing to do.
    Snapshot CleanRun(const std::function<platform::DosStatus()>& pass) {
        EXPECT_EQ(InChild([&] { return pass().ok() ? 0 : 1; }), 0);
        const Snapshot fresh = TakeSnapshot(dir_.path());
        EXPECT_EQ(Recover(), 0);
        EXPECT_TRUE(SameSnapshot(fresh, TakeSnapshot(dir_.path())))
            << "recovery after a clean run changed the board";
        testing::RestoreSnapshot(dir_.path(), old_);
        return fresh;
    }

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
    const Snapshot fresh = CleanRun([&] { return MessagePurge(run_, limits); });
    ASSERT_EQ(fresh.entries.size(), old_.entries.size());
    ASSERT_NE(fresh.Bytes("USER.DAT"), old_.Bytes("USER.DAT"));

    std::set<std::size_t> newAreaCounts;  // how many areas were new after each fault
    for (std::uint64_t failFrom = 1;; ++failFrom) {
        SCOPED_TRACE("fault at changing call " + std::to_string(failFrom));
        testing::RestoreSnapshot(dir_.path(), old_);
        const int code = InChild([&] {
            FaultyFileSystem fs;
            PlanFault(fs, GetParam(), failFrom);
            if (!MessagePurge(run_, limits).ok()) return 1;
            return fs.faultMet() ? kFaultMetButSucceeded : 0;
        });
        ASSERT_TRUE(code == 0 || code == 1 || code == kFaultMetButSucceeded) << code;
        ASSERT_TRUE(RecoverTwice().ok());
        const Snapshot once = TakeSnapshot(dir_.path());

        ASSERT_EQ(once.entries.size(), old_.entries.size())
            << "a temporary or journal file was left: " << ::testing::PrintToString(once);
        std::vector<unsigned> newAreas;
        for (unsigned area : kAreas) {
            const std::string& index = once.Bytes(Name(area, "IDX"));
            const std::string& data = once.Bytes(Name(area, "DAT"));
            const bool isOld =
                index == old_.Bytes(Name(area, "IDX")) && data == old_.Bytes(Name(area, "DAT"));
            const bool isNew =
                index == fresh.Bytes(Name(area, "IDX")) && data == fresh.Bytes(Name(area, "DAT"));
            ASSERT_TRUE(isOld || isNew) << "area " << area << " is torn";
            if (isNew) newAreas.push_back(area);
        }
        newAreaCounts.insert(newAreas.size());
        EXPECT_TRUE(once.Bytes("USER.DAT") ==
                    UsersFor(old_.Bytes("USER.DAT"), fresh.Bytes("USER.DAT"), newAreas))
            << "USER.DAT does not hold the pointers of exactly the new areas";
        if (code != 1) {
            EXPECT_TRUE(SameSnapshot(fresh, once))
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

INSTANTIATE_TEST_SUITE_P(Faults, MessageCrashTest,
                         ::testing::Values(Fault::kPowerCut, Fault::kOneCall),
                         [](const auto& info) {
                             return info.param == Fault::kPowerCut ? "PowerCut" : "OneFailedCall";
                         });

// The recount and a purge in one batch each commit one unit: the shared fault loop runs
// them with every kind of fault, and recovery (run twice) leaves all old or all new.
using MessageCrashUnit = MessageCrashFixture;

TEST_F(MessageCrashUnit, RecountAtAnyFaultIsAllOrNothing) {
    // Area 9 has no files yet: the recount creates them in the same unit.
    std::remove(Name(9, "IDX").c_str());
    std::remove(Name(9, "DAT").c_str());
    old_ = TakeSnapshot(dir_.path());
    const Snapshot fresh = CleanRun([&] { return MessageRecount(run_); });
    ASSERT_EQ(fresh.Bytes(Name(9, "DAT")), testing::ExpectedHeader(0, 1, 0));
    testing::ExpectAllOrNothing(
        dir_.path(), {{old_.Files(), fresh.Files()}},
        [&] {
            platform::CapturedConsole quiet;
            run_.console = &quiet;
            return MessageRecount(run_);
        },
        [&] { return RecoverTwice(); });
}

TEST_F(MessageCrashUnit, PurgeInOneBatchAtAnyFaultIsAllOrNothing) {
    const Snapshot fresh = CleanRun([&] { return MessagePurge(run_); });
    ASSERT_NE(fresh.Bytes("USER.DAT"), old_.Bytes("USER.DAT"));
    testing::ExpectAllOrNothing(
        dir_.path(), {{old_.Files(), fresh.Files()}},
        [&] {
            platform::CapturedConsole quiet;
            run_.console = &quiet;
            return MessagePurge(run_);
        },
        [&] { return RecoverTwice(); });
}

}  // namespace
}  // namespace pellmere::maint
