// SPDX-License-Identifier: MIT
// swabdeck started by root in a board that belongs to the board's user: every mode works
// with that user's rights, so what it creates is the user's and what only root may read
// stays closed to it.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/board.h"

namespace pellmere::maint {
namespace {

namespace fs = std::filesystem;
using testing::RunProgram;
using testing::RunResult;

constexpr uid_t kBoardUser = 1234;
constexpr gid_t kBoardGroup = 1234;

class RunAsRootTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root";
        // The board user must reach its board through the scratch directory.
        ASSERT_EQ(::chmod(scratch_.path().c_str(), 0755), 0);
        const RunResult made = RunProgram({testing::SampleBoardPath(), board_, "--users", "14",
                                           "--registrations", "12", "--date", "2026-12-22"},
                                          scratch_.path());
        ASSERT_EQ(made.exitCode, 0) << made.err;
        GiveBoardTo(kBoardUser, kBoardGroup);
    }
    void GiveBoardTo(uid_t user, gid_t group) {
        ASSERT_EQ(::chown(board_.c_str(), user, group), 0);
        for (const auto& entry : fs::recursive_directory_iterator(board_))
            ASSERT_EQ(::lchown(entry.path().c_str(), user, group), 0) << entry.path();
    }
    RunResult Swabdeck(const std::vector<std::string>& arguments) {
        std::vector<std::string> argv = {testing::SwabdeckPath()};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return RunProgram(argv, board_, {{"TZ", "UTC"}}, "2026-12-22 10:00:00");
    }

    testing::ScratchDir scratch_;
    std::string board_ = scratch_.File("board");
};

TEST_F(RunAsRootTest, FilesTheRunCreatesBelongToTheBoardsUser) {
    ASSERT_FALSE(testing::FileExists(board_ + "/MAINTLOG.DAT"));
    ASSERT_FALSE(testing::FileExists(board_ + "/APPROVED.DAT"));
    const RunResult result = Swabdeck({"/A", "/U"});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    // New files of their own: the log of the purged users and the archive of the
    // registrations.
    EXPECT_TRUE(testing::FileExists(board_ + "/MAINTLOG.DAT"));
    EXPECT_TRUE(testing::FileExists(board_ + "/APPROVED.DAT"));
    for (const auto& entry : fs::recursive_directory_iterator(board_)) {
        struct stat st {};
        ASSERT_EQ(::lstat(entry.path().c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, kBoardUser) << entry.path();
        EXPECT_EQ(st.st_gid, kBoardGroup) << entry.path();
    }
}

// A SETUP.DAT that only root may read tells whether a mode took the user's rights: each
// one fails to read it, and root in its own board reads it.
TEST_F(RunAsRootTest, EveryModeTakesTheUsersRights) {
    const std::string setup = board_ + "/SETUP.DAT";
    ASSERT_EQ(::chown(setup.c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod(setup.c_str(), 0600), 0);
    const std::string before = testing::ReadFile(setup);
    const std::vector<std::vector<std::string>> kModes = {
        {"/A", "/U"}, {"--check"}, {"--dry-run", "/A"}};
    for (const auto& mode : kModes) {
        const RunResult result = Swabdeck(mode);
        EXPECT_EQ(result.exitCode, 1) << mode[0] << ": " << result.err;
        EXPECT_NE(result.err.find("SETUP.DAT"), std::string::npos) << mode[0] << ": " << result.err;
    }
    EXPECT_EQ(testing::ReadFile(setup), before);
    EXPECT_FALSE(testing::FileExists(board_ + "/MAINTLOG.DAT"));

    GiveBoardTo(0, 0);
    const RunResult asRoot = Swabdeck({"--check"});
    EXPECT_NE(asRoot.exitCode, 1) << asRoot.err;
}

// Without the capability to change its user id (setpriv takes it away), the change of
// rights stays half done: the run says why and ends before it opens anything of the board.
TEST_F(RunAsRootTest, ARunThatCannotTakeTheUsersRightsEndsAtOnce) {
    std::vector<std::string> before = testing::ListDirectory(board_);
    const std::string setup = testing::ReadFile(board_ + "/SETUP.DAT");
    const RunResult result = RunProgram(
        {"setpriv", "--bounding-set", "-setuid", "--", testing::SwabdeckPath(), "/A", "/U"}, board_,
        {{"TZ", "UTC"}});
    if (result.exitCode == 127) GTEST_SKIP() << "no setpriv: " << result.err;
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.err,
              "\nUnable to take the rights of the board's owner (uid 1234): setuid(1234): "
              "Operation not permitted\n");
    EXPECT_EQ(testing::ListDirectory(board_), before);
    EXPECT_EQ(testing::ReadFile(board_ + "/SETUP.DAT"), setup);
}

}  // namespace
}  // namespace pellmere::maint
