// SPDX-License-Identifier: MIT
// The DOS file services against a real scratch directory: names in any case, drives, the
// read-only attribute, handles, and the crash-safe replace with injected faults.
#include "platform/files.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "platform/file_set.h"
#include "platform/parallel.h"
#include "platform/streams.h"
#include "tests/support/board.h"
#include "tests/support/faulty_file_system.h"
#include "tests/support/in_board_directory.h"

namespace pellmere::platform {
namespace {

using testing::FaultyFileSystem;
using testing::FileExists;
using testing::FileMode;
using testing::ListDirectory;
using testing::MakeDirectory;
using testing::ReadFile;
using testing::ScratchDir;
using testing::SetFileMode;
using testing::ThreadsOfThisProcess;
using testing::WriteFile;

using testing::ScopedEnv;

// Each test runs in a fresh board directory, as the programs do, with no drive mapped.
class FilesTest : public testing::InBoardDirectory {
  protected:
    // Tests write and check files under the host's spelling through this path, and hand the code
    // under test a DOS name relative to the board directory. The two spellings are kept apart on
    // purpose in most places.
    std::string Path(const std::string& name) const { return dir_.File(name); }

    // A null value means the variable is not set while the fixture lives, so a drive mapped in the
    // environment of whoever runs the tests cannot redirect a name. A test that needs a value
    // declares its own ScopedEnv over these.
    ScopedEnv noDriveC_{"PELLMERE_DRIVE_C", nullptr};
    ScopedEnv noDriveX_{"PELLMERE_DRIVE_X", nullptr};
    // With a lower-case setting left over from outside, a test that expects NEW.DAT to keep its
    // spelling would find new.dat instead.
    ScopedEnv noNameCase_{"PELLMERE_NAME_CASE", nullptr};
};

// Counts directory listings, to see that an exact name is found without one.
class ListingCounter : public FaultyFileSystem {
  public:
    int ListDirectory(const std::string& path, std::vector<std::string>& names) override {
        // Counted before the call is passed on, so a listing that fails counts as well.
        ++listings;
        return FaultyFileSystem::ListDirectory(path, names);
    }
    int listings = 0;
};

// Lists directories in descending byte order, so that "the first match in byte order" cannot
// come out right by the luck of the host's listing order.
class ReversedListing : public FaultyFileSystem {
  public:
    int ListDirectory(const std::string& path, std::vector<std::string>& names) override {
        int error = FaultyFileSystem::ListDirectory(path, names);
        // Sorting through reverse iterators puts the smallest name last: DATA.TXT and data.Txt
        // come out as data.Txt, DATA.TXT, since 'D' (0x44) is below 'd' (0x64). The error is
        // passed on unchanged.
        std::sort(names.rbegin(), names.rend());
        return error;
    }
};

// The four spellings of data.txt have to be four separate files, so this test needs a host file
// system that tells case apart.
TEST_F(FilesTest, ResolvesEachComponentInAnyCase) {
    WriteFile(Path("Data.txt"), "mixed");
    WriteFile(Path("DATA.TXT"), "upper");
    WriteFile(Path("data.Txt"), "lower");
    WriteFile(Path("DaTa.TxT"), "other");
    // A longer name that agrees with data.txt in its first eight characters, to show that a match
    // takes the whole name and not a prefix.
    WriteFile(Path("data.TXT~"), "longer");
    MakeDirectory(Path("Msgs"));
    WriteFile(Path("Msgs/msg1.idx"), "");

    struct Case {
        const char* name;
        const char* dosName;
        const char* hostPath;
        bool exists;
    };
    // For data.txt no exact spelling exists. In byte order the candidates are DATA.TXT, DaTa.TxT,
    // Data.txt, data.Txt, because capitals come before small letters, so DATA.TXT is taken. The
    // host paths are relative to the board directory, and a closing separator stays in the result.
    const Case cases[] = {
        {"exact spelling wins", "Data.txt", "Data.txt", true},
        {"else the first match in byte order", "data.txt", "DATA.TXT", true},
        {"every component matched", "MSGS\\MSG1.IDX", "Msgs/msg1.idx", true},
        {"forward slash separates too", "msgs/Msg1.Idx", "Msgs/msg1.idx", true},
        {"doubled separators collapse", "MSGS\\\\msg1.idx", "Msgs/msg1.idx", true},
        {"a new file keeps its spelling", "MSGS\\NEW.DAT", "Msgs/NEW.DAT", false},
        {"after a missing directory the rest keeps its spelling", "Nope\\Sub\\X.DAT",
         "Nope/Sub/X.DAT", false},
        {"a directory written with a separator", "msgs\\", "Msgs/", true},
    };
    for (bool reversed : {false, true}) {
        std::optional<ReversedListing> fs;
        // Constructing the object is what puts it in place of the real file system; nothing is
        // passed to ResolveDosName. The optional lets the first pass run on the host's own listing
        // order and ends the replacement with the second pass.
        if (reversed) fs.emplace();
        for (const Case& c : cases) {
            HostPath host;
            ASSERT_TRUE(ResolveDosName(c.dosName, host).ok()) << c.name;
            EXPECT_EQ(host.path, c.hostPath) << c.name << (reversed ? ", reversed listing" : "");
            EXPECT_EQ(host.exists, c.exists) << c.name;
        }
    }
}

TEST_F(FilesTest, ExactNamesAreFoundWithoutListingTheDirectory) {
    MakeDirectory(Path("Msgs"));
    WriteFile(Path("Msgs/MSG1.IDX"), "");
    ListingCounter fs;
    HostPath host;
    // Both components are spelled as on disk, so each can be found by looking it up directly. A
    // single listing here would mean the exact look-up was skipped or came second.
    ASSERT_TRUE(ResolveDosName("Msgs\\MSG1.IDX", host).ok());
    EXPECT_TRUE(host.exists);
    EXPECT_EQ(fs.listings, 0);
}

TEST_F(FilesTest, LowerCaseSettingNamesOnlyNewFiles) {
    ScopedEnv lower("PELLMERE_NAME_CASE", "lower");
    WriteFile(Path("CHAIN.TXT"), "old");
    MakeDirectory(Path("Doors"));

    HostPath host;
    ASSERT_TRUE(ResolveDosName("CHAIN.TXT", host).ok());
    EXPECT_EQ(host.path, "CHAIN.TXT");
    // Doors is found on disk and keeps its capital, while DOOR.SYS is missing from it and so takes
    // the lower-case form. The setting works per component, not on the whole path.
    ASSERT_TRUE(ResolveDosName("DOORS\\DOOR.SYS", host).ok());
    EXPECT_EQ(host.path, "Doors/door.sys");

    DosFile file;
    ASSERT_TRUE(DosFile::Open("DOOR.SYS", OpenMode::kWriteCreateOrEmpty, file).ok());
    ASSERT_TRUE(file.Close().ok());
    // Resolving DOORS\DOOR.SYS above created nothing; door.sys in this listing comes from the
    // Open, which named the board directory itself.
    EXPECT_EQ(ListDirectory(dir_.path()),
              (std::vector<std::string>{"CHAIN.TXT", "Doors", "door.sys"}));
}

TEST_F(FilesTest, NewFileWithoutSettingKeepsTheWrittenName) {
    DosFile file;
    ASSERT_TRUE(DosFile::Open("DOOR.SYS", OpenMode::kCreateOrEmpty, file).ok());
    ASSERT_TRUE(file.Close().ok());
    EXPECT_EQ(ListDirectory(dir_.path()), (std::vector<std::string>{"DOOR.SYS"}));
}

TEST_F(FilesTest, DriveLettersMapToTheirDirectories) {
    MakeDirectory(Path("xdrive"));
    MakeDirectory(Path("xdrive/files"));
    WriteFile(Path("xdrive/files/a.zip"), "zip");
    MakeDirectory(Path("cdrive"));
    MakeDirectory(Path("cdrive/MSGS"));
    ScopedEnv driveX("PELLMERE_DRIVE_X", Path("xdrive").c_str());
    // This hides the fixture's empty setting for drive C until the test ends. From here on a name
    // that starts with a backslash and has no letter belongs to this directory.
    ScopedEnv driveC("PELLMERE_DRIVE_C", Path("cdrive").c_str());

    struct Case {
        const char* dosName;
        std::string hostPath;
    };
    // The drive letter counts in either case, and X:FILES without a backslash starts at the top of
    // the mapped directory just as X:\FILES does. MSG1.IDX is not there, so it keeps its written
    // spelling behind the matched MSGS.
    const Case cases[] = {
        {"X:\\FILES\\A.ZIP", Path("xdrive/files/a.zip")},
        {"x:\\Files\\a.ZIP", Path("xdrive/files/a.zip")},
        {"X:FILES\\A.ZIP", Path("xdrive/files/a.zip")},
        {"\\msgs\\MSG1.IDX", Path("cdrive/MSGS/MSG1.IDX")},
        {"c:\\msgs\\", Path("cdrive/MSGS/")},
    };
    for (const Case& c : cases) {
        HostPath host;
        ASSERT_TRUE(ResolveDosName(c.dosName, host).ok()) << c.dosName;
        EXPECT_EQ(host.path, c.hostPath) << c.dosName;
    }

    DosFile file;
    ASSERT_TRUE(DosFile::Open("x:\\files\\A.ZIP", OpenMode::kRead, file).ok());
    // The handle keeps the name exactly as the caller wrote it, not the host path it led to.
    EXPECT_EQ(file.dosName(), "x:\\files\\A.ZIP");
}

// A drive nobody mapped says which variable would map it, and is nothing to delete.
TEST_F(FilesTest, UnmappedDriveNamesItsVariable) {
    HostPath host;
    DosStatus status = ResolveDosName("Q:\\FILES\\A.ZIP", host);
    EXPECT_EQ(status.error(), kDriveNotMapped);
    EXPECT_EQ(status.name(), "Q:\\FILES\\A.ZIP");
    EXPECT_EQ(status.Describe(), "Q:\\FILES\\A.ZIP: PELLMERE_DRIVE_Q is not set");
    EXPECT_EQ(status.Reason(), "PELLMERE_DRIVE_Q is not set");
    DosFile file;
    // A mode that may create files fails too, rather than making a file in some other place. The
    // small q still gives the variable's name with a capital Q.
    EXPECT_EQ(DosFile::Open("q:\\A.DAT", OpenMode::kCreateOrEmpty, file).Reason(),
              "PELLMERE_DRIVE_Q is not set");
    EXPECT_TRUE(DeleteIfPresent("Q:\\A.DAT").ok());
}

TEST_F(FilesTest, RootedPathWithoutDriveCIsTheHostRoot) {
    WriteFile(Path("Board.Dat"), "x");
    // Builds a DOS name from the scratch directory's absolute path, so /tmp/a/BOARD.DAT would
    // become \tmp\a\BOARD.DAT. With drive C unset the leading backslash means the host's root, and
    // the last component alone needs matching in another case.
    std::string dosName = dir_.path() + "/BOARD.DAT";
    for (char& c : dosName)
        if (c == '/') c = '\\';
    HostPath host;
    ASSERT_TRUE(ResolveDosName(dosName, host).ok());
    EXPECT_TRUE(host.exists);
    EXPECT_EQ(host.path, Path("Board.Dat"));
}

TEST(ReadOnlyMode, NoWriteBitForAnyone) {
    struct Case {
        unsigned mode;
        bool readOnly;
    };
    // One write bit, for owner, group or others, is enough to make a file writable, as 0200, 0020
    // and 0002 show. Bits outside the permissions do not matter: 04555 carries the set-user-ID bit
    // and is still read-only.
    const Case cases[] = {{0444, true},  {0000, true},  {0555, true},  {04555, true},
                          {0644, false}, {0200, false}, {0020, false}, {0002, false}};
    for (const Case& c : cases) EXPECT_EQ(IsReadOnlyMode(c.mode), c.readOnly) << std::oct << c.mode;
}

TEST_F(FilesTest, ReadOnlyFileRefusesEveryChange) {
    WriteFile(Path("user.dat"), "keep me");
    SetFileMode(Path("user.dat"), 0444);
    WriteFile(Path("USER.$$$"), "new");

    DosFile file;
    EXPECT_TRUE(DosFile::Open("USER.DAT", OpenMode::kRead, file).ok());
    const OpenMode writing[] = {OpenMode::kReadWrite, OpenMode::kReadWriteCreate,
                                OpenMode::kCreateOrEmpty, OpenMode::kWriteCreateOrEmpty,
                                OpenMode::kAppend};
    // The host lets root open a 0444 file for writing, so under root EACCES has to come from a
    // look at the mode bits. The refusal must also come before the file is emptied, or the two
    // OrEmpty modes would destroy the contents checked below.
    for (OpenMode mode : writing) {
        DosFile other;
        DosStatus status = DosFile::Open("USER.DAT", mode, other);
        EXPECT_EQ(status.error(), EACCES) << static_cast<int>(mode);
        EXPECT_EQ(status.name(), "USER.DAT");
        EXPECT_FALSE(other.isOpen());
    }
    // The host decides a removal by the directory's permissions, not the file's, so it would allow
    // this one. The refusal depends on the mode being checked before the file is removed.
    EXPECT_EQ(DeleteFile("USER.DAT").error(), EACCES);
    // DeleteIfPresent forgives a missing file, not a file that may not be deleted.
    EXPECT_EQ(DeleteIfPresent("User.Dat").error(), EACCES);

    EXPECT_EQ(ReadFile(Path("user.dat")), "keep me");
    EXPECT_EQ(FileMode(Path("user.dat")), 0444u);
    EXPECT_EQ(ReadFile(Path("USER.$$$")), "new");
}

TEST_F(FilesTest, DirectoryIsNoFile) {
    MakeDirectory(Path("MSGS"));
    DosFile file;
    EXPECT_EQ(DosFile::Open("msgs", OpenMode::kRead, file).error(), EISDIR);
    EXPECT_EQ(DosFile::Open("msgs", OpenMode::kCreateOrEmpty, file).error(), EISDIR);
    // The exact error is left open because hosts differ on removing a directory as a file: Linux
    // reports EISDIR, POSIX names EPERM.
    EXPECT_NE(DeleteFile("msgs").error(), 0);
    EXPECT_TRUE(FileExists(Path("MSGS")));
}

// A FIFO or a device where a data file belongs is refused at once, in every mode: reading
// one would wait for a writer (or never end), writing one would never fill a file.
TEST_F(FilesTest, OnlyRegularFilesOpen) {
    ASSERT_EQ(mkfifo(Path("REGISTER.DAT").c_str(), 0666), 0);
    // The link's target is what counts: a symbolic link to a device is refused like the device
    // itself.
    ASSERT_EQ(symlink("/dev/zero", Path("USER.DAT").c_str()), 0);
    const OpenMode modes[] = {
        OpenMode::kRead,          OpenMode::kReadWrite,          OpenMode::kReadWriteCreate,
        OpenMode::kCreateOrEmpty, OpenMode::kWriteCreateOrEmpty, OpenMode::kAppend};
    for (const char* name : {"REGISTER.DAT", "USER.DAT"}) {
        for (OpenMode mode : modes) {
            DosFile file;
            DosStatus status = DosFile::Open(name, mode, file);
            EXPECT_EQ(status.error(), kNotRegularFile) << name << " " << static_cast<int>(mode);
            EXPECT_EQ(status.name(), name);
            EXPECT_FALSE(file.isOpen());
        }
    }
    EXPECT_EQ(DosStatus::Failure(kNotRegularFile, "USER.DAT").Describe(),
              "USER.DAT: Not a regular file");
}

// A directory that cannot be listed or a name that cannot be looked at is an error naming
// the file, never "no such name" (which would let a pass create an empty file in its place).
TEST_F(FilesTest, FailedLookUpIsAnErrorNotAbsence) {
    MakeDirectory(Path("Msgs"));
    WriteFile(Path("Msgs/msg1.idx"), "x");
    struct Case {
        const char* name;
        const char* dosName;
        // A plain function pointer is enough because the lambdas capture nothing. Each plan sets
        // one fault on the file system it is given.
        void (*plan)(FaultyFileSystem&);
        int error;
    };
    // Each spelling is chosen to reach one particular step. msgs differs from Msgs, so the board
    // directory must be listed; Msgs is exact but MSG1.IDX is not, so Msgs must be listed;
    // Msgs\msg1.idx is exact throughout, so the look-up of the name itself is what fails.
    const Case cases[] = {
        {"listing of the board", "msgs\\MSG1.IDX",
         [](FaultyFileSystem& fs) { fs.FailListingOf(".", EIO); }, EIO},
        {"listing of a directory", "Msgs\\MSG1.IDX",
         [](FaultyFileSystem& fs) { fs.FailListingOf("Msgs", EACCES); }, EACCES},
        {"stat of the name", "Msgs\\msg1.idx",
         [](FaultyFileSystem& fs) { fs.FailStatOf("msg1.idx", EIO); }, EIO},
    };
    for (const Case& c : cases) {
        // A new file system for each case, so that the fault of one case does not carry over into
        // the next.
        FaultyFileSystem fs;
        c.plan(fs);
        HostPath host;
        DosStatus status = ResolveDosName(c.dosName, host);
        EXPECT_EQ(status.error(), c.error) << c.name;
        EXPECT_EQ(status.name(), c.dosName) << c.name;
        DosFile file;
        // This mode creates what is missing, so a failure mistaken for absence would leave a
        // second, empty file beside msg1.idx. The listing at the end of the test shows that none
        // was made.
        EXPECT_EQ(DosFile::Open(c.dosName, OpenMode::kReadWriteCreate, file).error(), c.error)
            << c.name;
        EXPECT_EQ(DeleteIfPresent(c.dosName).error(), c.error) << c.name;
    }
    // A directory that is not there is only absence.
    HostPath host;
    ASSERT_TRUE(ResolveDosName("NODIR\\MSG1.IDX", host).ok());
    EXPECT_FALSE(host.exists);
    EXPECT_EQ(ListDirectory(Path("Msgs")), std::vector<std::string>{"msg1.idx"});
}

TEST_F(FilesTest, MissingFileForReadingIsNotFound) {
    DosFile file;
    EXPECT_EQ(DosFile::Open("SETUP.DAT", OpenMode::kRead, file).error(), ENOENT);
    // kReadWrite needs an existing file; kReadWriteCreate is the mode that makes one.
    EXPECT_EQ(DosFile::Open("SETUP.DAT", OpenMode::kReadWrite, file).error(), ENOENT);
    EXPECT_FALSE(FileExists(Path("SETUP.DAT")));
    EXPECT_EQ(DeleteFile("SETUP.DAT").error(), ENOENT);
    EXPECT_TRUE(DeleteIfPresent("SETUP.DAT").ok());
}

TEST_F(FilesTest, NewFilesTakeTheUsualMode) {
    // New files ask for 0666 and the umask takes bits away: 0666 without 027 is 0640. The umask
    // belongs to the whole process, so it is put back before the ASSERT, which could leave the
    // test early.
    const mode_t old = umask(027);
    DosFile file;
    DosStatus status = DosFile::Open("MAINTLOG.DAT", OpenMode::kAppend, file);
    umask(old);
    ASSERT_TRUE(status.ok());
    EXPECT_EQ(FileMode(Path("MAINTLOG.DAT")), 0640u);
}

TEST_F(FilesTest, OpenModesKeepOrEmptyTheFile) {
    struct Case {
        OpenMode mode;
        const char* after;  // the file after writing "XY" at the start
    };
    // Two bytes written over abcdef at position 0 leave XYcdef when the contents are kept and XY
    // when they are emptied. Append starts behind the f instead.
    const Case cases[] = {{OpenMode::kReadWrite, "XYcdef"},
                          {OpenMode::kReadWriteCreate, "XYcdef"},
                          {OpenMode::kCreateOrEmpty, "XY"},
                          {OpenMode::kWriteCreateOrEmpty, "XY"},
                          {OpenMode::kAppend, "abcdefXY"}};
    for (const Case& c : cases) {
        // Written anew for each mode, since the round before has changed the contents.
        WriteFile(Path("f.dat"), "abcdef");
        DosFile file;
        ASSERT_TRUE(DosFile::Open("F.DAT", c.mode, file).ok()) << c.after;
        ASSERT_TRUE(file.WriteAll("XY", 2).ok()) << c.after;
        ASSERT_TRUE(file.Close().ok()) << c.after;
        EXPECT_EQ(ReadFile(Path("f.dat")), c.after);
    }
}

TEST_F(FilesTest, AppendPositionIsTheEndOfTheFile) {
    WriteFile(Path("approved.dat"), "abc");
    DosFile file;
    ASSERT_TRUE(DosFile::Open("APPROVED.DAT", OpenMode::kAppend, file).ok());
    // The position is already 3 before anything is written, so a caller can learn from Tell where
    // its record will start. For a new file the same rule gives 0.
    EXPECT_EQ(file.Tell(), 3u);
    ASSERT_TRUE(file.WriteAll("de", 2).ok());
    EXPECT_EQ(file.Tell(), 5u);
    ASSERT_TRUE(file.Close().ok());

    DosFile fresh;
    ASSERT_TRUE(DosFile::Open("NEW.DAT", OpenMode::kAppend, fresh).ok());
    EXPECT_EQ(fresh.Tell(), 0u);
}

// Written with a flush asked for every 4 KB, the file still comes out whole, and the helper
// that flushed it is gone once the file is flushed for good. Kept to one thread
// (PELLMERE_THREADS=1, or one processor), the run starts no helper at all.
TEST_F(FilesTest, AFileFlushedAheadWhileWrittenIsWholeAndLeavesNoThread) {
    for (const char* threads : {static_cast<const char*>(nullptr), "1"}) {
        SCOPED_TRACE(threads == nullptr ? "every processor" : threads);
        const ScopedEnv limit("PELLMERE_THREADS", threads);
        // On a machine with one processor even the round without a limit starts no helper, so the
        // expectation follows UsableThreads and not the setting.
        const bool helper = UsableThreads() > 1;
        const std::size_t before = ThreadsOfThisProcess();
        std::string expected;
        DosFile file;
        ASSERT_TRUE(DosFile::Open("GROWN.DAT", OpenMode::kCreateOrEmpty, file).ok());
        file.StartWriteBackEvery(4096);
        for (int block = 0; block < 64; ++block) {
            // The 64 blocks grow from 3000 to 3063 bytes, 194016 in all, so the 4096-byte steps
            // fall inside blocks rather than on their edges. The letter changes with each block,
            // so a lost or misplaced one shows.
            const std::string bytes(3000 + block, static_cast<char>('A' + block % 26));
            ASSERT_TRUE(file.WriteAll(bytes.data(), bytes.size()).ok()) << block;
            expected += bytes;
        }
        if (helper) {
            EXPECT_GT(ThreadsOfThisProcess(), before) << "no flush was asked for";
        } else {
            EXPECT_EQ(ThreadsOfThisProcess(), before) << "a helper was started";
        }
        // Sync is what ends the flushing ahead, and the thread count is taken before Close to show
        // that Close is not needed for it.
        ASSERT_TRUE(file.Sync().ok());
        EXPECT_EQ(testing::ThreadsOfThisProcessOnceDownTo(before), before);
        ASSERT_TRUE(file.Close().ok());
        const std::string written = ReadFile(Path("GROWN.DAT"));
        EXPECT_EQ(written.size(), expected.size());
        // Compared inside EXPECT_TRUE so that a failure does not print both strings of some 190
        // KB.
        EXPECT_TRUE(written == expected) << "the file's bytes differ from those written";
    }
}

TEST_F(FilesTest, ReadStopsOnlyAtTheEnd) {
    std::string bytes(100000, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
    WriteFile(Path("user.dat"), bytes);
    DosFile file;
    ASSERT_TRUE(DosFile::Open("USER.DAT", OpenMode::kRead, file).ok());

    // Larger than the file, so the last full read asks for 120000 bytes and must come back with
    // 100000 and no error.
    std::string got(120000, '\0');
    std::size_t n = 0;
    ASSERT_TRUE(file.Seek(400).ok());
    ASSERT_TRUE(file.Read(got.data(), 800, n).ok());
    EXPECT_EQ(n, 800u);
    EXPECT_EQ(got.substr(0, 800), bytes.substr(400, 800));
    EXPECT_EQ(file.Tell(), 1200u);

    std::uint64_t size = 0;
    ASSERT_TRUE(file.Size(size).ok());
    EXPECT_EQ(size, bytes.size());
    EXPECT_EQ(file.Tell(), 1200u);
    // Tell alone would not show that the host's file position had moved while the size was taken.
    // Reading on from 1200 and comparing the bytes does.
    ASSERT_TRUE(file.Read(got.data(), 400, n).ok());
    EXPECT_EQ(got.substr(0, 400), bytes.substr(1200, 400)) << "Size moved the file";

    ASSERT_TRUE(file.Seek(0).ok());
    ASSERT_TRUE(file.Read(got.data(), got.size(), n).ok());
    EXPECT_EQ(n, bytes.size());
    // Seeking behind the end is allowed; the read from there succeeds with 0 bytes, which is how
    // the end of the file is told.
    ASSERT_TRUE(file.Seek(bytes.size() + 127).ok());
    ASSERT_TRUE(file.Read(got.data(), 1, n).ok());
    EXPECT_EQ(n, 0u);
}

TEST_F(FilesTest, ReadErrorIsNotTheEnd) {
    WriteFile(Path("USER.DAT"), std::string(4000, 'u'));
    FaultyFileSystem fs;
    // Reads fail from offset 1200 on. The first read takes bytes 0 to 999; the second gets 1000 to
    // 1199 and then the fault, so it returns EIO together with got = 200, and the position stands
    // at 1200. Bytes that arrived before an error are still counted.
    fs.FailReadsFrom("user.dat", 1200);
    DosFile file;
    ASSERT_TRUE(DosFile::Open("USER.DAT", OpenMode::kRead, file).ok());
    char buffer[4000];
    std::size_t got = 0;
    DosStatus status = file.Read(buffer, 1000, got);
    ASSERT_TRUE(status.ok());
    EXPECT_EQ(got, 1000u);
    status = file.Read(buffer, 1000, got);
    EXPECT_EQ(status.error(), EIO);
    EXPECT_EQ(status.name(), "USER.DAT");
    EXPECT_EQ(got, 200u);
    EXPECT_EQ(file.Tell(), 1200u);
}

// A disk that takes nothing more and says no error, as a full disk may.
class SilentFullDisk : public FaultyFileSystem {
  public:
    int Write(int, const void*, std::size_t, std::size_t& put) override {
        put = 0;
        return 0;
    }
};

TEST_F(FilesTest, ShortWriteIsAFailure) {
    {
        // Each block has its own file system, and the first is gone before the second takes its
        // place.
        FaultyFileSystem fs;
        fs.FailWritesTo("USER.$$$", 10);
        DosFile file;
        ASSERT_TRUE(DosFile::Open("USER.$$$", OpenMode::kCreateOrEmpty, file).ok());
        std::size_t put = 0;
        // The temporary string lives until the end of this statement, so its data stays valid for
        // the whole call. Ten bytes are taken before the disk is full, and both put and Tell
        // report those ten.
        DosStatus status = file.Write(std::string(100, 'x').data(), 100, put);
        EXPECT_EQ(status.error(), ENOSPC);
        EXPECT_EQ(put, 10u);
        EXPECT_EQ(file.Tell(), 10u);
    }
    {
        SilentFullDisk fs;
        DosFile file;
        ASSERT_TRUE(DosFile::Open("OTHER.$$$", OpenMode::kCreateOrEmpty, file).ok());
        // A write that makes no progress and reports no error must become ENOSPC; a loop that
        // merely tried again would never end.
        EXPECT_EQ(file.WriteAll("abc", 3).error(), ENOSPC);
    }
}

TEST_F(FilesTest, TruncateAndSetMode) {
    WriteFile(Path("door.sys"), "0123456789");
    SetFileMode(Path("door.sys"), 0644);
    DosFile file;
    ASSERT_TRUE(DosFile::Open("DOOR.SYS", OpenMode::kReadWrite, file).ok());
    ASSERT_TRUE(file.Truncate(4).ok());
    // The mode is changed through the open handle, from the 0644 set above to 0600, while Truncate
    // keeps the first four of the ten digits.
    ASSERT_TRUE(file.SetMode(0600).ok());
    ASSERT_TRUE(file.Sync().ok());
    ASSERT_TRUE(file.Close().ok());
    EXPECT_FALSE(file.isOpen());
    EXPECT_EQ(ReadFile(Path("door.sys")), "0123");
    EXPECT_EQ(FileMode(Path("door.sys")), 0600u);
    char c = 0;
    std::size_t got = 0;
    EXPECT_EQ(file.Read(&c, 1, got).error(), EBADF) << "a closed file reads nothing";
}

TEST_F(FilesTest, MovedFileStaysOpenOnce) {
    WriteFile(Path("a.dat"), "abc");
    DosFile first;
    ASSERT_TRUE(DosFile::Open("A.DAT", OpenMode::kRead, first).ok());
    char c = 0;
    std::size_t got = 0;
    ASSERT_TRUE(first.Read(&c, 1, got).ok());
    // The handle passes to second along with its position: one byte was read, so Tell gives 1 and
    // the next byte is b. first must be left closed, or both objects would close the same
    // descriptor.
    DosFile second = std::move(first);
    EXPECT_FALSE(first.isOpen());
    ASSERT_TRUE(second.isOpen());
    EXPECT_EQ(second.Tell(), 1u);
    ASSERT_TRUE(second.Read(&c, 1, got).ok());
    EXPECT_EQ(c, 'b');
}

TEST_F(FilesTest, ResolveFindsAnyCase) {
    WriteFile(Path("bbsfiles.dat"), "12345");
    HostPath host;
    ASSERT_TRUE(ResolveDosName("BBSFILES.DAT", host).ok());
    EXPECT_TRUE(host.exists);
    // Takes what follows the last slash. With no slash in the path, find_last_of gives npos,
    // adding 1 wraps to 0, and the whole path is compared.
    EXPECT_EQ(host.path.substr(host.path.find_last_of('/') + 1), "bbsfiles.dat");
    ASSERT_TRUE(ResolveDosName("BBSFILES.IDX", host).ok());
    EXPECT_FALSE(host.exists);
}

TEST_F(FilesTest, DeleteFindsAnyCase) {
    WriteFile(Path("register.idx"), "x");
    ASSERT_TRUE(DeleteFile("REGISTER.IDX").ok());
    EXPECT_FALSE(FileExists(Path("register.idx")));
}

// A file put in place through a unit keeps the old file's spelling and mode; a new one
// takes the name as written, or in lower case when the sysop asks for that.
TEST_F(FilesTest, ReplacementKeepsTheOldSpellingAndANewFileTakesTheWrittenName) {
    // Runs one replacement from start to end: stage the temporary file, write it, commit. After a
    // failed step the later ones are skipped and its status is returned, so a unit with a failed
    // write is not committed. The temporary file is reached through a pointer the unit hands out,
    // so it must not be used after the unit is gone.
    auto replace = [](const char* finalName, const char* tempName, const std::string& bytes) {
        FileSet unit;
        DosFile* temp = nullptr;
        DosStatus status = unit.Stage(finalName, tempName, temp);
        if (status.ok()) status = temp->WriteAll(bytes.data(), bytes.size());
        if (status.ok()) status = unit.Commit();
        return status;
    };
    WriteFile(Path("user.dat"), "old");
    SetFileMode(Path("user.dat"), 0640);
    ASSERT_TRUE(replace("USER.DAT", "USER.$$$", "new contents").ok());
    // One entry means that USER.$$$ is gone and that no USER.DAT was made beside user.dat.
    EXPECT_EQ(ListDirectory(dir_.path()), (std::vector<std::string>{"user.dat"}));
    EXPECT_EQ(ReadFile(Path("user.dat")), "new contents");
    EXPECT_EQ(FileMode(Path("user.dat")), 0640u);

    MakeDirectory(Path("msgs"));
    ASSERT_TRUE(replace("MSGS\\MSG1.IDX", "MSGS\\MSG1.I$$", "idx").ok());
    EXPECT_EQ(ListDirectory(Path("msgs")), (std::vector<std::string>{"MSG1.IDX"}));

    // Set only now, because the replacement before it expects MSG1.IDX to keep its capitals.
    ScopedEnv lower("PELLMERE_NAME_CASE", "lower");
    ASSERT_TRUE(replace("BBSFILES.DAT", "BBSFILES.$$$", "list").ok());
    EXPECT_EQ(ReadFile(Path("bbsfiles.dat")), "list");
}

TEST(DosStatusDescribe, NamesTheFileAndTheReason) {
    EXPECT_EQ(DosStatus::Failure(ENOSPC, "USER.$$$").Describe(),
              "USER.$$$: No space left on device");
    // A failure built from error 0 becomes EIO, since 0 would otherwise read as success.
    EXPECT_EQ(DosStatus::Failure(0, "X").error(), EIO);
}

}  // namespace
}  // namespace pellmere::platform
