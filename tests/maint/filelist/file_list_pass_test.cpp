// SPDX-License-Identifier: MIT
// The file-list pass in-process, in a scratch board directory: what each mode leaves in
// BBSFILES.DAT, BBSFILES.IDX and the setup record's counters, and what a failure leaves.
#include "maint/filelist/file_list_pass.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "maint/filelist/file_index.h"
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
using pellmere::testing::GetU16At;
using pellmere::testing::GetU32At;
using pellmere::testing::MakeDirectory;
using pellmere::testing::ReadFile;
using pellmere::testing::ScratchDir;
using pellmere::testing::SetFileTime;
using pellmere::testing::WriteFile;

// BBSFILES.IDX taken apart, so that a failure can say which table or entry differs.
struct Index {
    std::vector<std::int32_t> first, last;
    std::vector<std::pair<std::uint16_t, std::uint32_t>> high, low;  // occupied slots
    std::vector<std::string> entries;                                // 25 bytes each
    std::size_t size = 0;

    explicit Index(const std::string& bytes) : size(bytes.size()) {
        if (bytes.size() < kFileIndexHeaderSize) return;
        for (std::size_t a = 0; a < kFileIndexAreas; ++a) {
            first.push_back(static_cast<std::int32_t>(GetU32At(bytes, kFirstEntryTable + 4 * a)));
            last.push_back(static_cast<std::int32_t>(GetU32At(bytes, kLastEntryTable + 4 * a)));
        }
        for (unsigned s = 0; s < kRankSlots; ++s) {
            std::size_t h = kHighCountList + kRankSlotSize * s;
            std::size_t l = kLowCountList + kRankSlotSize * s;
            if (GetU32At(bytes, h + 2) != 0xFFFFFFFFu)
                high.emplace_back(GetU16At(bytes, h), GetU32At(bytes, h + 2));
            if (GetU32At(bytes, l + 2) != 0xFFFFFFFFu)
                low.emplace_back(GetU16At(bytes, l), GetU32At(bytes, l + 2));
        }
        for (std::size_t at = kFileIndexHeaderSize; at + kFileIndexEntrySize <= bytes.size();
             at += kFileIndexEntrySize)
            entries.push_back(bytes.substr(at, kFileIndexEntrySize));
    }
};

std::uint8_t Area(const std::string& e) {
    return static_cast<std::uint8_t>(e[kEntryArea]);
}
std::uint8_t Flags(const std::string& e) {
    return static_cast<std::uint8_t>(e[kEntryFlags]);
}
std::string Name(const std::string& e) {
    return e.substr(kEntryName, kEntryNameSize).c_str();
}
std::uint32_t Offset(const std::string& e) {
    return GetU32At(e, kEntryLineOffset);
}
std::uint32_t Size(const std::string& e) {
    return GetU32At(e, kEntrySize);
}

// Whether `pattern`, a POSIX extended regular expression, is found anywhere in `text`.
bool Shows(const std::string& text, const char* pattern) {
    return std::regex_search(text, std::regex(pattern, std::regex::extended));
}

// Text lines joined with CR LF, as the board writes them.
std::string Dos(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += line + "\r\n";
    return text;
}

// A board directory made the current directory for the test, with download directories
// for areas 1 to 3, and a run state whose work memory holds junk.
class FileListPassTest : public pellmere::testing::PassTest {
  protected:
    void SetUp() override {
        PassTest::SetUp();
        for (unsigned area = 1; area <= 3; ++area) {
            std::string path = "FILES\\AREA0" + std::to_string(area) + "\\";
            std::memcpy(run_.setup.bytes() + SetupRecord::kFileAreaPaths +
                            SetupRecord::kFileAreaPathSize * area,
                        path.data(), path.size());
        }
        MakeDirectory(dir_.File("files"));
        for (const char* d : {"files/area01", "files/Area02", "files/AREA03"})
            MakeDirectory(dir_.File(d));
    }

    void PutFile(const std::string& path, std::size_t size) {
        WriteFile(dir_.File(path), std::string(size, 'z'));
        SetFileTime(dir_.File(path), 1995, 5, 5, 10, 0, 0);
    }

