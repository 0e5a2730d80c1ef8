// SPDX-License-Identifier: MIT
// Names from the board's data never lead a run outside the board: ".." stops at the root of
// its drive or of the home, and links are judged, against decoys that must stay untouched.
#include <errno.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/dirsearch.h"
#include "platform/file_set.h"
#include "platform/files.h"
#include "platform/listing_cache.h"
#include "platform/vfs_proxy.h"
#include "tests/support/board.h"
#include "tests/support/in_board_directory.h"

namespace pellmere::platform {
namespace {

using testing::FileExists;
using testing::ListDirectory;
using testing::MakeDirectory;
using testing::ReadFile;
using testing::RunProgram;
using testing::RunResult;
using testing::SampleBoardPath;
using testing::ScopedEnv;
using testing::ScratchDir;
using testing::SwabdeckPath;
using testing::WriteFile;

// Checks how DOS names turn into host paths and what keeps them on the board. The fixture lays out
// a board and a separate directory of decoys. Names go through ResolveDosName, and a refused one
// must get the same error from DosFile and FileSet. A proxy file system swaps a file for a link
// just before the open, and directory searches meet links of both kinds. The last part runs the
// swabdeck program on a sample board. Snapshots of the decoys, taken before and after, show
// whether anything outside was changed.
constexpr unsigned kSomeoneElse = 54321;  // a user id that owns nothing here

// A temporary directory can itself lie behind a link, so tests compare against resolved paths.
// realpath allocates its result when given nullptr, so it is freed here. On failure the answer is
// an empty string and the test is marked as failed.
std::string RealPathOf(const std::string& path) {
    char* real = ::realpath(path.c_str(), nullptr);
    EXPECT_NE(real, nullptr) << path;
    std::string out = real != nullptr ? real : "";
    std::free(real);
    return out;
}

// The target is stored as written: a relative one such as SUB/REAL.DAT is resolved from the
// directory that holds the link. ASSERT leaves only this function, so the caller goes on after a
// failure.
void Link(const std::string& target, const std::string& at) {
    ASSERT_EQ(::symlink(target.c_str(), at.c_str()), 0) << at;
}

// What lies outside the board, to see that nothing there changes: every name and its bytes.
std::vector<std::string> Snapshot(const std::string& directory) {
    std::vector<std::string> out;
    // Entries are read as files, so the directory has to be flat. A file added, removed, renamed
    // or changed makes the lists differ.
    for (const std::string& name : ListDirectory(directory))
        out.push_back(name + "=" + ReadFile(directory + "/" + name));
    return out;
}

// The board is the current directory; drive D is its DDRIVE directory, and OUTSIDE is a
// directory of decoys beside it.
class BoardNamesTest : public testing::InBoardDirectory {
  protected:
    void SetUp() override {
        InBoardDirectory::SetUp();
        board_ = RealPathOf(dir_.path());
        outside_ = RealPathOf(outsideDir_.path());
        WriteFile(outside_ + "/DECOY.DAT", "decoy");
        // The same name as on the board but other contents, so a read that strays can be told
        // apart.
        WriteFile(outside_ + "/USER.DAT", "decoy users");
        Write("USER.DAT", "users");
        MakeDirectory(dir_.File("MSGS"));
        Write("MSGS/MSG0.IDX", "index");
        MakeDirectory(dir_.File("SUB"));
        Write("SUB/REAL.DAT", "real");
        MakeDirectory(dir_.File("ELSEWHERE"));
        MakeDirectory(dir_.File("DDRIVE"));
        Write("DDRIVE/MSG0.IDX", "d index");
        // Taken last, when the decoys are complete.
        decoys_ = Snapshot(outside_);
    }

