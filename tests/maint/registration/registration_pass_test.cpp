// SPDX-License-Identifier: MIT
// The registration pass in-process, in a scratch board directory: what each mode leaves
// in REGISTER.DAT, REGISTER.IDX and APPROVED.DAT, and what a failure leaves behind.
#include "maint/registration/registration_pass.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "platform/console.h"
#include "tests/support/board.h"
#include "tests/support/fault_loop.h"
#include "tests/support/faulty_file_system.h"
#include "tests/support/pass_fixture.h"
#include "tests/support/recovery.h"
#include "tests/support/snapshot.h"

namespace pellmere::maint {
namespace {

using pellmere::testing::FaultyFileSystem;
using pellmere::testing::FileExists;
using pellmere::testing::ReadFile;
using pellmere::testing::ScratchDir;
using pellmere::testing::WriteFile;

// REGISTER.IDX as its offsets, so that a failure shows which entry differs; a file whose
// length is no multiple of 4 gets a last entry of 0xFFFFFFFF.
std::vector<std::uint32_t> IndexEntries(const std::string& index) {
    std::vector<std::uint32_t> offsets;
    for (std::size_t at = 0; at + 4 <= index.size(); at += 4) {
        offsets.push_back(pellmere::testing::GetU32At(index, at));
    }
    if (index.size() % 4 != 0) offsets.push_back(0xFFFFFFFF);
    return offsets;
}

// Whether `pattern`, a POSIX extended regular expression, is found anywhere in `text`.
bool Shows(const std::string& text, const char* pattern) {
    return std::regex_search(text, std::regex(pattern, std::regex::extended));
}

// A board directory to work in, made the current directory for the test, and a run
// state for the pass.
class RegistrationPassTest : public pellmere::testing::PassTest {
  protected:
    // The pass where it must succeed.
    void RunPass(bool cleanUp) {
        EXPECT_TRUE(pellmere::testing::Succeeded(RegistrationPass(run_, cleanUp)));
    }