    // The pass where it must succeed.
    void RunPass(bool cleanUp) {
        EXPECT_TRUE(pellmere::testing::Succeeded(FileListPass(run_, cleanUp)));
    }

    // The pass on the faulty file system the test installed, where it must fail: what the
    // run shows (the caption, then the failure as told).
    std::string ShownFailure(bool cleanUp) {
        return PassTest::ShownFailure([&] { return FileListPass(run_, cleanUp); });
    }
};

TEST_F(FileListPassTest, MissingListGivesAnEmptyListAndAnEmptyIndexInBothModes) {
    for (bool cleanUp : {true, false}) {
        std::remove("BBSFILES.DAT");
        Write("BBSFILES.IDX", std::string(9000, 'x'));
        run_.setup.setFileCount(5, 77);
        run_.setup.setTotalFiles(77);
        RunPass(cleanUp);

        EXPECT_TRUE(Exists("BBSFILES.DAT"));
        EXPECT_EQ(Read("BBSFILES.DAT"), "");
        const std::string index = Read("BBSFILES.IDX");
        ASSERT_EQ(index.size(), kFileIndexHeaderSize);
        EXPECT_EQ(index.substr(0, kFileIndexHeaderUsed), std::string(kFileIndexHeaderUsed, '\xFF'));
        EXPECT_EQ(index.substr(kFileIndexHeaderUsed), std::string(272, '\0'));
        EXPECT_EQ(run_.setup.fileCount(5), 0);
        EXPECT_EQ(run_.setup.totalFiles(), 0);
        EXPECT_FALSE(Exists("BBSFILES.$$$"));
    }
    EXPECT_EQ(console_.lines(),
              "Processing files (BBSFILES.DAT) :     0\n"
              "Rebuilding files index (BBSFILES.IDX) :     0\n");
}

TEST_F(FileListPassTest, EntriesFillBlocksOf200AndTheLastBlockIsZeroFilled) {
    struct Case {
        unsigned lines;
        std::size_t indexSize;
    };
    // Blocks are written 40 at a time: also the counts around one and two such runs.
    constexpr Case kCases[] = {{1, 1024 + 5000},          {200, 1024 + 5000},
                               {201, 1024 + 2 * 5000},    {400, 1024 + 2 * 5000},
                               {7999, 1024 + 40 * 5000},  {8000, 1024 + 40 * 5000},
                               {8001, 1024 + 41 * 5000},  {8200, 1024 + 41 * 5000},
                               {16000, 1024 + 80 * 5000}, {16201, 1024 + 82 * 5000}};
    for (const Case& c : kCases) {
        std::vector<std::string> lines;
        for (unsigned i = 0; i < c.lines; ++i) lines.push_back("63 F" + std::to_string(i) + ".ZIP");
        Write("BBSFILES.DAT", Dos(lines));
        RunPass(false);
        Index index(Read("BBSFILES.IDX"));
        ASSERT_EQ(index.size, c.indexSize) << c.lines << " lines";
        for (std::size_t k = 0; k < index.entries.size(); ++k) {
            if (k < c.lines) {
                EXPECT_EQ(Name(index.entries[k]), "F" + std::to_string(k) + ".ZIP") << k;
            } else {
                EXPECT_EQ(index.entries[k], std::string(kFileIndexEntrySize, '\0')) << k;
            }
        }
        EXPECT_EQ(index.first[63], 0);
        EXPECT_EQ(index.last[63], static_cast<std::int32_t>(c.lines - 1));
        EXPECT_EQ(run_.setup.fileCount(63), c.lines);
        EXPECT_EQ(run_.setup.totalFiles(), 0);  // area 63 is not in the total
    }
}

