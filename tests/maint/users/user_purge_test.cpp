// SPDX-License-Identifier: MIT
// /U: which users go, the new USER.DAT and its log block, and every failure's result.
#include "maint/users/user_purge.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/dates.h"
#include "common/user_record.h"
#include "platform/console.h"
#include "tests/support/board.h"
#include "tests/support/fault_loop.h"
#include "tests/support/faulty_file_system.h"
#include "tests/support/in_board_directory.h"
#include "tests/support/pass_fixture.h"
#include "tests/support/recovery.h"

namespace pellmere::maint {
namespace {

using testing::GetU16At;
using testing::PutU16At;
using testing::ReadFile;
using testing::RunProgram;
using testing::ScratchDir;
using testing::WriteFile;

// Checks the user purge from outside and from inside. One group of tests builds USER.DAT,
// SETUP.DAT and MAINTLOG.DAT byte by byte in a scratch directory, runs the swabdeck program there
// at a fixed time, and compares files, exit code and messages. The fixture at the end calls
// UserPurge within the test process, so that file calls can be made to fail, and runs recovery
// before its final comparison. Both groups build records with MakeUser, so the expected log lines
// depend on its counters and default dates. kRunTime and kToday name the same day and must change
// together.
constexpr const char* kRunTime = "2026-12-22 10:00:00";
// Years count from 1900, so 126 is 2026. The log prints years in two ways: the header takes the
// last two digits (12/22/26), while a last call in 2026 appears as 1/2/126.
const PackedDate kToday = MakePackedDate(126, 12, 22);
// Pins the zone, so that the run's local date does not depend on the host's setting.
const testing::Environment kUtc = {{"TZ", "UTC"}};

struct UserFixture {
    std::string name;
    // Zero counts as expired: CAROL below has 0 and is deleted. A test that wants a user kept must
    // set a date after the run's day.
    PackedDate expiry = 0;
    PackedDate lastCall = MakePackedDate(126, 1, 2);
    // With the default 10 the sums are 11, 13, 15, 17, 19 and 21, which the log prints in another
    // order, as #15/17 K11/13 E19 R21.
    std::uint16_t counterBase = 10;  // the six pairs sum to base + 2k + 1, k = 0..5
};

// A record whose unused bytes hold a pattern, so a purge that loses or moves any byte shows.
std::string MakeUser(const UserFixture& wanted) {
    std::string record(user::kRecordSize, '\0');
    // The pattern goes in first, because the steps below overwrite only chosen fields. 7 is odd,
    // so the values repeat only after 256 bytes.
    for (std::size_t i = 0; i < record.size(); ++i) record[i] = static_cast<char>(i * 7 + 3);
    // Clears the whole name field, so a short name is followed by zeros and not by pattern bytes
    // that would read as part of it.
    std::fill_n(record.begin(), user::kUserNameSize, '\0');
    // Replaces as many bytes as it inserts, so the record keeps its size. The name has to fit the
    // field, or it would run into the bytes behind it.
    record.replace(0, wanted.name.size(), wanted.name);
    PutU16At(record, user::kLastCallDate, wanted.lastCall);
    // Each pair is two 16-bit counters, and pairs lie four bytes apart. Base 65535 makes the first
    // pair 65535 + 1, which the log shows as 0; the cast wraps the next pair's first half to 1, so
    // that pair shows as 2.
    for (int k = 0; k < 6; ++k) {
        PutU16At(record, user::kUploadKilobytes + 4 * k,
                 static_cast<std::uint16_t>(wanted.counterBase + 2 * k));
        PutU16At(record, user::kUploadKilobytes + 4 * k + 2, 1);
    }
    PutU16At(record, user::kExpiry, 0xBEEF);  // the time half is not used
    PutU16At(record, user::kExpiryDate, wanted.expiry);
    return record;
}

// Long enough to hold the 16-bit user count at 0x33E1 (13281), which the tests read back after a
// run.
std::string EmptySetup() {
    return std::string(16384, '\0');
}

// The board for one test's runs of the real program. Each test makes its own, so no file carries
// over from one test to the next.
struct Board {
    ScratchDir dir;
    std::string File(const std::string& name) const { return dir.File(name); }
    testing::RunResult Run(const std::vector<std::string>& switches = {"/U"},
                           const char* when = kRunTime) {
        // The switches follow the program's own path in argv. The time argument lets a test choose
        // the day that expiry is judged against.
        std::vector<std::string> argv = {testing::SwabdeckPath()};
        argv.insert(argv.end(), switches.begin(), switches.end());
        return RunProgram(argv, dir.path(), kUtc, when);
    }
};

// The rule covers characters and spacing alone. An empty name passes here, yet the purge drops a
// record whose name is empty, so that check is made apart from this function.
TEST(IsValidUserName, RefusesWhatTheBoardNeverAllowed) {
    struct Case {
        const char* name;
        bool valid;
    };
    // 127 fails as being above 126, but ~ is 126 and fails too, so the range limit alone does not
    // decide. Each refused name has a single fault, so a failing case points straight at its
    // character.
    const Case cases[] = {
        {"JOHN SMITH", true},
        {"JOHN SMITH ", true},  // one trailing space
        {" JOHN", true},
        {"O'BRIEN-SMITH JR.", true},
        {"!#$%&'()*-./@\\^", true},
        {"", true},
        {"JOHN  SMITH", false},  // two spaces in a row
        {"JOHN_SMITH", false},
        {"JOHN\tSMITH", false},
        {"REN\x82", false},  // above 126
        {"DEL\x7f", false},
        {"A;B", false},
        {"A:B", false},
        {"A`B", false},
        {"A~B", false},
        {"A[B", false},
        {"A]B", false},
        {"A{B", false},
        {"A}B", false},
        {"A\"B", false},
        {"A,B", false},
        {"A<B", false},
        {"A>B", false},
        {"A|B", false},
        {"A=B", false},
        {"A+B", false},
        {"A?B", false},
    };
    for (const Case& c : cases) EXPECT_EQ(IsValidUserName(c.name), c.valid) << c.name;
}

// An expiry date must lie after the run's day to keep a user: ALICE with 12/23 stays, BOB with
// 12/22 goes, CAROL with 0 goes. Records with an empty or refused name go too, even with a date in
// 2027, and get no log line.
TEST(UserPurge, KeepsValidUnexpiredUsersAndLogsTheExpired) {
    Board board;
    const std::string alice = MakeUser({"ALICE", MakePackedDate(126, 12, 23)});
    // The last call is leap day 2000, logged as 2/29/100. Base 100 gives six different sums, 101
    // to 111, so swapped pairs in the log line would show.
    const std::string bob = MakeUser({"BOB", kToday, MakePackedDate(100, 2, 29), 100});
    const std::string carol = MakeUser({"CAROL", 0, MakePackedDate(91, 1, 21), 65535});
    std::string empty = MakeUser({"X", MakePackedDate(127, 1, 1)});
    // The name is a single letter, so clearing this byte empties the field.
    empty[0] = '\0';
    const std::string doubleSpace = MakeUser({"EVE  ADAMS", kToday});
    const std::string underscore = MakeUser({"EVE_ADAMS", MakePackedDate(127, 1, 1)});
    const std::string tab = MakeUser({"EVE\tADAMS", kToday});
    const std::string accented = MakeUser({"REN\x82", kToday});
    const std::string dave = MakeUser({"DAVE ", MakePackedDate(127, 1, 1)});
    // Seven dropped records lie between the two kept ones, so DAVE has to move down next to ALICE.
    WriteFile(board.File("USER.DAT"),
              alice + bob + carol + empty + doubleSpace + underscore + tab + accented + dave);
    WriteFile(board.File("SETUP.DAT"), EmptySetup());

    const auto result = board.Run();

    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(ReadFile(board.File("USER.DAT")), alice + dave);
    EXPECT_FALSE(testing::FileExists(board.File("USER.$$$")));
    EXPECT_EQ(ReadFile(board.File("MAINTLOG.DAT")),
              "\r\nUsers deleted: 12/22/26\r\n"
              "BOB ; 2/29/100 #105/107 K101/103 E109 R111\r\n"
              "CAROL ; 1/21/91 #4/6 K0/2 E8 R10\r\n");
    // The count in SETUP.DAT is the number of records kept: nine went in and two are left.
    EXPECT_EQ(GetU16At(ReadFile(board.File("SETUP.DAT")), 0x33E1), 2);
    EXPECT_NE(result.err.find("\nProcessing Users :     2\n"), std::string::npos) << result.err;
}

TEST(UserPurge, EmptyUserFileGivesAnEmptyFileAndAHeader) {
    Board board;
    WriteFile(board.File("USER.DAT"), "");
    std::string setup = EmptySetup();
    // A non-zero start shows that the count is written even when there are no users.
    PutU16At(setup, 0x33E1, 77);
    WriteFile(board.File("SETUP.DAT"), setup);
    // Year 100 is the edge for the two-digit year: the header must print it as 00.
    const auto result = board.Run({"/U"}, "2000-02-29 12:00:00");
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(ReadFile(board.File("USER.DAT")), "");
    EXPECT_EQ(ReadFile(board.File("MAINTLOG.DAT")), "\r\nUsers deleted: 2/29/00\r\n");
    EXPECT_EQ(GetU16At(ReadFile(board.File("SETUP.DAT")), 0x33E1), 0);
}

// Every third user has expired: the kept ones move down within their chunk, and runs of
// them begin and end at a chunk's edges.
TEST(UserPurge, CarriesWholeChunksAndTheLastPartialOne) {
    // The counts sit around one and two chunks, on and beside the edges. Users 1, 4, 7 and so on
    // expire; of five users, 0, 2 and 3 would stay.
    const unsigned n = kUserPurgeChunkRecords;
    for (const unsigned count : {n - 1, n, n + 1, 2 * n, 2 * n + 2}) {
        SCOPED_TRACE(count);
        Board board;
        std::string users;
        std::string kept;
        unsigned keptCount = 0;
        for (unsigned i = 0; i < count; ++i) {
            const bool expired = i % 3 == 1;
            const std::string record = MakeUser(
                {"USER " + std::to_string(i), expired ? kToday : MakePackedDate(127, 1, 1)});
            users += record;
            if (!expired) {
                kept += record;
                ++keptCount;
            }
        }
        WriteFile(board.File("USER.DAT"), users);
        WriteFile(board.File("SETUP.DAT"), EmptySetup());
        const auto result = board.Run();
        ASSERT_EQ(result.exitCode, 0) << result.err;
        // EXPECT_TRUE instead of EXPECT_EQ keeps a failure from printing two whole binary files.
        EXPECT_TRUE(ReadFile(board.File("USER.DAT")) == kept);
        EXPECT_EQ(GetU16At(ReadFile(board.File("SETUP.DAT")), 0x33E1), keptCount);
        const std::string shown = std::to_string(keptCount);
        // The count is right-aligned in five columns, so 12 gets three spaces of padding. More
        // than five digits would wrap the padding length.
        EXPECT_NE(result.err.find("Processing Users : " + std::string(5 - shown.size(), ' ') +
                                  shown + "\n"),
                  std::string::npos)
            << result.err;
    }
}

// The piece is too short to be judged as a user. It is copied behind the kept records and is not
// counted.
TEST(UserPurge, CarriesATrailingPieceShorterThanARecord) {
    Board board;
    const std::string kept = MakeUser({"ALICE", MakePackedDate(127, 1, 1)});
    const std::string gone = MakeUser({"BOB", kToday});
    const std::string piece(150, '\x5A');
    WriteFile(board.File("USER.DAT"), kept + gone + piece);
    WriteFile(board.File("SETUP.DAT"), EmptySetup());
    const auto result = board.Run();
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(ReadFile(board.File("USER.DAT")), kept + piece);
    EXPECT_EQ(GetU16At(ReadFile(board.File("SETUP.DAT")), 0x33E1), 1);
}

// DOS programs may take the mark as the end of a text file, so a block added behind it could go
// unseen. The mark is cut first, except where it is the whole log.
TEST(UserPurge, AppendsToTheLogPastOneTrailingEndOfFileMark) {
    struct Case {
        std::string before;
        std::string kept;
    };
    const Case cases[] = {
        {"old block\r\n\x1a", "old block\r\n"},
        {"\x1a", "\x1a"},  // a single byte stays
        {"old\r\n", "old\r\n"},
        {"a\x1a\x1a", "a\x1a"},  // only the last mark goes
    };
    for (const Case& c : cases) {
        Board board;
        // With no users the block is the header alone, so the cases differ only in how the old log
        // ends.
        WriteFile(board.File("USER.DAT"), "");
        WriteFile(board.File("SETUP.DAT"), EmptySetup());
        WriteFile(board.File("MAINTLOG.DAT"), c.before);
        ASSERT_EQ(board.Run().exitCode, 0);
        EXPECT_EQ(ReadFile(board.File("MAINTLOG.DAT")), c.kept + "\r\nUsers deleted: 12/22/26\r\n");
    }
}

// The new contents come from a second file, so the old file's spelling and mode have to be carried
// over to it. The exact listing also shows that no USER.$$$ is left.
TEST(UserPurge, KeepsTheFilesNamesAndModes) {
    Board board;
    const std::string kept = MakeUser({"ALICE", MakePackedDate(127, 1, 1)});
    WriteFile(board.File("user.dat"), kept + MakeUser({"BOB", 0}));
    testing::SetFileMode(board.File("user.dat"), 0640);
    WriteFile(board.File("Setup.Dat"), EmptySetup());
    ASSERT_EQ(board.Run().exitCode, 0);
    EXPECT_EQ(testing::ListDirectory(board.dir.path()),
              (std::vector<std::string>{"MAINTLOG.DAT", "Setup.Dat", "user.dat"}));
    EXPECT_EQ(ReadFile(board.File("user.dat")), kept);
    EXPECT_EQ(testing::FileMode(board.File("user.dat")), 0640u);
}

TEST(UserPurge, RefusesWhatItCannotOpenOrReplace) {
    {
        Board board;  // no USER.DAT
        WriteFile(board.File("SETUP.DAT"), EmptySetup());
        const auto result = board.Run();
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_NE(result.err.find("\nUnable to open file (USER.DAT)\n"), std::string::npos);
        // SETUP.DAT stands alone: a run that cannot open the users must not start a log or leave a
        // USER.$$$.
        EXPECT_EQ(testing::ListDirectory(board.dir.path()), std::vector<std::string>{"SETUP.DAT"});
    }
    {
        // A read-only user file cannot be replaced: the run says so instead of leaving the
        // purged users in USER.$$$ and reporting success.
        Board board;
        const std::string users =
            MakeUser({"ALICE", MakePackedDate(127, 1, 1)}) + MakeUser({"BOB", 0});
        WriteFile(board.File("USER.DAT"), users);
        // POSIX lets a rename replace a read-only file when the directory is writable, so the
        // refusal cannot be left to the rename itself.
        testing::SetFileMode(board.File("USER.DAT"), 0444);
        std::string setup = EmptySetup();
        // A finished purge would store 1 here, so 9 shows whether SETUP.DAT was written too early.
        PutU16At(setup, 0x33E1, 9);
        WriteFile(board.File("SETUP.DAT"), setup);
        const auto result = board.Run();
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_NE(result.err.find("Unable to replace USER.DAT by USER.$$$: USER.DAT: Permission "
                                  "denied"),
                  std::string::npos)
            << result.err;
        EXPECT_EQ(ReadFile(board.File("USER.DAT")), users);
        EXPECT_EQ(ReadFile(board.File("SETUP.DAT")), setup);
        // There is no MAINTLOG.DAT either: users that are still in the file must not be logged as
        // deleted.
        EXPECT_EQ(testing::ListDirectory(board.dir.path()),
                  (std::vector<std::string>{"SETUP.DAT", "USER.DAT"}));
    }
}

// In-process runs, for the failures a real disk does not produce on demand.
class UserPurgeFaults : public testing::InBoardDirectory {
  protected:
    // BOB is the second of 102 records and the only one to go, so the hundred behind him all have
    // to move.
    void SetUp() override {
        InBoardDirectory::SetUp();
        users_ = MakeUser({"ALICE", MakePackedDate(127, 1, 1)}) + MakeUser({"BOB", 0});
        for (int i = 0; i < 100; ++i) {
            users_ += MakeUser({"CAROL " + std::to_string(i), MakePackedDate(127, 1, 1)});
        }
        WriteFile(dir_.File("USER.DAT"), users_);
    }

