// SPDX-License-Identifier: MIT
// Which indexes /X and /Z rebuild: the directory stamps and their comparisons in-process,
// and the rebuilds they start through the built swabdeck.
#include "maint/run/index_rebuild.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "common/dates.h"
#include "platform/console.h"
#include "platform/file_set.h"
#include "platform/files.h"
#include "tests/support/board.h"
#include "tests/support/fault_loop.h"
#include "tests/support/faulty_file_system.h"
#include "tests/support/pass_fixture.h"

namespace pellmere::maint {
namespace {

using pellmere::testing::FaultyFileSystem;
using pellmere::testing::FileExists;
using pellmere::testing::MakeDirectory;
using pellmere::testing::ReadFile;
using pellmere::testing::ScratchDir;
using pellmere::testing::SetFileTime;
using pellmere::testing::WriteFile;

// A local date and time for SetFileTime.
struct When {
    // The seconds are given to SetFileTime as they stand, but a directory stamp keeps them in
    // steps of two, so an odd second packs like the even one before it: 9:05:09 is read back as
    // 9:05:08.
    int year, month, day, hour, minute, second;
};

// The time is set after the bytes are written, since writing would move the file's modification
// time to now. The default single byte serves the tests where just the date matters; those that
// run the program pass real contents.
void WriteFileAt(const std::string& path, const When& when, const std::string& bytes = "x") {
    WriteFile(path, bytes);
    SetFileTime(path, when.year, when.month, when.day, when.hour, when.minute, when.second);
}

using pellmere::testing::InBoardDirectory;

using FileStampTest = pellmere::testing::PassTest;

// A stamp that must be found (or found missing) without a failure.
std::uint32_t Stamp(RunState& run, std::string_view name) {
    // The stamp is 0 for a name that is not there, and that is a successful answer. A search that
    // fails is a different matter and makes the expectation below fail, so callers can read 0 as
    // "no such file".
    std::uint32_t stamp = 0;
    std::string searched;
    const platform::DosStatus status = FileStamp(run, name, stamp, searched);
    EXPECT_TRUE(status.ok()) << status.Describe();
    return stamp;
}

// A stamp as a new run takes it (a run keeps the listings it took).
std::uint32_t StampOf(std::string_view name) {
    // The run lives for this one call, so its listing is taken fresh. A test that adds files
    // between two stamps needs that: a run kept from the first stamp would answer from a listing
    // that lacks the later file.
    RunState run;
    return Stamp(run, name);
}

TEST_F(FileStampTest, IsTheDirectoryDateAndTimeOfAnOrdinaryFile) {
    WriteFileAt(dir_.File("REGISTER.DAT"), {1991, 1, 21, 9, 5, 9});
    // The date fills the upper 16 bits: 11 << 9 | 1 << 5 | 21 = 0x1635. The time fills the lower
    // ones in two-second steps: 9 << 11 | 5 << 5 | 4 = 0x48A4. The odd ninth second is lost, as 9
    // / 2 = 4. With the date on top, a plain comparison of two stamps orders them by time.
    EXPECT_EQ(StampOf("REGISTER.DAT"), 0x163548A4u);  // 21 Jan 1991 (from 1980), 9:05:08
    WriteFileAt(dir_.File("bbsfiles.dat"), {2026, 12, 22, 23, 59, 58});
    // The year is 2026 - 1980 = 46, and 0xBF7D is 23 << 11 | 59 << 5 | 29. The file was written in
    // lower case and is asked for in upper case, so this also holds the search to DOS rules, where
    // case does not count.
    EXPECT_EQ(StampOf("BBSFILES.DAT"), (46u << 25 | 12u << 21 | 22u << 16) | 0xBF7Du);
    EXPECT_EQ(StampOf("MISSING.DAT"), 0u);
    MakeDirectory(dir_.File("REGISTER.IDX"));
    // A directory is there under the name, yet the answer is the same 0 as for a missing file: an
    // index is an ordinary file, and something else of that name gives it no date.
    EXPECT_EQ(StampOf("REGISTER.IDX"), 0u);
}

// A directory that cannot be listed is no missing file: /Z would decide on a wrong date.
// The failure names what was searched for, and the rebuild ends the run with it.
TEST_F(FileStampTest, AFailedSearchEndsTheRun) {
    WriteFileAt(dir_.File("REGISTER.DAT"), {1991, 1, 21, 9, 5, 9});
    {
        // This fault lives in its own block so that it is gone before the second one below is set
        // up. The first half asks FileStamp directly; the second shows that IndexRebuildOnDemand
        // hands the same failure up.
        pellmere::testing::FaultyFileSystem fs;
        fs.FailListingOf(".", EIO);
        // Starts at 1 so that the check for 0 below means something: a failed search must clear
        // the stamp, not leave what the caller had in it.
        std::uint32_t stamp = 1;
        std::string searched;
        const platform::DosStatus status = FileStamp(run_, "REGISTER.DAT", stamp, searched);
        EXPECT_EQ(status.error(), EIO);
        EXPECT_EQ(searched, "REGISTER.DAT");
        EXPECT_EQ(stamp, 0u);
    }
    pellmere::testing::FaultyFileSystem fs;
    fs.FailListingOf(".", EIO);
    run_.options.rebuildIndexesAsNeeded = true;
    const platform::DosStatus failure = IndexRebuildOnDemand(run_);
    EXPECT_TRUE(pellmere::testing::HasMatch(
        pellmere::testing::ShownForFailure(failure),
        "Unable to search for REGISTER\\.DAT \\(.*Input/output error\\)"));
}

TEST_F(FileStampTest, DataNewerThanItsIndexMeansOutOfDate) {
    struct Case {
        const char* name;
        // No value means that the file is not made at all, which gives it the stamp 0. The missing
        // cases then follow from the plain comparison "data later than index": a missing index is
        // older than a dated data file, missing data is later than nothing, and 0 against 0 is
        // equal, so not out of date.
        std::optional<When> data, index;
        bool outOfDate;
    };
    const Case cases[] = {
        {"same date and time", When{2026, 12, 20, 10, 0, 0}, When{2026, 12, 20, 10, 0, 0}, false},
        {"data two seconds newer", When{2026, 12, 20, 10, 0, 2}, When{2026, 12, 20, 10, 0, 0},
         true},
        {"one second newer is the same two-second step", When{2026, 12, 20, 10, 0, 1},
         When{2026, 12, 20, 10, 0, 0}, false},
        {"data older", When{2026, 12, 20, 9, 0, 0}, When{2026, 12, 20, 10, 0, 0}, false},
        {"a later day beats an earlier time of day", When{2026, 12, 21, 1, 0, 0},
         When{2026, 12, 20, 23, 0, 0}, true},
        {"index missing", When{2026, 12, 20, 10, 0, 0}, std::nullopt, true},
        {"data missing", std::nullopt, When{2026, 12, 20, 10, 0, 0}, false},
        {"both missing", std::nullopt, std::nullopt, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir board;
        if (c.data) WriteFileAt(board.File("REGISTER.DAT"), *c.data);
        if (c.index) WriteFileAt(board.File("REGISTER.IDX"), *c.index);
        // The names passed below carry no directory, so they are looked up in the current one. The
        // process has to stand in this case's board for the call and goes back to the fixture's
        // directory afterwards.
        ASSERT_EQ(chdir(board.path().c_str()), 0);
        RunState run;
        // Starts as the opposite of what is expected, so a call that returns ok without setting
        // its result fails the case.
        bool outOfDate = !c.outOfDate;
        std::string searched;
        ASSERT_TRUE(IndexOutOfDate(run, "REGISTER.DAT", "REGISTER.IDX", outOfDate, searched).ok());
        EXPECT_EQ(outOfDate, c.outOfDate);
        ASSERT_EQ(chdir(dir_.path().c_str()), 0);
    }
}

// One run takes each directory's listing once for all its stamps, and still sees what the
// run itself has replaced since.
TEST_F(FileStampTest, ARunListsEachDirectoryOnceAndSeesItsOwnReplacements) {
    MakeDirectory(dir_.File("MSGS"));
    WriteFileAt(dir_.File("REGISTER.DAT"), {1991, 1, 21, 9, 5, 9});
    WriteFileAt(dir_.File("REGISTER.IDX"), {1991, 1, 21, 9, 5, 9});
    for (unsigned area = 0; area < 64; ++area)
        WriteFileAt(dir_.File("MSGS/MSG" + std::to_string(area) + ".IDX"), {1995, 1, 1, 0, 0, 0});
    RunState run;
    // Each round asks for 1 + 64 * 2 = 129 stamps, 387 in all, half of the area names being files
    // that do not exist.
    for (int round = 0; round < 3; ++round) {
        EXPECT_EQ(Stamp(run, "REGISTER.DAT"), 0x163548A4u);
        for (unsigned area = 0; area < 64; ++area) {
            const std::string areaFile = "MSGS\\MSG" + std::to_string(area);
            EXPECT_NE(Stamp(run, areaFile + ".IDX"), 0u);
            // A name that is not in the listing has to be answered from it as well. If a miss led
            // to a new listing, the count below would grow with each absent file.
            EXPECT_EQ(Stamp(run, areaFile + ".DAT"), 0u);
        }
    }
    // One listing is of the current directory and one of MSGS. The count is checked before the
    // replacement below, which may call for another.
    EXPECT_EQ(run.directories.listings(), 2u);

    // REGISTER.IDX put in place by this run: its stamp is the new file's (written now,
    // long after 1991), not the one listed before.
    {
        // The new contents go to REGISTER.$$$ first, and Commit puts them in place as
        // REGISTER.IDX. This does not go through `run`, so the run has to learn of the change
        // although it listed the directory earlier.
        platform::FileSet unit;
        platform::DosFile* temp = nullptr;
        ASSERT_TRUE(unit.Stage("REGISTER.IDX", "REGISTER.$$$", temp).ok());
        ASSERT_TRUE(temp->WriteAll("new", 3).ok());
        ASSERT_TRUE(unit.Commit().ok());
    }
    // An answer from the old listing would be equal to 0x163548A4, hence the strict comparison.
    // The temporary name must be gone as well, since the commit leaves just the final one.
    EXPECT_GT(Stamp(run, "REGISTER.IDX"), 0x163548A4u);
    EXPECT_EQ(Stamp(run, "REGISTER.$$$"), 0u);
}

TEST_F(FileStampTest, ADirectoryThatCannotBeListedEndsTheRun) {
    MakeDirectory(dir_.File("MSGS"));
    WriteFileAt(dir_.File("MSGS/MSG5.DAT"), {1995, 1, 1, 0, 0, 0});
    RunState run;
    // Bit 7 has the area looked at. Area 5 is the one flagged here, so the failure below has to
    // name MSG5.
    run.setup.bytes()[SetupRecord::kMessageAreaFlags + 5] = 0x80;
    const char path[] = "MSGS\\";
    // sizeof counts the closing NUL, so six bytes are copied and the path in the record is
    // terminated.
    std::copy(path, path + sizeof path, run.setup.bytes() + SetupRecord::kMessagePath);
    platform::CapturedConsole console;
    run.console = &console;
    FaultyFileSystem fs;
    // Just MSGS fails. The current directory can still be listed and holds neither data file, so
    // both index checks pass with nothing to do and the run gets as far as the message areas. The
    // message names MSG5.IDX, although MSG5.DAT is the file that exists, because the index is the
    // first of the pair to be searched for.
    fs.FailListingOf("MSGS", EIO);
    run.options.rebuildIndexesAsNeeded = true;
    const platform::DosStatus failure = IndexRebuildOnDemand(run);
    EXPECT_TRUE(pellmere::testing::HasMatch(
        pellmere::testing::ShownForFailure(failure),
        "Unable to search for MSGS\\\\MSG5\\.IDX \\(MSGS\\\\: Input/output error\\)"));
}

// A setup record whose message areas lie under MSGS\ (a relative DOS path) and whose
// message base was last maintained at `stamp` (year from 1900).
SetupRecord MessageSetup(Timestamp stamp) {
    SetupRecord setup;
    const char path[] = "MSGS\\";
    std::copy(path, path + sizeof path, setup.bytes() + SetupRecord::kMessagePath);
    setup.setMessageStamp(stamp);
    return setup;
}

// Writes the area's whole flag byte, so bits set earlier are lost. Bit 7 (0x80) decides whether
// MessageAreasChanged looks at the area's files.
void FlagArea(SetupRecord& setup, unsigned area, std::uint8_t flags) {
    setup.bytes()[SetupRecord::kMessageAreaFlags + area] = flags;
}

// 10:00:00 on 20 December 2026. This year counts from 1900, so it is 126, while a directory stamp
// counts from 1980 and holds 46 for the same year; the two have to be brought to one base before
// they are compared.
const Timestamp kMaintained{MakePackedTime(10, 0, 0), MakePackedDate(126, 12, 20)};

using MessageAreasTest = pellmere::testing::PassTest;

TEST_F(MessageAreasTest, AFlaggedAreaWrittenAfterTheMessageStampHasChanged) {
    struct Case {
        const char* name;
        Timestamp stamp;
        std::uint8_t flags;
        unsigned area;
        // The index comes first here, the other way round from the table of the index test above.
        // Either file alone is enough to make the area changed.
        std::optional<When> index, data;
        bool changed;
    };
    // The limits follow from the two-second steps and from comparing the date first. Data written
    // at 10:00:01 packs to 10:00:00, equal to the stamp and so not later; a file of 23:00 the day
    // before is older despite its time of day. The flags 0x81 and 0x7F show that bit 7 counts and
    // the other bits do not.
    const Case cases[] = {
        {"stamp 0: an existing data file counts as later", Timestamp{}, 0x80, 5, std::nullopt,
         When{1995, 1, 1, 0, 0, 0}, true},
        {"stamp 0: an existing index file counts as later", Timestamp{}, 0x80, 5,
         When{1995, 1, 1, 0, 0, 0}, std::nullopt, true},
        {"stamp 0 but neither file exists", Timestamp{}, 0x80, 5, std::nullopt, std::nullopt,
         false},
        {"data file written the day after", kMaintained, 0x80, 5, When{2026, 12, 20, 9, 0, 0},
         When{2026, 12, 21, 0, 0, 0}, true},
        {"index file written two seconds later the same day", kMaintained, 0x81, 63,
         When{2026, 12, 20, 10, 0, 2}, When{2026, 12, 20, 9, 0, 0}, true},
        {"both files as old as the stamp", kMaintained, 0x80, 5, When{2026, 12, 20, 10, 0, 0},
         When{2026, 12, 20, 10, 0, 1}, false},
        {"both files older, though of a later time of day", kMaintained, 0x80, 5,
         When{2026, 12, 19, 23, 0, 0}, When{2025, 12, 30, 23, 0, 0}, false},
        {"a flagged area without bit 7 is never looked at", kMaintained, 0x7F, 5,
         When{2026, 12, 22, 0, 0, 0}, When{2026, 12, 22, 0, 0, 0}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir board;
        MakeDirectory(board.File("MSGS"));
        const std::string base = board.File("MSGS/MSG" + std::to_string(c.area));
        if (c.index) WriteFileAt(base + ".IDX", *c.index);
        if (c.data) WriteFileAt(base + ".DAT", *c.data);
        RunState run;
        run.setup = MessageSetup(c.stamp);
        FlagArea(run.setup, c.area, c.flags);
        ASSERT_EQ(chdir(board.path().c_str()), 0);
        bool changed = !c.changed;
        std::string searched;
        ASSERT_TRUE(MessageAreasChanged(run, changed, searched).ok());
        EXPECT_EQ(changed, c.changed);
        ASSERT_EQ(chdir(dir_.path().c_str()), 0);
    }
}

// /X rebuilds two indexes, each its own unit: whatever call fails, after recovery each
// index is the whole old or the whole new one, never emptied, and the data files stay.
using ForcedRebuildTest = pellmere::testing::PassTest;

TEST_F(ForcedRebuildTest, EveryFaultLeavesEachIndexWholeOldOrWholeNew) {
    std::string registrations, list;
    for (int i = 0; i < 300; ++i) {
        registrations += "@CALLER " + std::to_string(i) + "\r\nCity: X\r\n";
        list += "01 FILE" + std::to_string(i) + ".ZIP 1/1/80 " + std::to_string(i) + "\r\n";
    }
    const pellmere::testing::BoardFiles registration = {{"REGISTER.DAT", registrations},
                                                        {"REGISTER.IDX", "stale"}};
    const pellmere::testing::BoardFiles fileList = {{"BBSFILES.DAT", list},
                                                    {"BBSFILES.IDX", "stale"}};
    pellmere::testing::BoardFiles both = registration;
    both.insert(fileList.begin(), fileList.end());
    run_.options.forceIndexRebuild = true;
    // The console is local to each call, so run_.console is good just until the call returns; each
    // call sets a new one before the rebuild writes to it.
    const auto rebuild = [this] {
        platform::CapturedConsole quiet;
        run_.console = &quiet;
        return IndexRebuildOnDemand(run_);
    };
    // A first rebuild without faults supplies the whole new indexes that the outcomes after each
    // fault are compared with.
    pellmere::testing::RestoreSnapshot(dir_.path(), both);
    ASSERT_TRUE(rebuild().ok());
    const pellmere::testing::BoardFiles rebuilt =
        pellmere::testing::TakeSnapshot(dir_.path()).Files();
    // If an index still read "stale", its old and new states would be the same and the fault check
    // would prove nothing.
    ASSERT_NE(rebuilt.at("REGISTER.IDX"), "stale");
    ASSERT_NE(rebuilt.at("BBSFILES.IDX"), "stale");
    // Starting from the old files and exchanging the index alone puts the unchanged data file into
    // both states, so a fault that touched the data would match neither.
    pellmere::testing::BoardFiles newRegistration = registration, newFileList = fileList;
    newRegistration["REGISTER.IDX"] = rebuilt.at("REGISTER.IDX");
    newFileList["BBSFILES.IDX"] = rebuilt.at("BBSFILES.IDX");
    // Two separate pairs, because the indexes are separate units: a new REGISTER.IDX beside a
    // still stale BBSFILES.IDX is a permitted outcome, a partly written one is not.
    pellmere::testing::ExpectAllOrNothing(
        dir_.path(), {{registration, newRegistration}, {fileList, newFileList}}, rebuild);
}

// Through the built program: the rebuilds that each switch starts.

constexpr char kRegistrationRebuild[] = "Rebuilding registration index (REGISTER.IDX) :";
constexpr char kRegistrationCleanUp[] = "Processing user registration data (REGISTER.DAT) :";
constexpr char kFileListRebuild[] = "Rebuilding files index (BBSFILES.IDX) :";
constexpr char kRecount[] = "Processing Message areas ";

struct Board {
    ScratchDir dir;
    // A record of zeros: no message area is flagged and the message stamp is 0 until
    // UseMessageArea fills them in. It reaches the disk when Run is called, so changes have to be
    // made before that.
    std::string setup = std::string(16384, '\0');

    std::string File(const std::string& name) const { return dir.File(name); }
    // Message areas under MSGS\, area 2 recounted, last maintained at kMaintained.
    void UseMessageArea() {
        MakeDirectory(File("MSGS"));
        // Six bytes, with the closing NUL, replace six bytes. The length must match, or each field
        // behind the path would move.
        setup.replace(0x029E, 6, std::string("MSGS\\", 6));
        setup[0x02DF + 2] = static_cast<char>(0x80);
        // The message stamp lies at offset 4 with the time first, then the date at 6. The tests
        // read the date at 6 again to see whether a recount stored a new stamp.
        testing::PutU16At(setup, 4, kMaintained.time);
        testing::PutU16At(setup, 6, kMaintained.date);
    }
    // The run inherits this process's time zone, so the file times set here are the
    // times the program sees.
    testing::RunResult Run(const std::vector<std::string>& arguments) {
        // Written anew on each call, from the string in memory. What the program changes goes to
        // the file alone, so results are read from SETUP.DAT and not from `setup`.
        WriteFile(File("SETUP.DAT"), setup);
        std::vector<std::string> argv = {testing::SwabdeckPath()};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return testing::RunProgram(argv, dir.path());
    }
};

// The captions are looked for in the error output, where the program shows its progress. The match
// is exact, spaces included.
bool Shows(const testing::RunResult& result, const char* caption) {
    return result.err.find(caption) != std::string::npos;
}

const std::string kRegisterDat = "@ANN\r\nx\r\nABOB\r\n@CY\r\n";
// Two offsets of four bytes, low byte first, one for each line that starts with @. "@ANN" begins
// at 0; "@CY" follows 6 + 3 + 6 = 15 bytes (0x0F). "ABOB" gets no entry.
const std::string kRegisterIdx = std::string("\0\0\0\0\x0F\0\0\0", 8);

TEST(IndexRebuildRun, RebuildsOnlyWhatIsOutOfDateUnderZ) {
    struct Case {
        const char* name;
        std::optional<When> registerDat, registerIdx, bbsfilesDat, bbsfilesIdx, messageData;
        bool registration, fileList, recount;
    };
    const When kEarly{2026, 12, 20, 8, 0, 0};
    // Two seconds is the smallest difference that a stamp can show, so this is the closest that
    // data can be to its index and still count as newer.
    const When kLater{2026, 12, 20, 8, 0, 2};
    const When kOld{2026, 12, 1, 8, 0, 0};
    const Case cases[] = {
        {"equal stamps everywhere", kEarly, kEarly, kEarly, kEarly, kOld, false, false, false},
        {"REGISTER.DAT two seconds newer", kLater, kEarly, kEarly, kEarly, kOld, true, false,
         false},
        {"BBSFILES.IDX missing", kEarly, kEarly, kEarly, std::nullopt, kOld, false, true, false},
        {"BBSFILES.DAT missing", kEarly, kEarly, std::nullopt, kLater, kOld, false, false, false},
        {"REGISTER.IDX missing", kEarly, std::nullopt, kEarly, kEarly, kOld, true, false, false},
        {"message data written after the last maintenance", kEarly, kEarly, kEarly, kEarly,
         When{2026, 12, 21, 0, 0, 0}, false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Board board;
        board.UseMessageArea();
        if (c.registerDat) WriteFileAt(board.File("REGISTER.DAT"), *c.registerDat, kRegisterDat);
        if (c.registerIdx) WriteFileAt(board.File("REGISTER.IDX"), *c.registerIdx, "stale");
        if (c.bbsfilesDat) WriteFileAt(board.File("BBSFILES.DAT"), *c.bbsfilesDat, "");
        if (c.bbsfilesIdx) WriteFileAt(board.File("BBSFILES.IDX"), *c.bbsfilesIdx, "stale");
        // The area's index file is there and older than kMaintained in each case, so the date of
        // the data file alone decides about the recount.
        WriteFileAt(board.File("MSGS/MSG2.IDX"), kOld, "");
        WriteFileAt(board.File("MSGS/MSG2.DAT"), *c.messageData, "");

        const auto result = board.Run({"/Z"});
        ASSERT_EQ(result.exitCode, 0) << result.err;
        EXPECT_EQ(Shows(result, kRegistrationRebuild), c.registration) << result.err;
        EXPECT_EQ(Shows(result, kFileListRebuild), c.fileList) << result.err;
        EXPECT_EQ(Shows(result, kRecount), c.recount) << result.err;
        if (c.registerDat) {
            EXPECT_EQ(ReadFile(board.File("REGISTER.IDX")),
                      c.registration ? kRegisterIdx : "stale");
        }
        // A file list that was never there is not created by a rebuild that did not run.
        EXPECT_EQ(FileExists(board.File("BBSFILES.DAT")), c.bbsfilesDat.has_value());
        // An empty file list gives an index of just its 1024 header bytes. An index left alone
        // still holds the five bytes of "stale", or has not been made.
        EXPECT_EQ(ReadFile(board.File("BBSFILES.IDX")).size() == 1024, c.fileList);
        // The recount stores a new stamp; without it the setup keeps the old one.
        EXPECT_EQ(testing::GetU16At(ReadFile(board.File("SETUP.DAT")), 6) != kMaintained.date,
                  c.recount);
    }
}

TEST(IndexRebuildRun, XRebuildsEverythingWhateverTheDates) {
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"/X"}, {"/Z", "/X"}, {"/x/z"}}) {
        SCOPED_TRACE(arguments[0]);
        Board board;
        board.UseMessageArea();
        // Data and index get equal dates, and the message area has no files at all, so /Z alone
        // would start none of the three rebuilds. Whatever runs is due to /X, also when both
        // switches are given, apart or joined in one lower-case argument.
        const When kEarly{2026, 12, 20, 8, 0, 0};
        WriteFileAt(board.File("REGISTER.DAT"), kEarly, kRegisterDat);
        WriteFileAt(board.File("REGISTER.IDX"), kEarly, "stale");
        WriteFileAt(board.File("BBSFILES.DAT"), kEarly, "");
        WriteFileAt(board.File("BBSFILES.IDX"), kEarly, "stale");

        const auto result = board.Run(arguments);
        ASSERT_EQ(result.exitCode, 0) << result.err;
        EXPECT_TRUE(Shows(result, kRegistrationRebuild)) << result.err;
        EXPECT_TRUE(Shows(result, kFileListRebuild)) << result.err;
        EXPECT_TRUE(Shows(result, kRecount)) << result.err;
        // Each rebuild runs once, in this order.
        const std::size_t registration = result.err.find(kRegistrationRebuild);
        const std::size_t fileList = result.err.find(kFileListRebuild);
        const std::size_t recount = result.err.find(kRecount);
        EXPECT_LT(registration, fileList);
        EXPECT_LT(fileList, recount);
        EXPECT_EQ(result.err.find(kRegistrationRebuild, registration + 1), std::string::npos);
        EXPECT_EQ(ReadFile(board.File("REGISTER.IDX")), kRegisterIdx);
        EXPECT_EQ(ReadFile(board.File("BBSFILES.IDX")).size(), 1024u);
        // The recount made the missing index file of area 2.
        EXPECT_TRUE(FileExists(board.File("MSGS/MSG2.IDX")));
    }
}

// /A cleans REGISTER.DAT first; the forced rebuild afterwards indexes the cleaned file
// again and must come to the same index.
TEST(IndexRebuildRun, CleanUpAndForcedRebuildInOneRun) {
    Board board;
    WriteFile(board.File("REGISTER.DAT"), "title\r\n@ANN\r\nx\r\n-BOB\r\ny\r\n@CY\r\nz\r\n");
    // /X is given first, yet the clean-up has to come first in the output: the order of work is
    // fixed and does not follow the command line.
    const auto result = board.Run({"/X", "/A"});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    const std::size_t cleanUp = result.err.find(kRegistrationCleanUp);
    const std::size_t rebuild = result.err.find(kRegistrationRebuild);
    ASSERT_NE(cleanUp, std::string::npos) << result.err;
    ASSERT_NE(rebuild, std::string::npos) << result.err;
    EXPECT_LT(cleanUp, rebuild);
    // The count is that of the cleaned file: @ANN and @CY, without the title line and without
    // -BOB, which the clean-up took out.
    EXPECT_NE(result.err.find("(REGISTER.IDX) :     2\n"), std::string::npos) << result.err;
    EXPECT_EQ(ReadFile(board.File("REGISTER.DAT")), "@ANN\r\nx\r\n@CY\r\nz\r\n");
    // In the cleaned file "@ANN" and "x" take 6 + 3 = 9 bytes, so "@CY" now starts at 9. Offsets
    // taken before the clean-up would point past it.
    EXPECT_EQ(ReadFile(board.File("REGISTER.IDX")), std::string("\0\0\0\0\x09\0\0\0", 8));
    EXPECT_EQ(ReadFile(board.File("APPROVED.DAT")), "");
}

// /F rewrites BBSFILES.DAT and its index; /X in the same run rebuilds the index from the
// cleaned file and must give the same tables and entries, numbered again from 0.
TEST(IndexRebuildRun, FileListCleanUpAndForcedRebuildAgree) {
    // The deleted entry is written as two literals because a hex escape takes in all hex digits
    // that follow: "\x7F1" would be read as one number. The line for area one without a file name
    // and the deleted line are there to show that neither is counted.
    const std::string list =
        "01  Comment for area one\r\n"
        "01 FILE.ZIP 3/15/91 17 A file\r\n"
        "\x7F"
        "1 DELETED.ZIP\r\n"
        "02 OTHER.ARC 1/1/80 5\r\n"
        "01 LAST.ZIP 2/2/92 9\r\n";
    // This board has the clean-up alone and supplies the index and counters that the run with both
    // switches must reproduce from the same list.
    Board alone;
    WriteFile(alone.File("BBSFILES.DAT"), list);
    ASSERT_EQ(alone.Run({"/F"}).exitCode, 0);
    const std::string cleanIndex = ReadFile(alone.File("BBSFILES.IDX"));

    Board both;
    WriteFile(both.File("BBSFILES.DAT"), list);
    const auto result = both.Run({"/F", "/X"});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_TRUE(Shows(result, kFileListRebuild)) << result.err;
    const std::string rebuiltIndex = ReadFile(both.File("BBSFILES.IDX"));
    EXPECT_EQ(ReadFile(both.File("BBSFILES.DAT")), ReadFile(alone.File("BBSFILES.DAT")));
    ASSERT_EQ(rebuiltIndex.size(), cleanIndex.size());
    ASSERT_EQ(rebuiltIndex.size(), 1024u + 5000u);
    // The 272 reserved header bytes from 752 are not defined; everything else must agree.
    EXPECT_EQ(rebuiltIndex.substr(0, 752), cleanIndex.substr(0, 752));
    EXPECT_EQ(rebuiltIndex.substr(1024), cleanIndex.substr(1024));
    // The setup counters come from the second pass: same list, same counts.
    const std::string setupAlone = ReadFile(alone.File("SETUP.DAT"));
    const std::string setupBoth = ReadFile(both.File("SETUP.DAT"));
    // The 130 bytes end with the two at 0x34E9, the total read below: FILE.ZIP, OTHER.ARC and
    // LAST.ZIP make 3. A rebuild that added to the counters of the clean-up would show 6.
    EXPECT_EQ(setupBoth.substr(0x3469, 130), setupAlone.substr(0x3469, 130));
    EXPECT_EQ(testing::GetU16At(setupBoth, 0x34E9), 3u);
}

}  // namespace
}  // namespace pellmere::maint