    std::string board_, outside_;
    ScratchDir outsideDir_;
    std::vector<std::string> decoys_;
    // These members are built before SetUp runs. Settings from the caller's environment would
    // otherwise change how names resolve.
    ScopedEnv noDriveC_{"PELLMERE_DRIVE_C", nullptr};
    ScopedEnv noDriveE_{"PELLMERE_DRIVE_E", nullptr};
    ScopedEnv noNameCase_{"PELLMERE_NAME_CASE", nullptr};
};

// A host path as a DOS name from the host's root.
std::string AsDosName(std::string hostPath) {
    // A full host path starts with a slash, so the result starts with a backslash and has no drive
    // letter: /tmp/x becomes \tmp\x.
    for (char& c : hostPath)
        if (c == '/') c = '\\';
    return hostPath;
}

TEST_F(BoardNamesTest, NamesResolveInsideTheBoardOrAreRefused) {
    // Drive D lies inside the board yet is a root of its own, so .. from it stays in DDRIVE and
    // does not climb to the board.
    ScopedEnv driveD("PELLMERE_DRIVE_D", dir_.File("DDRIVE").c_str());
    // Giving a file to another user takes root's rights, so the two ownership cases are skipped
    // without them.
    const bool root = ::geteuid() == 0;
    struct Case {
        const char* name;
        std::function<void()> plant;  // what the board's user puts there first
        bool driveC;                  // PELLMERE_DRIVE_C is the board
        // A std::string and not a char pointer, because one name holds a NUL: 8 characters, the
        // NUL and 5 more make the 14 given there.
        std::string dosName;
        // With 0 the host path and exists are compared. Any other value is the code that
        // resolving, opening and staging must all return.
        int error;
        std::string hostPath;  // relative to the board's real path when it starts with "@"
        // A missing file is no error in itself: X.DAT in ELSEWHERE resolves with 0 and exists
        // false.
        bool exists;
        bool needsRoot;
    };
    // Plants add up on the one board, so each link needs a name of its own. A link outside as the
    // last part gives kLinkOutsideBoard; one used as a directory gives kOutsideBoard. A name that
    // starts with a backslash has two readings: without drive C it starts at the host's root and
    // is judged against the board, with drive C it starts at that drive's directory.
    const Case cases[] = {
        {"..  stops at the drive's root",
         {},
         true,
         "C:\\..\\elsewhere\\X.DAT",
         0,
         dir_.File("ELSEWHERE/X.DAT"),
         false,
         false},
        {".. stops at the home", {}, false, "..\\..\\USER.DAT", 0, "USER.DAT", true, false},
        {".. goes up inside the board",
         {},
         false,
         "MSGS\\..\\..\\msgs\\MSG0.IDX",
         0,
         "MSGS/MSG0.IDX",
         true,
         false},
        {"\".\" drops out", {}, false, ".\\MSGS\\.\\MSG0.IDX", 0, "MSGS/MSG0.IDX", true, false},
        {".. stops at a drive inside the board",
         {},
         false,
         "D:\\..\\..\\MSG0.IDX",
         0,
         dir_.File("DDRIVE/MSG0.IDX"),
         true,
         false},
        {"a NUL ends no name early",
         {},
         false,
         std::string("USER.DAT\0/../x", 14),
         EINVAL,
         "",
         false,
         false},
        {"the host's root outside the board",
         {},
         false,
         AsDosName(outside_ + "/DECOY.DAT"),
         kOutsideBoard,
         "",
         false,
         false},
        {"the host's root inside the board",
         {},
         false,
         AsDosName(board_ + "/USER.DAT"),
         0,
         board_ + "/USER.DAT",
         true,
         false},
        {"the host's root naming the home",
         {},
         false,
         AsDosName(board_) + "\\",
         0,
         board_ + "/",
         true,
         false},
        {"a root under drive C stays on it",
         {},
         true,
         AsDosName(outside_ + "/DECOY.DAT"),
         0,
         dir_.path() + outside_ + "/DECOY.DAT",
         false,
         false},
        {"a link to a file outside",
         [&] { Link(outside_ + "/DECOY.DAT", dir_.File("APPROVED.DAT")); }, false, "APPROVED.DAT",
         kLinkOutsideBoard, "", false, false},
        {"a link to a file inside is followed",
         [&] { Link("SUB/REAL.DAT", dir_.File("LINKED.DAT")); }, false, "linked.dat", 0,
         "@/SUB/REAL.DAT", true, false},
        {"a link that leads nowhere",
         [&] { Link(outside_ + "/NOTHING.DAT", dir_.File("GONE.DAT")); }, false, "GONE.DAT", ENOENT,
         "", false, false},
        {"a directory link leading outside", [&] { Link(outside_, dir_.File("OUTDIR")); }, false,
         "OUTDIR\\DECOY.DAT", kOutsideBoard, "", false, false},
        {"a directory link named as the directory", [&] { Link(outside_, dir_.File("OUT2")); },
         false, "OUT2\\", kOutsideBoard, "", false, false},
        {"a directory link inside is followed", [&] { Link("SUB", dir_.File("INDIR")); }, false,
         "INDIR\\REAL.DAT", 0, "@/SUB/REAL.DAT", true, false},
        {"a link of another user to root's file",
         [&] {
             Link("SUB/REAL.DAT", dir_.File("THEIRS.DAT"));
             // lchown changes the owner of the link itself; chown would follow it and change
             // REAL.DAT.
             ASSERT_EQ(::lchown(dir_.File("THEIRS.DAT").c_str(), kSomeoneElse, kSomeoneElse), 0);
         },
         false, "THEIRS.DAT", kLinkOutsideBoard, "", false, true},
        {"root's link to another user's file is followed",
         [&] {
             Write("SUB/OTHER.DAT", "other");
             // Here the target changes hands, while the link made next stays root's.
             ASSERT_EQ(::chown(dir_.File("SUB/OTHER.DAT").c_str(), kSomeoneElse, kSomeoneElse), 0);
             Link("SUB/OTHER.DAT", dir_.File("ROOTS.DAT"));
         },
         false, "ROOTS.DAT", 0, "@/SUB/OTHER.DAT", true, true},
        {"an unmapped drive", {}, false, "E:\\MSGS\\MSG0.IDX", kDriveNotMapped, "", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && !root) continue;
        std::optional<ScopedEnv> driveC;
        // Lasts for this pass of the loop only, so the next case starts without drive C.
        if (c.driveC) driveC.emplace("PELLMERE_DRIVE_C", dir_.path().c_str());
        if (c.plant) c.plant();
        HostPath host;
        const DosStatus status = ResolveDosName(c.dosName, host);
        EXPECT_EQ(status.error(), c.error) << status.Describe();
        if (c.error == 0) {
            // A followed link yields the real path of its target, so @/SUB/REAL.DAT is compared as
            // board_ plus /SUB/REAL.DAT.
            const std::string expected =
                c.hostPath.starts_with("@") ? board_ + c.hostPath.substr(1) : c.hostPath;
            EXPECT_EQ(host.path, expected);
            EXPECT_EQ(host.exists, c.exists);
            continue;
        }
        // The status carries the DOS name exactly as it was given, not a host path.
        EXPECT_EQ(status.name(), c.dosName);
        // Every way of writing the name is refused the same way, and writes nothing.
        DosFile file;
        EXPECT_EQ(DosFile::Open(c.dosName, OpenMode::kAppend, file).error(), c.error);
        EXPECT_FALSE(file.isOpen());
        FileSet unit;
        DosFile* staged = nullptr;
        // The temporary file would be NAMES.$$$; the check after the loop shows that no refused
        // name left one behind.
        EXPECT_EQ(unit.Stage(c.dosName, "NAMES.$$$", staged).error(), c.error);
        unit.Discard();
    }
    EXPECT_EQ(Snapshot(outside_), decoys_);
    EXPECT_FALSE(FileExists(dir_.File("NAMES.$$$")));
}

TEST_F(BoardNamesTest, RefusalsSayWhy) {
    struct Case {
        int error;
        const char* said;
    };
    // The variable in the first message follows the name's drive letter: D: leads to
    // PELLMERE_DRIVE_D.
    const Case cases[] = {
        {kDriveNotMapped, "D:\\MSGS\\MSG0.IDX: PELLMERE_DRIVE_D is not set"},
        {kOutsideBoard, "D:\\MSGS\\MSG0.IDX: leads outside the board"},
        {kLinkOutsideBoard, "D:\\MSGS\\MSG0.IDX: symbolic link leads outside the board"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(DosStatus::Failure(c.error, "D:\\MSGS\\MSG0.IDX").Describe(), c.said);
}

// A link put in place of a judged file between the look-up and the open is not followed.
class LinkSwappedInBeforeOpen : public FileSystemProxy {
  public:
    // Installs itself as the file system in use and takes itself out in the destructor, so it
    // should live just around the open under test.
    explicit LinkSwappedInBeforeOpen(std::string decoy)
        : FileSystemProxy(HostFileSystem()), decoy_(std::move(decoy)) {
        SetFileSystem(this);
    }
    ~LinkSwappedInBeforeOpen() override { SetFileSystem(nullptr); }

    // By now the name has been judged as a plain file. A failed swap returns EIO, which differs
    // from the ELOOP that the test expects, so a swap that did not happen cannot pass for a
    // refusal.
    int OpenNoFollow(const std::string& p, RawOpen how, int& h) override {
        if (::unlink(p.c_str()) != 0 || ::symlink(decoy_.c_str(), p.c_str()) != 0) return EIO;
        return base().OpenNoFollow(p, how, h);
    }

  private:
    std::string decoy_;
};

TEST_F(BoardNamesTest, ALinkPutInPlaceAfterTheLookUpIsNotFollowed) {
    // All three modes can write, and kCreateOrEmpty could empty the decoy if the link were
    // followed.
    for (OpenMode mode : {OpenMode::kReadWrite, OpenMode::kAppend, OpenMode::kCreateOrEmpty}) {
        Write("USER.DAT", "users");
        DosFile file;
        {
            LinkSwappedInBeforeOpen swap(outside_ + "/DECOY.DAT");
            EXPECT_EQ(DosFile::Open("USER.DAT", mode, file).error(), ELOOP);
        }
        EXPECT_FALSE(file.isOpen());
        // Removes the swapped-in link. Otherwise the next pass would write its users text through
        // the link into the decoy.
        ASSERT_EQ(::unlink(dir_.File("USER.DAT").c_str()), 0);
    }
    EXPECT_EQ(Snapshot(outside_), decoys_);
}

// The directory search takes a link for the file it leads to only where the link may be
// followed; a directory outside the board lists nothing.
TEST_F(BoardNamesTest, SearchesFindOnlyFilesOfTheBoard) {
    MakeDirectory(dir_.File("FILES"));
    Write("FILES/A.ZIP", "a zip");
    Link("A.ZIP", dir_.File("FILES/IN.ZIP"));
    Link(outside_ + "/DECOY.DAT", dir_.File("FILES/OUT.ZIP"));
    Link(outside_, dir_.File("OUTFILES"));
    struct Case {
        const char* pattern;
        bool found;
        const char* name;
    };
    // A refused link is no error for a search: it ends with an ok status and found false, as do a
    // directory outside and an unmapped drive. O*.ZIP fits OUT.ZIP alone, so a wildcard must leave
    // it out just as the full name does.
    const Case cases[] = {
        {"FILES\\IN.ZIP", true, "IN.ZIP"},
        {"FILES\\OUT.ZIP", false, ""},
        {"FILES\\O*.ZIP", false, ""},
        {"OUTFILES\\DECOY.DAT", false, ""},
        {"OUTFILES\\*.*", false, ""},
        {"Q:\\FILES\\A.ZIP", false, ""},
        {"FILES\\..\\..\\FILES\\A.ZIP", true, "A.ZIP"},
    };
    // Each search with a listing of its own, and all of them through one cache.
    for (bool shared : {false, true}) {
        // Lives through all the patterns, so a listing made for one FILES pattern may serve the
        // next; the answers must not change.
        DirectorySearchCache cache;
        for (const Case& c : cases) {
            SCOPED_TRACE(c.pattern);
            FoundFile out;
            // Starts as the wrong answer, so a search that leaves it unset fails.
            bool found = !c.found;
            DirectorySearchCache own;
            const DosStatus status = (shared ? cache : own).FindFirst(c.pattern, out, found);
            ASSERT_TRUE(status.ok()) << status.Describe();
            EXPECT_EQ(found, c.found);
            if (c.found) {
                EXPECT_EQ(out.name, c.name);
                // The length of the text in A.ZIP, which every hit leads to.
                EXPECT_EQ(out.size, 5u);
            }
        }
    }
}

// Whole runs of swabdeck on a sample board whose data tries to lead it outside: the board
// and a directory of decoys side by side, drive C the board.
class SampleBoardBeside {
  public:
    SampleBoardBeside() : board(parent_.File("board")), decoys(parent_.File("elsewhere")) {
        MakeDirectory(board);
        MakeDirectory(decoys);
        const RunResult made = RunProgram(
            {SampleBoardPath(), board, "--seed", "7", "--users", "20", "--message-areas", "2"},
            parent_.path());
        EXPECT_EQ(made.exitCode, 0) << made.err;
    }

    // Points SETUP.DAT's message path at `path`.
    void SetMessagePath(const std::string& path) {
        std::string setup = ReadFile(board + "/SETUP.DAT");
        constexpr std::size_t kMessagePath = 0x029E, kMessagePathSize = 65;
        // The path must be shorter than the field, so that at least one zero ends it; 64
        // characters is the longest.
        ASSERT_LT(path.size(), kMessagePathSize);
        ASSERT_GE(setup.size(), kMessagePath + kMessagePathSize);
        setup.replace(kMessagePath, kMessagePathSize, std::string(kMessagePathSize, '\0'));
        setup.replace(kMessagePath, path.size(), path);
        WriteFile(board + "/SETUP.DAT", setup);
    }

    // Copies of the board's message files in `directory`.
    void CopyMessages(const std::string& directory) {
        // The decoy directory exists already, while ELSEWHERE on the board has to be made.
        if (!FileExists(directory)) MakeDirectory(directory);
        for (const std::string& name : ListDirectory(board + "/MSGS"))
            WriteFile(directory + "/" + name, ReadFile(board + "/MSGS/" + name));
    }

    RunResult Run(const std::string& switches) {
        // Drive C is the board, so a message path on C: starts at the board's own root.
        return RunProgram({SwabdeckPath(), switches}, board,
                          {{"TZ", "UTC"}, {"PELLMERE_DRIVE_C", board}}, "2026-12-22 10:00:00");
    }

  private:
    // Declared before board and decoys, because members are initialised in the order of
    // declaration and both are built from it.
    ScratchDir parent_;

  public:
    const std::string board, decoys;
};

TEST(BoardNamesRun, NothingOutsideTheBoardIsTouched) {
    // The last case needs drive D unmapped, whatever the caller's environment holds.
    ScopedEnv noDriveD("PELLMERE_DRIVE_D", nullptr);
    struct Case {
        const char* name;
        const char* messagePath;
        bool messagesInside;  // the board has its own ELSEWHERE directory
        const char* switches;
        bool userFileLinked;  // USER.DAT is a link to the decoy outside
        int exitCode;
        std::vector<const char*> said;  // in the run's messages
    };
    // The first two cases differ in whether the board has ELSEWHERE. Without it the run has to
    // fail, and must not fall back on the directory of that name outside.
    const Case cases[] = {
        {"a message path above drive C's root lands in the board",
         "C:\\..\\elsewhere\\",
         true,
         "/M",
         false,
         0,
         {}},
        {"and nowhere else when the board has no such directory",
         "C:\\..\\elsewhere\\",
         false,
         "/M",
         false,
         1,
         {"Unable to open file C:\\..\\elsewhere\\MSG"}},
        {"a user file linked outside",
         "C:\\..\\elsewhere\\",
         true,
         "/U",
         true,
         1,
         {"Unable to open file (USER.DAT)", "USER.DAT: symbolic link leads outside the board"}},
        {"an unmapped drive names its variable",
         "D:\\MSGS\\",
         false,
         "/M",
         false,
         1,
         {"Unable to open file D:\\MSGS\\MSG", ": PELLMERE_DRIVE_D is not set"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new board for each case, since the preparation and the run change it.
        SampleBoardBeside s;
        s.SetMessagePath(c.messagePath);
        // Real message files outside give a run that strays something to change, so that the
        // comparison can catch it.
        s.CopyMessages(s.decoys);
        WriteFile(s.decoys + "/USER.DAT", "decoy users");
        if (c.messagesInside) s.CopyMessages(s.board + "/ELSEWHERE");
        if (c.userFileLinked) {
            // symlink does not replace an existing name, so the real USER.DAT has to go first.
            ASSERT_EQ(::unlink((s.board + "/USER.DAT").c_str()), 0);
            Link(s.decoys + "/USER.DAT", s.board + "/USER.DAT");
        }
        // Taken after the last preparation, so that a difference can only come from the run.
        const std::vector<std::string> before = Snapshot(s.decoys);
        const RunResult run = s.Run(c.switches);
        EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
        for (const char* said : c.said) EXPECT_NE(run.err.find(said), std::string::npos) << run.err;
        EXPECT_EQ(Snapshot(s.decoys), before);
    }
}

}  // namespace
}  // namespace pellmere::platform