// Lines a program appended behind an editor's end-of-file mark stay behind the mark in the
// cleaned list, without entries; the console says how many bytes were kept.
TEST_F(FileListPassTest, TextBehindAnEndOfFileMarkIsCarried) {
    const std::string kept = Dos({"01  Area one", "01 ONE.ZIP 1/1/80 5"});
    const std::string behind = "01 TWO.ZIP 1/1/80 7\r\n";
    Write("BBSFILES.DAT", Dos({"01  Area one",
                               "\x7F"
                               "1 GONE.ZIP",
                               "01 ONE.ZIP 1/1/80 5"}) +
                              "\x1A" + behind);
    RunPass(true);
    EXPECT_EQ(Read("BBSFILES.DAT"), kept + "\x1A" + behind);
    EXPECT_EQ(Index(Read("BBSFILES.IDX")).last[1], 1);  // the comment and ONE.ZIP only
    EXPECT_EQ(console_.lines(),
              "Processing files (BBSFILES.DAT) :     1\n"
              "Kept " +
                  std::to_string(behind.size()) +
                  " bytes found after the end-of-file mark of BBSFILES.DAT\n");
}

// One list with every kind of line, areas out of order, a line longer than 255
// characters and files that are missing or kept out of the rankings.
class MixedListTest : public FileListPassTest {
  protected:
    void SetUp() override {
        FileListPassTest::SetUp();
        PutFile("files/area01/ONE.ZIP", 10);
        PutFile("files/area01/two.zip", 20);
        PutFile("files/Area02/THREE.ZIP", 30);
        PutFile("files/AREA03/FOUR.ZIP", 40);
        run_.setup.bytes()[SetupRecord::kFileAreaFlags + 3] = 0x20;  // never ranked
        lines_ = {
            "Header text that no entry describes",  // ignored
            "01  Area one",                         // comment: entry 0
            "01 ONE.ZIP 3/15/91 50 first",          // entry 1
            "\x7F"
            "1 GONE.ZIP 3/15/91 99 deleted",                // deleted
            "01  another comment",                          // no entry
            "02  Area two",                                 // entry 2
            "02 THREE.ZIP 1/1/80 5",                        // entry 3
            "03 FOUR.ZIP 1/1/80 1000",                      // entry 4: area 3 is not ranked
            "01 TWO.ZIP 1/1/80 50 equal to ONE.ZIP",        // entry 5: back in area 1
            "01 MISSING.ZIP 1/1/80 7000",                   // entry 6: counted, not ranked
            "63 SPECIAL.ZIP 1/1/80 9",                      // entry 7: area 63
            "02 " + std::string(252, 'L') + "02 REST.ZIP",  // entry 8, its rest entry 9
            "\x7F"
            "2 second deleted line",               // deleted
            "02 THREE.ZIP 1/1/80 0 listed again",  // entry 10
        };
        Write("BBSFILES.DAT", Dos(lines_));
    }

    std::vector<std::string> lines_;
};

