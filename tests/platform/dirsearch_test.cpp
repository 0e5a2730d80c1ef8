// SPDX-License-Identifier: MIT
// The DOS directory search against a scratch directory: wildcards, any case, ordinary
// files only, the first match in byte order, size and DOS date; and the shared listings
// that let a pass look up many files for the price of one listing per directory.
#include "platform/dirsearch.h"
#include "platform/listing_cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/parallel.h"
#include "platform/vfs.h"
#include "platform/vfs_proxy.h"
#include "tests/support/board.h"
#include "tests/support/faulty_file_system.h"

namespace pellmere::platform {
namespace {

using testing::MakeDirectory;
using testing::ScratchDir;
using testing::SetFileTime;
using testing::WriteFile;

using testing::ScopedEnv;

// The host file system, with a count of the listings and stats asked for, and sizes that
// a test can make larger than any scratch disk holds.
class CountingFileSystem : public FileSystemProxy {
  public:
    CountingFileSystem() : FileSystemProxy(HostFileSystem()) { SetFileSystem(this); }
    ~CountingFileSystem() override { SetFileSystem(nullptr); }

    // Counted from several threads when the cache lists directories side by side.
    std::atomic<int> listings{0};
    std::atomic<int> stats{0};
    // Whether the cache may call it from several threads (the maps are only read then).
    bool severalThreads = false;
    std::map<std::string, std::uint64_t> sizeOfLastName;
    // Listings and stats of these last names fail with the error given.
    std::map<std::string, int> listingErrors;
    std::map<std::string, int> statErrors;

    int Stat(const std::string& path, RawStat& out) override {
        ++stats;
        if (auto e = statErrors.find(LastName(path)); e != statErrors.end()) return e->second;
        int error = base().Stat(path, out);
        auto big = sizeOfLastName.find(path.substr(path.find_last_of('/') + 1));
        if (error == 0 && big != sizeOfLastName.end()) out.size = big->second;
        return error;
    }
    int ListDirectory(const std::string& path, std::vector<std::string>& names) override {
        ++listings;
        {
            const std::lock_guard<std::mutex> hold(lock_);
            ++listingsOf[LastName(path)];
        }
        if (auto e = listingErrors.find(LastName(path)); e != listingErrors.end()) return e->second;
        return base().ListDirectory(path, names);
    }
    // Each entry's stat is asked for by name, so that it is counted (and can be made large).
    int ListDirectoryWithStats(const std::string& path,
                               std::vector<RawDirectoryEntry>& entries) override {
        return ListStatingEach(*this, path, entries);
    }
    bool ServesSeveralThreads() override { return severalThreads; }

    // Listings per directory (by its last name).
    std::map<std::string, int> listingsOf;

  private:
    static std::string LastName(const std::string& path) {
        return path.substr(path.find_last_of('/') + 1);
    }
    std::mutex lock_;
};

// A search with a listing of its own, whose listing and stats must not fail: whether it
// found a file.
bool Found(std::string_view pattern, FoundFile& out) {
    bool found = false;
    DirectorySearchCache own;
    DosStatus status = own.FindFirst(pattern, out, found);
    EXPECT_TRUE(status.ok()) << status.Describe();
    return found;
}

bool Found(DirectorySearchCache& cache, std::string_view pattern, FoundFile& out) {
    bool found = false;
    DosStatus status = cache.FindFirst(pattern, out, found);
    EXPECT_TRUE(status.ok()) << status.Describe();
    return found;
}

class DirectorySearchTest : public ::testing::Test {
  protected:
    DirectorySearchTest() : drive_("PELLMERE_DRIVE_T", dir_.path().c_str()) {
        MakeDirectory(dir_.File("Files"));
    }
    std::string Put(const std::string& name, const std::string& bytes = "x") {
        WriteFile(dir_.File(name), bytes);
        return dir_.File(name);
    }

