// SPDX-License-Identifier: MIT
// A run as root in a board directory that belongs to the board's own user, who may plant
// anything there: links to root's files, paths that climb out, a lock of its own. Whatever
// is planted, the files outside the board stay exactly as they were, and what the run
// creates belongs to the board's user.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/board.h"
#include "tests/support/snapshot.h"

namespace pellmere::maint {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::RunResult;
using testing::ScratchDir;
using testing::WriteFile;

constexpr char kRunTime[] = "2026-12-22 10:00:00";
// The board's own user and group: no account is needed for them.
constexpr uid_t kBoardUser = 4321;
constexpr gid_t kBoardGroup = 4321;
// Where the setup record keeps the message path and the first download path.
constexpr std::size_t kMessagePathOffset = 0x029E;
constexpr std::size_t kFirstFileAreaPathOffset = 0x131F;
constexpr std::size_t kPathSize = 65;

// Descriptors a case holds open while its run goes on (a lock of its own).
std::vector<int> heldDescriptors;

void MakeBoard(const std::string& dir) {
    const RunResult made = testing::RunProgram(
        {testing::SampleBoardPath(), dir, "--users", "8", "--message-areas", "2",
         "--messages-per-area", "6", "--registrations", "6", "--file-lines", "6", "--file-areas",
         "1", "--files-per-area", "6", "--date", "2026-12-22"},
        "/");
    ASSERT_EQ(made.exitCode, 0) << made.err;
}

void GiveToBoardUser(const std::string& dir) {
    ASSERT_EQ(::lchown(dir.c_str(), kBoardUser, kBoardGroup), 0) << dir;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        const std::string path = entry.path().string();
        ASSERT_EQ(::lchown(path.c_str(), kBoardUser, kBoardGroup), 0) << path;
    }
}

// Plants a symbolic link owned by the board's user, as that user would make it.
void PlantLink(const std::string& target, const std::string& link) {
    fs::remove(link);
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0) << link;
    ASSERT_EQ(::lchown(link.c_str(), kBoardUser, kBoardGroup), 0) << link;
}

void SetPath(const std::string& setupFile, std::size_t offset, const std::string& path) {
    std::string setup = ReadFile(setupFile);
    ASSERT_LT(path.size(), kPathSize);
    ASSERT_GE(setup.size(), offset + kPathSize);
    setup.replace(offset, kPathSize, std::string(kPathSize, '\0'));
    setup.replace(offset, path.size(), path);
    WriteFile(setupFile, setup);
}

// Every file below `dir`, by its path relative to it, with its bytes, owner and mode.
testing::Snapshot Inventory(const std::string& dir) {
    return testing::TakeSnapshot(dir, {.withLock = true, .withModes = true, .withOwners = true});
}

struct PlantedCase {
    const char* name;
    std::vector<std::string> switches;
    // Plants the case in `board`, with root's decoy files in `outside`; returns the extra
    // environment of the run.
    std::function<testing::Environment(const std::string& board, const std::string& outside)> plant;
    int exitCode;  // -1: either 0 or 1, as long as nothing outside changed
};