TEST_F(MixedListTest, CleanUpDropsOnlyDeletedLinesAndIndexesTheNewList) {
    RunPass(true);

    std::vector<std::string> kept;
    for (const std::string& line : lines_)
        if (line[0] != '\x7F') kept.push_back(line);
    const std::string list = Read("BBSFILES.DAT");
    EXPECT_EQ(list, Dos(kept));
    EXPECT_FALSE(Exists("BBSFILES.$$$"));

    Index index(Read("BBSFILES.IDX"));
    ASSERT_EQ(index.size, 1024u + 5000u);
    const char* kNames[] = {"*",        "ONE.ZIP",  "*",           "THREE.ZIP",
                            "FOUR.ZIP", "TWO.ZIP",  "MISSING.ZIP", "SPECIAL.ZIP",
                            "LLLLLLLL", "REST.ZIP", "THREE.ZIP"};
    for (std::size_t k = 0; k < 11; ++k) {
        EXPECT_EQ(Name(index.entries[k]), kNames[k]) << k;
        // Each entry's offset is where its line starts in the new list.
        const std::uint32_t at = Offset(index.entries[k]);
        ASSERT_LT(at, list.size()) << k;
        if (k != 9) {
            EXPECT_TRUE(at == 0 || list[at - 1] == '\n') << k;
        }
    }
    EXPECT_EQ(Offset(index.entries[1]), Dos({kept[0], kept[1]}).size());
    // A line longer than 255 characters goes on as a line of its own.
    EXPECT_EQ(Offset(index.entries[9]), Offset(index.entries[8]) + 255);
    EXPECT_EQ(index.entries[11], std::string(kFileIndexEntrySize, '\0'));
    EXPECT_EQ(Flags(index.entries[6]), kFileMissing);
    EXPECT_EQ(Size(index.entries[5]), 20u);

    EXPECT_EQ(index.first[1], 0);
    EXPECT_EQ(index.last[1], 6);  // the lines of area 1 enclose those of areas 2 and 3
    EXPECT_EQ(index.first[2], 2);
    EXPECT_EQ(index.last[2], 10);
    EXPECT_EQ(index.first[3], 4);
    EXPECT_EQ(index.last[3], 4);
    EXPECT_EQ(index.first[63], 7);
    EXPECT_EQ(index.first[0], -1);
    EXPECT_EQ(index.last[4], -1);

    // Ranked: the found files of areas other than 3 and 63; equal counts in line order.
    const std::uint32_t one = Offset(index.entries[1]), two = Offset(index.entries[5]);
    const std::uint32_t three = Offset(index.entries[3]), again = Offset(index.entries[10]);
    using Slots = std::vector<std::pair<std::uint16_t, std::uint32_t>>;
    EXPECT_EQ(index.high, (Slots{{50, one}, {50, two}, {5, three}, {0, again}}));
    EXPECT_EQ(index.low, (Slots{{0, again}, {5, three}, {50, one}, {50, two}}));

    EXPECT_EQ(run_.setup.fileCount(1), 3);
    EXPECT_EQ(run_.setup.fileCount(2), 4);
    EXPECT_EQ(run_.setup.fileCount(3), 1);
    EXPECT_EQ(run_.setup.fileCount(63), 1);
    EXPECT_EQ(run_.setup.totalFiles(), 8);
    EXPECT_EQ(console_.lines(), "Processing files (BBSFILES.DAT) :     8\n");
}

TEST_F(MixedListTest, RebuildKeepsDeletedLinesWithEntriesOutsideTheTables) {
    const std::string before = Read("BBSFILES.DAT");
    RunPass(false);
    EXPECT_EQ(Read("BBSFILES.DAT"), before);

    Index index(Read("BBSFILES.IDX"));
    // Entries 2 and 11 are the deleted lines: they take numbers, the rest move on.
    ASSERT_EQ(Flags(index.entries[2]), kDeletedLine);
    EXPECT_EQ(Area(index.entries[2]), 0);
    EXPECT_EQ(Name(index.entries[2]), "\x7F\x7F");
    EXPECT_EQ(Size(index.entries[2]), kNoSize);
    EXPECT_EQ(Offset(index.entries[2]), Dos({lines_[0], lines_[1], lines_[2]}).size());
    ASSERT_EQ(Flags(index.entries[11]), kDeletedLine);
    EXPECT_EQ(Name(index.entries[12]), "THREE.ZIP");
    EXPECT_EQ(index.first[0], -1);  // deleted entries are area 0 but in no table
    EXPECT_EQ(index.first[2], 3);
    EXPECT_EQ(index.last[2], 12);
    // Offsets count the bytes on disk, two for each line end, in the list as it stands.
    auto startOf = [this](std::size_t line) {
        return Dos(std::vector<std::string>(lines_.begin(), lines_.begin() + line)).size();
    };
    EXPECT_EQ(Offset(index.entries[9]), startOf(11));
    EXPECT_EQ(Offset(index.entries[10]), startOf(11) + 255);
    EXPECT_EQ(Offset(index.entries[11]), startOf(12));
    EXPECT_EQ(run_.setup.totalFiles(), 8);
    EXPECT_EQ(console_.lines(), "Rebuilding files index (BBSFILES.IDX) :     8\n");
}

