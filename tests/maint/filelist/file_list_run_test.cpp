// SPDX-License-Identifier: MIT
// The file-list pass through the built swabdeck: /F and /X in one run, the counters in
// SETUP.DAT, and a generated board whose index must describe its cleaned list exactly.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "maint/board/setup_record.h"
#include "maint/filelist/file_index.h"
#include "tests/support/board.h"

namespace pellmere::maint {
namespace {

using pellmere::testing::GetU16At;
using pellmere::testing::GetU32At;
using pellmere::testing::MakeDirectory;
using pellmere::testing::ReadFile;
using pellmere::testing::RunProgram;
using pellmere::testing::RunResult;
using pellmere::testing::SampleBoardPath;
using pellmere::testing::ScratchDir;
using pellmere::testing::SetFileTime;
using pellmere::testing::SwabdeckPath;
using pellmere::testing::WriteFile;

// These tests run the built swabdeck on scratch boards and then compare the files it leaves on
// disk. The first test gives two equal boards different switches, so the index from the combined
// run can be compared byte for byte with that of the clean-up alone, and then checks single
// entries by hand. The second runs a generated board and walks its index, looking up each entry in
// the cleaned list and tallying the entries to check the counters. Both read their results only
// after the program has ended with exit code 0.
constexpr const char* kList =
    "01  Utilities\r\n"
    "01 pkzip.exe 3/15/91 17 The archiver\r\n"
    "\x7F"
    "1 OLD.ZIP 1/1/80 3 gone\r\n"
    "01 NOWHERE.ZIP 1/1/80 2 not on disk\r\n"
    "02 FILES\\GAMES\\TETRIS.ZIP 1/1/80 40 named by its path\r\n"
    "63 CDROM.ZIP\r\n";

// A board with two download directories and a file list naming what they hold.
void MakeBoard(const ScratchDir& dir) {
    std::string setup(SetupRecord::kSize, '\0');
    // The replaced length equals the path's own length, 11 here and 12 below, so the record keeps
    // its size and the rest of each path field stays zero.
    setup.replace(SetupRecord::kFileAreaPaths + SetupRecord::kFileAreaPathSize * 1, 11,
                  "FILES\\UTIL\\");
    setup.replace(SetupRecord::kFileAreaPaths + SetupRecord::kFileAreaPathSize * 2, 12,
                  "FILES\\GAMES\\");
    WriteFile(dir.File("SETUP.DAT"), setup);
    // The directories and files differ in case from both SETUP.DAT and the list, so a lookup that
    // respects case would find neither file on a case-sensitive disk.
    MakeDirectory(dir.File("Files"));
    MakeDirectory(dir.File("Files/util"));
    MakeDirectory(dir.File("Files/GAMES"));
    WriteFile(dir.File("Files/util/PKZIP.EXE"), std::string(1234, 'p'));
    SetFileTime(dir.File("Files/util/PKZIP.EXE"), 1993, 4, 1, 8, 30, 0);
    WriteFile(dir.File("Files/GAMES/tetris.zip"), std::string(99, 't'));
    SetFileTime(dir.File("Files/GAMES/tetris.zip"), 1990, 2, 2, 8, 30, 0);
    // In the list, the literal is split after \x7F because a hex escape takes every hex digit that
    // follows, and the area digit 1 would become part of it.
    WriteFile(dir.File("BBSFILES.DAT"), kList);
}

TEST(FileListRun, CleanUpAndForcedRebuildInOneRunGiveTheCleanUpsIndex) {
    ScratchDir alone, both;
    MakeBoard(alone);
    MakeBoard(both);
    RunResult a = RunProgram({SwabdeckPath(), "/F"}, alone.path());
    ASSERT_EQ(a.exitCode, 0) << a.err;
    RunResult b = RunProgram({SwabdeckPath(), "/X", "/F"}, both.path());
    ASSERT_EQ(b.exitCode, 0) << b.err;
    // The list names four files once the \x7F line is dropped, but the one in area 63 is not
    // counted, which leaves 3.
    EXPECT_NE(b.err.find("Processing files (BBSFILES.DAT) :     3\n"), std::string::npos) << b.err;
    EXPECT_NE(b.err.find("Rebuilding files index (BBSFILES.IDX) :     3\n"), std::string::npos)
        << b.err;
    EXPECT_LT(b.err.find("Processing files"), b.err.find("Rebuilding files index"));

    const std::string index = ReadFile(both.File("BBSFILES.IDX"));
    EXPECT_EQ(index, ReadFile(alone.File("BBSFILES.IDX")));
    EXPECT_EQ(ReadFile(both.File("BBSFILES.DAT")), ReadFile(alone.File("BBSFILES.DAT")));

    const std::string list = ReadFile(both.File("BBSFILES.DAT"));
    EXPECT_EQ(list.find('\x7F'), std::string::npos);
    // Five entries are expected, the area comment at 0 and the four files after it, yet the index
    // is a whole block long.
    ASSERT_EQ(index.size(), kFileIndexHeaderSize + kEntryBlockSize);
    auto entry = [&index](std::size_t k) {
        return index.substr(kFileIndexHeaderSize + kFileIndexEntrySize * k, kFileIndexEntrySize);
    };
    // pkzip.exe: found in another case, listed date older than the disk's.
    EXPECT_EQ(entry(1).substr(kEntryName, 10), std::string("PKZIP.EXE\0", 10));
    // The listed date is 3/15/91 and the file's is April 1, 1993, so the entry must carry the
    // later one.
    EXPECT_EQ(GetU16At(entry(1), kEntryDate), MakePackedDate(93, 4, 1));
    EXPECT_EQ(GetU32At(entry(1), kEntrySize), 1234u);
    EXPECT_EQ(GetU32At(entry(1), kEntryLineOffset), list.find("01 pkzip"));
    // The whole flag byte is compared, so no second flag may be set beside the expected one.
    EXPECT_EQ(entry(2)[kEntryFlags], kFileMissing);
    EXPECT_EQ(entry(3)[kEntryFlags], kPathGiven);
    EXPECT_EQ(GetU32At(entry(3), kEntrySize), 99u);
    EXPECT_EQ(GetU32At(index, kHighCountList + 2), list.find("02 FILES"));  // count 40
    // The list opens with the 17 of pkzip.exe, not with the 2 given for NOWHERE.ZIP, whose entry
    // is flagged missing.
    EXPECT_EQ(GetU16At(index, kLowCountList), 17);

    const std::string setup = ReadFile(both.File("SETUP.DAT"));
    // A missing file still counts: pkzip.exe and NOWHERE.ZIP make 2 for area 1.
    EXPECT_EQ(GetU16At(setup, SetupRecord::kFileCounts + 2 * 1), 2);
    EXPECT_EQ(GetU16At(setup, SetupRecord::kFileCounts + 2 * 2), 1);
    EXPECT_EQ(GetU16At(setup, SetupRecord::kFileCounts + 2 * 63), 1);
    EXPECT_EQ(GetU16At(setup, SetupRecord::kTotalFiles), 3);
}

// Every entry of a generated board's index points at the start of a line of the cleaned
// list that is the line it describes, and the counters agree with the entries.
TEST(FileListRun, GeneratedBoardIndexDescribesItsCleanedList) {
    ScratchDir dir;
    RunResult made = RunProgram(
        {SampleBoardPath(), dir.path(), "--seed", "7", "--file-lines", "3000", "--file-areas", "12",
         "--files-per-area", "150", "--users", "5", "--registrations", "5"},
        dir.path());
    ASSERT_EQ(made.exitCode, 0) << made.err;
    RunResult run = RunProgram({SwabdeckPath(), "/F"}, dir.path());
    ASSERT_EQ(run.exitCode, 0) << run.err;

    const std::string list = ReadFile(dir.File("BBSFILES.DAT"));
    const std::string index = ReadFile(dir.File("BBSFILES.IDX"));
    const std::string setup = ReadFile(dir.File("SETUP.DAT"));
    // This must hold before the subtraction below, which would wrap around on a shorter index.
    ASSERT_GT(index.size(), kFileIndexHeaderSize);
    ASSERT_EQ((index.size() - kFileIndexHeaderSize) % kEntryBlockSize, 0u);
    EXPECT_EQ(list.find("\n\x7F"), std::string::npos);

    unsigned files = 0, found = 0, missing = 0, paths = 0;
    std::vector<unsigned> perArea(64, 0);
    for (std::size_t at = kFileIndexHeaderSize; at < index.size(); at += kFileIndexEntrySize) {
        const std::string e = index.substr(at, kFileIndexEntrySize);
        // An all-zero entry marks the unused rest of the last block, so the walk ends there.
        if (e == std::string(kFileIndexEntrySize, '\0')) break;
        const std::uint32_t offset = GetU32At(e, kEntryLineOffset);
        // Fatal on purpose: the character test and the substr calls below need an offset inside
        // the list.
        ASSERT_LT(offset, list.size());
        ASSERT_TRUE(offset == 0 || list[offset - 1] == '\n') << offset;
        const unsigned area = static_cast<unsigned char>(e[kEntryArea]);
        char head[3] = {static_cast<char>('0' + area / 10), static_cast<char>('0' + area % 10), 0};
        EXPECT_EQ(list.substr(offset, 2), head) << offset;
        const std::uint8_t flags = static_cast<std::uint8_t>(e[kEntryFlags]);
        // Area comments have had their offset and area checked by now, but they are not files and
        // must not reach the tallies.
        if ((flags & kAreaComment) != 0) continue;
        ++files;
        ++perArea[area];
        if ((flags & kFileMissing) != 0) {
            ++missing;
        } else {
            ++found;
        }
        if ((flags & kPathGiven) != 0) ++paths;
        // The name in the entry is the listed name, upper-cased.
        std::string listed =
            list.substr(offset + 3, list.find_first_of(" ;\r", offset + 3) - offset - 3);
        // The name starts after the two digits and a blank and ends at a blank, a semicolon or a
        // carriage return. In "01 pkzip.exe 3/15/91" the blank is at 12, which gives 12 - 3 = 9
        // characters.
        for (char& c : listed)
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        // Going through c_str() cuts the fixed-width field at its first zero byte, so padding does
        // not enter the comparison.
        const std::string name = e.substr(kEntryName, kEntryNameSize).c_str();
        // Twelve characters is the longest 8.3 name. Longer names and those given with a path are
        // left out of the comparison.
        if (listed.size() <= 12 && (flags & kPathGiven) == 0) {
            EXPECT_EQ(name, listed) << offset;
        }
    }
    EXPECT_GT(found, missing);  // the board's directories are found in any case
    EXPECT_GT(missing, 0u);
    EXPECT_GT(paths, 0u);
    for (unsigned area = 0; area < 64; ++area)
        EXPECT_EQ(GetU16At(setup, SetupRecord::kFileCounts + 2 * area), perArea[area]) << area;
    // Area 63 has a counter of its own but stays out of the total.
    EXPECT_EQ(GetU16At(setup, SetupRecord::kTotalFiles), files - perArea[63]);
}

}  // namespace
}  // namespace pellmere::maint