    // Calls UserPurge without the program around it. This board has no SETUP.DAT, so the user
    // count is not checked here. The buffers are static: they take no stack and keep what the last
    // call left in them, so calls must not overlap.
    static platform::DosStatus RunPurge(platform::Console& console) {
        static std::uint8_t a[kWorkBufferSize], b[kWorkBufferSize], block[kBlockBufferSize];
        RunState run;
        run.console = &console;
        run.workBufferA = a;
        run.workBufferB = b;
        run.blockBuffer = block;
        run.runTimestamp = {0, kToday};
        return UserPurge(run);
    }

    // The old USER.DAT, and the log without the block of a purge that did not happen.
    void ExpectUserFileUnchanged() {
        EXPECT_EQ(ReadFile(dir_.File("USER.DAT")), users_);
        EXPECT_EQ(ReadFile(dir_.File("MAINTLOG.DAT")), log_);
        ExpectNothingLeftBehind();
    }

    void ExpectUserFilePurged() {
        std::string purged = users_;
        // BOB's record starts one record in, and cutting it closes the gap.
        purged.erase(user::kRecordSize, user::kRecordSize);  // BOB goes
        EXPECT_EQ(ReadFile(dir_.File("USER.DAT")), purged);
        EXPECT_EQ(ReadFile(dir_.File("MAINTLOG.DAT")), log_ + kBlock);
        ExpectNothingLeftBehind();
    }

