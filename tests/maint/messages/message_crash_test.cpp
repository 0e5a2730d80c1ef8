// SPDX-License-Identifier: MIT
// A fault at every step of /M and of the recount: each call that changes the disk in turn
// fails, alone or with every later one (as when the machine stops there), and in one unit
// every look-up and read as well. After recovery each area is wholly old or wholly new
// (index and data together), USER.DAT holds the renumbered pointers of exactly the areas
// that are new, nothing temporary is left, recovery run again changes nothing, and a run
// that met the fault never ended with success unless everything was new.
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
#include "tests/support/snapshot.h"

namespace pellmere::maint {
namespace {

using testing::Block;
using testing::DataFile;
using testing::IndexRecord;
using testing::SameSnapshot;
using testing::SampleText;
using testing::Snapshot;
using testing::TakeSnapshot;

constexpr unsigned kAreas[] = {0, 4, 9};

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

    // Runs `work` in a child process, its console quiet; how it ended.
    testing::RunEnd InChild(const std::function<platform::DosStatus()>& work) {
        return testing::RunInChild(dir_.path(), [&] {
            platform::CapturedConsole quiet;
            run_.console = &quiet;
            return work();
        });
    }

    // What every run does first: finish or undo the unit a failure left behind, then the
    // last-read work the journal still holds.
    platform::DosStatus Recover() {
        if (InChild([&] { return RecoverUnfinishedRun(run_, false); }) == testing::RunEnd::kDone)
            return platform::DosStatus::Ok();
        return platform::DosStatus::Stop("recovery did not end with success");
    }

    // Recovery as the fault loop runs it after a failed run: it ends with success, and run
    // again it finds nothing more to do.
    platform::DosStatus RecoverTwice() {
        if (platform::DosStatus s = Recover(); !s.ok()) return s;
        const Snapshot once = TakeSnapshot(dir_.path());
        if (platform::DosStatus s = Recover(); !s.ok()) return s;
        EXPECT_TRUE(SameSnapshot(once, TakeSnapshot(dir_.path()))) << "recovery changed more";
        return platform::DosStatus::Ok();
    }

    // A whole run of `pass` without a fault: the board it leaves, after which recovery
    // finds nothing to do.
    Snapshot CleanRun(const std::function<platform::DosStatus()>& pass) {
        EXPECT_EQ(InChild(pass), testing::RunEnd::kDone);
        const Snapshot fresh = TakeSnapshot(dir_.path());
        EXPECT_TRUE(Recover().ok());
        EXPECT_TRUE(SameSnapshot(fresh, TakeSnapshot(dir_.path())))
            << "recovery after a clean run changed the board";
        testing::RestoreSnapshot(dir_.path(), old_);
        return fresh;
    }

    Snapshot old_;
};

using testing::Fault;

class MessageCrashTest : public MessageCrashFixture, public ::testing::WithParamInterface<Fault> {};

// Each changing call in turn fails, alone (the run goes on and has to clean up after it) or
// with every later one (as at a power cut).
TEST_P(MessageCrashTest, PurgeAtAnyStepLosesNothingAndTearsNoArea) {
    // Two areas to a batch: the three areas take two batch commits and USER.DAT a third.
    const PurgeBatchLimits limits{std::uint64_t{1} << 30, 2};
    const Snapshot fresh = CleanRun([&] { return MessagePurge(run_, limits); });
    ASSERT_EQ(fresh.entries.size(), old_.entries.size());
    ASSERT_NE(fresh.Bytes("USER.DAT"), old_.Bytes("USER.DAT"));

    std::set<std::size_t> newAreaCounts;  // how many areas were new after each fault
    testing::FaultLoop loop;
    loop.directory = dir_.path();
    loop.stages = {old_, fresh};
    loop.pass = [&] {
        platform::CapturedConsole quiet;
        run_.console = &quiet;
        return MessagePurge(run_, limits);
    };
    loop.recover = [&](bool) { return Recover(); };
    // Each area wholly old or wholly new, and USER.DAT with the pointers of exactly the new
    // ones, whatever the stop left.
    loop.judge = [&](const Snapshot& once) {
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
    };
    loop.faults = {GetParam()};
    loop.mostCalls = 1000;
    testing::ExpectAllOrNothing(loop);
    if (GetParam() == Fault::kPowerCut) {
        // Faults fell before the first batch, between the batches and after both.
        EXPECT_EQ(newAreaCounts, (std::set<std::size_t>{0, 2, 3}));
    }
}

INSTANTIATE_TEST_SUITE_P(Faults, MessageCrashTest,
                         ::testing::Values(Fault::kPowerCut, Fault::kOneFailedCall),
                         [](const auto& info) { return testing::FaultName(info.param); });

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
