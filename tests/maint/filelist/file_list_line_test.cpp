// SPDX-License-Identifier: MIT
// One line of BBSFILES.DAT into its index entry: the kinds of line, the 8.3 name, the
// dates and counts, the look-up on disk, lastArea; and the ranking lists.
#include "maint/filelist/file_list_line.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/board.h"

namespace pellmere::maint {
namespace {

using testing::MakeDirectory;
using testing::ScratchDir;
using testing::SetFileTime;
using testing::WriteFile;

using testing::ScopedEnv;

// Runs single list lines through ParseFileListLine and pairs of offset and count through
// RankInsert, and compares what comes back with expected bytes and slots. For the line tests, the
// fixture builds small download directories in a scratch directory, maps drive T to it and points
// a few areas of the setup record there. Parse then hands back the result, the entry bytes and the
// count together. A FileListContext remembers the last area between lines, so the table-driven
// tests make a new one for each case, while the test of comment entries feeds one context in a
// fixed order. The ranking tests use no disk and read a list back through Ranked.
void SetAreaPath(SetupRecord& setup, unsigned area, const std::string& path) {
    std::uint8_t* field =
        setup.bytes() + SetupRecord::kFileAreaPaths + SetupRecord::kFileAreaPathSize * area;
    // Clearing the whole field first leaves zeros behind a path shorter than the field, as no
    // terminator is copied.
    std::memset(field, 0, SetupRecord::kFileAreaPathSize);
    // Nothing bounds this copy: the path must fit in kFileAreaPathSize bytes or it runs into the
    // next field.
    std::memcpy(field, path.data(), path.size());
}

// Owns the bytes of one entry. entry() wraps this array without copying it, so what the parser
// writes through one wrapper is read through the next, and a wrapper must not outlive its Parsed.
struct Parsed {
    std::int16_t result = 0;
    std::uint16_t count = 0;
    std::array<std::uint8_t, kFileIndexEntrySize> bytes{};
    FileIndexEntry entry() { return FileIndexEntry(bytes.data()); }
};

// A board with download directories on drive T: area 1 holds FILE.ZIP, OLDER.ZIP and
// NEWER.ZIP with known dates; area 63 points at a directory that holds its file too.
class FileListLineTest : public ::testing::Test {
  protected:
    // The drive variable takes its value from dir_, so the scratch directory has to exist before
    // drive_ is built.
    FileListLineTest() : drive_("PELLMERE_DRIVE_T", dir_.path().c_str()) {
        MakeDirectory(dir_.File("area01"));
        MakeDirectory(dir_.File("DL"));
        Put("area01/FILE.ZIP", "12345", 1990, 1, 1);
        // Stored in lower case on purpose for the look-up: lines that list OLDER.ZIP must still
        // find it and its date of 1985.
        Put("area01/older.zip", "1", 1985, 2, 3);
        Put("area01/NEWER.ZIP", "22", 1995, 6, 1);
        Put("area01/longfilename.text", "1", 1990, 1, 1);
        Put("DL/OTHER.ARC", "abc", 1990, 7, 4);
        // Lies in the root of drive T, where the case "t:name.zip" finds it.
        Put("NAME.ZIP", "n", 1990, 7, 4);
        SetAreaPath(setup_, 1, "T:\\AREA01\\");
        // This directory is not created, so a file of area 2 listed without a path comes out as
        // missing.
        SetAreaPath(setup_, 2, "T:\\AREA02\\");
        // Shares area 1's directory, so a look-up for area 63 would find FILE.ZIP and give itself
        // away.
        SetAreaPath(setup_, 63, "T:\\AREA01\\");
    }
    void Put(const std::string& name, const std::string& bytes, int y, int m, int d) {
        WriteFile(dir_.File(name), bytes);
        SetFileTime(dir_.File(name), y, m, d, 12, 0, 0);
    }
    Parsed Parse(FileListContext& context, std::string_view line, std::uint32_t offset = 1234) {
        Parsed p;
        // A non-zero filler makes any byte the parser fails to write show up, such as the padding
        // behind a short name.
        p.bytes.fill(0xEE);  // whatever the slot held before
        p.result = ParseFileListLine(context, line, offset, p.entry(), p.count);
        return p;
    }

