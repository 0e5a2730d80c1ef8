// SPDX-License-Identifier: MIT
// A copy-on-write file system over another one, for runs that must leave the board as it
// is (a dry run, the index comparison of the check): reads go to the board unless the
// overlay holds the file; every open for writing, create, truncate, rename, delete and mode
// change lands in a private scratch directory outside the board instead. Flushes of
// scratch files are skipped: nothing of them has to survive a crash. Scratch files are
// reached only through a descriptor of their directory, never by a path, so that whoever
// can write where that directory lies cannot make the overlay write anywhere else.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/status.h"
#include "platform/vfs.h"
#include "platform/vfs_proxy.h"

namespace pellmere::platform {

// Every operation is its own, but for the lock and the superuser question, which it hands
// to the board's table: taking the lock writes nothing.
class OverlayFileSystem final : public FileSystemProxy {
  public:
    // `scratchDirectory` is a descriptor of an empty directory outside the board, open for
    // the overlay's lifetime (the caller closes it afterwards); the overlay removes the files
    // it put there when it goes away (the directory itself stays).
    OverlayFileSystem(FileSystem& base, int scratchDirectory);
    ~OverlayFileSystem() override;
    OverlayFileSystem(const OverlayFileSystem&) = delete;
    OverlayFileSystem& operator=(const OverlayFileSystem&) = delete;

    int Open(const std::string& path, RawOpen how, int& handle) override;
    int Read(int handle, void* buffer, std::size_t size, std::size_t& got) override;
    int Write(int handle, const void* buffer, std::size_t size, std::size_t& put) override;
    int Seek(int handle, std::uint64_t offset) override;
    int SeekEnd(int handle, std::uint64_t& offset) override;
    int Truncate(int handle, std::uint64_t length) override;
    int Sync(int handle) override;
    int SetMode(int handle, unsigned mode) override;
    int Close(int handle) override;
    int Stat(const std::string& path, RawStat& out) override;
    int StatEntry(const std::string& path, RawStat& out) override;
    int OpenNoFollow(const std::string& path, RawOpen how, int& handle) override;
    int Unlink(const std::string& path) override;
    int Rename(const std::string& from, const std::string& to) override;
    int SyncDirectory(const std::string& path) override;
    int ListDirectory(const std::string& path, std::vector<std::string>& names) override;
    int StatHandle(int handle, RawStat& out) override;
    int RealPath(const std::string& path, std::string& out) override;
    int SetOwner(int handle, unsigned owner, unsigned group) override;
    int SetModifiedNow(int handle) override;
    int StartWriteBack(int handle) override;
    void StartFlush(int handle) override;
    int ListDirectoryWithStats(const std::string& path,
                               std::vector<RawDirectoryEntry>& entries) override;
    // Its bookkeeping serves one thread at a time.
    bool ServesSeveralThreads() override { return false; }

    // What the overlay holds for a host path (as the callers spell it, relative to the
    // current directory or absolute).
    enum class Held { kNothing, kFile, kDeleted };
    Held Holds(const std::string& path) const;
    // How often a file got new contents in the overlay: opened emptied, renamed onto, or
    // written in place (once per open). Tells which passes rewrote which files.
    unsigned Rewrites(const std::string& path) const;
    // The scratch copy of a file the overlay holds (empty when it holds none), as a host
    // path that leads there through the overlay's descriptor of its directory (under
    // /proc/self/fd), for reading it through the file system below the overlay.
    std::string ScratchPath(const std::string& path) const;

  private:
    struct Entry {
        bool deleted = false;
        std::string scratch;            // the name of its copy in the scratch directory
        unsigned mode = 0;              // the mode the file would have on the board
        unsigned owner = 0, group = 0;  // and its owner and group
        // The board file's last-write time while its copy has not been changed: a copy
        // made only to open a file for writing must not look newer than it is.
        std::optional<std::int64_t> keptMtime;
        unsigned rewrites = 0;
    };
    struct OpenFile {
        std::string key;  // empty: a board file opened for reading
        bool written = false;
        bool scratch = false;  // a scratch copy, opened on the host by the overlay itself
    };

