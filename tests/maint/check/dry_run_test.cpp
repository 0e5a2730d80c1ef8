// SPDX-License-Identifier: MIT
// swabdeck --dry-run on generated boards: the board stays byte for byte and date for date
// as it was, and every figure of its JSON report is what the real run then does.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "common/user_record.h"
#include "maint/board/setup_record.h"
#include "maint/filelist/file_index.h"
#include "maint/messages/message_files.h"
#include "tests/maint/check/look_board.h"

namespace pellmere::maint {
namespace {

using look_test::ParseReport;
using look_test::Swabdeck;
using nlohmann::json;
using testing::GetU16At;
using testing::GetU32At;
using testing::ReadFile;
using testing::ScratchDir;

// Runs swabdeck on generated boards with --dry-run and for real, and holds the report against what
// the real run did. The parameterised test works on two equal boards: the one the dry run must
// leave alone supplies the old contents, the other the new ones, and the expected figures are
// worked out from the two. The tests after it cover rebuilds that depend on file dates, the text
// form of the report, and runs that fail, where exit code, message and an unchanged board are what
// count.
std::size_t CountLinesStartingWith(const std::string& text, const std::string& marks) {
    std::size_t n = 0;
    for (std::size_t at = 0; at < text.size(); at = text.find('\n', at) + 1) {
        if (marks.find(text[at]) != std::string::npos) ++n;
        // After the last line end find gives npos, and npos + 1 wraps to 0, which would start the
        // count again from the top without end.
        if (text.find('\n', at) == std::string::npos) break;
    }
    return n;
}

// The parameter is the argument list for GenerateBoard. The board is generated once and then
// copied, so both runs start from the same bytes.
class DryRunOnGeneratedBoard : public ::testing::TestWithParam<std::vector<std::string>> {
  protected:
    void SetUp() override {
        look_test::GenerateBoard(dry_.File("board"), GetParam());
        // A fatal assertion inside a called function ends only that function, so it has to be
        // asked for here before the board is copied.
        ASSERT_FALSE(HasFatalFailure());
        look_test::CopyBoard(dry_.File("board"), real_.File("board"));
    }
    // Still gives the old contents after both runs, because the real run works on the other
    // directory.
    std::string Dry(const std::string& name) const { return ReadFile(dry_.File("board/" + name)); }
    std::string Real(const std::string& name) const {
        return ReadFile(real_.File("board/" + name));
    }
    ScratchDir dry_, real_;
};

TEST_P(DryRunOnGeneratedBoard, WritesNothingAndFiguresWhatTheRealRunDoes) {
    const std::vector<std::string> switches = {"/A", "/U", "/M", "/F", "/X"};
    const look_test::Snapshot before = look_test::TakeSnapshot(dry_.File("board"));
    // The dry run gets a temporary directory of its own, so any file it leaves behind shows up in
    // the listing below.
    ScratchDir tmp;
    std::vector<std::string> args = {"--dry-run", "--json"};
    args.insert(args.end(), switches.begin(), switches.end());
    const testing::RunResult dry = Swabdeck(dry_.File("board"), args, {{"TMPDIR", tmp.path()}});
    ASSERT_EQ(dry.exitCode, 0) << dry.err;
    EXPECT_TRUE(testing::SameSnapshot(before, look_test::TakeSnapshot(dry_.File("board"))));
    EXPECT_EQ(testing::ListDirectory(tmp.path()), std::vector<std::string>{});
    const json document = ParseReport(dry.out);
    EXPECT_EQ(document["run_date"], look_test::kRunTime);
    EXPECT_TRUE(document["board"].is_string());
    const json passes = document["passes"];

    const testing::RunResult real = Swabdeck(real_.File("board"), switches);
    ASSERT_EQ(real.exitCode, 0) << real.err;
    const std::string setup = Real("SETUP.DAT");

    // /U: the users that stay are exactly the old records less those named as going.
    const std::string oldUsers = Dry("USER.DAT");
    std::set<std::uint32_t> going;
    std::vector<std::string> expiredNames;
    for (const json& d : passes["/U"]["deleted"]) {
        // The names are kept in report order, since they are compared below with the log line by
        // line.
        going.insert(d["record"].get<std::uint32_t>());
        if (d["reason"] == "expired") expiredNames.push_back(d["name"]);
        if (d["reason"] == "empty") {
            EXPECT_EQ(oldUsers[400 * d["record"].get<std::size_t>()], '\0') << d;
        }
    }
    // The message purge of the same run renumbers the last-read words: they are left out.
    auto withoutLastRead = [](std::string users) {
        // Zeroes the last-read words, two bytes for each area, in each 400-byte record. The length
        // stays the same, so the records still line up for the comparison.
        for (std::size_t at = 0; at + 400 <= users.size(); at += 400)
            users.replace(at + user::kLastRead, 2 * user::kLastReadAreas, 2 * user::kLastReadAreas,
                          '\0');
        return users;
    };
    std::string kept;
    // Records are numbered by their place in the old file: if record 1 of three is going, bytes
    // 0-399 and 800-1199 are kept.
    for (std::uint32_t r = 0; r < oldUsers.size() / 400; ++r)
        if (going.count(r) == 0) kept += oldUsers.substr(400 * r, 400);
    // Compared inside EXPECT_TRUE so that a failure prints the two sizes and not the binary
    // records.
    EXPECT_TRUE(withoutLastRead(Real("USER.DAT")) == withoutLastRead(kept))
        << Real("USER.DAT").size() << " bytes against " << kept.size();
    EXPECT_EQ(passes["/U"]["kept"], kept.size() / 400);
    EXPECT_EQ(passes["/U"]["kept"], GetU16At(setup, SetupRecord::kKeptUserCount));
    std::vector<std::string> logged;
    const std::string log = Real("MAINTLOG.DAT");
    // Starts on the line after the heading and takes the text before " ; " as the name. The walk
    // needs the user list to be the last thing in the log and its last line to end in CR LF, which
    // brings at exactly to log.size().
    for (std::size_t at = log.find("\r\n", log.find("Users deleted:")) + 2; at < log.size();
         at = log.find("\r\n", at) + 2)
        logged.push_back(log.substr(at, log.find(" ; ", at) - at));
    EXPECT_EQ(logged, expiredNames);
    // With no expired user on the board the comparison above would hold for two empty lists and
    // prove nothing.
    EXPECT_FALSE(expiredNames.empty());

    // /M: each processed area's counts and sizes.
    const std::string oldSetup = Dry("SETUP.DAT");
    // Built from a pointer, so the text ends at the first zero byte of the field. The file names
    // below are fixed to MSGS, hence the check that the setup says the same.
    const std::string messages(setup.data() + SetupRecord::kMessagePath);
    ASSERT_EQ(messages, "MSGS\\");
    std::size_t areas = 0;
    for (const json& a : passes["/M"]["areas"]) {
        const unsigned area = a["area"];
        // A reported area must be flagged in the old setup; the count after the loop then shows
        // when a flagged area was left out.
        EXPECT_NE(oldSetup[SetupRecord::kMessageAreaFlags + area], '\0');
        ++areas;
        const std::string name = "MSGS/MSG" + std::to_string(area);
        const std::string oldIndex = Dry(name + ".IDX");
        std::uint32_t deleted = 0;
        // An index entry is 128 bytes, and a zero active flag marks its message as already deleted
        // before the run.
        for (std::size_t at = 0; at + 128 <= oldIndex.size(); at += 128)
            if (oldIndex[at + message_index::kActiveFlag] == '\0') ++deleted;
        EXPECT_EQ(a["deleted"], deleted) << a;
        EXPECT_EQ(a["kept"], Real(name + ".IDX").size() / 128) << a;
        // Each old entry must fall under exactly one heading: of 400 entries with 30 deleted and
        // 50 expired, 320 must be kept.
        EXPECT_EQ(a["kept"].get<std::uint32_t>() + deleted + a["expired"].get<std::uint32_t>(),
                  oldIndex.size() / 128)
            << a;
        EXPECT_EQ(a["bytes_before"], Dry(name + ".DAT").size()) << a;
        EXPECT_EQ(a["bytes_after"], Real(name + ".DAT").size()) << a;
        // The counts are 16-bit words in area order, so area 3 is found 6 bytes into the table.
        EXPECT_EQ(a["kept"], GetU16At(setup, SetupRecord::kMessageCounts + 2 * area)) << a;
    }
    std::size_t flagged = 0;
    for (unsigned area = 0; area < 64; ++area)
        if (oldSetup[SetupRecord::kMessageAreaFlags + area] != '\0') ++flagged;
    EXPECT_EQ(areas, flagged);

    // /A: the records the index holds afterwards, the head lines the archive got.
    EXPECT_EQ(passes["/A"]["kept"], Real("REGISTER.IDX").size() / 4);
    // The difference is taken because head lines that were in the archive before the run are not
    // this run's work.
    EXPECT_EQ(passes["/A"]["archived"], CountLinesStartingWith(Real("APPROVED.DAT"), "A") -
                                            CountLinesStartingWith(Dry("APPROVED.DAT"), "A"));
    // The second argument is a set of characters, not a prefix: a line counts if it starts with
    // either + or -.
    EXPECT_EQ(passes["/A"]["removed"], CountLinesStartingWith(Dry("REGISTER.DAT"), "+-"));

    // /F: the old list less the lines named is the new list; the files named missing are
    // those the new index marks so.
    std::string list = Dry("BBSFILES.DAT");
    const json removed = passes["/F"]["removed"];
    ASSERT_FALSE(removed.empty());
    // The offsets refer to the old list, so lines are erased from the back: removing the one at
    // 100 first would shift the one at 300. This relies on the report naming them in ascending
    // order.
    for (auto it = removed.rbegin(); it != removed.rend(); ++it) {
        const std::size_t offset = (*it)["offset"];
        const std::string line = (*it)["line"];
        ASSERT_EQ(static_cast<unsigned char>(list[offset]), 0x7F) << *it;
        // Takes the line end along: a line at 100 whose line feed is at 139 loses 139 + 1 - 100 =
        // 40 bytes.
        list.erase(offset, list.find('\n', offset) + 1 - offset);
    }
    EXPECT_TRUE(Real("BBSFILES.DAT") == list);
    json missing = json::array();
    const std::string index = Real("BBSFILES.IDX");
    for (std::size_t at = kFileIndexHeaderSize; at + kFileIndexEntrySize <= index.size();
         at += kFileIndexEntrySize) {
        const std::string entry = index.substr(at, kFileIndexEntrySize);
        if ((entry[kEntryFlags] & kFileMissing) == 0) continue;
        // The area goes through unsigned char so that values from 128 up do not turn negative. The
        // name ends at its first zero byte, or at the latest where the copied entry ends.
        missing.push_back({{"offset", GetU32At(entry, kEntryLineOffset)},
                           {"area", static_cast<unsigned char>(entry[kEntryArea])},
                           {"name", std::string(&entry[kEntryName])}});
    }
    EXPECT_FALSE(missing.empty());
    // JSON arrays compare element by element, so the report must name the missing files in the
    // order of the index.
    EXPECT_EQ(passes["/F"]["missing"], missing);

    // /X: everything rebuilt, every area with bit 7 recounted.
    EXPECT_EQ(passes["/X"]["registration_index"], true);
    EXPECT_EQ(passes["/X"]["file_index"], true);
    json recounted = json::array();
    // Only bit 7 decides here, unlike the /M check, where any non-zero flag counts: a flag of 0x81
    // is listed, 0x01 is not.
    for (unsigned area = 0; area < 64; ++area)
        if ((static_cast<unsigned char>(oldSetup[SetupRecord::kMessageAreaFlags + area]) & 0x80) !=
            0)
            recounted.push_back(area);
    EXPECT_EQ(passes["/X"]["message_areas"], recounted);
}

INSTANTIATE_TEST_SUITE_P(Boards, DryRunOnGeneratedBoard,
                         ::testing::Values(std::vector<std::string>{"--seed", "5"},
                                           std::vector<std::string>{"--seed", "12", "--small-setup",
                                                                    "--users", "700",
                                                                    "--messages-per-area", "400",
                                                                    "--file-lines", "1200"}));

// /Z decides by the files' dates: the dry run must see them as the real run does.
TEST(DryRun, AsNeededRebuildsAreThoseTheRealRunMakes) {
    ScratchDir dry, real;
    look_test::GenerateBoard(dry.File("board"), {"--seed", "9"});
    const std::string board = dry.File("board");
    // A full rebuild first, so that the index files exist and the dates set below can decide what
    // /Z does.
    ASSERT_EQ(Swabdeck(board, {"/X"}).exitCode, 0);
    // The list is older than its index, the registrations newer than theirs, and the
    // message base was never stamped.
    testing::SetFileTime(board + "/BBSFILES.DAT", 2026, 12, 1, 8, 0, 0);
    testing::SetFileTime(board + "/BBSFILES.IDX", 2026, 12, 2, 8, 0, 0);
    testing::SetFileTime(board + "/REGISTER.IDX", 2026, 12, 1, 8, 0, 0);
    testing::SetFileTime(board + "/REGISTER.DAT", 2026, 12, 2, 8, 0, 0);
    std::string setup = ReadFile(board + "/SETUP.DAT");
    setup.replace(SetupRecord::kMessageStamp, 4, std::string(4, '\0'));
    testing::WriteFile(board + "/SETUP.DAT", setup);
    // Writing the file gave it the present time, so its date is set again.
    testing::SetFileTime(board + "/SETUP.DAT", 2026, 12, 2, 8, 0, 0);
    // Copied only now, so that the real run starts from the same dates and the same cleared stamp;
    // this needs CopyBoard to carry the dates over.
    look_test::CopyBoard(board, real.File("board"));

    const look_test::Snapshot before = look_test::TakeSnapshot(board);
    const testing::RunResult run = Swabdeck(board, {"--dry-run", "--json", "/Z"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_TRUE(testing::SameSnapshot(before, look_test::TakeSnapshot(board)));
    const json z = ParseReport(run.out)["passes"];
    ASSERT_EQ(z.size(), 1u) << run.out;

    const testing::RunResult done = Swabdeck(real.File("board"), {"/Z"});
    ASSERT_EQ(done.exitCode, 0) << done.err;
    EXPECT_EQ(z["/Z"]["registration_index"], true);
    EXPECT_EQ(z["/Z"]["file_index"], false);
    // The real run gives no JSON, so its progress messages on stderr tell which rebuilds it made.
    EXPECT_NE(done.err.find("Rebuilding registration index"), std::string::npos);
    EXPECT_EQ(done.err.find("Rebuilding files index"), std::string::npos);
    EXPECT_FALSE(z["/Z"]["message_areas"].empty());
    EXPECT_NE(done.err.find("Processing Message areas"), std::string::npos);
}

TEST(DryRun, ReportsOnlyThePassesAskedForAsText) {
    ScratchDir dir;
    look_test::GenerateBoard(dir.File("board"), {"--seed", "3", "--users", "40"});
    // A name that would colour the terminal goes as an invalid user, quoted.
    std::string users = ReadFile(dir.File("board/USER.DAT"));
    // The new bytes number six, as many as they replace, so the records after this one keep their
    // places.
    users.replace(0, 6, "\x1B[31m\x82");
    testing::WriteFile(dir.File("board/USER.DAT"), users);
    const testing::RunResult run = Swabdeck(dir.File("board"), {"--dry-run", "/u"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out.find('\x1B'), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("/U:   record 0 \"\\x1B[31m\\x82"), std::string::npos) << run.out;
    // rfind with position 0 can match only at the very start, so this asks that the output begins
    // with the /U lines.
    EXPECT_EQ(run.out.rfind("/U: ", 0), 0u) << run.out;
    EXPECT_EQ(run.out.find("/M"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find(": expired\n"), std::string::npos) << run.out;

    // The same board serves again, since a dry run leaves it as it was; this time the report's
    // passes must hold a single entry.
    const testing::RunResult json = Swabdeck(dir.File("board"), {"--dry-run", "--json", "/U"});
    ASSERT_EQ(json.exitCode, 0) << json.err;
    EXPECT_EQ(ParseReport(json.out)["passes"].size(), 1u) << json.out;
}

TEST(DryRun, AFailedRunEndsWithCodeOneAndLeavesNothingBehind) {
    ScratchDir dir, tmp;
    look_test::GenerateBoard(dir.File("board"), {"--seed", "3", "--users", "40"});
    ASSERT_EQ(std::remove(dir.File("board/USER.DAT").c_str()), 0);
    // Taken after USER.DAT is removed, so the comparison sees only what the run itself changes.
    const look_test::Snapshot before = look_test::TakeSnapshot(dir.File("board"));
    const testing::RunResult run =
        Swabdeck(dir.File("board"), {"--dry-run", "--json", "/A", "/U"}, {{"TMPDIR", tmp.path()}});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.err.find("Unable to open file (USER.DAT)"), std::string::npos) << run.err;
    // Even a failed run must leave JSON on stdout that can be parsed, with the same message that
    // went to stderr.
    EXPECT_EQ(ParseReport(run.out)["error"]["message"], "Unable to open file (USER.DAT)")
        << run.out;
    EXPECT_TRUE(testing::SameSnapshot(before, look_test::TakeSnapshot(dir.File("board"))));
    EXPECT_EQ(testing::ListDirectory(tmp.path()), std::vector<std::string>{});
}

// A run that fails on the board fails as a dry run too, with the real run's message.
TEST(DryRun, EndsWithTheCodeOfTheRealRunWhenTheMessagePathLeadsNowhere) {
    ScratchDir dir;
    look_test::GenerateBoard(dir.File("board"), {"--seed", "3", "--users", "40"});
    const std::string board = dir.File("board");
    ASSERT_EQ(std::rename((board + "/MSGS").c_str(), (board + "/GONE").c_str()), 0);
    const look_test::Snapshot before = look_test::TakeSnapshot(board);
    const testing::RunResult dry = Swabdeck(board, {"--dry-run", "--json", "/X"});
    EXPECT_TRUE(testing::SameSnapshot(before, look_test::TakeSnapshot(board)));
    // One board is enough as long as the dry run goes first; the real run may change it, so the
    // snapshots are compared before this.
    const testing::RunResult real = Swabdeck(board, {"/X"});
    EXPECT_EQ(real.exitCode, 1) << real.err;
    EXPECT_EQ(dry.exitCode, real.exitCode) << dry.err;
    // Everything from the last "Unable to" to the end of the real run's stderr, which the dry run
    // must repeat word for word. If there is no such text, substr throws and the test fails.
    const std::string failure = real.err.substr(real.err.rfind("Unable to"));
    EXPECT_NE(dry.err.find(failure), std::string::npos) << dry.err;
    EXPECT_TRUE(ParseReport(dry.out).contains("error")) << dry.out;
}

}  // namespace
}  // namespace pellmere::maint
