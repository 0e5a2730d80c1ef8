// SPDX-License-Identifier: MIT
// The board snapshot the fault and run tests compare boards with: a change anywhere it
// looks must show, by name only, and nothing it is told to leave out may show; restoring
// one leaves the files that already match alone.
#include "tests/support/snapshot.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "tests/support/board.h"

namespace pellmere::testing {
namespace {

// A small board: files at the top and below, an empty directory, a link, the lock.
void MakeSmallBoard(const ScratchDir& dir) {
    WriteFile(dir.File("USER.DAT"), "users");
    MakeDirectory(dir.File("MSGS"));
    WriteFile(dir.File("MSGS/MSG0.IDX"), "index");
    MakeDirectory(dir.File("EMPTY"));
    ASSERT_EQ(::symlink("USER.DAT", dir.File("LINK").c_str()), 0);
    WriteFile(dir.File("SWABDECK.LCK"), "");
}

TEST(BoardSnapshot, ShowsEveryChangeItLooksForByNameAlone) {
    struct Case {
        const char* name;
        SnapshotOptions options;
        std::function<void(const ScratchDir&)> change;
        const char* shown;  // in the failure; nullptr: the snapshots are equal
    };
    const Case cases[] = {
        {"a file's bytes",
         {},
         [](const ScratchDir& d) { WriteFile(d.File("USER.DAT"), "USERS"); },
         "USER.DAT: bytes"},
        {"a file below",
         {},
         [](const ScratchDir& d) { WriteFile(d.File("MSGS/MSG0.IDX"), "changed index"); },
         "MSGS/MSG0.IDX: bytes"},
        {"a file left behind",
         {},
         [](const ScratchDir& d) { WriteFile(d.File("MSGS/MSG0.I$$"), "staged"); },
         "MSGS/MSG0.I$$: only in the board taken"},
        {"a file gone",
         {},
         [](const ScratchDir& d) { ASSERT_EQ(::unlink(d.File("USER.DAT").c_str()), 0); },
         "USER.DAT: only in the expected board"},
        {"an empty directory gone",
         {},
         [](const ScratchDir& d) { ASSERT_EQ(::rmdir(d.File("EMPTY").c_str()), 0); },
         "EMPTY: only in the expected board"},
        {"a link led elsewhere",
         {},
         [](const ScratchDir& d) {
             ASSERT_EQ(::unlink(d.File("LINK").c_str()), 0);
             ASSERT_EQ(::symlink("MSGS", d.File("LINK").c_str()), 0);
         },
         "LINK: bytes"},
        {"a file below, in a flat snapshot",
         {.recursive = false},
         [](const ScratchDir& d) { WriteFile(d.File("MSGS/MSG0.IDX"), "changed index"); },
         nullptr},
        {"the lock, left out",
         {},
         [](const ScratchDir& d) { WriteFile(d.File("SWABDECK.LCK"), "held"); },
         nullptr},
        {"the lock, taken",
         {.withLock = true},
         [](const ScratchDir& d) { WriteFile(d.File("SWABDECK.LCK"), "held"); },
         "SWABDECK.LCK: bytes"},
        {"a mode, not looked at",
         {},
         [](const ScratchDir& d) { SetFileMode(d.File("USER.DAT"), 0600); },
         nullptr},
        {"a mode, looked at",
         {.withModes = true},
         [](const ScratchDir& d) { SetFileMode(d.File("USER.DAT"), 0600); },
         "USER.DAT: mode"},
        {"a date, looked at",
         {.withTimes = true},
         [](const ScratchDir& d) { SetFileTime(d.File("USER.DAT"), 2001, 9, 9, 1, 46, 40); },
         "USER.DAT: time"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        MakeSmallBoard(dir);
        SetFileMode(dir.File("USER.DAT"), 0644);
        SetFileTime(dir.File("USER.DAT"), 2026, 12, 22, 10, 0, 0);
        const Snapshot before = TakeSnapshot(dir.path(), c.options);
        ASSERT_TRUE(before.Has("USER.DAT"));
        c.change(dir);
        const ::testing::AssertionResult same =
            SameSnapshot(before, TakeSnapshot(dir.path(), c.options));
        if (c.shown == nullptr) {
            EXPECT_TRUE(same);
            continue;
        }
        ASSERT_FALSE(same);
        const std::string message = same.message();
        EXPECT_NE(message.find(c.shown), std::string::npos) << message;
        // Names and sizes only: no file's bytes in the message.
        for (const char* bytes : {"users", "USERS", "changed index", "staged", "held"})
            EXPECT_EQ(message.find(bytes), std::string::npos) << message;
    }
}

TEST(BoardSnapshot, RestoringWritesOnlyWhatDiffers) {
    ScratchDir dir;
    MakeSmallBoard(dir);
    SetFileTime(dir.File("MSGS/MSG0.IDX"), 2001, 9, 9, 1, 46, 40);
    const Snapshot wanted = TakeSnapshot(dir.path());
    const Snapshot dated = TakeSnapshot(dir.path(), {.withTimes = true});

    WriteFile(dir.File("USER.DAT"), "changed");
    WriteFile(dir.File("MSGS/MSG0.I$$"), "staged");
    ASSERT_EQ(::unlink(dir.File("LINK").c_str()), 0);
    ASSERT_EQ(::rmdir(dir.File("EMPTY").c_str()), 0);
    MakeDirectory(dir.File("NEW"));
    RestoreSnapshot(dir.path(), wanted);

    EXPECT_TRUE(SameSnapshot(wanted, TakeSnapshot(dir.path())));
    // The file that matched kept its date; the lock, out of the snapshot's reach, stays.
    EXPECT_EQ(TakeSnapshot(dir.path(), {.withTimes = true}).entries.at("MSGS/MSG0.IDX"),
              dated.entries.at("MSGS/MSG0.IDX"));
    EXPECT_TRUE(FileExists(dir.File("SWABDECK.LCK")));
}

}  // namespace
}  // namespace pellmere::testing
