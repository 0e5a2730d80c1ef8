// The copy-on-write overlay that the dry run and the check write through: whatever is
// written, renamed, deleted or committed as a unit, the board keeps every byte and date,
// reads through the overlay see the changes, and the scratch files go with the overlay.
#include "platform/vfs_overlay.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/file_set.h"
#include "platform/files.h"
#include "tests/support/board.h"
#include "tests/support/in_board_directory.h"

namespace pellmere::platform {
namespace {

using testing::ListDirectory;
using testing::ReadFile;
using testing::WriteFile;

// Seconds and nanoseconds in one number, so that two dates compare whole: 2 s and 5 ns give
// 2000000005. Dividing by 1000000000 gives back whole seconds, as RawStat counts them. A failed
// stat marks the test failed but lets it go on, with 0 from the zeroed struct.
std::int64_t MtimeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return std::int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
}

class OverlayTest : public testing::InBoardDirectory {
  protected:
    void SetUp() override {
        InBoardDirectory::SetUp();
        Write("USER.DAT", "old users");
        Write("SETUP.DAT", "old setup");
        // Set after the write, which would otherwise leave today's date. With a date in 1995, a
        // later write shows even when only whole seconds are compared.
        testing::SetFileTime(dir_.File("USER.DAT"), 1995, 6, 1, 8, 0, 0);
        // Read back from the file, since SetFileTime takes local time and the number depends on
        // the time zone.
        usersTime_ = MtimeOf(dir_.File("USER.DAT"));
    }
    // What the overlay shows for a file, read through the file system in use.
    static std::string Shown(const char* name) {
        DosFile file;
        if (!DosFile::Open(name, OpenMode::kRead, file).ok()) return "<none>";
        std::string bytes(4096, '\0');
        std::size_t got = 0;
        EXPECT_TRUE(file.Read(bytes.data(), bytes.size(), got).ok());
        bytes.resize(got);
        return bytes;
    }
    // The date and the listing come straight from the system, so this holds while an overlay is in
    // use. The listing must match exactly: a stray USER.$$$ or NEW.TXT on the board fails it.
    void ExpectBoardAsItWas() {
        EXPECT_EQ(Read("USER.DAT"), "old users");
        EXPECT_EQ(Read("SETUP.DAT"), "old setup");
        EXPECT_EQ(MtimeOf(dir_.File("USER.DAT")), usersTime_);
        EXPECT_EQ(ListDirectory(dir_.path()), (std::vector<std::string>{"SETUP.DAT", "USER.DAT"}));
    }