    ScratchDir dir_;
    ScopedEnv drive_;
};

TEST_F(DirectorySearchTest, FindsAnOrdinaryFileInAnyCaseWithItsSizeAndDosDate) {
    SetFileTime(Put("Files/readme.txt", "hello"), 1991, 1, 21, 9, 5, 9);
    FoundFile found;
    ASSERT_TRUE(Found("T:\\FILES\\README.TXT", found));
    EXPECT_EQ(found.name, "readme.txt");
    EXPECT_EQ(found.size, 5u);
    EXPECT_EQ(found.dosDate, 0x1635);  // 21 January 1991, year counted from 1980
    EXPECT_EQ(found.dosTime, 0x48A4);  // 9:05:08, the odd second dropped
}

TEST_F(DirectorySearchTest, DatesBefore1980BecomeTheFirstDosDay) {
    SetFileTime(Put("Files/OLD.TXT"), 1975, 6, 1, 12, 0, 0);
    FoundFile found;
    ASSERT_TRUE(Found("T:\\FILES\\OLD.TXT", found));
    EXPECT_EQ(found.dosDate, (1 << 5) | 1);
    EXPECT_EQ(found.dosTime, 0);
}

TEST_F(DirectorySearchTest, SkipsDirectoriesAndHiddenNamesAndTakesTheFirstInByteOrder) {
    MakeDirectory(dir_.File("Files/A.ZIP"));  // a directory is never a match
    Put("Files/a.zip");
    Put("Files/.B.ZIP");
    Put("Files/C.ZIP");
    Put("Files/b.zip");
    FoundFile found;
    ASSERT_TRUE(Found("T:\\FILES\\A.ZIP", found));
    EXPECT_EQ(found.name, "a.zip");
    ASSERT_TRUE(Found("T:\\FILES\\*.ZIP", found));
    EXPECT_EQ(found.name, "C.ZIP");  // "C" sorts before "a" and "b"
    ASSERT_TRUE(Found("T:\\FILES\\?.ZIP", found));
    EXPECT_EQ(found.name, "C.ZIP");
    EXPECT_FALSE(Found("T:\\FILES\\.B.ZIP", found));
}

// Listings are ordered by fixed-size keys of the first 16 bytes: names alike that far,
// names that are prefixes of others, spellings that differ in case, and bytes above 0x7F
// must still be found, each as the first in byte order of its spellings, whatever the
// order of the look-ups.
TEST_F(DirectorySearchTest, FindsNamesAlikeInTheirFirstSixteenBytes) {
    const char* const kNames[] = {
        "LONGFILENAME1234.ZIP",
        "longfilename1234.zip",
        "LONGFILENAME1234.ZI",
        "LONGFILENAME1234",
        "LongFileName12345",
        "ABCDEFGHIJKLMNOP",
        "abcdefghijklmnopq",
        "\xE9t\xC9.TXT",
        "\xC9t\xE9.TXT",
        "\xC9T\xE9.TXT",
        "B",
        "b.",
        "LONGFILENAME1234A.ZIP",
        "LONGFILENAME1234b.ZIP",
    };
    for (const char* name : kNames) Put(std::string("Files/") + name);
    MakeDirectory(dir_.File("Files/LONG.DIRECTORY.NAME"));  // sorts first, is no file
    Put("Files/long.directory.name");
    struct Case {
        const char* lookup;
        const char* found;  // nullptr: nothing
    };
    const Case kCases[] = {
        {"longfilename1234.zip", "LONGFILENAME1234.ZIP"},
        {"LONGFILENAME1234.ZI", "LONGFILENAME1234.ZI"},
        {"LONGFILENAME1234.Z", nullptr},
        {"LONGFILENAME1234B.ZIP", "LONGFILENAME1234b.ZIP"},  // alike but for the 17th byte
        {"LONGFILENAME1234C.ZIP", nullptr},
        {"LONGFILENAME1234B.ZIP", "LONGFILENAME1234b.ZIP"},  // alike but for the 17th byte
        {"LONGFILENAME1234C.ZIP", nullptr},
        {"LONGFILENAME1234", "LONGFILENAME1234"},
        {"LONGFILENAME12345", "LongFileName12345"},
        {"LONGFILENAME123456", nullptr},
        {"LONGFILENAME123", nullptr},
        {"abcdefghijklmnop", "ABCDEFGHIJKLMNOP"},
        {"ABCDEFGHIJKLMNOPQ", "abcdefghijklmnopq"},
        {"\xC9T\xE9.TXT", "\xC9T\xE9.TXT"},  // bytes above 0x7F keep their case
        {"\xC9t\xE9.txt", "\xC9T\xE9.TXT"},  // ASCII letters do not
        {"\xE9T\xC9.TXT", "\xE9t\xC9.TXT"},
        {"\xE9T\xE9.TXT", nullptr},
        {"B", "B"},
        {"B.", "b."},
        {"LONG.DIRECTORY.NAME", "long.directory.name"},
    };
    for (bool backwards : {false, true}) {
        DirectorySearchCache cache;
        for (std::size_t n = 0; n < std::size(kCases); ++n) {
            const Case& c = kCases[backwards ? std::size(kCases) - 1 - n : n];
            const std::string pattern = std::string("T:\\FILES\\") + c.lookup;
            FoundFile single, cached;
            const bool a = Found(pattern, single);
            const bool b = Found(cache, pattern, cached);
            EXPECT_EQ(a, c.found != nullptr) << c.lookup;
            EXPECT_EQ(b, c.found != nullptr) << c.lookup;
            if (c.found == nullptr) continue;
            EXPECT_EQ(single.name, c.found) << c.lookup;
            EXPECT_EQ(cached.name, c.found) << c.lookup;
        }
    }
}

TEST_F(DirectorySearchTest, NothingFoundForMissingNamesDirectoriesAndDrives) {
    Put("Files/HERE.TXT");
    FoundFile found;
    EXPECT_FALSE(Found("T:\\FILES\\THERE.TXT", found));
    EXPECT_FALSE(Found("T:\\NODIR\\HERE.TXT", found));
    EXPECT_FALSE(Found("Q:\\FILES\\HERE.TXT", found));  // drive not mapped
    EXPECT_FALSE(Found("T:\\FILES\\", found));          // no name to look for
    EXPECT_FALSE(Found("T:\\FILES", found));            // a directory
}

TEST_F(DirectorySearchTest, SizesBeyondFourGigabytesAreClamped) {
    Put("Files/HUGE.DAT");
    Put("Files/EDGE.DAT");
    CountingFileSystem fs;
    fs.sizeOfLastName["HUGE.DAT"] = 0x123456789ull;
    fs.sizeOfLastName["EDGE.DAT"] = 0xFFFFFFFFull;
    FoundFile found;
    ASSERT_TRUE(Found("T:\\FILES\\HUGE.DAT", found));
    EXPECT_EQ(found.size, 0xFFFFFFFEu);
    ASSERT_TRUE(Found("T:\\FILES\\EDGE.DAT", found));
    EXPECT_EQ(found.size, 0xFFFFFFFEu);
}

TEST_F(DirectorySearchTest, CacheListsEachDirectoryOnceHoweverManyLookups) {
    MakeDirectory(dir_.File("Other"));
    for (int i = 0; i < 50; ++i) Put("Files/F" + std::to_string(i) + ".ZIP");
    Put("Other/X.ZIP");
    CountingFileSystem fs;
    DirectorySearchCache cache;
    FoundFile found;
    ASSERT_TRUE(Found(cache, "T:\\FILES\\F0.ZIP", found));
    const int listingsAfterFirst = fs.listings;
    for (int round = 0; round < 20; ++round) {
        for (int i = 0; i < 50; ++i)
            ASSERT_TRUE(Found(cache, "T:\\FILES\\f" + std::to_string(i) + ".zip", found));
        EXPECT_FALSE(Found(cache, "T:\\FILES\\MISSING.ZIP", found));
    }
    EXPECT_EQ(fs.listings, listingsAfterFirst);
    EXPECT_LE(fs.stats, 60);  // each file's stat is taken once, not once per look-up

    // Another spelling of the same directory shares its listing; another directory is
    // listed once more.
    ASSERT_TRUE(Found(cache, "t:/files/F7.ZIP", found));
    EXPECT_EQ(cache.listings(), 1u);
    ASSERT_TRUE(Found(cache, "T:\\OTHER\\X.ZIP", found));
    EXPECT_EQ(cache.listings(), 2u);
    EXPECT_EQ(found.name, "X.ZIP");
}

// The listings kept are bounded: the one used longest ago makes room and is taken again
// when it is needed once more, with the same answers; the one in use always stays.
TEST_F(DirectorySearchTest, CacheDropsTheListingUsedLongestAgoWhenFull) {
    for (const char* d : {"A", "B", "C"}) {
        MakeDirectory(dir_.File(d));
        for (int i = 0; i < 3; ++i) Put(std::string(d) + "/" + d + std::to_string(i) + ".ZIP");
    }
    CountingFileSystem fs;
    DirectorySearchCache cache(6);  // two of the three directories
    FoundFile found;
    auto listingsFor = [&](const std::vector<std::string>& patterns) {
        const int before = fs.listings;
        for (const std::string& pattern : patterns) EXPECT_TRUE(Found(cache, pattern, found));
        return fs.listings - before;
    };
    EXPECT_EQ(listingsFor({"T:\\A\\A0.ZIP", "T:\\B\\B1.ZIP"}), 2);
    EXPECT_EQ(listingsFor({"T:\\A\\A2.ZIP", "T:\\B\\B0.ZIP"}), 0);  // both kept
    EXPECT_EQ(listingsFor({"T:\\C\\C0.ZIP"}), 1);                   // A makes room
    EXPECT_EQ(listingsFor({"T:\\B\\B2.ZIP", "T:\\C\\C1.ZIP"}), 0);
    EXPECT_EQ(listingsFor({"T:\\A\\A1.ZIP"}), 1);  // taken again, B makes room
    EXPECT_EQ(found.name, "A1.ZIP");
    EXPECT_FALSE(Found(cache, "T:\\A\\A3.ZIP", found));

    // A directory larger than the whole bound is still searched from one listing.
    DirectorySearchCache tiny(1);
    const int before = fs.listings;
    for (int round = 0; round < 3; ++round)
        for (int i = 0; i < 3; ++i)
            EXPECT_TRUE(Found(tiny, "T:\\C\\C" + std::to_string(i) + ".ZIP", found));
    EXPECT_EQ(fs.listings - before, 1);
}

// A listing that this process makes larger counts with its new size: the next listing
// taken makes room for all it holds now.
TEST_F(DirectorySearchTest, CacheCountsAListingAsItGrows) {
    for (const char* d : {"A", "B", "C"}) {
        MakeDirectory(dir_.File(d));
        for (int i = 0; i < 3; ++i) Put(std::string(d) + "/" + d + std::to_string(i) + ".ZIP");
    }
    CountingFileSystem fs;
    DirectorySearchCache cache(6);
    FoundFile found;
    auto listingsFor = [&](const std::vector<std::string>& patterns) {
        const int before = fs.listings;
        for (const std::string& pattern : patterns) EXPECT_TRUE(Found(cache, pattern, found));
        return fs.listings - before;
    };
    EXPECT_EQ(listingsFor({"T:\\B\\B0.ZIP", "T:\\A\\A0.ZIP"}), 2);  // full
    for (const char* name : {"T:\\A\\A3.ZIP", "T:\\A\\A4.ZIP"}) {
        DosFile file;
        ASSERT_TRUE(DosFile::Open(name, OpenMode::kCreateOrEmpty, file).ok());
        ASSERT_TRUE(file.Close().ok());
    }
    EXPECT_EQ(listingsFor({"T:\\A\\A4.ZIP"}), 1);  // A again, now of 5 names
    // C's 3 names with A's 5 are more than 6: B and then A make room.
    EXPECT_EQ(listingsFor({"T:\\C\\C0.ZIP"}), 1);
    EXPECT_EQ(listingsFor({"T:\\A\\A1.ZIP"}), 1);
}

// Directories expected to be searched are listed a few at a time, side by side where the
// file system allows it; the answers are those of searches that list each directory when
// they first need it, a failed listing taken ahead is reported only by the search that
// needs it, and the cache's bound still holds.
TEST_F(DirectorySearchTest, CacheListsExpectedDirectoriesAheadWithTheSameAnswers) {
    const std::vector<std::string> kDirectories = {"A", "B", "C", "D", "E", "F", "Bad"};
    std::vector<std::string> patterns;
    for (std::size_t d = 0; d < kDirectories.size(); ++d) {
        MakeDirectory(dir_.File(kDirectories[d]));
        // F is far larger than the others, which the bound on what a batch holds must
        // allow for.
        for (std::size_t f = 0; f < (kDirectories[d] == "F" ? 30u : 4u); ++f) {
            const std::string name = kDirectories[d] + std::to_string(f) + ".ZIP";
            SetFileTime(Put(kDirectories[d] + "/" + name, std::string(d * 10 + f + 1, 'x')),
                        static_cast<int>(1990 + d), static_cast<int>(f % 12 + 1), 3, 4, 5, 6);
            patterns.push_back("T:\\" + kDirectories[d] + "\\" + name);
        }
        patterns.push_back("T:\\" + kDirectories[d] + "\\NONE.ZIP");
    }
    patterns.erase(std::remove_if(patterns.begin(), patterns.end(),
                                  [](const std::string& p) { return p.find("\\Bad\\") != p.npos; }),
                   patterns.end());
    patterns.push_back("T:\\MISSING\\A0.ZIP");
    // Expected in an order that is not the search order, with a directory that is not
    // there, one that cannot be listed, and one spelled twice.
    const std::vector<std::string> expected = {"T:\\A\\",   "T:\\MISSING\\", "T:\\C\\",
                                               "T:\\BAD\\", "T:\\B\\",       "T:\\D\\",
                                               "t:/a/",     "T:\\E\\",       "T:\\F\\"};

    std::map<std::string, std::pair<bool, FoundFile>> answers;
    {
        DirectorySearchCache plain;
        for (const std::string& pattern : patterns) {
            FoundFile found;
            const bool exists = Found(plain, pattern, found);
            answers[pattern] = {exists, found};
        }
    }

    struct Case {
        const char* name;
        bool severalThreads;
        std::size_t bound;
    };
    const Case cases[] = {
        {"one thread", false, DirectorySearchCache::kMaxEntries},
        {"side by side", true, DirectorySearchCache::kMaxEntries},
        {"side by side, room for two listings", true, 9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CountingFileSystem fs;
        fs.severalThreads = c.severalThreads;
        fs.listingErrors["Bad"] = EIO;
        DirectorySearchCache cache(c.bound);
        cache.ExpectDirectories(expected);
        // The first directory is listed alone, for its size; the next one searched (B)
        // is listed with the expected ones after it.
        FoundFile found;
        ASSERT_TRUE(Found(cache, "T:\\A\\A0.ZIP", found));
        EXPECT_EQ(cache.listings(), 1u);
        ASSERT_TRUE(Found(cache, "T:\\B\\B0.ZIP", found));
        if (c.severalThreads && c.bound == DirectorySearchCache::kMaxEntries &&
            UsableThreads() > 1) {
            EXPECT_GT(cache.listings(), 2u);
        } else if (!c.severalThreads) {
            EXPECT_EQ(cache.listings(), 2u);
        }
        for (const std::string& pattern : patterns) {
            FoundFile cached;
            const bool exists = Found(cache, pattern, cached);
            EXPECT_EQ(exists, answers[pattern].first) << pattern;
            EXPECT_EQ(cached.name, answers[pattern].second.name) << pattern;
            EXPECT_EQ(cached.size, answers[pattern].second.size) << pattern;
            EXPECT_EQ(cached.dosDate, answers[pattern].second.dosDate) << pattern;
            EXPECT_EQ(cached.dosTime, answers[pattern].second.dosTime) << pattern;
        }
        if (c.bound == DirectorySearchCache::kMaxEntries) {
            for (const char* d : {"A", "B", "C", "D", "E", "F"})
                EXPECT_EQ(fs.listingsOf[d], 1) << d;
        }
        // The directory that cannot be listed fails its own search, and only that.
        FoundFile none;
        bool exists = true;
        EXPECT_EQ(cache.FindFirst("T:\\BAD\\BAD0.ZIP", none, exists).error(), EIO);
        EXPECT_FALSE(exists);
    }
}

TEST_F(DirectorySearchTest, CacheAnswersLikeTheSingleSearch) {
    MakeDirectory(dir_.File("Files/SUB.ZIP"));
    Put("Files/sub.zip");
    Put("Files/Mixed.Arc");
    const char* kPatterns[] = {"T:\\FILES\\SUB.ZIP", "T:\\FILES\\MIXED.ARC", "T:\\FILES\\*.ARC",
                               "T:\\FILES\\NONE.ZIP", "T:\\MISSING\\SUB.ZIP"};
    DirectorySearchCache cache;
    for (const char* pattern : kPatterns) {
        FoundFile single, cached;
        bool a = Found(pattern, single);
        bool b = Found(cache, pattern, cached);
        EXPECT_EQ(a, b) << pattern;
        EXPECT_EQ(single.name, cached.name) << pattern;
    }
}

TEST_F(DirectorySearchTest, FailuresOtherThanAbsenceAreErrorsNamingTheDosName) {
    Put("Files/ONE.ZIP");
    Put("Files/TWO.ZIP");
    struct Case {
        const char* name;
        std::map<std::string, int> listingErrors, statErrors;
        const char* pattern;
        int error;         // 0: no error
        const char* says;  // what the error names
    };
    const Case cases[] = {
        {"listing fails", {{"Files", EIO}}, {}, "T:\\FILES\\ONE.ZIP", EIO, "T:\\FILES\\"},
        {"listing denied", {{"Files", EACCES}}, {}, "T:\\FILES\\*.ZIP", EACCES, "T:\\FILES\\"},
        {"the directory itself cannot be looked at",
         {},
         {{"Files", EIO}},
         "T:\\FILES\\ONE.ZIP",
         EIO,
         "T:\\FILES\\"},
        {"the file asked for cannot be looked at",
         {},
         {{"ONE.ZIP", EIO}},
         "T:\\FILES\\ONE.ZIP",
         EIO,
         "T:\\FILES\\ONE.ZIP"},
        {"a wildcard meets it first",
         {},
         {{"ONE.ZIP", EIO}},
         "T:\\FILES\\*.ZIP",
         EIO,
         "T:\\FILES\\ONE.ZIP"},
        {"another file cannot be looked at", {}, {{"ONE.ZIP", EIO}}, "T:\\FILES\\TWO.ZIP", 0, ""},
        {"the directory vanished while listed",
         {{"Files", ENOENT}},
         {},
         "T:\\FILES\\ONE.ZIP",
         0,
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CountingFileSystem fs;
        fs.listingErrors = c.listingErrors;
        fs.statErrors = c.statErrors;
        FoundFile found;
        bool exists = true;
        DirectorySearchCache cache;
        DosStatus status = cache.FindFirst(c.pattern, found, exists);
        EXPECT_EQ(status.error(), c.error) << status.Describe();
        if (c.error != 0) {
            EXPECT_EQ(status.name(), c.says);
        } else {
            EXPECT_EQ(exists, std::string(c.name).find("another") == 0);
        }
    }
}

// A directory that cannot be listed, or a file that cannot be looked at, is no answer: the
// search fails (in the cache, again at every look-up), and never says "not there".
TEST_F(DirectorySearchTest, AFailedListingOrStatIsAFailureNotAMissingFile) {
    Put("Files/HERE.TXT");
    struct Case {
        const char* name;
        void (*plan)(testing::FaultyFileSystem&);
    };
    const Case cases[] = {
        {"listing", [](testing::FaultyFileSystem& fs) { fs.FailListingOf("Files", EIO); }},
        {"stat", [](testing::FaultyFileSystem& fs) { fs.FailStatOf("HERE.TXT", EACCES); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::FaultyFileSystem fs;
        c.plan(fs);
        FoundFile found;
        bool exists = true;
        DirectorySearchCache cache;
        for (int round = 0; round < 2; ++round) {
            EXPECT_FALSE(cache.FindFirst("T:\\FILES\\HERE.TXT", found, exists).ok());
            EXPECT_FALSE(exists);
        }
    }
}

// A listing that fails when it is taken again (after a change this process made) is a
// failure at every later search too, never an empty directory.
TEST_F(DirectorySearchTest, AListingThatFailsToRefreshNeverTurnsIntoAbsence) {
    Put("Files/HERE.TXT");
    DirectorySearchCache cache;
    FoundFile found;
    bool exists = false;
    ASSERT_TRUE(cache.FindFirst("T:\\FILES\\HERE.TXT", found, exists).ok());
    ASSERT_TRUE(exists);
    testing::FaultyFileSystem fs;
    DosFile file;
    ASSERT_TRUE(DosFile::Open("T:\\FILES\\NEW.TXT", OpenMode::kCreateOrEmpty, file).ok());
    ASSERT_TRUE(file.Close().ok());
    fs.FailListingOf("Files", EIO);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        EXPECT_FALSE(cache.FindFirst("T:\\FILES\\HERE.TXT", found, exists).ok());
        EXPECT_FALSE(exists);
    }
}

// The listings of a run are kept, but never past a change this process made: what the run
// itself wrote, renamed or deleted is seen as it is now.
TEST_F(DirectorySearchTest, CacheListsAgainOnlyTheDirectoriesThisProcessChanged) {
    MakeDirectory(dir_.File("Other"));
    Put("Files/OLD.ZIP", "old");
    Put("Other/X.ZIP");
    CountingFileSystem fs;
    DirectorySearchCache cache;
    FoundFile found;
    ASSERT_TRUE(Found(cache, "T:\\FILES\\OLD.ZIP", found));
    ASSERT_TRUE(Found(cache, "T:\\OTHER\\X.ZIP", found));
    ASSERT_FALSE(Found(cache, "T:\\FILES\\NEW.ZIP", found));

    auto writeThroughPlatform = [](const char* name, const std::string& bytes) {
        DosFile file;
        ASSERT_TRUE(DosFile::Open(name, OpenMode::kCreateOrEmpty, file).ok());
        ASSERT_TRUE(file.WriteAll(bytes.data(), bytes.size()).ok());
        ASSERT_TRUE(file.Close().ok());
    };
    writeThroughPlatform("T:\\FILES\\NEW.ZIP", "12345");
    const int listingsBefore = fs.listings;
    ASSERT_TRUE(Found(cache, "T:\\FILES\\NEW.ZIP", found));
    EXPECT_EQ(found.size, 5u);
    ASSERT_TRUE(Found(cache, "T:\\OTHER\\X.ZIP", found));
    EXPECT_EQ(fs.listings, listingsBefore + 1);  // FILES again, OTHER not

    writeThroughPlatform("T:\\FILES\\OLD.$$$", "replaced");
    HostPath from, to;
    ASSERT_TRUE(ResolveDosName("T:\\FILES\\OLD.$$$", from).ok());
    ASSERT_TRUE(ResolveDosName("T:\\FILES\\OLD.ZIP", to).ok());
    ASSERT_EQ(CurrentFileSystem().Rename(from.path, to.path), 0);
    ASSERT_TRUE(Found(cache, "T:\\FILES\\OLD.ZIP", found));
    EXPECT_EQ(found.size, 8u);
    ASSERT_TRUE(DeleteFile("T:\\FILES\\NEW.ZIP").ok());
    EXPECT_FALSE(Found(cache, "T:\\FILES\\NEW.ZIP", found));

    // A change made by another program is not seen: the run keeps what it listed.
    Put("Other/Y.ZIP");
    EXPECT_FALSE(Found(cache, "T:\\OTHER\\Y.ZIP", found));
}

}  // namespace
}  // namespace pellmere::platform