TEST_F(MixedListTest, CleanUpThenRebuildGiveTheSameIndex) {
    RunPass(true);
    const std::string cleaned = Read("BBSFILES.IDX");
    const std::string counts(
        reinterpret_cast<const char*>(run_.setup.bytes()) + SetupRecord::kFileCounts, 130);
    RunPass(false);
    EXPECT_EQ(Read("BBSFILES.IDX"), cleaned);
    EXPECT_EQ(
        std::string(reinterpret_cast<const char*>(run_.setup.bytes()) + SetupRecord::kFileCounts,
                    130),
        counts);
}

// What ComputeFileIndex hands over, as the bytes of an index file would hold them.
class CollectedIndex : public FileIndexSink {
  public:
    void Entries(const std::uint8_t* bytes, std::size_t size) override {
        entries.append(reinterpret_cast<const char*>(bytes), size);
    }
    void Header(const std::uint8_t* bytes) override {
        header.assign(reinterpret_cast<const char*>(bytes), kFileIndexHeaderUsed);
    }
    std::string header, entries;
};

std::string FileCounts(const SetupRecord& setup) {
    return std::string(reinterpret_cast<const char*>(setup.bytes()) + SetupRecord::kFileCounts,
                       130);
}

// The check and the dry run take the index from ComputeFileIndex: it must be the one the
// rebuild writes, and where the rebuild fails it fails with the same words, writing nothing.
TEST_F(MixedListTest, ComputedIndexIsTheRebuiltOneAndFailsAsTheRebuildFails) {
    CollectedIndex computed;
    const platform::DosStatus status = ComputeFileIndex(run_, computed);
    ASSERT_TRUE(status.ok()) << status.Shown();
    const std::string computedCounts = FileCounts(run_.setup);
    run_.directories = platform::DirectorySearchCache();
    RunPass(false);
    const std::string rebuilt = Read("BBSFILES.IDX");
    ASSERT_EQ(rebuilt.size(), kFileIndexHeaderSize + computed.entries.size());
    EXPECT_EQ(computed.header, rebuilt.substr(0, kFileIndexHeaderUsed));
    EXPECT_EQ(computed.entries, rebuilt.substr(kFileIndexHeaderSize));
    EXPECT_EQ(computedCounts, FileCounts(run_.setup));

    struct Case {
        const char* name;
        void (*plan)(FaultyFileSystem&);
    };
    const Case cases[] = {
        {"the list cannot be opened",
         [](FaultyFileSystem& fs) { fs.FailOpenOf("BBSFILES.DAT", EIO); }},
        {"the list cannot be read", [](FaultyFileSystem& fs) { fs.FailReadsFrom("BBSFILES.DAT"); }},
        {"a download directory cannot be listed",
         [](FaultyFileSystem& fs) { fs.FailListingOf("Area02", EACCES); }},
    };
    const auto board = pellmere::testing::TakeSnapshot(dir_.path()).Files();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        platform::DosStatus failures[2];
        for (bool compute : {true, false}) {
            run_.directories = platform::DirectorySearchCache();
            FaultyFileSystem fs;
            c.plan(fs);
            CollectedIndex ignored;
            failures[compute] =
                compute ? ComputeFileIndex(run_, ignored) : FileListPass(run_, false);
        }
        EXPECT_FALSE(failures[true].ok());
        EXPECT_NE(failures[true].message(), "");
        EXPECT_EQ(failures[true].Shown(), failures[false].Shown());
        EXPECT_TRUE(pellmere::testing::SameSnapshot(
            board, pellmere::testing::TakeSnapshot(dir_.path()).Files()));
    }
}

struct FailureCase {
    const char* name;
    bool cleanUp;
    void (*plan)(FaultyFileSystem&);
    const char* message;
    bool newAfterRecovery;  // the failure came once the unit counted
};

