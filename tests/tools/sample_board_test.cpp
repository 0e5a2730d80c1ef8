// SPDX-License-Identifier: MIT
// The sample board is what the README, the tests and the benchmarks stand on: it must be the
// same for the same seed, and a board swabdeck accepts.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "common/version.h"
#include "tests/support/board.h"

namespace pellmere {
namespace {

using testing::ReadFile;
using testing::RunProgram;
using testing::ScratchDir;

// Runs the board maker, and in one case swabdeck on its result, as separate programs and judges
// them by exit code, output and the files they leave. MakeBoard is the shared step: it runs the
// maker on a directory, expects success and reads the files back into a map by name, which the
// tests compare whole or by size. Tests of refusals and of the help texts call RunProgram
// directly, since no board should come of them. Boards are made in scratch directories that belong
// to the single test or case.
std::map<std::string, std::string> MakeBoard(const std::string& dir,
                                             const std::vector<std::string>& options) {
    std::vector<std::string> argv = {testing::SampleBoardPath(), dir};
    argv.insert(argv.end(), options.begin(), options.end());
    const auto result = RunProgram(argv, "/");
    // EXPECT rather than ASSERT, which cannot be used in a function that returns a value. After a
    // failed run the map may lack files, and the callers' lookups with at() then throw.
    EXPECT_EQ(result.exitCode, 0) << result.err;
    std::map<std::string, std::string> files;
    for (const std::string& name : testing::ListDirectory(dir)) {
        const std::string content = ReadFile(dir + "/" + name);
        // Empty content alone does not tell an empty file from a name that is no file. The second
        // check keeps empty files, such as the USER.DAT of a board with no users.
        if (!content.empty() || testing::FileExists(dir + "/" + name)) files[name] = content;
    }
    return files;
}

TEST(SampleBoard, IsTheSameForTheSameSeed) {
    // All three boards exist side by side in different directories, so a path that found its way
    // into a file would also break the equality below.
    ScratchDir one, two, three;
    const auto first = MakeBoard(one.File("b"), {"--seed", "5", "--users", "300"});
    const auto second = MakeBoard(two.File("b"), {"--seed", "5", "--users", "300"});
    const auto other = MakeBoard(three.File("b"), {"--seed", "6", "--users", "300"});
    EXPECT_EQ(first, second);
    // Stops the test with a clear failure before at() could throw on the missing name.
    ASSERT_TRUE(first.count("USER.DAT"));
    EXPECT_NE(first.at("USER.DAT"), other.at("USER.DAT"));
}

TEST(SampleBoard, HasTheSizesAskedFor) {
    ScratchDir dir;
    const auto board = MakeBoard(dir.File("b"), {"--users", "1234", "--small-setup"});
    // A user record takes 400 bytes, so 1234 users make 493600.
    EXPECT_EQ(board.at("USER.DAT").size(), 1234u * 400);
    EXPECT_EQ(board.at("SETUP.DAT").size(), 8192u);
    const auto full = MakeBoard(dir.File("c"), {"--users", "0"});
    // at() throws for a missing name, so the file has to exist even with no users in it.
    EXPECT_EQ(full.at("USER.DAT").size(), 0u);
    EXPECT_EQ(full.at("SETUP.DAT").size(), 16384u);
}

TEST(SampleBoard, HoldsEveryKindOfUserThePurgeTellsApart) {
    ScratchDir dir;
    const std::string board = dir.File("b");
    MakeBoard(board, {"--users", "2000"});
    // Read before the run, because the purge changes this file in place of the original records.
    const std::string before = ReadFile(board + "/USER.DAT");
    // The time zone and the date are fixed, so that who gets purged does not depend on when the
    // test runs.
    const auto result =
        RunProgram({testing::SwabdeckPath(), "/U"}, board, {{"TZ", "UTC"}}, "2026-12-22 12:00:00");
    ASSERT_EQ(result.exitCode, 0) << result.err;
    const std::string after = ReadFile(board + "/USER.DAT");
    const std::string log = ReadFile(board + "/MAINTLOG.DAT");
    std::size_t empty = 0, logged = 0;
    // A record whose first byte is NUL counts as empty.
    for (std::size_t at = 0; at < before.size(); at += 400) empty += before[at] == '\0';
    for (char c : log) logged += c == '\n';
    logged -= 2;  // the empty line and the header
    const std::size_t kept = after.size() / 400;
    // What is left after the other three groups. With 2000 records, of which 1500 are kept, 300
    // logged and 100 empty, 100 are invalid: they vanished without a line in the log.
    const std::size_t invalid = before.size() / 400 - kept - logged - empty;
    EXPECT_GT(kept, 0u);
    EXPECT_GT(logged, 0u);
    EXPECT_GT(empty, 0u);
    EXPECT_GT(invalid, 0u);
}

TEST(SampleBoard, RefusesBadOptions) {
    ScratchDir dir;
    // The first element spells out its type, since nested braces alone would give the loop nothing
    // to deduce from. The cases are a count one above the 16-bit maximum, an option without its
    // value, a month 13, a 29 February in a common year, an unknown option and no arguments at
    // all.
    for (const std::vector<std::string>& options : {std::vector<std::string>{"--users", "65536"},
                                                    {"--users"},
                                                    {"--date", "2026-13-01"},
                                                    {"--date", "2026-02-29"},
                                                    {"--frobnicate"},
                                                    {}}) {
        std::vector<std::string> argv = {testing::SampleBoardPath()};
        // The empty case gets no directory either, so the maker is started with nothing but its
        // own name.
        if (!options.empty()) argv.push_back(dir.File("b"));
        argv.insert(argv.end(), options.begin(), options.end());
        EXPECT_NE(RunProgram(argv, "/").exitCode, 0) << (options.empty() ? "" : options[0]);
    }
}

// The two makers answer --help and --version on standard output with 0 and make nothing.
TEST(ToolPrograms, AnswerHelpAndVersion) {
    struct Case {
        std::string program, name, usage;
    };
    const Case cases[] = {
        {testing::SampleBoardPath(), "make_sample_board", "usage: make_sample_board DIR"},
        {testing::MemoryImagePath(), "make_memory_image", "usage: make_memory_image IMAGE"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        const auto help = RunProgram({c.program, "--help"}, dir.path());
        EXPECT_EQ(help.exitCode, 0);
        // rfind with position 0 can match only at the start, so the usage line must come first in
        // the output.
        EXPECT_EQ(help.out.rfind(c.usage, 0), 0u) << help.out;
        EXPECT_NE(help.out.find("--version"), std::string::npos);
        EXPECT_EQ(help.err, "");
        const auto version = RunProgram({c.program, "--version"}, dir.path());
        EXPECT_EQ(version.exitCode, 0);
        EXPECT_EQ(version.out,
                  c.name + " (Pellmere board tools) " + kToolsVersion +
                      "\n"
                      "Copyright (C) 2027 The Pellmere tools authors\n"
                      "License: MIT <https://opensource.org/licenses/MIT>\n"
                      "This is free software: you are free to change and redistribute it.\n"
                      "There is NO WARRANTY, to the extent permitted by law.\n");
        // The programs ran with this directory as their current one, so a file made under a
        // relative name, even one called "--help", would show up here.
        EXPECT_TRUE(testing::ListDirectory(dir.path()).empty());
    }
}

}  // namespace
}  // namespace pellmere
