// SPDX-License-Identifier: MIT
// The one table of raw file operations that everything above the platform layer reaches
// the disk through. Tests install a wrapper that fails chosen calls (a full disk, a denied
// rename, a power cut) without any change to the code that uses the files. Every operation
// is the table's own to give: a table that changes only a few derives from
// FileSystemProxy (platform/vfs_proxy.h), which hands the rest to the table below it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace pellmere::platform {

enum class RawOpen {
    kRead,                // existing file, read only
    kReadWrite,           // existing file, read and write
    kReadWriteCreate,     // read and write, created if missing, never emptied
    kCreateOrEmpty,       // read and write, created if missing, emptied if present
    kWriteCreateOrEmpty,  // write only, created if missing, emptied if present
    kAppendCreate,        // write only at the end, created if missing
    kCreateNew,           // read and write, created; fails with EEXIST if the name exists
    // As kCreateNew, and only its owner may read it from the moment it exists (mode 0600,
    // less what the umask takes); a symbolic link at the name is an existing name, never
    // followed. For files that hold a secret.
    kCreateNewPrivate,
};

struct RawStat {
    bool exists = false;
    bool isRegular = false;
    bool isDirectory = false;
    std::uint64_t size = 0;
    unsigned mode = 0;  // permission bits
    std::int64_t mtimeSeconds = 0;
    unsigned owner = 0;  // user and group ids
    unsigned group = 0;
    // Which file it is: the same two numbers are the same file (or directory).
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    // Only from StatEntry: the entry is a symbolic link, and the rest describes the link
    // itself (its owner above all), not what it leads to.
    bool isLink = false;
};

// One entry of a directory with what Stat reports for it.
struct RawDirectoryEntry {
    std::string name;
    int statError = 0;       // the stat's error number; 0 when `stat` holds its result
    RawStat stat;            // through a symbolic link: what the link leads to
    bool isLink = false;     // the entry is a symbolic link
    unsigned linkOwner = 0;  // of the link itself, when it is one
};

// Every operation returns 0 or a system error number.
class FileSystem {
  public:
    virtual ~FileSystem() = default;
    virtual int Open(const std::string& path, RawOpen how, int& handle) = 0;
    virtual int Read(int handle, void* buffer, std::size_t size, std::size_t& got) = 0;
    virtual int Write(int handle, const void* buffer, std::size_t size, std::size_t& put) = 0;
    virtual int Seek(int handle, std::uint64_t offset) = 0;
    virtual int SeekEnd(int handle, std::uint64_t& offset) = 0;
    virtual int Truncate(int handle, std::uint64_t length) = 0;
    virtual int Sync(int handle) = 0;
    virtual int SetMode(int handle, unsigned mode) = 0;
    virtual int Close(int handle) = 0;
    // A name that does not exist (or lies under something that is no directory) is no
    // error: the call succeeds with `out.exists` false.
    virtual int Stat(const std::string& path, RawStat& out) = 0;
    virtual int Unlink(const std::string& path) = 0;
    virtual int Rename(const std::string& from, const std::string& to) = 0;
    virtual int SyncDirectory(const std::string& path) = 0;
    // Names in the directory, "." and ".." left out, in no particular order.
    virtual int ListDirectory(const std::string& path, std::vector<std::string>& names) = 0;
    // Facts about an open file.
    virtual int StatHandle(int handle, RawStat& out) = 0;
    // The path that `path` finally leads to, through every symbolic link (an absolute path).
    virtual int RealPath(const std::string& path, std::string& out) = 0;
    virtual int SetOwner(int handle, unsigned owner, unsigned group) = 0;
    // The file's date and time become now, as a write would make them, and its contents
    // stay as they are.
    virtual int SetModifiedNow(int handle) = 0;
    // Opens the lock file `path` and takes a record lock on the whole of it without waiting.
    // `forWriting`: the file is opened for writing, created when missing (mode 0644 less the
    // umask), and locked for writing; otherwise it is opened for reading (ENOENT when it is
    // missing) and locked for reading. It is never opened through a symbolic link and must
    // be a regular file (kNotRegularFile). A conflicting lock held elsewhere gives
    // EWOULDBLOCK, and `holder` the id of a process that holds it (0 when the system cannot
    // tell). Close releases the lock.
    virtual int LockFile(const std::string& path, bool forWriting, int& handle, long& holder) = 0;
    // Whether the run has the rights of the superuser (it may give files to other owners).
    virtual bool IsSuperuser() = 0;
    // Starts writing what the file holds to the disk and returns without waiting for it;
    // it promises nothing (Sync does), it only leaves less for the Sync to wait for. A table
    // that cannot do it does nothing and returns 0.
    virtual int StartWriteBack(int handle) = 0;
    // Has what the file holds flushed to disk soon, on a helper thread, while the caller
    // goes on writing it; like StartWriteBack it only leaves less for the Sync, and a table
    // may do nothing. An error met there is reported by the handle's next Sync or Close.
    virtual void StartFlush(int handle) = 0;
    // The names of ListDirectory, each with its Stat, taken in one pass over the directory.
    // Names beginning with "." come without a stat. Fails only when the listing fails; a
    // failed stat is reported in its entry; an entry that is a symbolic link says so, with
    // the link's owner beside the stat of what it leads to. A table without links of its
    // own can answer with ListStatingEach.
    virtual int ListDirectoryWithStats(const std::string& path,
                                       std::vector<RawDirectoryEntry>& entries) = 0;
    // Whether reads (Open for reading, Read, Seek, Stat, listings, Close of what was read)
    // may come from several threads at once. When it says no, it is called from one thread
    // only, in the order the code makes its calls.
    virtual bool ServesSeveralThreads() = 0;
    // Stat of the entry itself: a symbolic link is not followed but reported as one, with
    // its own owner. A table without links answers with Stat.
    virtual int StatEntry(const std::string& path, RawStat& out) = 0;
    // Open, except that a symbolic link at the last component is not followed: the call
    // fails with ELOOP. A table without links opens with Open.
    virtual int OpenNoFollow(const std::string& path, RawOpen how, int& handle) = 0;
};

// The directory a host path's last component lies in ("." for a bare name, "/" for one
// right under the root); trailing slashes are no component.
std::string HostDirectoryOf(const std::string& path);

// The file system in use: the host's, unless a test has put another in its place.
FileSystem& CurrentFileSystem();
// Installs `fs` (nullptr restores the host's). The caller keeps ownership.
void SetFileSystem(FileSystem* fs);
FileSystem& HostFileSystem();

// ListDirectoryWithStats built from `fs`'s ListDirectory and a Stat of each name (no entry
// is reported as a link), for tables whose entries are never links.
int ListStatingEach(FileSystem& fs, const std::string& path,
                    std::vector<RawDirectoryEntry>& entries);

// For tests: the flush the host's StartFlush has taken on its helper thread (nullptr: the
// host's own), so that a failing one can be put in its place.
void SetHostEarlyFlush(int (*flush)(int handle));

// The host's LockFile, on the host's own descriptors.
int LockHostFile(const std::string& path, bool forWriting, int& handle, long& holder);

// The changes this process has made to the entries of a directory through the host file
// system: a name created, renamed or deleted there, or a file there opened for writing or
// closed after writing, counted per directory (by device and inode). A listing kept for
// a whole run compares the count with the one it was taken at, so the run never answers
// from a listing older than its own changes.
std::uint64_t ChangesMadeIn(std::uint64_t device, std::uint64_t inode);
// The same, summed over every directory: while it stays put, no listing is out of date.
std::uint64_t ChangesMadeAnywhere();

}  // namespace pellmere::platform