const FailureCase kFailures[] = {
    {"list cannot be read", false,
     [](FaultyFileSystem& fs) { fs.FailOpenOf("BBSFILES.DAT", EACCES); },
     "Unable to open BBSFILES\\.DAT", false},
    {"index cannot be created", true,
     [](FaultyFileSystem& fs) { fs.FailOpenOf("BBSFILES.I$$", EACCES); },
     "Unable to open/create BBSFILES\\.IDX", false},
    {"index cannot be looked at", true,
     [](FaultyFileSystem& fs) { fs.FailStatOf("BBSFILES.IDX", EIO); },
     "Unable to open/create BBSFILES\\.IDX", false},
    {"provisional header", true, [](FaultyFileSystem& fs) { fs.FailWritesTo("BBSFILES.I$$", 0); },
     "Error writing BBSFILES\\.IDX \\(disk full\\?\\)\nBBSFILES\\.I\\$\\$: No space", false},
    {"temporary file cannot be created", true,
     [](FaultyFileSystem& fs) { fs.FailOpenOf("BBSFILES.$$$", ENOSPC); },
     "Unable to create temporary file \\(BBSFILES\\.\\$\\$\\$\\)", false},
    {"entry block", true, [](FaultyFileSystem& fs) { fs.FailWritesTo("BBSFILES.I$$", 1024); },
     "Error \\(re\\)-writing BBSFILES\\.IDX \\(disk full\\?\\)\nBBSFILES\\.I\\$\\$: No space",
     false},
    {"entry block, rebuild", false,
     [](FaultyFileSystem& fs) { fs.FailWritesTo("BBSFILES.I$$", 1024); },
     "Error \\(re\\)-writing BBSFILES\\.IDX \\(disk full\\?\\)", false},
    {"temporary list", true, [](FaultyFileSystem& fs) { fs.FailWritesTo("BBSFILES.$$$", 100); },
     "Error writing temporary file \\(BBSFILES\\.\\$\\$\\$\\)\\.  Disk full\\?\n"
     "BBSFILES\\.\\$\\$\\$: No space",
     false},
    {"read error", true, [](FaultyFileSystem& fs) { fs.FailReadsFrom("BBSFILES.DAT", 0); },
     "Error reading BBSFILES\\.DAT", false},
    {"read error, rebuild", false,
     [](FaultyFileSystem& fs) { fs.FailReadsFrom("BBSFILES.DAT", 0); },
     "Error reading BBSFILES\\.DAT", false},
    {"header", true, [](FaultyFileSystem& fs) { fs.FailWritesTo("BBSFILES.I$$", 1024 + 5000); },
     "Error re-writing BBSFILES\\.IDX\\.\nBBSFILES\\.I\\$\\$: No space", false},
    {"a download directory cannot be listed", true,
     [](FaultyFileSystem& fs) { fs.FailListingOf("Area02", EIO); },
     "FILES\\\\AREA02\\\\: Input/output error", false},
    {"the new list cannot be flushed", true,
     [](FaultyFileSystem& fs) { fs.FailSyncOf("BBSFILES.$$$"); },
     "Error writing temporary file \\(BBSFILES\\.\\$\\$\\$\\)\\.  Disk full\\?", false},
    {"the new index cannot be flushed", false,
     [](FaultyFileSystem& fs) { fs.FailSyncOf("BBSFILES.I$$"); },
     "Error \\(re\\)-writing BBSFILES\\.IDX \\(disk full\\?\\)", false},
    {"replace", true, [](FaultyFileSystem& fs) { fs.FailRenameTo("BBSFILES.DAT"); },
     "Unable to replace BBSFILES\\.DAT with BBSFILES\\.\\$\\$\\$", true},
    // The rebuild replaces the index alone, and a file alone counts only once it is renamed:
    // the old index stays.
    {"index replace, rebuild", false, [](FaultyFileSystem& fs) { fs.FailRenameTo("BBSFILES.IDX"); },
     "Unable to replace BBSFILES\\.IDX with BBSFILES\\.I\\$\\$", false},
    {"download directory cannot be listed, rebuild", false,
     [](FaultyFileSystem& fs) { fs.FailListingOf("Area02", EACCES); },
     "Unable to search for FILES\\\\AREA02\\\\.*FILES\\\\AREA02\\\\: Permission denied", false},
    {"listed file cannot be looked at", true,
     [](FaultyFileSystem& fs) { fs.FailStatOf("THREE.ZIP", EIO); },
     "Unable to search for FILES\\\\AREA02\\\\THREE\\.ZIP \\(FILES\\\\AREA02\\\\THREE\\.ZIP: "
     "Input/output error\\)",
     false},
};

