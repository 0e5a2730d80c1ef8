// SPDX-License-Identifier: MIT
// swabdeck --check on a board its maintenance has just looked after (clean), and on copies
// of it with one planted fault each: the file and the kind the check must name.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <sys/stat.h>

#include <functional>
#include <map>
#include <ostream>
#include <string>

#include "common/user_record.h"
#include "maint/board/setup_record.h"
#include "maint/check/report.h"
#include "maint/filelist/file_index.h"
#include "maint/messages/message_files.h"
#include "platform/file_set.h"
#include "tests/maint/check/look_board.h"
#include "tests/support/lock_holder.h"

namespace pellmere::maint {
namespace {

using look_test::HostName;
using look_test::ParseReport;
using look_test::Swabdeck;
using nlohmann::json;
using testing::GetU16At;
using testing::GetU32At;
using testing::PutU16At;
using testing::PutU32At;
using testing::ReadFile;
using testing::ScratchDir;
using testing::WriteFile;

// The maintained board, made once for all cases.
class CheckedBoard : public ::testing::Test {
  public:
    // One board for every case the process runs; it goes with the process. It is made in
    // SetUp, not in a suite set-up, so that a board that cannot be made fails the case
    // instead of having it reported as skipped.
    void SetUp() override {
        // A function-local static is built on the first SetUp and destroyed at process exit, so
        // the master board outlives every fixture object.
        static ScratchDir made;
        // The pointer records that the making was tried, not that it worked. It is set before the
        // work starts, so a failed attempt is not repeated for each later case.
        if (clean_ == nullptr) {
            clean_ = &made;
            look_test::MakeMaintainedBoard(clean_->File("board"));
            // A fatal failure inside a helper only returns from that helper. Without this line the
            // flag below would be set for a half-made board.
            ASSERT_FALSE(HasFatalFailure());
            madeWhole_ = true;
        }
        // Reached by later cases after a failed attempt: they fail here instead of copying an
        // incomplete board.
        ASSERT_TRUE(madeWhole_) << "the maintained board could not be made";
        // Each case works on its own copy, so whatever it plants never reaches the master or
        // another case.
        look_test::CopyBoard(clean_->File("board"), Board());
    }
    std::string Board() const { return copy_.File("board"); }
    std::string Path(const std::string& dosName) const { return HostName(Board(), dosName); }
    // Reads the whole file, lets `change` edit the bytes and writes them all back, so a change may
    // also lengthen or shorten the file.
    void Patch(const std::string& dosName, const std::function<void(std::string&)>& change) {
        std::string bytes = ReadFile(Path(dosName));
        change(bytes);
        WriteFile(Path(dosName), bytes);
    }

    // A message area the purge and the recount both take, as the board names its files.
    std::string Area(const char* extension) const {
        // Read from the master, not the copy: the answer stays the same after a case has damaged
        // its own SETUP.DAT, and `plant` and `file` of one row name the same area.
        const std::string setup = ReadFile(clean_->File("board/SETUP.DAT"));
        for (unsigned area = 0; area < 64; ++area) {
            // The first area whose flag byte has bit 7 set is taken. The cast keeps the byte from
            // being sign-extended before the mask.
            if ((static_cast<unsigned char>(setup[SetupRecord::kMessageAreaFlags + area]) & 0x80) ==
                0)
                continue;
            // The path field is read up to its NUL and must end in a backslash, since the file
            // name follows directly: "MSGS\" and area 3 give "MSGS\MSG3.IDX" for the extension
            // "IDX".
            return std::string(setup.data() + SetupRecord::kMessagePath) + "MSG" +
                   std::to_string(area) + "." + extension;
        }
        // ASSERT macros return without a value and cannot stand in a function that returns a
        // string, so the failure is recorded and an empty name handed back.
        ADD_FAILURE() << "the generated board has no message area with bit 7";
        return "";
    }
    unsigned AreaNumber() const {
        const std::string name = Area("IDX");
        // The search runs from the end because the directory may contain "MSG" too. From
        // "MSGS\MSG3.IDX" it leaves "3.IDX", and stoul stops at the dot with 3.
        return static_cast<unsigned>(std::stoul(name.substr(name.rfind("MSG") + 3)));
    }

