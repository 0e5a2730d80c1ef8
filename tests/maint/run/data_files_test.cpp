// SPDX-License-Identifier: MIT
// The board's data files as the built swabdeck finds them on a real system: files that are
// no regular files, and files replaced for a run as root that must keep their owners,
// modes and links.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/board.h"
#include "tests/support/fault_loop.h"

namespace pellmere::maint {
namespace {

using testing::ReadFile;
using testing::ScratchDir;
using testing::WriteFile;

constexpr char kRunTime[] = "2026-12-22 10:00:00";

testing::RunResult Swabdeck(const ScratchDir& board, const std::vector<std::string>& switches) {
    std::vector<std::string> argv = {testing::SwabdeckPath()};
    argv.insert(argv.end(), switches.begin(), switches.end());
    return testing::RunProgram(argv, board.path(), {{"TZ", "UTC"}}, kRunTime);
}

// A FIFO, a device or a directory where a data file belongs is refused at once (never
// waited on or read without end), naming the file and what is wrong; nothing is changed.
TEST(DataFiles, ThatAreNoRegularFilesAreRefused) {
    struct Case {
        const char* name;
        const char* file;
        enum { kFifo, kZeroDevice, kDirectory } kind;
        std::vector<std::string> switches;
        const char* reason;
    };
    const Case cases[] = {
        {"REGISTER.DAT a FIFO",
         "REGISTER.DAT",
         Case::kFifo,
         {"/A"},
         "REGISTER.DAT: Not a regular file"},
        {"REGISTER.IDX a FIFO",
         "REGISTER.IDX",
         Case::kFifo,
         {"/X"},
         "REGISTER.IDX: Not a regular file"},
        {"USER.DAT leads to /dev/zero",
         "USER.DAT",
         Case::kZeroDevice,
         {"/U"},
         "USER.DAT: Not a regular file"},
        {"MAINTLOG.DAT a FIFO",
         "MAINTLOG.DAT",
         Case::kFifo,
         {"/U"},
         "MAINTLOG.DAT: Not a regular file"},
        {"SETUP.DAT leads to /dev/zero",
         "SETUP.DAT",
         Case::kZeroDevice,
         {"/U"},
         "SETUP.DAT: Not a regular file"},
        {"BBSFILES.DAT a directory",
         "BBSFILES.DAT",
         Case::kDirectory,
         {"/F"},
         "BBSFILES.DAT: Is a directory"},
        {"APPROVED.DAT a FIFO",
         "APPROVED.DAT",
         Case::kFifo,
         {"/A"},
         "APPROVED.DAT: Not a regular file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir board;
        const std::string setup(16384, '\0');
        const testing::BoardFiles files = {{"SETUP.DAT", setup},
                                           {"USER.DAT", ""},
                                           {"REGISTER.DAT", "@A\r\nAB\r\n"},
                                           {"BBSFILES.DAT", "01  Area one\r\n"}};
        for (const auto& [name, bytes] : files)
            if (name != c.file) WriteFile(board.File(name), bytes);
        const std::string special = board.File(c.file);
        switch (c.kind) {
            case Case::kFifo:
                ASSERT_EQ(mkfifo(special.c_str(), 0644), 0);
                break;
            case Case::kZeroDevice:
                ASSERT_EQ(symlink("/dev/zero", special.c_str()), 0);
                break;
            case Case::kDirectory:
                testing::MakeDirectory(special);
                break;
        }
        const std::vector<std::string> names = testing::ListDirectory(board.path());
        const testing::RunResult result = Swabdeck(board, c.switches);
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_NE(result.err.find(c.reason), std::string::npos) << result.err;
        EXPECT_EQ(testing::ListDirectory(board.path()), names);
        for (const auto& [name, bytes] : files)
            if (name != c.file) {
                EXPECT_EQ(ReadFile(board.File(name)), bytes) << name;
            }
    }
}

struct Facts {
    unsigned owner, group, mode;
    bool isLink;
};

Facts FactsOf(const std::string& path) {
    struct stat link {};
    struct stat target {};
    EXPECT_EQ(lstat(path.c_str(), &link), 0) << path;
    EXPECT_EQ(stat(path.c_str(), &target), 0) << path;
    return {target.st_uid, target.st_gid, target.st_mode & 07777u, S_ISLNK(link.st_mode)};
}

// Run as root (as cron does), every pass gives the files it replaces back to their owner
// and group with their mode, and a data file that is a symbolic link stays one: the file
// it leads to is what is replaced.
TEST(DataFiles, KeepTheirOwnersModesAndLinksInARunAsRoot) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give files to other owners";
    ScratchDir board;
    testing::MakeDirectory(board.File("real"));
    std::string setup(16384, '\0');
    testing::PutU16At(setup, 0x33E1, 77);  // keptUserCount, which /U sets to 0
    struct File {
        const char* name;
        std::string bytes;
        unsigned mode;
        bool linked;  // the name is a link to real/NAME
    };
    const File files[] = {
        {"SETUP.DAT", setup, 0640, true},
        {"USER.DAT", "", 0660, false},
        {"MAINTLOG.DAT", "old log\r\n", 0644, false},
        {"REGISTER.DAT", "@A\r\nAB\r\n", 0604, true},
        {"REGISTER.IDX", "", 0600, false},
        {"APPROVED.DAT", "", 0664, false},
        {"BBSFILES.DAT",
         "01  Area one\r\n\x7F"
         "1 GONE.ZIP\r\n",
         0640, false},
        {"BBSFILES.IDX", "", 0444 | 0200, false},
    };
    for (const File& f : files) {
        const std::string path =
            f.linked ? board.File(std::string("real/") + f.name) : board.File(f.name);
        WriteFile(path, f.bytes);
        ASSERT_EQ(chown(path.c_str(), 1234, 2345), 0);
        ASSERT_EQ(chmod(path.c_str(), f.mode), 0);
        if (f.linked) {
            const std::string target = std::string("real/") + f.name;
            ASSERT_EQ(symlink(target.c_str(), board.File(f.name).c_str()), 0);
        }
    }
    const testing::RunResult result = Swabdeck(board, {"/A", "/U", "/F", "/X"});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    for (const File& f : files) {
        SCOPED_TRACE(f.name);
        const Facts facts = FactsOf(board.File(f.name));
        EXPECT_EQ(facts.owner, 1234u);
        EXPECT_EQ(facts.group, 2345u);
        EXPECT_EQ(facts.mode, f.mode);
        EXPECT_EQ(facts.isLink, f.linked);
    }
    // The passes did replace them: through the links too.
    EXPECT_EQ(ReadFile(board.File("real/REGISTER.DAT")), "@A\r\n");
    EXPECT_EQ(testing::GetU16At(ReadFile(board.File("real/SETUP.DAT")), 0x33E1), 0u);
    EXPECT_EQ(ReadFile(board.File("BBSFILES.DAT")), "01  Area one\r\n");
    EXPECT_NE(ReadFile(board.File("BBSFILES.IDX")), "");
}

}  // namespace
}  // namespace pellmere::maint