TEST(RootRun, NothingPlantedInTheBoardReachesOutsideIt) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    const auto linkTo = [](const char* name, const char* decoy) {
        return [name, decoy](const std::string& board, const std::string& outside) {
            PlantLink(outside + "/" + decoy, board + "/" + name);
            return testing::Environment{};
        };
    };
    const PlantedCase cases[] = {
        {"APPROVED.DAT links to root's file", {"/A"}, linkTo("APPROVED.DAT", "profile"), 1},
        {"MAINTLOG.DAT links to root's file", {"/U"}, linkTo("MAINTLOG.DAT", "profile"), 1},
        {"SETUP.DAT links to root's file", {"/U"}, linkTo("SETUP.DAT", "setup"), 1},
        {"USER.DAT links to root's file", {"/U"}, linkTo("USER.DAT", "users"), 1},
        {"a message index links to root's file", {"/M"}, linkTo("MSGS/MSG0.IDX", "index"), 1},
        {"a dangling link to a new file of root's", {"/A"}, linkTo("APPROVED.DAT", "new"), 1},
        // The dry run judges what it finds as the run it stands for would.
        {"a dry run with USER.DAT linked to root's file",
         {"--dry-run", "/U"},
         linkTo("USER.DAT", "users"),
         1},
        {"a message path that climbs out of its drive",
         {"/M"},
         [](const std::string& board, const std::string& outside) {
             SetPath(board + "/SETUP.DAT", kMessagePathOffset,
                     "C:\\..\\" + fs::path(outside).filename().string() + "\\");
             return testing::Environment{{"PELLMERE_DRIVE_C", board}};
         },
         -1},
        {"the message directory is a link out of the board",
         {"/M"},
         [](const std::string& board, const std::string& outside) {
             fs::remove_all(board + "/MSGS");
             PlantLink(outside, board + "/MSGS");
             return testing::Environment{};
         },
         1},
        {"a download path on a drive of root's own files",
         {"/F"},
         [](const std::string& board, const std::string& outside) {
             SetPath(board + "/SETUP.DAT", kFirstFileAreaPathOffset, "D:\\");
             return testing::Environment{{"PELLMERE_DRIVE_D", outside + "/private"}};
         },
         1},
        {"a lock of the board user's own on the board directory",
         {"/Z"},
         [](const std::string& board, const std::string&) {
             const int fd = ::open(board.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
             EXPECT_GE(fd, 0);
             EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
             heldDescriptors.push_back(fd);
             return testing::Environment{};
         },
         0},
    };
    for (const PlantedCase& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir board, outside;
        MakeBoard(board.path());
        // Root's decoys: copies of board files (so a pass would take them for its own),
        // writable by anyone, so that only the run's own care keeps them as they are, and a
        // private directory with files whose sizes and dates must not leak into the index.
        ASSERT_EQ(::chmod(outside.path().c_str(), 0755), 0);
        const std::string users = ReadFile(board.File("USER.DAT"));
        WriteFile(outside.File("profile"), "echo hello\n");
        WriteFile(outside.File("setup"), ReadFile(board.File("SETUP.DAT")));
        WriteFile(outside.File("users"), users);
        WriteFile(outside.File("index"), ReadFile(board.File("MSGS/MSG0.IDX")));
        WriteFile(outside.File("MSG0.IDX"), ReadFile(board.File("MSGS/MSG0.IDX")));
        WriteFile(outside.File("MSG0.DAT"), ReadFile(board.File("MSGS/MSG0.DAT")));
        for (const char* name : {"profile", "setup", "users", "index", "MSG0.IDX", "MSG0.DAT"})
            ASSERT_EQ(::chmod(outside.File(name).c_str(), 0666), 0);
        testing::MakeDirectory(outside.File("private"));
        WriteFile(outside.File("private/F0000000.ZIP"), "secret");
        ASSERT_EQ(::chmod(outside.File("private").c_str(), 0700), 0);

        const testing::Environment env = c.plant(board.path(), outside.path());
        GiveToBoardUser(board.path());
        const auto before = Inventory(outside.path());

        testing::Environment runEnv = {{"TZ", "UTC"}};
        runEnv.insert(runEnv.end(), env.begin(), env.end());
        std::vector<std::string> argv = {testing::SwabdeckPath()};
        argv.insert(argv.end(), c.switches.begin(), c.switches.end());
        const RunResult run = testing::RunProgram(argv, board.path(), runEnv, kRunTime);
        if (c.exitCode >= 0) {
            EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
        } else {
            EXPECT_TRUE(run.exitCode == 0 || run.exitCode == 1) << run.err;
        }
        EXPECT_TRUE(testing::SameSnapshot(before, Inventory(outside.path()))) << run.err;
        EXPECT_FALSE(testing::FileExists(outside.File("new")));
        // Recovery, as the boot unit runs it, reaches nothing outside either.
        const RunResult recover =
            testing::RunProgram({testing::SwabdeckPath(), "--recover"}, board.path(), runEnv);
        EXPECT_TRUE(testing::SameSnapshot(before, Inventory(outside.path()))) << recover.err;
        for (const int fd : heldDescriptors) ::close(fd);
        heldDescriptors.clear();
    }
}

// What a run as root creates in the board belongs to the board's user, so the board can
// go on writing it.
TEST(RootRun, FilesItCreatesBelongToTheBoardsUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    ScratchDir board;
    MakeBoard(board.path());
    fs::remove(board.File("MAINTLOG.DAT"));
    fs::remove(board.File("APPROVED.DAT"));
    GiveToBoardUser(board.path());
    const auto before = Inventory(board.path());
    const RunResult run = testing::RunProgram({testing::SwabdeckPath(), "/A", "/U", "/M", "/F"},
                                              board.path(), {{"TZ", "UTC"}}, kRunTime);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    for (const auto& entry : fs::recursive_directory_iterator(board.path())) {
        struct stat st;
        ASSERT_EQ(::lstat(entry.path().c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, kBoardUser) << entry.path();
        EXPECT_EQ(st.st_gid, kBoardGroup) << entry.path();
    }
    EXPECT_TRUE(testing::FileExists(board.File("MAINTLOG.DAT")));
    EXPECT_NE(Inventory(board.path()), before);
}

}  // namespace
}  // namespace pellmere::maint