    // An exact listing, so a leftover USER.$$$, MAINTLOG.A$$ or other working file fails the
    // check.
    void ExpectNothingLeftBehind() {
        EXPECT_EQ(testing::ListDirectory(dir_.path()),
                  (std::vector<std::string>{"MAINTLOG.DAT", "USER.DAT"}));
    }

    // BOB's line follows from the defaults in UserFixture, last call 1/2/126 and base 10, and has
    // to change with them.
    static constexpr const char* kBlock =
        "\r\nUsers deleted: 12/22/26\r\nBOB ; 1/2/126 #15/17 K11/13 E19 R21\r\n";
    std::string users_;
    std::string log_ = "an older block\r\n";
};

// Each failure is returned with its message. One before the unit counts (a full
// disk, a read error, a log block or a flush that fails) leaves both files old, and a full
// disk or a read error leaves them so even before recovery, the log without a line for users
// that were not deleted; one after it (a refused rename, a log that cannot be appended to)
// is finished by recovery, which puts both files in place.
TEST_F(UserPurgeFaults, EachFailureIsReportedAndLeavesTheOldOrAfterRecoveryTheNewFiles) {
    // The outcomes differ in when files are compared: kOldAtOnce before recovery and again after
    // it, the other two only after it.
    enum class Outcome { kOldAtOnce, kOldAfterRecovery, kNewAfterRecovery };
    struct Case {
        const char* name;
        void (*plan)(testing::FaultyFileSystem&);
        // A regular expression, hence the escaped dots, dollars and brackets.
        const char* message;
        Outcome outcome;
    };
    const Case cases[] = {
        {"the disk is full",
         [](testing::FaultyFileSystem& fs) { fs.FailWritesTo("USER.$$$", 32000); },
         "Error writing new user file \\(USER\\.\\$\\$\\$\\)\\.  Disk full\\?\n"
         "USER\\.\\$\\$\\$: No space left on device",
         Outcome::kOldAtOnce},
        {"the user file cannot be read",
         [](testing::FaultyFileSystem& fs) { fs.FailReadsFrom("USER.DAT", 32000); },
         "Error reading user file \\(USER\\.DAT\\)", Outcome::kOldAtOnce},
        {"the log block cannot be written",
         [](testing::FaultyFileSystem& fs) { fs.FailWritesTo("MAINTLOG.A$$"); },
         "Error writing log file \\(MAINTLOG\\.DAT\\)\nMAINTLOG\\.A\\$\\$: No space",
         Outcome::kOldAfterRecovery},
        {"the new user file cannot be flushed",
         [](testing::FaultyFileSystem& fs) { fs.FailSyncOf("USER.$$$"); },
         "Error writing new user file \\(USER\\.\\$\\$\\$\\)\\.  Disk full\\?",
         Outcome::kOldAfterRecovery},
        {"the rename is refused",
         [](testing::FaultyFileSystem& fs) { fs.FailRenameTo("USER.DAT"); },
         "Unable to replace USER\\.DAT", Outcome::kNewAfterRecovery},
        {"the log cannot be appended to",
         [](testing::FaultyFileSystem& fs) { fs.FailWritesTo("MAINTLOG.DAT"); },
         "Unable to replace USER\\.DAT", Outcome::kNewAfterRecovery},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A case that ends purged would leave the next one a file without BOB, so both files are
        // written anew.
        WriteFile(dir_.File("USER.DAT"), users_);
        WriteFile(dir_.File("MAINTLOG.DAT"), log_);
        platform::DosStatus failure;
        {
            // Scoped so that the planned fault is gone when recovery runs.
            testing::FaultyFileSystem fs;
            c.plan(fs);
            platform::CapturedConsole quiet;
            failure = RunPurge(quiet);
        }
        ASSERT_FALSE(failure.ok());
        const std::string shown = testing::ShownForFailure(failure);
        EXPECT_TRUE(testing::HasMatch(shown, c.message)) << shown;
        if (c.outcome == Outcome::kOldAtOnce) ExpectUserFileUnchanged();
        // Recovery has to succeed even where the files are already as they should be.
        ASSERT_TRUE(testing::RecoverBoard(dir_.path()).ok());
        if (c.outcome == Outcome::kNewAfterRecovery) {
            ExpectUserFilePurged();
        } else {
            ExpectUserFileUnchanged();
        }
    }
}

// Whatever call fails (or wherever the power goes), after recovery USER.DAT is the whole
// old file with the log as it was, or the whole new one with its block logged once (the
// log's end-of-file mark cut off); a run that met a fault ends with 0 only when all is new.
TEST_F(UserPurgeFaults, EveryFaultLeavesTheOldOrTheNewUserFileWithItsLog) {
    std::string purged = users_;
    purged.erase(user::kRecordSize, user::kRecordSize);  // BOB goes
    // The old log ends with the mark and the new one does not, so a log with the mark cut but no
    // block added matches neither state.
    const testing::BoardFiles before = {{"USER.DAT", users_}, {"MAINTLOG.DAT", log_ + "\x1A"}};
    const testing::BoardFiles after = {{"USER.DAT", purged}, {"MAINTLOG.DAT", log_ + kBlock}};
    testing::ExpectAllOrNothing(dir_.path(), before, after, [] {
        platform::CapturedConsole quiet;
        return RunPurge(quiet);
    });
}

}  // namespace
}  // namespace pellmere::maint