    // The pass on the faulty file system the test installed, where it must fail: what the
    // run shows (the caption, then the failure as told).
    std::string ShownFailure(bool cleanUp) {
        return PassTest::ShownFailure([&] { return RegistrationPass(run_, cleanUp); });
    }
};

const std::string kLong127(127, 'x');

struct CleanUpCase {
    const char* name;
    std::string registerDat;
    std::string kept;      // REGISTER.DAT afterwards
    std::string approved;  // appended to APPROVED.DAT
    std::vector<std::uint32_t> offsets;
};

TEST_F(RegistrationPassTest, CleanUpKeepsAtRecordsArchivesAHeadsAndIndexesTheNewFile) {
    const CleanUpCase cases[] = {
        {"lines before the first @ line are dropped",
         "title\r\n\r\n@ANN\r\nCity: X\r\n",
         "@ANN\r\nCity: X\r\n",
         "",
         {0}},
        {"an A record goes, only its head line is archived, the next @ record stays",
         "@ANN\r\nx\r\nABOB\r\ny\r\n@CY\r\nz\r\n",
         "@ANN\r\nx\r\n@CY\r\nz\r\n",
         "ABOB\r\n",
         {0, 9}},
        {"a small a begins an ordinary line",
         "@ANN\r\nage 30\r\nalso\r\n",
         "@ANN\r\nage 30\r\nalso\r\n",
         "",
         {0}},
        {"+ and - in a record drop it from there to the next @ line",
         "@ANN\r\nx\r\n+note\r\ny\r\n@BOB\r\n-z\r\nw\r\n@CY\r\n",
         "@ANN\r\nx\r\n@BOB\r\n@CY\r\n",
         "",
         {0, 9, 15}},
        {"offsets count the CR LF written, also for lines that had a bare LF",
         "@A\nxx\nAB\n@C\n",
         "@A\r\nxx\r\n@C\r\n",
         "AB\r\n",
         {0, 8}},
        {"a 200-character line comes out whole; its piece beginning @ is indexed",
         "@ANN\r\n" + kLong127 + "@" + std::string(72, 'y') + "\r\nz\r\n",
         "@ANN\r\n" + kLong127 + "@" + std::string(72, 'y') + "\r\nz\r\n",
         "",
         {0, 133}},
        {"an A line longer than a piece is archived whole",
         "@A\r\nA" + std::string(130, 'q') + "\r\n@B\r\n",
         "@A\r\n@B\r\n",
         "A" + std::string(130, 'q') + "\r\n",
         {0, 4}},
        {"a NUL byte inside a line cuts off neither the line nor its end",
         std::string("@A\r\nx\0y\r\n@B\r\n", 13),
         std::string("@A\r\nx\0y\r\n@B\r\n", 13),
         "",
         {0, 9}},
    };
    for (const CleanUpCase& c : cases) {
        SCOPED_TRACE(c.name);
        Write("REGISTER.DAT", c.registerDat);
        Write("APPROVED.DAT", "OLD\r\n");
        RunPass(true);
        EXPECT_EQ(Read("REGISTER.DAT"), c.kept);
        EXPECT_EQ(Read("APPROVED.DAT"), "OLD\r\n" + c.approved);
        EXPECT_EQ(IndexEntries(Read("REGISTER.IDX")), c.offsets);
        EXPECT_FALSE(Exists("REGISTER.$$$"));
    }
}

struct RebuildCase {
    const char* name;
    std::string registerDat;
    std::vector<std::uint32_t> offsets;
};

TEST_F(RegistrationPassTest, RebuildIndexesOnlyAtLinesAtTheirOffsetsInTheUnchangedFile) {
    const RebuildCase cases[] = {
        {"A, + and - records stay and get no entry",
         "title\r\n@ANN\r\nx\r\nABOB\r\n+C\r\n@D\r\n",
         {7, 26}},
        {"a line with a bare LF is one byte shorter on disk", "@A\nxx\r\n@B\r\n", {0, 7}},
        {"a 200-character line: its piece beginning @ gets an entry of its own",
         "@ANN\r\n" + kLong127 + "@" + std::string(72, 'y') + "\r\n",
         {0, 133}},
        {"a small a is no head line", "a\r\n@B\r\n", {3}},
    };
    for (const RebuildCase& c : cases) {
        SCOPED_TRACE(c.name);
        Write("REGISTER.DAT", c.registerDat);
        RunPass(false);
        EXPECT_EQ(Read("REGISTER.DAT"), c.registerDat);
        EXPECT_EQ(IndexEntries(Read("REGISTER.IDX")), c.offsets);
        EXPECT_FALSE(Exists("APPROVED.DAT"));
        EXPECT_FALSE(Exists("REGISTER.$$$"));
    }
}

TEST_F(RegistrationPassTest, MissingRegisterDatIsCreatedEmptyInBothModes) {
    RunPass(false);
    EXPECT_TRUE(Exists("REGISTER.DAT"));
    EXPECT_EQ(Read("REGISTER.DAT"), "");
    EXPECT_TRUE(Exists("REGISTER.IDX"));
    EXPECT_EQ(Read("REGISTER.IDX"), "");
    EXPECT_FALSE(Exists("APPROVED.DAT"));

    ASSERT_EQ(unlink(dir_.File("REGISTER.DAT").c_str()), 0);
    RunPass(true);
    EXPECT_EQ(Read("REGISTER.DAT"), "");
    EXPECT_EQ(Read("REGISTER.IDX"), "");
    EXPECT_TRUE(Exists("APPROVED.DAT"));
    EXPECT_EQ(Read("APPROVED.DAT"), "");
}

// Records a program appended behind an editor's end-of-file mark stay behind the mark in
// the cleaned file, unindexed (a reader that stops at the mark never sees them), and the
// console says how many bytes were kept; a mark with nothing but marks after it ends the
// text as before.
TEST_F(RegistrationPassTest, TextBehindAnEndOfFileMarkIsCarried) {
    struct Case {
        const char* name;
        std::string before;
        std::string after;
        std::string note;  // the console line after the caption
    };
    const Case cases[] = {
        {"records behind the mark",
         "@A\r\nAOLD\r\n@C\r\n\x1A"
         "@B\r\ny\r\n",
         "@A\r\n@C\r\n\x1A"
         "@B\r\ny\r\n",
         "Kept 7 bytes found after the end-of-file mark of REGISTER.DAT\n"},
        {"the mark is the last byte", "@A\r\nAOLD\r\n@C\r\n\x1A", "@A\r\n@C\r\n", ""},
        {"only more marks follow", "@A\r\nAOLD\r\n@C\r\n\x1A\x1A\x1A", "@A\r\n@C\r\n", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Write("REGISTER.DAT", c.before);
        platform::CapturedConsole console;
        run_.console = &console;
        RunPass(true);
        EXPECT_EQ(Read("REGISTER.DAT"), c.after);
        EXPECT_EQ(IndexEntries(Read("REGISTER.IDX")), (std::vector<std::uint32_t>{0, 4}));
        EXPECT_EQ(console.lines(),
                  "Processing user registration data (REGISTER.DAT) :     2\n" + c.note);
        RunPass(false);
        EXPECT_EQ(Read("REGISTER.DAT"), c.after);
        EXPECT_EQ(IndexEntries(Read("REGISTER.IDX")), (std::vector<std::uint32_t>{0, 4}));
    }
}

TEST_F(RegistrationPassTest, ConsoleShowsTheCaptionAndTheNumberOfAtLines) {
    Write("REGISTER.DAT", "@A\r\nAB\r\n@C\r\n+D\r\n@E\r\n");
    RunPass(false);
    RunPass(true);
    EXPECT_EQ(console_.lines(),
              "Rebuilding registration index (REGISTER.IDX) :     3\n"
              "Processing user registration data (REGISTER.DAT) :     3\n");
}

// The index goes out in blocks of 2560 entries: the last full block and the remainder
// after it must both arrive.
TEST_F(RegistrationPassTest, IndexOfABlockAndOfABlockAndOneEntry) {
    for (unsigned records : {2560u, 2561u}) {
        SCOPED_TRACE(records);
        std::string text;
        std::vector<std::uint32_t> offsets;
        for (unsigned i = 0; i < records; ++i) {
            offsets.push_back(static_cast<std::uint32_t>(text.size()));
            text += "@CALLER " + std::to_string(i) + "\r\nCity: X\r\n";
        }
        Write("REGISTER.DAT", text);
        for (bool cleanUp : {false, true}) {
            RunPass(cleanUp);
            const std::string index = Read("REGISTER.IDX");
            EXPECT_EQ(index.size(), 4u * records);
            EXPECT_EQ(IndexEntries(index), offsets);
        }
        EXPECT_EQ(Read("REGISTER.DAT"), text);
    }
}

// A clean-up run on a file larger than the stream buffers, so that every file is written
// in several pieces during the pass; used by the failure tests.
std::string LargeRegisterDat() {
    std::string text = "title\r\n";
    for (unsigned i = 0; i < 3000; ++i) {
        text += (i % 4 == 1   ? "A"
                 : i % 4 == 3 ? "-"
                              : "@") +
                std::string("CALLER ") + std::to_string(i) +
                "\r\nCity: Springfield\r\nPhone: 555-0100\r\n";
    }
    return text;
}

struct FailureCase {
    const char* name;
    bool cleanUp;
    void (*plan)(FaultyFileSystem&);
    const char* message;
    bool newAfterRecovery;  // the failure came once the unit counted
};

// The three files of a clean-up (or the index of a rebuild) before and after the pass, on a
// board with an APPROVED.DAT (the lines are appended to it) and on one without (they make
// the new file).
class RegistrationUnitTest : public RegistrationPassTest {
  protected:
    void SetUp() override {
        RegistrationPassTest::SetUp();
        for (bool archived : {false, true}) {
            BoardFiles& before = boards_[archived].before;
            before = {{"REGISTER.DAT", LargeRegisterDat()}, {"REGISTER.IDX", "stale"}};
            if (archived) before["APPROVED.DAT"] = "OLD\r\n";
            for (bool cleanUp : {false, true}) {
                pellmere::testing::RestoreSnapshot(dir_.path(), before);
                RunPass(cleanUp);
                boards_[archived].after[cleanUp] =
                    pellmere::testing::TakeSnapshot(dir_.path()).Files();
            }
            ASSERT_NE(boards_[archived].after[true].at("REGISTER.DAT"), before.at("REGISTER.DAT"));
            ASSERT_EQ(boards_[archived].after[false].at("REGISTER.DAT"), before.at("REGISTER.DAT"));
        }
    }

    using BoardFiles = pellmere::testing::BoardFiles;
    struct Boards {
        BoardFiles before;
        BoardFiles after[2];  // by cleanUp
    };
    Boards boards_[2];  // by whether APPROVED.DAT is there before
};

// A failure before the unit counts leaves all three files as they were (the old index
// too, never emptied); one after it is a failure all the same (the run ends with 1), and
// recovery puts the whole new unit in place. Nothing is left behind either way.
TEST_F(RegistrationUnitTest, FailuresEndTheRunAndLeaveTheOldOrAfterRecoveryTheNewFiles) {
    const FailureCase cases[] = {
        {"disk full on the temporary file", true,
         [](FaultyFileSystem& fs) { fs.FailWritesTo("REGISTER.$$$", 20000); },
         "Error writing temporary file REGISTER\\.\\$\\$\\$ \\(disk full\\?\\)\n"
         "REGISTER\\.\\$\\$\\$: No space left on device",
         false},
        // The clean-up writes about 74 KB: only the last flush, at the end, is refused.
        {"disk full on the last piece of the temporary file", true,
         [](FaultyFileSystem& fs) { fs.FailWritesTo("REGISTER.$$$", 4 * 16384 + 1); },
         "Error writing temporary file REGISTER\\.\\$\\$\\$ \\(disk full\\?\\)", false},
        {"disk full on the index", true,
         [](FaultyFileSystem& fs) { fs.FailWritesTo("REGISTER.I$$", 0); },
         "Error writing REGISTER\\.IDX \\(disk full\\?\\)\nREGISTER\\.I\\$\\$: No space", false},
        {"disk full on the index when rebuilding", false,
         [](FaultyFileSystem& fs) { fs.FailWritesTo("REGISTER.I$$", 0); },
         "Error writing REGISTER\\.IDX \\(disk full\\?\\)", false},
        {"read error in REGISTER.DAT", true,
         [](FaultyFileSystem& fs) { fs.FailReadsFrom("REGISTER.DAT", 20000); },
         "Error reading REGISTER\\.DAT", false},
        {"read error in REGISTER.DAT when rebuilding", false,
         [](FaultyFileSystem& fs) { fs.FailReadsFrom("REGISTER.DAT", 20000); },
         "Error reading REGISTER\\.DAT", false},
        {"disk full on the archived lines", true,
         [](FaultyFileSystem& fs) { fs.FailWritesTo("APPROVED.A$$", 100); },
         "Error writing APPROVED\\.DAT \\(disk full\\?\\)\nAPPROVED\\.A\\$\\$: No space", false},
        {"the new index cannot be flushed", false,
         [](FaultyFileSystem& fs) { fs.FailSyncOf("REGISTER.I$$"); },
         "Error writing REGISTER\\.IDX \\(disk full\\?\\)", false},
        {"the temporary file cannot be flushed", true,
         [](FaultyFileSystem& fs) { fs.FailSyncOf("REGISTER.$$$"); },
         "Error writing temporary file REGISTER\\.\\$\\$\\$ \\(disk full\\?\\)", false},
        {"the replace is refused", true,
         [](FaultyFileSystem& fs) { fs.FailRenameTo("REGISTER.DAT"); },
         "Unable to replace REGISTER\\.DAT with REGISTER\\.\\$\\$\\$", true},
        // The rebuild replaces the index alone, and a file alone counts only once it is
        // renamed: the old index stays.
        {"the index replace is refused when rebuilding", false,
         [](FaultyFileSystem& fs) { fs.FailRenameTo("REGISTER.IDX"); },
         "Unable to replace REGISTER\\.IDX with REGISTER\\.I\\$\\$", false},
        {"disk full appending to the archive", true,
         [](FaultyFileSystem& fs) { fs.FailWritesTo("APPROVED.DAT", 100); },
         "Unable to replace REGISTER\\.DAT.*APPROVED\\.DAT", true},
        {"the archive cannot be flushed to disk", true,
         [](FaultyFileSystem& fs) { fs.FailSyncOf("APPROVED.DAT"); },
         "Unable to replace REGISTER\\.DAT.*APPROVED\\.DAT", true},
    };
    // The board with an APPROVED.DAT, so that the faults of appending to it are met.
    const Boards& board = boards_[true];
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        pellmere::testing::RestoreSnapshot(dir_.path(), board.before);
        {
            FaultyFileSystem fs;
            c.plan(fs);
            EXPECT_PRED2(Shows, ShownFailure(c.cleanUp), c.message);
        }
        ASSERT_TRUE(pellmere::testing::RecoverBoard(dir_.path()).ok());
        const auto left = pellmere::testing::TakeSnapshot(dir_.path()).Files();
        EXPECT_TRUE(pellmere::testing::SameSnapshot(
            c.newAfterRecovery ? board.after[c.cleanUp] : board.before, left));
    }
}

// Whatever call fails (or wherever the power goes), after recovery the three files are
// all old or all new, the archived lines are there once exactly when REGISTER.DAT lost
// them, and a run that met a fault never ends with 0 unless everything is new.
TEST_F(RegistrationUnitTest, EveryFaultLeavesTheWholeOldOrTheWholeNewUnit) {
    for (bool archived : {false, true}) {
        for (bool cleanUp : {true, false}) {
            if (archived && !cleanUp) continue;  // a rebuild does not archive
            SCOPED_TRACE(std::string(cleanUp ? "clean-up" : "rebuild") +
                         (archived ? ", APPROVED.DAT there" : ""));
            const Boards& board = boards_[archived];
            pellmere::testing::ExpectAllOrNothing(dir_.path(), board.before, board.after[cleanUp],
                                                  [&] {
                                                      platform::CapturedConsole quiet;
                                                      run_.console = &quiet;
                                                      return RegistrationPass(run_, cleanUp);
                                                  });
        }
    }
}

TEST_F(RegistrationPassTest, FilesThatCannotBeOpenedEndTheRunBeforeAnythingIsWritten) {
    const FailureCase cases[] = {
        {"REGISTER.IDX", true, [](FaultyFileSystem& fs) { fs.FailOpenOf("REGISTER.I$$", EACCES); },
         "Unable to open/create REGISTER\\.IDX", false},
        {"REGISTER.$$$", true, [](FaultyFileSystem& fs) { fs.FailOpenOf("REGISTER.$$$", EACCES); },
         "Unable to create temporary file \\(REGISTER\\.\\$\\$\\$\\)", false},
        {"APPROVED.DAT", true, [](FaultyFileSystem& fs) { fs.FailOpenOf("APPROVED.A$$", EACCES); },
         "Unable to open/create APPROVED\\.DAT", false},
        {"APPROVED.DAT cannot be looked at", true,
         [](FaultyFileSystem& fs) { fs.FailStatOf("APPROVED.DAT", EIO); },
         "Unable to open/create APPROVED\\.DAT", false},
        {"REGISTER.DAT", false, [](FaultyFileSystem& fs) { fs.FailOpenOf("REGISTER.DAT", EIO); },
         "Unable to open REGISTER\\.DAT", false},
    };
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        pellmere::testing::RestoreSnapshot(
            dir_.path(), pellmere::testing::BoardFiles{{"REGISTER.DAT", "@A\r\nAB\r\n"}});
        {
            FaultyFileSystem fs;
            c.plan(fs);
            EXPECT_PRED2(Shows, ShownFailure(c.cleanUp), c.message);
        }
        EXPECT_TRUE(
            pellmere::testing::SameSnapshot({{"REGISTER.DAT", "@A\r\nAB\r\n"}},
                                            pellmere::testing::TakeSnapshot(dir_.path()).Files()));
    }
}

// A file that exists but cannot be read must not be taken for a missing one and emptied.
TEST_F(RegistrationPassTest, UnreadableRegisterDatIsNotCreatedOver) {
    Write("REGISTER.DAT", "@A\r\n");
    {
        FaultyFileSystem fs;
        fs.FailOpenOf("REGISTER.DAT", EACCES);
        EXPECT_PRED2(Shows, ShownFailure(true), "Unable to open REGISTER\\.DAT");
    }
    EXPECT_EQ(Read("REGISTER.DAT"), "@A\r\n");
}

}  // namespace
}  // namespace pellmere::maint