// The list and its index before and after each mode of the pass.
class FileListUnitTest : public MixedListTest {
  protected:
    void SetUp() override {
        MixedListTest::SetUp();
        Write("BBSFILES.IDX", "stale");
        before_ = pellmere::testing::TakeSnapshot(dir_.path()).Files();
        for (bool cleanUp : {false, true}) {
            pellmere::testing::RestoreSnapshot(dir_.path(), before_);
            RunPass(cleanUp);
            after_[cleanUp] = pellmere::testing::TakeSnapshot(dir_.path()).Files();
        }
        ASSERT_NE(after_[true].at("BBSFILES.DAT"), before_.at("BBSFILES.DAT"));
    }

    pellmere::testing::BoardFiles before_;
    pellmere::testing::BoardFiles after_[2];
};

// A failure before the unit counts leaves the list and its old index as they were; one
// after it is still a failure (the run ends with 1), and recovery puts the whole new unit
// in place.
TEST_F(FileListUnitTest, FailuresEndTheRunAndLeaveTheOldOrAfterRecoveryTheNewFiles) {
    for (const FailureCase& c : kFailures) {
        SCOPED_TRACE(c.name);
        pellmere::testing::RestoreSnapshot(dir_.path(), before_);
        // Each case is a run of its own, which lists the download directories afresh.
        run_.directories = platform::DirectorySearchCache();
        {
            FaultyFileSystem fs;
            c.plan(fs);
            EXPECT_PRED2(Shows, ShownFailure(c.cleanUp), c.message);
        }
        ASSERT_TRUE(pellmere::testing::RecoverBoard(dir_.path()).ok());
        const auto left = pellmere::testing::TakeSnapshot(dir_.path()).Files();
        EXPECT_TRUE(pellmere::testing::SameSnapshot(
            c.newAfterRecovery ? after_[c.cleanUp] : before_, left));
    }
}

// Whatever call fails, after recovery the list and its index are both old or both new, and
// a run that met a fault never ends with 0 unless both are new.
TEST_F(FileListUnitTest, EveryFaultLeavesTheWholeOldOrTheWholeNewUnit) {
    for (bool cleanUp : {true, false}) {
        SCOPED_TRACE(cleanUp ? "clean-up" : "rebuild");
        pellmere::testing::ExpectAllOrNothing(dir_.path(), before_, after_[cleanUp], [&] {
            platform::CapturedConsole quiet;
            run_.console = &quiet;
            return FileListPass(run_, cleanUp);
        });
    }
}

// A list that exists but refuses to be read (EACCES) must not be taken for a missing one
// and created afresh, which would empty it.
class UnreadableList : public FaultyFileSystem {
  public:
    int Open(const std::string& path, platform::RawOpen how, int& handle) override {
        return Refused(path, how) ? EACCES : FaultyFileSystem::Open(path, how, handle);
    }
    int OpenNoFollow(const std::string& path, platform::RawOpen how, int& handle) override {
        return Refused(path, how) ? EACCES : FaultyFileSystem::OpenNoFollow(path, how, handle);
    }

  private:
    static bool Refused(const std::string& path, platform::RawOpen how) {
        return how == platform::RawOpen::kRead && path.size() >= 12 &&
               path.substr(path.size() - 12) == "BBSFILES.DAT";
    }
};

TEST_F(MixedListTest, ListThatCannotBeReadIsNeverEmptied) {
    const std::string before = Read("BBSFILES.DAT");
    {
        UnreadableList fs;
        EXPECT_PRED2(Shows, ShownFailure(false), "Unable to open BBSFILES\\.DAT");
    }
    EXPECT_EQ(Read("BBSFILES.DAT"), before);
}

}  // namespace
}  // namespace pellmere::maint
