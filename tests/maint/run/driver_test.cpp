// SPDX-License-Identifier: MIT
// The run as a sysop sees it: the built swabdeck in a scratch board with a fixed clock.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/version.h"
#include "tests/support/board.h"

namespace pellmere::maint {
namespace {

using testing::GetU16At;
using testing::PutU16At;
using testing::ReadFile;
using testing::ScratchDir;
using testing::WriteFile;

const std::string kBanner =
    "Pellmere Maintenance Utility - Version 1.9p Beta - 01/21/91\n"
    "Pellmere board tools " +
    std::string(kToolsVersion) +
    " for Linux, from the Pellmere tools project\n"
    "\n";

const std::string kUsage =
    "Usage is: SWABDECK[.EXE] [/A] [/F] [/M] [/U] or /X or /Z\n"
    "\n"
    "          /A = Clean up registration data (REGISTER.DAT)\n"
    "          /F = Clean up file list (BBSFILES.DAT)\n"
    "          /M = Remove old/deleted mail | Renumber | Reorg\n"
    "          /U = Remove old/deleted users\n"
    "          /X = Rebuild index files (force all)\n"
    "          /Z = Rebuild index files (as needed)\n"
    "\n"
    "          See the documentation for more information\n";

// A setup image whose every byte differs from its neighbours, so any byte that moves or
// changes shows; the counters that /U writes start at known values.
std::string PatternSetup(std::size_t size) {
    std::string setup(size, '\0');
    for (std::size_t i = 0; i < size; ++i) setup[i] = static_cast<char>((i * 131 + i / 256) & 0xFF);
    // No message or file areas are flagged, so only the passes asked for touch anything.
    for (std::size_t i = 0x02DF; i < 0x02DF + 64 && i < size; ++i) setup[i] = 0;
    return setup;
}

struct Board {
    ScratchDir dir;
    std::string File(const std::string& name) const { return dir.File(name); }
    testing::RunResult Run(const std::vector<std::string>& arguments,
                           const std::string& when = "1991-01-21 09:05:09") {
        std::vector<std::string> argv = {testing::SwabdeckPath()};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return testing::RunProgram(argv, dir.path(), {{"TZ", "UTC"}}, when);
    }
};

TEST(Driver, WithoutSwitchesShowsTheUsageAndOpensNothing) {
    for (const std::vector<std::string>& arguments : {std::vector<std::string>{},
                                                      {"USER.DAT"},
                                                      {"/Q/A", "A"},
                                                      {"-h"},
                                                      {"--bogus"},
                                                      {"--", "--help"},
                                                      {"-help"}}) {
        Board board;  // no SETUP.DAT at all: it must not be looked for
        const auto result = board.Run(arguments);
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_EQ(result.err, kBanner + "\n" + kUsage);
        EXPECT_EQ(result.out, "");
        EXPECT_TRUE(testing::ListDirectory(board.dir.path()).empty());
    }
}

// --help and --version answer on standard output, end with 0 and never touch the board,
// wherever they stand among the switches.
TEST(Driver, HelpAndVersionGoToStandardOutput) {
    const std::string version =
        "swabdeck (Pellmere board tools) " + std::string(kToolsVersion) + "\n" +
        "Copyright (C) 2027 The Pellmere tools authors\n"
        "License: MIT <https://opensource.org/licenses/MIT>\n"
        "This is free software: you are free to change and redistribute it.\n"
        "There is NO WARRANTY, to the extent permitted by law.\n";
    struct Case {
        std::vector<std::string> arguments;
        bool help;  // else the version
    };
    const Case cases[] = {
        {{"--help"}, true},
        {{"/A", "/U", "--help"}, true},
        {{"--he"}, true},  // an unambiguous abbreviation, as getopt_long allows
        {{"--version"}, false},
        {{"--vers", "/M"}, false},
        {{"--version", "--help"}, false},  // the first one counts
    };
    for (const Case& c : cases) {
        std::string shown;
        for (const std::string& a : c.arguments) shown += "[" + a + "]";
        SCOPED_TRACE(shown);
        Board board;
        WriteFile(board.File("SETUP.DAT"), PatternSetup(16384));
        const auto result = board.Run(c.arguments);
        EXPECT_EQ(result.exitCode, 0);
        EXPECT_EQ(result.err, "");
        if (c.help) {
            EXPECT_EQ(result.out.rfind("Usage: swabdeck ", 0), 0u) << result.out;
            for (const char* item :
                 {"/A ", "/U ", "/M ", "/F ", "/X ", "/Z ", "--recover", "--check", "--dry-run",
                  "--json", "--help", "--version", "PELLMERE_DRIVE_X", "PELLMERE_NAME_CASE",
                  "NO_COLOR", "TZ", "Exit status", "man swabdeck"}) {
                EXPECT_NE(result.out.find(item), std::string::npos) << item;
            }
        } else {
            EXPECT_EQ(result.out, version);
        }
        // Nothing was run: the setup file is as it was, and nothing was added.
        EXPECT_EQ(ReadFile(board.File("SETUP.DAT")), PatternSetup(16384));
        EXPECT_EQ(testing::ListDirectory(board.dir.path()), std::vector<std::string>{"SETUP.DAT"});
    }
}

TEST(Driver, ShowsTheRunTimestamp) {
    struct Case {
        std::string when;
        std::string line;
    };
    const Case cases[] = {
        {"1991-01-21 09:05:09", "Processing timestamp: 21 Jan 91   9:05:08\n"},
        {"2000-02-29 23:59:58", "Processing timestamp: 29 Feb 00  23:59:58\n"},
        {"2026-12-02 00:00:01", "Processing timestamp:  2 Dec 26   0:00:00\n"},
    };
    for (const Case& c : cases) {
        Board board;
        WriteFile(board.File("SETUP.DAT"), PatternSetup(16384));
        WriteFile(board.File("USER.DAT"), "");
        const auto result = board.Run({"/U"}, c.when);
        ASSERT_EQ(result.exitCode, 0) << result.err;
        EXPECT_EQ(result.err, kBanner + c.line + "\n" + "Processing Users :     0\n");
    }
}

TEST(Driver, AcceptsSetupFilesOfEitherSize) {
    struct Case {
        std::size_t size;
        bool accepted;
    };
    const Case cases[] = {{0, false},    {100, false},   {8191, false}, {8192, true},
                          {8193, false}, {16383, false}, {16384, true}, {20000, true}};
    for (const Case& c : cases) {
        Board board;
        const std::string before = PatternSetup(c.size);
        WriteFile(board.File("SETUP.DAT"), before);
        WriteFile(board.File("USER.DAT"), "");
        const auto result = board.Run({"/U"});
        const std::string after = ReadFile(board.File("SETUP.DAT"));
        if (!c.accepted) {
            EXPECT_EQ(result.exitCode, 1) << c.size;
            EXPECT_EQ(result.err.substr(kBanner.size()), "\nInvalid setup file (SETUP.DAT)\n");
            EXPECT_EQ(after, before) << c.size;
            continue;
        }
        ASSERT_EQ(result.exitCode, 0) << c.size << result.err;
        // What the run leaves: the old bytes, then zeros up to 16384 for a short file, the
        // user count stored, and whatever lay beyond 16384 untouched.
        std::string expected = before;
        if (expected.size() < 16384) expected.resize(16384, '\0');
        PutU16At(expected, 0x33E1, 0);
        EXPECT_EQ(after, expected) << c.size;
    }
}

// A setup file that cannot be opened is refused before any pass runs; the line after the
// board's message says why, and for a missing file where swabdeck looked for it.
TEST(Driver, RefusesASetupFileItCannotOpenAndSaysWhy) {
    const std::string setup = PatternSetup(16384);
    struct Case {
        const char* name;
        void (*prepare)(const Board& board, const std::string& setup);
        std::string reason;  // "DIR" stands for the board's directory
    };
    const Case cases[] = {
        {"missing", [](const Board&, const std::string&) {},
         "SETUP.DAT: No such file or directory in DIR"},
        {"read-only",
         [](const Board& board, const std::string& setup) {
             WriteFile(board.File("SETUP.DAT"), setup);
             testing::SetFileMode(board.File("SETUP.DAT"), 0444);
         },
         "SETUP.DAT: Permission denied"},
        {"a directory",
         [](const Board& board, const std::string&) {
             std::filesystem::create_directory(board.File("SETUP.DAT"));
         },
         "SETUP.DAT: Is a directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Board board;
        c.prepare(board, setup);
        WriteFile(board.File("USER.DAT"), "");
        const auto result = board.Run({"/U"});
        std::string reason = c.reason;
        if (const auto at = reason.find("DIR"); at != std::string::npos)
            reason.replace(at, 3, std::filesystem::canonical(board.dir.path()).string());
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_EQ(result.err.substr(kBanner.size()),
                  "\nUnable to open SETUP.DAT\n" + reason + "\n");
        if (std::filesystem::is_regular_file(board.File("SETUP.DAT"))) {
            EXPECT_EQ(ReadFile(board.File("SETUP.DAT")), setup);
        }
        EXPECT_EQ(ReadFile(board.File("USER.DAT")), "");  // no pass ran
        EXPECT_FALSE(testing::FileExists(board.File("MAINTLOG.DAT")));
    }
}

TEST(Driver, KeepsTheSetupFilesNameAndMode) {
    Board board;
    WriteFile(board.File("setup.dat"), PatternSetup(16384));
    testing::SetFileMode(board.File("setup.dat"), 0600);
    WriteFile(board.File("USER.DAT"), "");
    ASSERT_EQ(board.Run({"/u"}).exitCode, 0);
    EXPECT_EQ(testing::ListDirectory(board.dir.path()),
              (std::vector<std::string>{"MAINTLOG.DAT", "USER.DAT", "setup.dat"}));
    EXPECT_EQ(testing::FileMode(board.File("setup.dat")), 0600u);
}

// The user purge stores its count in memory; when the run then ends on an error, SETUP.DAT
// must keep what it held when the run began.
TEST(Driver, AFatalErrorInALaterPassLeavesTheSetupFileAlone) {
    Board board;
    std::string setup = PatternSetup(16384);
    setup[0x029E] = '\0';   // message path: the board directory
    setup[0x02DF + 3] = 1;  // message area 3 flagged, but its files are missing
    PutU16At(setup, 0x33E1, 4321);
    WriteFile(board.File("SETUP.DAT"), setup);
    std::string user(400, '\0');
    user.replace(0, 5, "ALICE");
    PutU16At(user, 256, static_cast<std::uint16_t>(91u << 9 | 2u << 5 | 1u));
    WriteFile(board.File("USER.DAT"), user + std::string(400, '\0'));

    const auto result = board.Run({"/M", "/U"});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(ReadFile(board.File("SETUP.DAT")), setup);
    EXPECT_EQ(ReadFile(board.File("USER.DAT")), user);  // the purge itself went through
}

// The passes run in their fixed order whatever the order of the switches, and the index
// rebuild runs once even when both of its switches are given.
TEST(Driver, RunsThePassesInTheirOwnOrder) {
    ScratchDir dir;
    const std::string board = dir.File("board");
    ASSERT_EQ(
        testing::RunProgram({testing::SampleBoardPath(), board, "--users", "50", "--message-areas",
                             "2", "--messages-per-area", "10", "--registrations", "5",
                             "--file-lines", "10", "--file-areas", "2", "--files-per-area", "5"},
                            "/")
            .exitCode,
        0);
    auto count = [](const std::string& text, const std::string& what) {
        std::size_t n = 0;
        for (std::size_t at = text.find(what); at != std::string::npos;
             at = text.find(what, at + 1)) {
            ++n;
        }
        return n;
    };
    const auto run = testing::RunProgram({testing::SwabdeckPath(), "/Z", "/X", "/M", "/A", "/U"},
                                         board, {{"TZ", "UTC"}}, "2026-12-22 10:00:00");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const std::size_t registration = run.err.find("Processing user registration data");
    const std::size_t users = run.err.find("Processing Users :");
    const std::size_t messages = run.err.find("Processing msg area :");
    const std::size_t rebuild = run.err.find("Rebuilding registration index");
    ASSERT_NE(registration, std::string::npos) << run.err;
    EXPECT_LT(registration, users) << run.err;
    EXPECT_LT(users, messages) << run.err;
    EXPECT_LT(messages, rebuild) << run.err;
    EXPECT_EQ(count(run.err, "Rebuilding registration index"), 1u) << run.err;
    EXPECT_EQ(count(run.err, "Rebuilding files index"), 1u) << run.err;
}

}  // namespace
}  // namespace pellmere::maint