    // Members are built in the order declared here: dir_ must stay ahead of drive_, whose
    // initializer reads its path.
    ScratchDir dir_;
    ScopedEnv drive_;
    SetupRecord setup_;
};

// Takes the full width of the field, not just the text up to the first zero, so that comparing
// with Padded also checks the fill behind the name.
std::string NameBytes(FileIndexEntry entry) {
    return std::string(reinterpret_cast<const char*>(entry.bytes() + kEntryName), kEntryNameSize);
}

std::string Padded(const std::string& name) {
    std::string out = name;
    out.resize(kEntryNameSize, '\0');
    return out;
}

TEST_F(FileListLineTest, KindsOfLineAndTheirEntries) {
    struct Case {
        const char* name;
        std::string line;
        std::int16_t result;
        std::uint8_t area;
        std::uint8_t flags;
        std::string entryName;
    };
    // For a comment the result is the area number itself, hence the plain 1. The name is cut
    // before the look-up: longfilename.text becomes LONGFILE.TEX, which is not on disk although
    // the long name is. The character after the area digits is not checked, so "01x*STAR" is still
    // a comment of area 1. "\x7F" stands as a literal of its own where digits follow, because a
    // hex escape would swallow them.
    const Case kCases[] = {
        {"file found", "01 FILE.ZIP\n", kFileLine, 1, 0, "FILE.ZIP"},
        {"lower case listed", "01 file.zip desc\n", kFileLine, 1, 0, "FILE.ZIP"},
        {"long name cut to 8.3 and looked up so", "01 longfilename.text\n", kFileLine, 1,
         kFileMissing, "LONGFILE.TEX"},
        {"area above 63", "64 FILE.ZIP\n", kNoEntry, 0, 0, ""},
        {"area 99", "99 FILE.ZIP\n", kNoEntry, 0, 0, ""},
        {"letter and digit", "A1 FILE.ZIP\n", kNoEntry, 0, 0, ""},
        {"one digit", "1 FILE.ZIP\n", kNoEntry, 0, 0, ""},
        {"empty line", "\n", kNoEntry, 0, 0, ""},
        {"only the area", "01\n", 1, 1, kAreaComment, "*"},
        {"only the area, no line end", "01", 1, 1, kAreaComment, "*"},
        {"line end in fourth place", "01 \n", 1, 1, kAreaComment, "*"},
        {"blank in fourth place", "01  Games\n", 1, 1, kAreaComment, "*"},
        {"control character in fourth place", "01 \tTab\n", 1, 1, kAreaComment, "*"},
        {"separator not examined", "01x*STAR\n", 1, 1, kAreaComment, "*"},
        {"dash starts a file", "01 -DASH.ZIP\n", kFileLine, 1, kFileMissing, "-DASH.ZIP"},
        {"high byte starts a file", "01 \x80high\n", kFileLine, 1, kFileMissing, "\x80HIGH"},
        {"deleted",
         "\x7F"
         "01 FILE.ZIP 3/15/91 17\n",
         kDeletedLineEntry, 0, kDeletedLine, "\x7F\x7F"},
        {"deleted, anything after", "\x7Fjunk", kDeletedLineEntry, 0, kDeletedLine, "\x7F\x7F"},
        {"slash is not a path", "01 sub/name.txt\n", kFileLine, 1, kFileMissing, "NAME.TXT"},
        {"no extension", "01 NOEXT\n", kFileLine, 1, kFileMissing, "NOEXT"},
        {"extension from the last full stop", "01 A.B.C\n", kFileLine, 1, kFileMissing, "A.B.C"},
        {"path with a long name", "01 T:\\DIR\\ABCDEFGHIJ.KLMNO\n", kFileLine, 1,
         kPathGiven | kFileMissing, "ABCDEFGH.KLM"},
        {"drive without directory", "01 t:name.zip\n", kFileLine, 1, kPathGiven, "NAME.ZIP"},
        {"missing download directory", "02 FILE.ZIP\n", kFileLine, 2, kFileMissing, "FILE.ZIP"},
    };
    for (const Case& c : kCases) {
        // A new context starts with no last area; with a shared one, the second comment of area 1
        // in the table would give kNoEntry.
        platform::DirectorySearchCache directories;
        FileListContext context(setup_, directories);
        Parsed p = Parse(context, c.line);
        EXPECT_EQ(p.result, c.result) << c.name;
        // The entry is not examined when the line yields none.
        if (c.result == kNoEntry) continue;
        FileIndexEntry e = p.entry();
        EXPECT_EQ(e.area(), c.area) << c.name;
        EXPECT_EQ(e.flags(), c.flags) << c.name;
        EXPECT_EQ(NameBytes(e), Padded(c.entryName)) << c.name;
        EXPECT_EQ(e.lineOffset(), 1234u) << c.name;
        if ((c.flags & (kFileMissing | kAreaComment | kDeletedLine)) != 0) {
            EXPECT_EQ(e.size(), kNoSize) << c.name;
        }
        // Missing files are left out here, since they can still carry the date given in the line.
        if ((c.flags & (kAreaComment | kDeletedLine)) != 0) {
            EXPECT_EQ(e.date(), 0) << c.name;
        }
    }
}

TEST_F(FileListLineTest, EveryCommentCharacterAndNoOther) {
    for (int c = 1; c < 256; ++c) {
        if (c == '\n') continue;  // the line end is the comment case shown above
        // Control characters and the blank count as comments along with the listed punctuation.
        // The rest start a file name, among them the dash, the backslash, 0x7F and the bytes from
        // 0x80 up.
        const bool comment = c <= 0x20 || std::strchr("\"*+./:;<=>?[],|", c) != nullptr;
        std::string line = "05 ";
        line += static_cast<char>(c);
        line += "X\n";
        platform::DirectorySearchCache directories;
        FileListContext context(setup_, directories);
        Parsed p = Parse(context, line);
        // A comment returns its area, here 5. The look-up does not matter, as a missing file is a
        // kFileLine too.
        EXPECT_EQ(p.result, comment ? 5 : kFileLine) << "character " << c;
    }
}

TEST_F(FileListLineTest, OnlyTheFirstCommentAfterAChangeOfAreaGetsAnEntry) {
    platform::DirectorySearchCache directories;
    // One context serves the whole sequence, so each expectation depends on the lines before it
    // and their order.
    FileListContext context(setup_, directories);
    EXPECT_EQ(context.lastArea, kNoArea);
    EXPECT_EQ(Parse(context, "01  first comment\n").result, 1);
    EXPECT_EQ(Parse(context, "01  second comment\n").result, kNoEntry);
    EXPECT_EQ(Parse(context, "01 FILE.ZIP\n").result, kFileLine);
    EXPECT_EQ(Parse(context, "01  after a file\n").result, kNoEntry);
    EXPECT_EQ(Parse(context,
                    "\x7F"
                    "02  deleted lines leave lastArea\n")
                  .result,
              kDeletedLineEntry);
    EXPECT_EQ(Parse(context, "xx ignored lines too\n").result, kNoEntry);
    // Checks the two lines before it as well: had the deleted line or the ignored one changed
    // lastArea, this comment would have got an entry.
    EXPECT_EQ(Parse(context, "01  still area 1\n").result, kNoEntry);
    EXPECT_EQ(Parse(context, "02  area 2\n").result, 2);
    // A file line moves lastArea too, which is why the next comment of area 2 counts as a change
    // and gets an entry again.
    EXPECT_EQ(Parse(context, "63 FILE.ZIP\n").result, kFileLine);
    EXPECT_EQ(context.lastArea, 63);
    EXPECT_EQ(Parse(context, "02  back in area 2\n").result, 2);
}

TEST_F(FileListLineTest, ListedDateDiskDateAndCount) {
    struct Case {
        const char* line;
        PackedDate date;
        std::uint16_t count;
    };
    const PackedDate k15Mar91 = MakePackedDate(91, 3, 15);
    // The later of the listed and the disk date wins, and a listed 1/1/80 counts as no date:
    // OLDER.ZIP takes 1991 from the line but 1985 from the disk when the line says 1/1/80. Only
    // two year digits are read, so 12/31/1991 gives year 19. Month and day are masked, not
    // checked: 29 becomes 13 and 40 becomes 8. A blank ends the date, so "3/ 5/91 4" has no date
    // and reads its count from "5/91". Counts stop after five digits, 123456 giving 12345, and are
    // capped at 65535.
    const Case kCases[] = {
        {"01 OLDER.ZIP 3/15/91 17 Older on disk\n", k15Mar91, 17},
        {"01 NEWER.ZIP 3/15/91\n", MakePackedDate(95, 6, 1), 0},
        {"01 OLDER.ZIP 1/1/80 5\n", MakePackedDate(85, 2, 3), 5},
        {"01 GONE.ZIP 1/1/80 5\n", 0, 5},
        {"01 GONE.ZIP 01/01/80\n", 0, 0},
        {"01 GONE.ZIP 12/31/1991\n", MakePackedDate(19, 12, 31), 0},
        {"01 GONE.ZIP 29/40/99\n", MakePackedDate(99, 29 & 0x0F, 40 & 0x1F), 0},
        {"01 GONE.ZIP 3/15\n", 0, 0},
        {"01 GONE.ZIP 3/155/91\n", 0, 0},
        {"01 GONE.ZIP +3/15/91\n", k15Mar91, 0},
        {"01 GONE.ZIP 3/\t5/91\n", MakePackedDate(91, 3, 5), 0},
        {"01 GONE.ZIP 3/ 5/91 4\n", 0, 5},
        {"01 GONE.ZIP x 17\n", 0, 17},
        {"01 GONE.ZIP 3/15/91 123456\n", k15Mar91, 12345},
        {"01 GONE.ZIP 3/15/91 abc\n", k15Mar91, 0},
        {"01 GONE.ZIP 3/15/91 7x\n", k15Mar91, 7},
        {"01 GONE.ZIP 3/15/91 99999\n", k15Mar91, 65535},
        {"01 GONE.ZIP;;3/15/91 ;17\n", k15Mar91, 17},
        {"01 GONE.ZIP\n", 0, 0},
        {"01 GONE.ZIP\n3/15/91 17", 0, 0},
    };
    for (const Case& c : kCases) {
        platform::DirectorySearchCache directories;
        FileListContext context(setup_, directories);
        Parsed p = Parse(context, c.line);
        // Date and count mean something only for a file line, so a wrong kind ends the test here.
        ASSERT_EQ(p.result, kFileLine) << c.line;
        EXPECT_EQ(p.entry().date(), c.date) << c.line;
        EXPECT_EQ(p.count, c.count) << c.line;
    }
}

TEST_F(FileListLineTest, FoundFileCarriesItsSize) {
    platform::DirectorySearchCache directories;
    FileListContext context(setup_, directories);
    Parsed p = Parse(context, "01 file.zip 1/1/80 3 desc\n");
    // FILE.ZIP was written with the five bytes "12345"; its date below comes from the disk because
    // the line has 1/1/80.
    EXPECT_EQ(p.entry().size(), 5u);
    EXPECT_EQ(p.entry().flags(), 0);
    EXPECT_EQ(p.entry().date(), MakePackedDate(90, 1, 1));
}

TEST_F(FileListLineTest, PathInTheLineIsLookedUpExactlyThere) {
    platform::DirectorySearchCache directories;
    FileListContext context(setup_, directories);
    // The file on disk is from July 1990, so the listed date of March 1991 is the later one and is
    // kept.
    Parsed p = Parse(context, "02 t:\\dl\\other.arc 3/15/91 17 The path wins\n");
    ASSERT_EQ(p.result, kFileLine);
    FileIndexEntry e = p.entry();
    EXPECT_EQ(e.flags(), kPathGiven);  // found, although area 2's directory does not exist
    EXPECT_STREQ(e.name(), "OTHER.ARC");
    EXPECT_EQ(e.size(), 3u);
    EXPECT_EQ(e.date(), MakePackedDate(91, 3, 15));
    EXPECT_EQ(p.count, 17);
}

TEST_F(FileListLineTest, AreaSixtyThreeIsNeitherLookedUpNorDated) {
    platform::DirectorySearchCache directories;
    FileListContext context(setup_, directories);
    Parsed p = Parse(context, "63 FILE.ZIP 3/15/91 17\n", 99);
    ASSERT_EQ(p.result, kFileLine);
    FileIndexEntry e = p.entry();
    EXPECT_EQ(e.area(), 63);
    EXPECT_EQ(e.flags(), 0);  // its download directory does hold FILE.ZIP
    EXPECT_EQ(e.size(), kNoSize);
    EXPECT_EQ(e.date(), 0);
    EXPECT_EQ(p.count, 0);
    EXPECT_EQ(e.lineOffset(), 99u);
    // No directory was listed at all, which shows the look-up was skipped and not merely its
    // result dropped.
    EXPECT_EQ(context.files.listings(), 0u);
}

// Fills a list by inserting (offset, count) pairs in order, then reads it back.
std::vector<std::pair<std::uint16_t, std::uint32_t>> Ranked(
    const std::vector<std::pair<std::uint32_t, std::uint16_t>>& inserts, int direction) {
    // The list is cleared before use because unused slots are recognised by their empty values.
    // Pairs go in as (offset, count) but come out as (count, offset), the order in which the
    // expected Slots are written.
    RankList list;
    list.Clear();
    for (auto [offset, count] : inserts) RankInsert(list, offset, count, direction);
    std::vector<std::pair<std::uint16_t, std::uint32_t>> out;
    for (unsigned slot = 0; slot < kRankSlots; ++slot) {
        // Both halves must look empty: a real pair may have the count 65535, and testing the count
        // alone would lose it from the result.
        if (list.count(slot) == kEmptyRankCount && list.lineOffset(slot) == 0xFFFFFFFFu) continue;
        out.emplace_back(list.count(slot), list.lineOffset(slot));
    }
    return out;
}

using Slots = std::vector<std::pair<std::uint16_t, std::uint32_t>>;

TEST(RankInsert, OrdersByCountAndKeepsEqualCountsInArrivalOrder) {
    EXPECT_EQ(Ranked({{100, 7}}, kRankFalling), (Slots{{7, 100}}));
    // Offsets 10 and 30 tie at 5, and 10 stays ahead in either direction because it came first.
    EXPECT_EQ(Ranked({{10, 5}, {20, 9}, {30, 5}}, kRankFalling),
              (Slots{{9, 20}, {5, 10}, {5, 30}}));
    EXPECT_EQ(Ranked({{10, 5}, {20, 9}, {30, 5}}, kRankRising), (Slots{{5, 10}, {5, 30}, {9, 20}}));
    EXPECT_EQ(Ranked({{10, 0}, {20, 3}, {30, 1}, {40, 3}}, kRankRising),
              (Slots{{0, 10}, {1, 30}, {3, 20}, {3, 40}}));
}

TEST(RankInsert, FullListTakesOnlyWhatBeatsItsLastSlot) {
    std::vector<std::pair<std::uint32_t, std::uint16_t>> falling;
    // Fills all 20 slots with counts from 22 down to 3, so offset 19 holds the last slot with a
    // count of 3.
    for (std::uint16_t i = 0; i < 20; ++i)
        falling.push_back({i, static_cast<std::uint16_t>(22 - i)});
    Slots full = Ranked(falling, kRankFalling);
    ASSERT_EQ(full.size(), 20u);
    ASSERT_EQ(full.back(), (std::pair<std::uint16_t, std::uint32_t>{3, 19}));

    auto withNew = falling;
    withNew.push_back({500, 3});
    EXPECT_EQ(Ranked(withNew, kRankFalling), full);  // equal to the last: refused
    // A count of 4 beats the last slot's 3 and pushes out offset 19, but it ties with offset 18
    // and so lands behind it in slot 19.
    withNew.back() = {500, 4};
    Slots taken = Ranked(withNew, kRankFalling);
    EXPECT_EQ(taken[18], (std::pair<std::uint16_t, std::uint32_t>{4, 18}));
    EXPECT_EQ(taken[19], (std::pair<std::uint16_t, std::uint32_t>{4, 500}));  // behind its equal

    std::vector<std::pair<std::uint32_t, std::uint16_t>> rising;
    for (std::uint16_t i = 0; i < 20; ++i)
        rising.push_back({i, static_cast<std::uint16_t>(10 + i)});
    // The rising list runs from 10 to 29, so another 29 only equals its last slot and is refused.
    rising.push_back({500, 29});
    EXPECT_EQ(Ranked(rising, kRankRising).back(),
              (std::pair<std::uint16_t, std::uint32_t>{29, 19}));
    // Zero is lower than all the others and goes to the front; the rest move down one slot and the
    // pair with 29 drops off the end.
    rising.back() = {500, 0};
    Slots low = Ranked(rising, kRankRising);
    EXPECT_EQ(low.front(), (std::pair<std::uint16_t, std::uint32_t>{0, 500}));
    EXPECT_EQ(low.back(), (std::pair<std::uint16_t, std::uint32_t>{28, 18}));
}

// An offset holds at most one slot, and the new count decides its place whether it rose or fell:
// offset 10 climbs from 5 to 12 and leads, while offset 20 falls from 9 to 1 and ends last.
TEST(RankInsert, SameOffsetAgainReplacesItsPair) {
    EXPECT_EQ(Ranked({{10, 5}, {20, 9}, {10, 12}}, kRankFalling), (Slots{{12, 10}, {9, 20}}));
    EXPECT_EQ(Ranked({{10, 5}, {20, 9}, {20, 1}}, kRankFalling), (Slots{{5, 10}, {1, 20}}));
}

// In the first list the count 4 goes in ahead of 65535 although the order is falling, since the
// search stops at that slot as if it were free.
TEST(RankInsert, CountOf65535LooksLikeAnEmptySlot) {
    // The pair stays in the list, but later searches pass over it as if it were empty.
    EXPECT_EQ(Ranked({{10, 65535}, {20, 4}}, kRankFalling), (Slots{{4, 20}, {65535, 10}}));
    // 65535 first goes ahead of 6 as the larger count; then 7 takes the front slot, which looks
    // empty, and shifts both down.
    EXPECT_EQ(Ranked({{10, 6}, {20, 65535}, {30, 7}}, kRankFalling),
              (Slots{{7, 30}, {65535, 20}, {6, 10}}));
}

}  // namespace
}  // namespace pellmere::maint