    // Must stand before tmpdir_, which takes its path. Members go in reverse order, so TMPDIR is
    // put back before the directory is removed.
    testing::ScratchDir tmp_;
    testing::ScopedEnv tmpdir_{"TMPDIR", tmp_.path().c_str()};
    std::int64_t usersTime_ = 0;
};

TEST_F(OverlayTest, AUnitCommittedThroughItChangesOnlyWhatItShows) {
    {
        ScopedOverlay scoped;
        ASSERT_TRUE(scoped.status().ok()) << scoped.status().Describe();
        FileSet unit;
        DosFile* out = nullptr;
        ASSERT_TRUE(unit.Stage("USER.DAT", "USER.$$$", out).ok());
        ASSERT_TRUE(out->WriteAll("new users", 9).ok());
        const std::uint8_t patch[] = {'N', 'E', 'W'};
        // Three bytes at offset 0 turn "old setup" into "NEW setup"; the other six must come from
        // the board's file.
        ASSERT_TRUE(unit.StagePatch("SETUP.DAT", 0, patch).ok());
        DosStatus committed = unit.Commit();
        ASSERT_TRUE(committed.ok()) << committed.Describe();

        EXPECT_EQ(Shown("USER.DAT"), "new users");
        EXPECT_EQ(Shown("SETUP.DAT"), "NEW setup");
        // Staged under a bare name but asked for by full path: both must lead to the same file.
        // The replaced file and the patched one each count as one rewrite.
        EXPECT_EQ(scoped.overlay().Rewrites(dir_.File("USER.DAT")), 1u);
        EXPECT_EQ(scoped.overlay().Rewrites(dir_.File("SETUP.DAT")), 1u);
        ExpectBoardAsItWas();
    }
    // Checked only after the inner block has ended the overlay, which is when its scratch files
    // must be gone.
    EXPECT_EQ(ListDirectory(tmp_.path()), std::vector<std::string>{});
}

TEST_F(OverlayTest, RenamesDeletesAndNewNamesStayInTheOverlay) {
    ScopedOverlay scoped;
    ASSERT_TRUE(scoped.status().ok());
    FileSystem& fs = CurrentFileSystem();
    int handle = -1;
    // A name that so far exists only on the board is taken; below, NEW.TXT is taken though it
    // exists only in the overlay.
    EXPECT_EQ(fs.Open("USER.DAT", RawOpen::kCreateNew, handle), EEXIST);
    ASSERT_EQ(fs.Open("NEW.TXT", RawOpen::kCreateNew, handle), 0);
    ASSERT_EQ(fs.Close(handle), 0);
    EXPECT_EQ(fs.Open("NEW.TXT", RawOpen::kCreateNew, handle), EEXIST);
    ASSERT_EQ(fs.Rename("USER.DAT", "USER.OLD"), 0);
    ASSERT_EQ(fs.Unlink("SETUP.DAT"), 0);

    std::vector<std::string> names;
    ASSERT_EQ(fs.ListDirectory(".", names), 0);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"NEW.TXT", "USER.OLD"}));
    RawStat st;
    // Stat reports a deleted file as success with exists false, whereas RealPath below returns
    // ENOENT for a name that was renamed away.
    ASSERT_EQ(fs.Stat("SETUP.DAT", st), 0);
    EXPECT_FALSE(st.exists);
    EXPECT_EQ(Shown("USER.OLD"), "old users");
    EXPECT_EQ(Shown("USER.DAT"), "<none>");
    std::string real;
    EXPECT_EQ(fs.RealPath("USER.DAT", real), ENOENT);
    ExpectBoardAsItWas();
}

// The index rebuild as needed compares dates: a board file opened for writing but not yet
// written must not look newer than it is, and one that was written must.
TEST_F(OverlayTest, AFileKeepsItsBoardDateUntilItIsWritten) {
    ScopedOverlay scoped;
    ASSERT_TRUE(scoped.status().ok());
    FileSystem& fs = CurrentFileSystem();
    int handle = -1;
    // Opened for writing by full path and then asked about by bare name and by handle: all three
    // must agree on the board's date.
    ASSERT_EQ(fs.Open(dir_.File("USER.DAT"), RawOpen::kReadWrite, handle), 0);
    RawStat st;
    ASSERT_EQ(fs.Stat("USER.DAT", st), 0);
    EXPECT_EQ(st.mtimeSeconds, usersTime_ / 1000000000);
    ASSERT_EQ(fs.StatHandle(handle, st), 0);
    EXPECT_EQ(st.mtimeSeconds, usersTime_ / 1000000000);
    std::size_t put = 0;
    // Writes over the first three bytes only, so "old users" reads "NEW users" afterwards: the
    // board's remaining bytes must be there behind the write.
    ASSERT_EQ(fs.Write(handle, "NEW", 3, put), 0);
    ASSERT_EQ(fs.Close(handle), 0);
    ASSERT_EQ(fs.Stat("USER.DAT", st), 0);
    EXPECT_GT(st.mtimeSeconds, usersTime_ / 1000000000);
    EXPECT_EQ(Shown("USER.DAT"), "NEW users");
    ExpectBoardAsItWas();
}

TEST_F(OverlayTest, IsRefusedAScratchDirectoryInsideTheBoard) {
    testing::MakeDirectory(dir_.File("TMP"));
    // Replaces the fixture's TMPDIR for this test alone. The directory must exist first, so that
    // the refusal is about where it lies.
    testing::ScopedEnv inside("TMPDIR", dir_.File("TMP").c_str());
    {
        ScopedOverlay scoped;
        EXPECT_EQ(scoped.status().error(), EXDEV);
        // A refused overlay must not be put in use: calls still go to the host's file system, so
        // code that ignored the status would write to the board itself.
        EXPECT_EQ(&CurrentFileSystem(), &HostFileSystem());
    }
    EXPECT_EQ(ListDirectory(dir_.File("TMP")), std::vector<std::string>{});
}

}  // namespace
}  // namespace pellmere::platform