    std::string Key(const std::string& path) const;
    Entry* Find(const std::string& key);
    const Entry* Find(const std::string& key) const;
    // Makes the overlay hold `key`: a copy of the board's file (with its mode and time)
    // when `copyBoardFile`, else an empty new file.
    // 0 when the directory `key` lies in is there on the board; ENOENT or ENOTDIR when not.
    int DirectoryOnBoard(const std::string& key);
    int Materialise(const std::string& key, bool copyBoardFile, Entry*& out);
    int CopyFile(const std::string& source, const std::string& target);
    std::string NewScratchName();
    // The scratch copy `name`, opened as `how` asks of an existing file (kCreateNew: a new
    // one, made exclusively), relative to the scratch directory and never through a link.
    int OpenScratch(const std::string& name, RawOpen how, int& handle);
    // Opens a scratch copy for the caller of the overlay and keeps it as `key`'s.
    int OpenScratchFor(const std::string& key, const std::string& name, RawOpen how, int& handle);
    int StatScratch(const std::string& name, RawStat& out) const;
    void RemoveScratchFile(const std::string& name) const;
    // The table that serves a handle: the host for scratch copies, else the base.
    FileSystem& ServerOf(int handle);
    void NoteWrite(int handle);
    // What the board would show for a file the overlay holds, from its scratch copy's facts.
    void ShowAsBoardFile(const Entry& entry, RawStat& out) const;
    // Calls `each(name, entry)` for every entry the overlay holds directly in `path`.
    template <typename Each>
    void ForEachHeldIn(const std::string& path, Each each) const;

    int scratchDirectory_;
    std::string currentDirectory_;  // relative paths are taken against it
    unsigned nextScratch_ = 0;
    unsigned newFileMode_ = 0666;
    std::map<std::string, Entry> entries_;
    std::map<int, OpenFile> open_;
};

}  // namespace pellmere::platform

namespace pellmere::platform {

// An overlay in a fresh private directory under $TMPDIR (or /tmp), over the file system in
// use, installed in its place for the overlay's lifetime; refused (EXDEV) when that
// directory is the board's home or lies inside it. Its scratch files and directory
// are removed when it goes away: every way a dry run ends, a failure included, returns
// through its scope.
class ScopedOverlay {
  public:
    ScopedOverlay();
    ~ScopedOverlay();
    ScopedOverlay(const ScopedOverlay&) = delete;
    ScopedOverlay& operator=(const ScopedOverlay&) = delete;

    // Whether the scratch directory could be made; the overlay is installed only then.
    [[nodiscard]] DosStatus status() const { return status_; }
    // Why the scratch directory could not be made, for a message.
    std::string Failure() const;
    OverlayFileSystem& overlay() { return *overlay_; }
    // The file system under the overlay: the board as it is.
    FileSystem& base() { return *base_; }
    const std::string& scratchDirectory() const { return directory_; }

  private:
    // Removes what the overlay put on disk: its files through the directory's descriptor,
    // and the directory itself if it still stands where it was made (one renamed away is
    // left there, empty).
    void RemoveScratch();

    // Makes the scratch directory under `under` and opens it; false with status_ set when
    // it cannot be made, or what was opened is not the directory this process just made.
    bool MakeScratchDirectory(const std::string& under);

    DosStatus status_;
    FileSystem* base_;
    std::string directory_;  // where it was made, for messages and its removal
    int parent_ = -1;        // descriptors of the directory it was made in, and of itself
    int scratch_ = -1;
    std::unique_ptr<OverlayFileSystem> overlay_;
};

// The current directory, the board's home, as an absolute host path.
std::string CurrentDirectoryPath();

}  // namespace pellmere::platform
