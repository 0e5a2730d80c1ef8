// The faulty table's power cut: only what was flushed survives it. Bytes written since a
// file's last flush, and names created, renamed or removed since their directory's last
// flush, are gone afterwards.
#include <errno.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "platform/vfs.h"
#include "tests/support/board.h"
#include "tests/support/fault_loop.h"
#include "tests/support/faulty_file_system.h"

namespace pellmere::testing {
namespace {

using platform::RawOpen;

// Raw calls on the table, each expected to work.
class Disk {
  public:
    Disk(FaultyFileSystem& fs, std::string directory) : fs_(fs), dir_(std::move(directory)) {}

    int Open(const std::string& name, RawOpen how) {
        int handle = -1;
        EXPECT_EQ(fs_.Open(Path(name), how, handle), 0) << name;
        return handle;
    }
    void Write(int handle, const std::string& bytes) {
        std::size_t put = 0;
        EXPECT_EQ(fs_.Write(handle, bytes.data(), bytes.size(), put), 0);
        EXPECT_EQ(put, bytes.size());
    }
    void Sync(int handle) { EXPECT_EQ(fs_.Sync(handle), 0); }
    void Close(int handle) { EXPECT_EQ(fs_.Close(handle), 0); }
    void SyncDirectory() { EXPECT_EQ(fs_.SyncDirectory(dir_), 0); }
    void Rename(const std::string& from, const std::string& to) {
        EXPECT_EQ(fs_.Rename(Path(from), Path(to)), 0);
    }
    void Unlink(const std::string& name) { EXPECT_EQ(fs_.Unlink(Path(name)), 0); }
    // A new file with `bytes`, flushed, its name not.
    void Stage(const std::string& name, const std::string& bytes) {
        const int handle = Open(name, RawOpen::kCreateNew);
        Write(handle, bytes);
        Sync(handle);
        Close(handle);
    }

  private:
    std::string Path(const std::string& name) const { return dir_ + "/" + name; }
    FaultyFileSystem& fs_;
    std::string dir_;
};

TEST(CrashMode, OnlyWhatWasFlushedOutlivesTheCut) {
    struct Case {
        const char* name;
        BoardFiles before;
        std::function<void(Disk&)> steps;
        BoardFiles after;  // what the cut leaves
    };
    const Case cases[] = {
        {"bytes after the last flush of a file are lost",
         {},
         [](Disk& d) {
             const int h = d.Open("A.DAT", RawOpen::kCreateNew);
             d.Write(h, "kept");
             d.Sync(h);
             d.SyncDirectory();
             d.Write(h, " lost");
             d.Close(h);
         },
         {{"A.DAT", "kept"}}},
        {"a file written in place without a flush keeps its old bytes",
         {{"A.DAT", "old bytes"}},
         [](Disk& d) {
             const int h = d.Open("A.DAT", RawOpen::kCreateOrEmpty);
             d.Write(h, "new");
             d.Close(h);
         },
         {{"A.DAT", "old bytes"}}},
        {"a file written in place and flushed keeps its new bytes",
         {{"A.DAT", "old bytes"}},
         [](Disk& d) {
             const int h = d.Open("A.DAT", RawOpen::kCreateOrEmpty);
             d.Write(h, "new");
             d.Sync(h);
             d.Close(h);
         },
         {{"A.DAT", "new"}}},
        {"a new file flushed is lost while its name is not",
         {{"B.DAT", "b"}},
         [](Disk& d) { d.Stage("A.DAT", "flushed"); },
         {{"B.DAT", "b"}}},
        {"a new name flushed before its bytes holds nothing",
         {},
         [](Disk& d) {
             const int h = d.Open("A.DAT", RawOpen::kCreateNew);
             d.Write(h, "lost");
             d.SyncDirectory();
             d.Close(h);
         },
         {{"A.DAT", ""}}},
        {"a rename without a directory flush is undone",
         {{"A.DAT", "old"}},
         [](Disk& d) {
             d.Stage("A.$$$", "new");
             d.SyncDirectory();
             d.Rename("A.$$$", "A.DAT");
         },
         {{"A.DAT", "old"}, {"A.$$$", "new"}}},
        {"a rename with a directory flush stays",
         {{"A.DAT", "old"}},
         [](Disk& d) {
             d.Stage("A.$$$", "new");
             d.Rename("A.$$$", "A.DAT");
             d.SyncDirectory();
         },
         {{"A.DAT", "new"}}},
        {"a rename of an unflushed file stays, empty",
         {{"A.DAT", "old"}},
         [](Disk& d) {
             const int h = d.Open("A.$$$", RawOpen::kCreateNew);
             d.Write(h, "new");
             d.Close(h);
             d.Rename("A.$$$", "A.DAT");
             d.SyncDirectory();
         },
         {{"A.DAT", ""}}},
        {"an unlink without a directory flush is undone",
         {{"A.DAT", "a"}, {"B.DAT", "b"}},
         [](Disk& d) {
             d.Unlink("A.DAT");
             d.Unlink("B.DAT");
             d.SyncDirectory();
             // After the flush: this one comes back.
             d.Stage("C.DAT", "c");
             d.SyncDirectory();
             d.Unlink("C.DAT");
         },
         {{"C.DAT", "c"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        WriteBoard(dir.path(), c.before);
        {
            FaultyFileSystem fs;
            fs.CutPowerAt(1000);
            Disk disk(fs, dir.path());
            c.steps(disk);
            EXPECT_FALSE(fs.powerCut());
            fs.CutPowerNow();
            EXPECT_TRUE(fs.powerCut());
        }
        EXPECT_EQ(ReadBoard(dir.path()), c.after);
    }
}

// The n-th changing call is not made: the disk is put back there, and every later change
// fails as after a real cut.
TEST(CrashMode, TheCutComesAtTheNthChangingCallAndEveryLaterOneFails) {
    ScratchDir dir;
    WriteBoard(dir.path(), {{"A.DAT", "old"}});
    {
        FaultyFileSystem fs;
        Disk disk(fs, dir.path());
        // Calls: open 1, write 2, sync 3, close (none), rename 4.
        fs.CutPowerAt(4);
        disk.Stage("A.$$$", "new");
        EXPECT_FALSE(fs.powerCut());
        EXPECT_EQ(fs.Rename(dir.File("A.$$$"), dir.File("A.DAT")), EIO);
        EXPECT_TRUE(fs.powerCut());
        EXPECT_TRUE(fs.faultMet());
        EXPECT_EQ(fs.SyncDirectory(dir.path()), EIO);
        int handle = -1;
        EXPECT_EQ(fs.Open(dir.File("B.DAT"), RawOpen::kCreateNew, handle), EIO);
    }
    EXPECT_EQ(ReadBoard(dir.path()), (BoardFiles{{"A.DAT", "old"}}));
}

}  // namespace
}  // namespace pellmere::testing