  protected:
    // Points at the static in SetUp and owns nothing, so no case may delete it.
    static ScratchDir* clean_;
    static bool madeWhole_;
    // A member of the fixture, which GoogleTest builds anew for each case.
    ScratchDir copy_;
};
ScratchDir* CheckedBoard::clean_ = nullptr;
bool CheckedBoard::madeWhole_ = false;

TEST_F(CheckedBoard, AFreshlyMaintainedBoardChecksCleanAndStaysAsItWas) {
    // Taken before the first of the two runs and compared after the second, so a write by either
    // the text or the JSON form shows.
    const look_test::Snapshot before = look_test::TakeSnapshot(Board());
    // TMPDIR leads to an empty directory of the test's own; the listing at the end shows whether
    // the check left anything behind in it.
    ScratchDir tmp;
    const testing::RunResult text = Swabdeck(Board(), {"--check"}, {{"TMPDIR", tmp.path()}});
    EXPECT_EQ(text.exitCode, 0) << text.out << text.err;
    // With nothing to report, standard output stays empty and the "Nothing found" line goes to
    // standard error, so a script can test for any output.
    EXPECT_EQ(text.out, "");
    EXPECT_NE(text.err.find("Nothing found"), std::string::npos) << text.err;

    const testing::RunResult run = Swabdeck(Board(), {"--check", "--json"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    const json report = ParseReport(run.out);
    EXPECT_EQ(report["problems"], json::array()) << run.out;
    EXPECT_EQ(report["pending_journal"], false);
    EXPECT_EQ(report["damage"], 0);
    EXPECT_EQ(report["summary"], json::array());
    EXPECT_TRUE(report["board"].is_string());

    EXPECT_TRUE(testing::SameSnapshot(before, look_test::TakeSnapshot(Board())));
    EXPECT_EQ(testing::ListDirectory(tmp.path()), std::vector<std::string>{});
}

// One row of the table below: how to damage a fresh copy and which finding must come of it.
// `plant` and `file` receive the fixture because area names depend on the generated board, which
// is also why the fixture's helpers are public.
struct PlantedFault {
    const char* name;
    std::function<void(CheckedBoard&)> plant;
    std::function<std::string(const CheckedBoard&)> file;  // the board's name for it
    const char* kind;
    const char* severity;
    const char* remedy;  // a part of the finding's remedy
    // The code for the whole run, not for this one finding: 2 when the report holds damage, 0 when
    // it holds notices only.
    int exitCode;        // without --strict
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// PlantedFault. Without it a failing case would print the struct as raw bytes.
void PrintTo(const PlantedFault& fault, std::ostream* out) {
    *out << fault.name;
}

// Adds the parameter to the existing fixture, so SetUp still hands each row a fresh copy.
class PlantedFaults : public CheckedBoard, public ::testing::WithParamInterface<PlantedFault> {};

std::string Fixed(const char* name) {
    return name;
}

// The first block of message m's chain (1-based) in a data file the purge wrote.
std::uint32_t ChainStart(const std::string& index, unsigned m) {
    // Message 2 has its record at kRecordSize * 1. `m` must be at least 1, as 0 would wrap around
    // in the unsigned subtraction.
    return GetU32At(index, message_index::kRecordSize * (m - 1) + message_index::kTextPointer);
}

// A row may cause further findings besides its own; the test asks that the named one be among them
// and that the exit code fit the whole report. Several rows patch one file and expect the finding
// against another, as when a bad pointer in the index is reported for the data file.
const PlantedFault kFaults[] = {
    {"SetupOfOddSize",
     [](CheckedBoard& b) { b.Patch("SETUP.DAT", [](std::string& s) { s.resize(10000); }); },
     [](const CheckedBoard&) { return Fixed("SETUP.DAT"); }, "size", "damage",
     "restore SETUP.DAT from a backup", 2},

    {"MessagePathThatIsNoDirectory",
     [](CheckedBoard& b) {
         // Eight bytes replace eight, so every later field of the record keeps its offset.
         b.Patch("SETUP.DAT", [](std::string& s) {
             s.replace(SetupRecord::kMessagePath, 8, std::string("NOWHERE\\", 8));
         });
     },
     [](const CheckedBoard&) { return Fixed("SETUP.DAT"); }, "path", "damage", "SETUP.DAT", 2},

    {"DownloadPathThatIsAFile",
     [](CheckedBoard& b) {
         b.Patch("SETUP.DAT", [](std::string& s) {
             // Entry 1 of the path table, counted from 0, now names an existing file as if it were
             // a directory. The explicit length of 12 carries the three NULs along, which a plain
             // literal would lose.
             s.replace(SetupRecord::kFileAreaPaths + SetupRecord::kFileAreaPathSize * 1, 12,
                       std::string("USER.DAT\\\0\0\0", 12));
         });
     },
     [](const CheckedBoard&) { return Fixed("SETUP.DAT"); }, "path", "damage", "SETUP.DAT", 2},

    {"UserCountOffByOne",
     [](CheckedBoard& b) {
         b.Patch("SETUP.DAT", [](std::string& s) {
             // Only the counter changes while USER.DAT stays as it is, so the two disagree by one.
             // The cast brings the sum back to the field's 16 bits.
             PutU16At(s, SetupRecord::kKeptUserCount,
                      static_cast<std::uint16_t>(GetU16At(s, SetupRecord::kKeptUserCount) + 1));
         });
     },
     [](const CheckedBoard&) { return Fixed("SETUP.DAT"); }, "counter", "damage", "/U", 2},

    {"MessageCountOffByOne",
     [](CheckedBoard& b) {
         const unsigned area = b.AreaNumber();
         b.Patch("SETUP.DAT", [area](std::string& s) {
             // Counters are two bytes each: area 3 has its own at kMessageCounts + 6.
             const std::size_t at = SetupRecord::kMessageCounts + 2 * area;
             PutU16At(s, at, static_cast<std::uint16_t>(GetU16At(s, at) + 1));
         });
     },
     [](const CheckedBoard&) { return Fixed("SETUP.DAT"); }, "counter", "damage", "/X", 2},

    {"FileTotalOffByOne",
     [](CheckedBoard& b) {
         b.Patch("SETUP.DAT", [](std::string& s) {
             PutU16At(s, SetupRecord::kTotalFiles,
                      static_cast<std::uint16_t>(GetU16At(s, SetupRecord::kTotalFiles) + 1));
         });
     },
     [](const CheckedBoard&) { return Fixed("SETUP.DAT"); }, "counter", "damage", "/X", 2},

    {"UserFileWithATrailingPiece",
     [](CheckedBoard& b) { b.Patch("USER.DAT", [](std::string& s) { s += "piece"; }); },
     [](const CheckedBoard&) { return Fixed("USER.DAT"); }, "size", "damage",
     "restore USER.DAT from a backup", 2},

    {"EmptyUserSlot",
     [](CheckedBoard& b) { b.Patch("USER.DAT", [](std::string& s) { s[400] = '\0'; }); },
     [](const CheckedBoard&) { return Fixed("USER.DAT"); }, "empty-slot", "notice", "/U", 0},

    {"UserNameWithAnUnderscore",
     [](CheckedBoard& b) { b.Patch("USER.DAT", [](std::string& s) { s[1] = '_'; }); },
     [](const CheckedBoard&) { return Fixed("USER.DAT"); }, "invalid-name", "notice", "/U", 0},

    {"LastReadPastTheAreasEnd",
     [](CheckedBoard& b) {
         const unsigned area = b.AreaNumber();
         // An index record is 128 bytes, so this is the number of messages. One more is the
         // smallest value that lies past the end: with 40 messages the first user is given 41.
         const std::size_t messages = ReadFile(b.Path(b.Area("IDX"))).size() / 128;
         b.Patch("USER.DAT", [&](std::string& s) {
             PutU16At(s, user::LastReadOffset(area), static_cast<std::uint16_t>(messages + 1));
         });
     },
     [](const CheckedBoard&) { return Fixed("USER.DAT"); }, "last-read", "damage", "/M", 2},

    {"IndexWithATrailingPiece",
     [](CheckedBoard& b) { b.Patch(b.Area("IDX"), [](std::string& s) { s += "piece"; }); },
     [](const CheckedBoard& b) { return b.Area("IDX"); }, "size", "damage", "from a backup", 2},

    {"DataHeaderThatMiscounts",
     [](CheckedBoard& b) { b.Patch(b.Area("DAT"), [](std::string& s) { s[27] ^= 1; }); },
     [](const CheckedBoard& b) { return b.Area("DAT"); }, "header", "damage", "/X recounts it", 2},

    {"ChainStartingPastTheEnd",
     [](CheckedBoard& b) {
         b.Patch(b.Area("IDX"),
                 [](std::string& s) { PutU32At(s, message_index::kTextPointer, 0x00FFFFFF); });
     },
     [](const CheckedBoard& b) { return b.Area("DAT"); }, "chain-past-end", "damage",
     "from a backup", 2},

    {"ChainBlockWithABadMarker",
     [](CheckedBoard& b) {
         const std::uint32_t block = ChainStart(ReadFile(b.Path(b.Area("IDX"))), 2);
         // Blocks are counted from 0 in units of 128 bytes, so block 5 starts at byte 640. Its
         // first byte is the marker that is overwritten here.
         b.Patch(b.Area("DAT"), [block](std::string& s) { s[128 * block] = 0x7E; });
     },
     [](const CheckedBoard& b) { return b.Area("DAT"); }, "chain-bad-block", "damage",
     "from a backup", 2},

    {"ChainThatLoops",
     [](CheckedBoard& b) {
         const std::uint32_t block = ChainStart(ReadFile(b.Path(b.Area("IDX"))), 2);
         b.Patch(b.Area("DAT"), [block](std::string& s) {
             // The block's link is set to its own number, the shortest possible loop; a walk that
             // kept no track of visited blocks would not end.
             PutU32At(s, 128 * block + message_block::kLink, block);
         });
     },
     [](const CheckedBoard& b) { return b.Area("DAT"); }, "chain-loop", "damage", "from a backup",
     2},

    {"TwoMessagesSharingAChain",
     [](CheckedBoard& b) {
         b.Patch(b.Area("IDX"), [](std::string& s) {
             // Byte 128 begins the record of message 2, which now starts where message 1 does. The
             // chain that message 2 had is no longer reached by it.
             PutU32At(s, 128 + message_index::kTextPointer, ChainStart(s, 1));
         });
     },
     [](const CheckedBoard& b) { return b.Area("DAT"); }, "chain-shared", "damage", "from a backup",
     2},

    {"ReferencePastTheLastMessage",
     [](CheckedBoard& b) {
         b.Patch(b.Area("IDX"),
                 [](std::string& s) { PutU16At(s, message_index::kRecordReference, 60000); });
     },
     [](const CheckedBoard& b) { return b.Area("IDX"); }, "reference", "damage", "/M", 2},

    {"BlockNoChainReaches",
     [](CheckedBoard& b) {
         b.Patch(b.Area("DAT"), [](std::string& s) {
             // A unit whose first byte is 0 ends the recount's walk: the header stays right.
             s += std::string(128, '\0');
         });
     },
     [](const CheckedBoard& b) { return b.Area("DAT"); }, "unreached", "notice", "/M", 0},

    {"RegistrationIndexEntryOff",
     [](CheckedBoard& b) {
         // Bytes 4 to 7 hold the second 32-bit value. The file keeps its length, so only a
         // comparison of contents can notice the change.
         b.Patch("REGISTER.IDX", [](std::string& s) { PutU32At(s, 4, GetU32At(s, 4) + 1); });
     },
     [](const CheckedBoard&) { return Fixed("REGISTER.IDX"); }, "index", "damage", "/X", 2},

    {"RegistrationIndexWithATrailingPiece",
     [](CheckedBoard& b) { b.Patch("REGISTER.IDX", [](std::string& s) { s += "xy"; }); },
     [](const CheckedBoard&) { return Fixed("REGISTER.IDX"); }, "size", "damage", "/X", 2},

    {"FileIndexWithATrailingPiece",
     [](CheckedBoard& b) { b.Patch("BBSFILES.IDX", [](std::string& s) { s += "xyz"; }); },
     [](const CheckedBoard&) { return Fixed("BBSFILES.IDX"); }, "size", "damage", "/X", 2},

    {"FileIndexEntryOff",
     [](CheckedBoard& b) {
         b.Patch("BBSFILES.IDX", [](std::string& s) {
             // Flips the lowest date bit of the fourth entry and leaves the size and all other
             // entries alone.
             s[kFileIndexHeaderSize + kFileIndexEntrySize * 3 + kEntryDate] ^= 1;
         });
     },
     [](const CheckedBoard&) { return Fixed("BBSFILES.IDX"); }, "index", "damage", "/X", 2},

    {"ListedFileGoneFromDisk",
     [](CheckedBoard& b) {
         // Looks for the first entry with zero flags and a name, then removes the file it stands
         // for. The row expects exit code 2 although this finding is a notice, so the report must
         // hold damage besides it.
         const std::string setup = ReadFile(b.Path("SETUP.DAT"));
         const std::string index = ReadFile(b.Path("BBSFILES.IDX"));
         for (std::size_t at = kFileIndexHeaderSize; at < index.size(); at += kFileIndexEntrySize) {
             const std::string entry = index.substr(at, kFileIndexEntrySize);
             if (entry[kEntryFlags] != 0 || entry[kEntryName] == '\0') continue;
             const auto area = static_cast<unsigned char>(entry[kEntryArea]);
             // The entry's area number picks the path field, and reading stops at its NUL: area 2
             // lies two field sizes after the first.
             const std::string path(setup.data() + SetupRecord::kFileAreaPaths +
                                    SetupRecord::kFileAreaPathSize * area);
             // ASSERT leaves only this lambda; the test looks for a fatal failure after planting
             // and stops there.
             ASSERT_EQ(std::remove(b.Path(path + std::string(&entry[kEntryName])).c_str()), 0);
             return;
         }
         FAIL() << "no listed file found on disk";
     },
     [](const CheckedBoard&) { return Fixed("BBSFILES.DAT"); }, "missing-file", "notice",
     "put the file back", 2},

    {"PendingJournal",
     [](CheckedBoard& b) { WriteFile(b.Board() + "/SWABDECK.JNL", "interrupted"); },
     [](const CheckedBoard&) { return Fixed("SWABDECK.JNL"); }, "journal", "damage",
     "swabdeck --recover", 2},

    {"StaleTemporaryUserFile", [](CheckedBoard& b) { WriteFile(b.Board() + "/USER.$$$", ""); },
     [](const CheckedBoard&) { return Fixed("USER.$$$"); }, "temporary", "notice",
     "swabdeck --recover", 0},

    {"StaleTemporaryMessageFile",
     [](CheckedBoard& b) {
         const std::string data = b.Area("DAT");
         // Dropping the three letters of "DAT" keeps the dot, so "MSG3.DAT" becomes "MSG3.D$$".
         // The file's mere presence is the fault, hence no content.
         WriteFile(b.Path(data.substr(0, data.size() - 3)) + "D$$", "");
     },
     [](const CheckedBoard& b) {
         const std::string data = b.Area("DAT");
         return data.substr(0, data.size() - 3) + "D$$";
     },
     "temporary", "notice", "swabdeck --recover", 0},
    {"ShortDataFile",
     [](CheckedBoard& b) {
         // Halves the file and rounds down to whole blocks: 1000 bytes would become 500 and then
         // 384. A cut inside a block would leave a trailing piece as well.
         b.Patch(b.Area("DAT"), [](std::string& s) { s.resize(s.size() / 2 / 128 * 128); });
     },
     [](const CheckedBoard& b) { return b.Area("DAT"); }, "short-file", "damage", "from a backup",
     2},
    {"MissingMessageIndex",
     [](CheckedBoard& b) { ASSERT_EQ(std::remove(b.Path(b.Area("IDX")).c_str()), 0); },
     [](const CheckedBoard& b) { return b.Area("IDX"); }, "missing-data", "damage", "from a backup",
     2},
    // kill -9 while the unit's journal was being written: its staged files and the
    // half-written journal are left, and the board's files are the old ones.
    {"KilledWhileCommitting",
     [](CheckedBoard& b) {
         const std::string data = b.Path(b.Area("DAT"));
         const std::string stem = data.substr(0, data.size() - 3);
         // The staged copies hold the same bytes as the files in place, so the pair of message
         // files itself is still consistent and the leftovers are what remains to be found.
         WriteFile(stem + "I$$", ReadFile(stem + "IDX"));
         WriteFile(stem + "D$$", ReadFile(data));
         WriteFile(b.Board() + "/SWABDECK.J$$", "half a journal");
     },
     [](const CheckedBoard&) { return Fixed("SWABDECK.J$$"); }, "journal", "damage",
     "swabdeck --recover", 2},
    {"ReadOnlyRegistrationIndex",
     [](CheckedBoard& b) { ASSERT_EQ(::chmod(b.Path("REGISTER.IDX").c_str(), 0444), 0); },
     [](const CheckedBoard&) { return Fixed("REGISTER.IDX"); }, "read-only", "notice", "chmod", 0},
};

// Plants the fault, then runs the check twice: as JSON, to judge the finding and the summary, and
// as text with --strict, to judge the exit code.
TEST_P(PlantedFaults, AreFoundNamedJudgedAndGivenARemedyWithoutTouchingTheBoard) {
    const PlantedFault& fault = GetParam();
    fault.plant(*this);
    // The planting lambdas use ASSERT and FAIL, which end only the lambda. Going on would test a
    // board without the intended fault.
    ASSERT_FALSE(HasFatalFailure());
    // Taken after planting, so the comparison at the end shows what the check changed and not the
    // planted fault itself.
    const look_test::Snapshot before = look_test::TakeSnapshot(Board());

    const testing::RunResult run = Swabdeck(Board(), {"--check", "--json"});
    EXPECT_EQ(run.exitCode, fault.exitCode) << run.err;
    // The text must not appear, since a check rebuilds nothing on the board.
    EXPECT_EQ(run.err.find("Rebuilding"), std::string::npos) << run.err;
    const json report = ParseReport(run.out);
    const std::string file = fault.file(*this);
    bool found = false;
    std::map<std::string, std::uint64_t> perKind;
    for (const json& p : report["problems"]) {
        // These tests hold for every problem in the report, including those that merely follow
        // from the planted one.
        EXPECT_TRUE(IsProblemKind(p["kind"].get<std::string>())) << p;
        EXPECT_FALSE(p["detail"].get<std::string>().empty()) << p;
        EXPECT_FALSE(p["remedy"].get<std::string>().empty()) << p;
        EXPECT_TRUE(p["path"].is_string()) << p;
        // Counted before the filter below, because the summary covers all findings and not just
        // the expected one.
        ++perKind[p["kind"].get<std::string>()];
        if (p["file"] != file || p["kind"] != fault.kind) continue;
        found = true;
        EXPECT_EQ(p["severity"], fault.severity) << p;
        EXPECT_NE(p["remedy"].get<std::string>().find(fault.remedy), std::string::npos) << p;
        EXPECT_EQ(p["path"], HostName(Board(), file)) << p;
    }
    EXPECT_TRUE(found) << "expected " << file << " " << fault.kind << " in " << run.out;
    // One summary entry per kind found, with its count.
    for (const json& k : report["summary"])
        EXPECT_EQ(k["count"], perKind[k["kind"].get<std::string>()]) << k;
    // Equal sizes and equal counts together make the match complete: a kind missing from the
    // summary shows here, and one that no problem has was compared with 0 above.
    EXPECT_EQ(report["summary"].size(), perKind.size()) << run.out;
    // Both the finished journal and the half-written one count as pending, as the two rows of kind
    // "journal" expect.
    EXPECT_EQ(report["pending_journal"], std::string(fault.kind) == "journal");

    // --strict counts the notices as damage.
    const testing::RunResult strict = Swabdeck(Board(), {"--check", "--strict"});
    // Holds for each row, those that gave 0 without the switch included.
    EXPECT_EQ(strict.exitCode, 2) << strict.err;
    EXPECT_TRUE(testing::SameSnapshot(before, look_test::TakeSnapshot(Board())));
}

// The row's name becomes part of the test's name, so it may hold only letters, digits and
// underscores and must not occur twice.
INSTANTIATE_TEST_SUITE_P(OneEach, PlantedFaults, ::testing::ValuesIn(kFaults),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CheckedBoard, TextReportQuotesBoardBytesAndEndsWithOneLinePerKind) {
    // A name that would colour a terminal red, and a byte of the DOS character set.
    Patch("USER.DAT", [](std::string& s) { s.replace(0, 6, "\x1B[31m\x82"); });
    // A NUL as the first byte of a name makes the slot empty, which gives the second of the two
    // notices.
    Patch("USER.DAT", [](std::string& s) { s[800] = '\0'; });
    const testing::RunResult run = Swabdeck(Board(), {"--check"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    // The raw escape byte must not reach the terminal; the next check wants it spelled out as four
    // printable characters.
    EXPECT_EQ(run.out.find('\x1B'), std::string::npos) << run.out;
    // The search text has no closing quote because only six bytes of the name were replaced and
    // the rest of the old one follows.
    EXPECT_NE(run.out.find("USER.DAT: record 0: invalid-name: \"\\x1B[31m\\x82"), std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("; /U removes the user\n"), std::string::npos) << run.out;
    // The summary: count, kind, severity and remedy, in the order of the manual's list.
    const std::string summary = run.out.substr(run.out.find("\n\n") + 2);
    // Everything after the blank line is compared, so a third kind or a stray line fails too. The
    // empty slot comes first although the invalid name stands in an earlier record.
    EXPECT_EQ(summary,
              "         1 empty-slot      notice /U removes it\n"
              "         1 invalid-name    notice /U removes the user\n")
        << run.out;
    EXPECT_NE(run.err.find("0 damage, 2 notices found"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("Rebuilding"), std::string::npos) << run.err;
}

// Offline files are listed on purpose: the nightly check of a freshly maintained board
// stays at 0 however many there are.
TEST(CheckedBoardWithOfflineFiles, HasNoDamageAfterMaintenance) {
    ScratchDir dir;
    const std::string board = dir.File("board");
    look_test::GenerateBoard(board);
    // The generator reports its failures through GoogleTest and returns, so they have to be looked
    // for here.
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    const testing::RunResult maintained = Swabdeck(board, {"/A", "/U", "/M", "/F", "/X"});
    ASSERT_EQ(maintained.exitCode, 0) << maintained.err;
    const testing::RunResult run = Swabdeck(board, {"--check", "--json"});
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    const json report = ParseReport(run.out);
    EXPECT_EQ(report["damage"], 0) << run.out;
    // Exactly one kind is allowed, so any other notice left by the maintenance fails the case,
    // while the number of missing files is free.
    ASSERT_EQ(report["summary"].size(), 1u) << run.out;
    EXPECT_EQ(report["summary"][0]["kind"], "missing-file");
    EXPECT_GT(report["summary"][0]["count"], 0);
    // The same board gives 2 once notices count as damage, which shows that the 0 above rests on
    // severity and not on an empty report.
    EXPECT_EQ(Swabdeck(board, {"--check", "--strict"}).exitCode, 2);
}

TEST_F(CheckedBoard, AShortDataFileIsSaidOnceBeforeItsChainFindings) {
    const std::string data = Area("DAT");
    // Keeps the first third in whole blocks: 3000 bytes would become 1000 and then 896. Chains
    // that led into the removed part now break, which supplies the message findings.
    Patch(data, [](std::string& s) { s.resize(s.size() / 3 / 128 * 128); });
    const testing::RunResult run = Swabdeck(Board(), {"--check"});
    EXPECT_EQ(run.exitCode, 2) << run.err;
    const std::string prefix = data + ": ";
    // A finding about the whole file has "file" where one about a chain has "message" and its
    // number; the two searches rely on that.
    const std::size_t shortLine = run.out.find(prefix + "file: short-file: ");
    const std::size_t firstChain = run.out.find(prefix + "message ");
    ASSERT_NE(shortLine, std::string::npos) << run.out;
    ASSERT_NE(firstChain, std::string::npos) << run.out;
    EXPECT_LT(shortLine, firstChain);
    // Searching again from one byte past the first hit proves there is no second such line.
    EXPECT_EQ(run.out.find(prefix + "file: short-file: ", shortLine + 1), std::string::npos);
    EXPECT_NE(run.out.find(" short-file      damage restore the file from a backup\n"),
              std::string::npos)
        << run.out;
}

// Chains that join another's tail are told as sharing it, and the tail's own fault is said
// once, for the chain that first walked it: each tail is followed once, however many chains
// lead into it.
TEST_F(CheckedBoard, ChainsJoiningOneTailFollowItOnce) {
    const std::string index = ReadFile(Path(Area("IDX")));
    // Read before any patching. The first message's own chain serves as the tail that all the
    // others will join.
    const std::uint32_t tail = ChainStart(index, 1);
    const std::size_t records = index.size() / message_index::kRecordSize;
    // Three messages are the least that let two chains run into a tail already walked.
    ASSERT_GE(records, 3u);
    Patch(Area("IDX"), [&](std::string& s) {
        // Starts at message 2, since message 1 already points at the tail.
        for (std::size_t m = 2; m <= records; ++m)
            PutU32At(s, message_index::kRecordSize * (m - 1) + message_index::kTextPointer, tail);
    });
    Patch(Area("DAT"),
          [tail](std::string& s) { PutU32At(s, 128 * tail + message_block::kLink, 0x00FFFFFF); });
    const testing::RunResult run = Swabdeck(Board(), {"--check"});
    EXPECT_EQ(run.exitCode, 2) << run.err;
    auto count = [&run](const std::string& what) {
        std::size_t n = 0;
        for (std::size_t at = run.out.find(what); at != std::string::npos;
             at = run.out.find(what, at + 1))
            ++n;
        return n;
    };
    // Exactly one: the fault belongs to the chain that walked the tail first, and the others are
    // told as sharing.
    EXPECT_EQ(count(": chain-past-end: "), 1u) << run.out;
    EXPECT_GE(count(": chain-shared: "), 1u) << run.out;
}

// Whatever stops the check, --json leaves one document on standard output: the error,
// with the file to blame when there is one.
struct CheckFailure {
    // One row of the failure table: `make` prepares the copy, `args` is the whole command line,
    // and `file` and `message` describe the error object expected in the document.
    const char* name;
    std::function<void(CheckedBoard&)> make;
    std::vector<std::string> args;
    const char* file;     // nullptr: no one file
    const char* message;  // a part of the message
    // TMPDIR for the run, under the board when true: the dry run has no scratch directory.
    bool scratchInTheBoard = false;
};

// Each row starts from a sound copy of the maintained board, so the stated cause is the only thing
// wrong with it.
class CheckFailures : public CheckedBoard, public ::testing::WithParamInterface<CheckFailure> {};

void PrintTo(const CheckFailure& failure, std::ostream* out) {
    *out << failure.name;
}

// The rows cover three places where a run can stop: in reading the board, in the command line, and
// in setting up the dry run. They share one expectation about the output.
const CheckFailure kFailures[] = {
    {"DirectoryInPlaceOfTheUserFile",
     [](CheckedBoard& b) {
         ASSERT_EQ(std::remove(b.Path("USER.DAT").c_str()), 0);
         // The name still exists but cannot be read as a file, which must end the check as an
         // error and not as a finding about a missing file.
         testing::MakeDirectory(b.Board() + "/USER.DAT");
     },
     {"--check", "--json"},
     "USER.DAT",
     "Is a directory"},
    // The file list is read while the message areas are read beside it.
    {"DirectoryInPlaceOfTheFileList",
     [](CheckedBoard& b) {
         ASSERT_EQ(std::remove(b.Path("BBSFILES.DAT").c_str()), 0);
         testing::MakeDirectory(b.Board() + "/BBSFILES.DAT");
     },
     {"--check", "--json"},
     "BBSFILES.DAT",
     "Is a directory"},
    // Root reads any file whatever its mode: a FIFO is a file the check cannot read.
    {"UnreadableUserFile",
     [](CheckedBoard& b) {
         ASSERT_EQ(std::remove(b.Path("USER.DAT").c_str()), 0);
         // Opening a FIFO for reading blocks while nobody writes to it, so a check that did not
         // look at the file type first could hang here.
         ASSERT_EQ(::mkfifo((b.Board() + "/USER.DAT").c_str(), 0644), 0);
     },
     {"--check", "--json"},
     "USER.DAT",
     "Not a regular file"},
    {"NoSetupFile",
     [](CheckedBoard& b) { ASSERT_EQ(std::remove(b.Path("SETUP.DAT").c_str()), 0); },
     {"--check", "--json"},
     "SETUP.DAT",
     "Unable to open SETUP.DAT"},
    {"MaintenanceSwitchAfterJson",
     [](CheckedBoard&) {},
     {"--json", "--check", "/U"},
     nullptr,
     "--check takes no maintenance switch"},
    {"StrictWithTheDryRun",
     [](CheckedBoard&) {},
     {"--json", "--dry-run", "--strict", "/U"},
     nullptr,
     "--strict goes with --check"},
    {"DryRunThatFails",
     [](CheckedBoard& b) { ASSERT_EQ(std::remove(b.Path("USER.DAT").c_str()), 0); },
     {"--dry-run", "--json", "/U"},
     "USER.DAT",
     "Unable to open file (USER.DAT)"},
    {"DryRunWithoutAScratchDirectory",
     [](CheckedBoard&) {},
     {"--dry-run", "--json", "/U"},
     nullptr,
     "Unable to make a scratch directory",
     true},
};

// Exit code 1 means that the run could not be completed, as opposed to the 2 of a finished check
// that found damage.
TEST_P(CheckFailures, LeaveOneWholeJsonDocumentAndExitWithOne) {
    const CheckFailure& failure = GetParam();
    failure.make(*this);
    ASSERT_FALSE(HasFatalFailure());
    testing::Environment environment;
    // Set only for the row that asks for it; the other rows run with no variables added.
    if (failure.scratchInTheBoard) environment.push_back({"TMPDIR", Board()});
    const testing::RunResult run = Swabdeck(Board(), failure.args, environment);
    EXPECT_EQ(run.exitCode, 1) << run.err;
    const json document = ParseReport(run.out);
    ASSERT_TRUE(document.is_object()) << run.out;
    // "error" must be the only key, so findings gathered before the failure may not appear beside
    // it as half a report.
    ASSERT_EQ(document.size(), 1u) << run.out;
    const json& error = document["error"];
    EXPECT_NE(error["message"].get<std::string>().find(failure.message), std::string::npos)
        << run.out;
    if (failure.file == nullptr) {
        // The key has to be present with a null value, so a reader of the document need not test
        // for its absence.
        EXPECT_TRUE(error["file"].is_null()) << run.out;
    } else {
        EXPECT_EQ(error["file"], failure.file) << run.out;
    }
}

INSTANTIATE_TEST_SUITE_P(EachPath, CheckFailures, ::testing::ValuesIn(kFailures),
                         [](const auto& info) { return std::string(info.param.name); });

// The lock a maintenance run holds, taken by another process as a run takes it: the
// check ends with the holder named and a whole error document.
TEST_F(CheckedBoard, RefusesABoardThatAnotherRunHoldsWithAWholeDocument) {
    testing::LockHolder held(Board() + "/SWABDECK.LCK");
    // Without the lock in place the check would simply succeed, and the expectations below would
    // fail for a misleading reason.
    ASSERT_TRUE(held.held());
    const testing::RunResult run = Swabdeck(Board(), {"--check", "--json"});
    EXPECT_EQ(run.exitCode, 1);
    // The number is that of the holding process, so the message must have learned it from the lock
    // and not from the run itself.
    EXPECT_NE(run.err.find("Another SWABDECK run is working on this board (process " +
                           std::to_string(held.pid()) + ")"),
              std::string::npos)
        << run.err;
    const json document = ParseReport(run.out);
    EXPECT_NE(document["error"]["message"].get<std::string>().find("Another SWABDECK run"),
              std::string::npos)
        << run.out;
    EXPECT_EQ(document["error"]["file"], "SWABDECK.LCK") << run.out;
}

// A message path on a drive without a mapping is one finding that names the variable to
// set; the areas under it are missing for the board, and the check goes on to its end.
TEST_F(CheckedBoard, AMessagePathOnAnUnmappedDriveNamesTheVariable) {
    Patch("SETUP.DAT", [](std::string& s) {
        // Nine bytes: the eight characters of the path and a NUL that ends it, so no rest of the
        // old path can follow. The length is passed because a literal alone would lose the NUL.
        s.replace(SetupRecord::kMessagePath, 9, std::string("D:\\MSGS\\\0", 9));
    });
    const testing::RunResult run = Swabdeck(Board(), {"--check"}, {{"PELLMERE_DRIVE_D", ""}});
    // The code 2 shows that the check reached its end and reported damage; an error that stopped
    // it would give 1.
    EXPECT_EQ(run.exitCode, 2) << run.err;
    EXPECT_NE(run.out.find("path: the message path \"D:\\MSGS\\\" does not lead to a directory "
                           "(D:\\MSGS\\: PELLMERE_DRIVE_D is not set)"),
              std::string::npos)
        << run.out;
}

TEST_F(CheckedBoard, ABoardWhoseDirectoryNameIsNotUtf8GivesValidJson) {
    // The byte 0xE9 is an accented letter in Latin-1 but no valid UTF-8 before an "r". JSON text
    // must be valid Unicode, so it cannot be written as it stands.
    const std::string board = copy_.File("b\xE9rd");
    // The copy is moved, and Board() no longer leads to it; the lines below use `board` instead.
    ASSERT_EQ(std::rename(Board().c_str(), board.c_str()), 0);
    // Removes a file so that there is a problem to report, whose path then carries the bad byte as
    // well.
    ASSERT_EQ(std::remove(HostName(board, "USER.DAT").c_str()), 0);
    const testing::RunResult run = Swabdeck(board, {"--check", "--json"});
    EXPECT_EQ(run.exitCode, 2) << run.err;
    const json report = ParseReport(run.out);
    // The doubled backslash makes the expected text contain a backslash, "xE9" and no raw byte.
    // The parser has already undone JSON's own escaping.
    EXPECT_EQ(report["board"], copy_.File("b\\xE9rd")) << run.out;
    ASSERT_FALSE(report["problems"].empty()) << run.out;
    EXPECT_EQ(report["problems"][0]["path"], copy_.File("b\\xE9rd/USER.DAT")) << run.out;
}

TEST(CheckReport, HostPathsBecomeValidUtf8WithTheirBadBytesSpelledOut) {
    struct Case {
        const char* name;
        std::string_view bytes, escaped;
    };
    // Literals are split before a "b" because it is a hexadecimal digit and would be read as part
    // of the escape. The invalid rows cover a lone byte, a sequence that lacks its third byte, a
    // slash encoded in two bytes, and the code point U+D800.
    const Case cases[] = {
        {"ASCII stays", "/srv/bbs", "/srv/bbs"},
        {"UTF-8 stays",
         "/srv/b\xC3\xA9"
         "b",
         "/srv/b\xC3\xA9"
         "b"},
        {"a Latin-1 byte",
         "/srv/b\xE9"
         "b",
         "/srv/b\\xE9b"},
        {"a cut sequence at the end", "/x\xE2\x82", "/x\\xE2\\x82"},
        {"an overlong slash", "/\xC0\xAF", "/\\xC0\\xAF"},
        {"a surrogate", "/\xED\xA0\x80", "/\\xED\\xA0\\x80"},
    };
    for (const Case& c : cases) {
        const std::string escaped = EscapeToUtf8(c.bytes);
        EXPECT_EQ(escaped, c.escaped) << c.name;
        // The JSON library throws when it writes a string that is not valid UTF-8, so this tests
        // the result by the rule that matters in use.
        EXPECT_NO_THROW((void)json(escaped).dump()) << c.name;
    }
}

// Scripts that read the JSON report go by the manual's list of kinds.
TEST(CheckKinds, TheManualListsEveryKindTheCheckReports) {
    const std::string manual = ReadFile(MANUAL_PAGE_PATH);
    // Tells an unreadable or empty page apart from a missing entry, which would otherwise be
    // blamed on the first kind.
    ASSERT_FALSE(manual.empty());
    for (const ProblemKind& kind : kProblemKinds) {
        std::string roff = ".B ";
        // In roff a plain hyphen may be set as a typographic one, so the page writes "chain\-loop"
        // for chain-loop, and the search text must do the same.
        for (const char* c = kind.name; *c != '\0'; ++c)
            roff += *c == '-' ? "\\-" : std::string(1, *c);
        // The newline makes the whole name match, so a kind whose name begins another one is not
        // found in the longer entry.
        const std::size_t at = manual.find(roff + "\n");
        ASSERT_NE(at, std::string::npos) << kind.name;
        // The entry's text begins with the kind's severity.
        EXPECT_EQ(manual.compare(at + roff.size() + 1, std::strlen(SeverityName(kind.severity)),
                                 SeverityName(kind.severity)),
                  0)
            << kind.name;
    }
}

TEST(CheckCommandLine, RefusesMaintenanceSwitchesTheDryRunAndRecovery) {
    // The directory is empty and holds no board, so the refusals must come from the command line
    // alone.
    ScratchDir dir;
    // The first list names its type, from which the braced lists after it take theirs.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--check", "/U"},
                                                 {"--check", "/a/m"},
                                                 {"--check", "--dry-run"},
                                                 {"--check", "--recover"},
                                                 {"--dry-run", "--recover", "/M"},
                                                 {"--strict"},
                                                 {"--json"}}) {
        const testing::RunResult run = Swabdeck(dir.path(), args);
        EXPECT_EQ(run.exitCode, 1) << args.back();
        EXPECT_NE(run.err.find("Usage is: SWABDECK --check"), std::string::npos) << run.err;
        // Only the last row ends in --json. It must give an error document even though it was
        // refused; the others keep standard output empty.
        if (args.back() == "--json") {
            EXPECT_TRUE(ParseReport(run.out).contains("error")) << run.out;
        } else {
            EXPECT_EQ(run.out, "");
        }
    }
    // A refused command line must leave no lock, journal or other file in the directory.
    EXPECT_EQ(testing::ListDirectory(dir.path()), std::vector<std::string>{});
}

}  // namespace
}  // namespace pellmere::maint
