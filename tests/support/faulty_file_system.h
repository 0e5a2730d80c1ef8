// SPDX-License-Identifier: MIT
// A file system for tests that fails chosen operations (a full disk, a bad sector, a denied
// rename, a failed flush, a power cut) while the code under test runs unchanged.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/vfs.h"
#include "platform/vfs_proxy.h"

namespace pellmere::testing {

// Wraps another file system (the host's unless told otherwise) and fails chosen operations;
// installs itself as the current file system for its lifetime (and puts the previous one
// back at the end). Names are the last component of a path, compared in any ASCII case.
// It serves several threads when the table below does, so the threaded reads meet its
// faults too.
class FaultyFileSystem : public platform::FileSystemProxy {
  public:
    FaultyFileSystem();
    explicit FaultyFileSystem(platform::FileSystem& base);
    ~FaultyFileSystem() override;
    FaultyFileSystem(const FaultyFileSystem&) = delete;
    FaultyFileSystem& operator=(const FaultyFileSystem&) = delete;

    // Writes to files whose last path component equals `name` (ASCII case-insensitive; ""
    // for every file) fail with ENOSPC once `bytesAllowed` bytes have been written to such
    // files in total. The write that crosses the limit is cut short there.
    void FailWritesTo(const std::string& name, std::uint64_t bytesAllowed = 0);
    // Reads from such files fail with EIO once `bytesAllowed` bytes have been read.
    void FailReadsFrom(const std::string& name, std::uint64_t bytesAllowed = 0);
    // Rename onto that name fails (EACCES unless told otherwise).
    void FailRenameTo(const std::string& name, int error = EACCES);
    void FailOpenOf(const std::string& name, int error);  // opens of that name fail
    void FailSyncOf(const std::string& name);  // fsync of that file (or directory) fails, EIO
    // Stat of that name (path or open handle) fails with `error`.
    void FailStatOf(const std::string& name, int error = EIO);
    // Listing the directory of that name fails with `error` ("." is the current directory).
    void FailListingOf(const std::string& name, int error = EIO);

    // For fault loops: every operation that changes the disk (an open that may create or
    // empty, write, truncate, sync, mode change, rename, unlink, directory sync) is counted
    // from 1; the `n`-th and every later one fails with `error`, as after a power cut.
    void FailChangingCallsFrom(std::uint64_t n, int error = EIO);
    // Only the `n`-th changing operation fails; the ones after it work again.
    void FailChangingCallAt(std::uint64_t n, int error = EIO);
    // The same for the operations that only look (stat of a name or a handle, a listing,
    // following links), counted on their own from 1.
    void FailLookupsFrom(std::uint64_t n, int error = EIO);
    // The same for the operations that only read (an open for reading, a read), counted on
    // their own from 1.
    void FailReadingCallsFrom(std::uint64_t n, int error = EIO);

    // A power cut as the disk sees it: the `n`-th changing call and every later one fail
    // (EIO), and at the `n`-th the files are put back to what had reached the disk: each
    // file holds what it held at its last successful Sync (a file created since then and
    // never synced is empty), and each directory holds the entries it held at its last
    // successful SyncDirectory (names created, renamed or unlinked since then are undone).
    // Only the bytes of regular files are kept this way (not their modes or dates). The
    // record of the disk is taken while the plan stands, so the cut must be planned before
    // the run makes its changes; only over the host.
    void CutPowerAt(std::uint64_t n);
    // The same cut at once, as if the power went right after the run ended (the plan made
    // with CutPowerAt must stand; calls from here on fail).
    void CutPowerNow();
    bool powerCut() const { return powerCut_; }

    // How many changing operations were made so far, and whether a planned failure was met.
    std::uint64_t changingCalls() const { return changingCalls_; }
    std::uint64_t lookups() const { return lookups_; }
    bool faultMet() const { return faultMet_; }

    // Removes every planned failure (the counts stay).
    void ClearFaults();

    int Open(const std::string& path, platform::RawOpen how, int& handle) override;
    int Read(int handle, void* buffer, std::size_t size, std::size_t& got) override;
    int Write(int handle, const void* buffer, std::size_t size, std::size_t& put) override;
    int Truncate(int handle, std::uint64_t length) override;
    int Sync(int handle) override;
    int SetMode(int handle, unsigned mode) override;
    int Close(int handle) override;
    int Stat(const std::string& path, platform::RawStat& out) override;
    // Fails as Stat does.
    int StatEntry(const std::string& path, platform::RawStat& out) override;
    // Opens through Open, so that a table built on this one that changes Open sees every
    // open; a link at the name is followed then.
    int OpenNoFollow(const std::string& path, platform::RawOpen how, int& handle) override;
    int Unlink(const std::string& path) override;
    int Rename(const std::string& from, const std::string& to) override;
    int SyncDirectory(const std::string& path) override;
    int ListDirectory(const std::string& path, std::vector<std::string>& names) override;
    // The listing fails as ListDirectory does, and each entry's stat as Stat does.
    int ListDirectoryWithStats(const std::string& path,
                               std::vector<platform::RawDirectoryEntry>& entries) override;
    int StatHandle(int handle, platform::RawStat& out) override;
    int RealPath(const std::string& path, std::string& out) override;
    int SetOwner(int handle, unsigned owner, unsigned group) override;
    int SetModifiedNow(int handle) override;

  private:
    int OpenCounted(const std::string& path, platform::RawOpen how, bool follow, int& handle);
    struct Budget {
        bool active = false;
        std::string name;  // lower case; empty: every file
        std::uint64_t allowed = 0;
        std::uint64_t used = 0;
    };
    using FileId = std::pair<std::uint64_t, std::uint64_t>;  // device, inode
    // A directory's regular files as they stand on the disk, by name.
    struct DiskDirectory {
        std::string path;
        std::map<std::string, FileId> entries;
    };

    // Counts a changing operation; non-zero when it is to fail.
    int ChangingCall();
    // Counts a look-up of `name`; non-zero when it is to fail.
    int Lookup(const std::string& name, const std::map<std::string, int>& failures);
    // Counts a reading operation; non-zero when it is to fail.
    int ReadingCall();
    std::string NameOf(int handle);
    // How much of a `size`-byte transfer on `handle` the budget lets through (all of it when
    // the budget does not cover the file, `covered` false); `stop` when nothing may pass.
    std::size_t Allowed(Budget& budget, int handle, std::size_t size, bool& covered, bool& stop);

    // The power-cut record: what reached the disk, taken before a change can touch it.
    bool Recording() const { return cutAt_ != 0 && !powerCut_; }
    void RecordDirectoryOf(const std::string& path);
    void RecordDirectory(const std::string& directory);
    void RecordNewFile(int handle);
    // Keeps `fd` open for `file` (or closes it when one is kept already) and, when
    // `takeBytes`, takes the file's bytes as they stand for what is on the disk.
    void Keep(const FileId& file, int fd, bool takeBytes);
    void TakeSync(int handle);
    void TakeDirectorySync(const std::string& directory);
    void PutBackDisk();

    platform::FileSystem* previous_;
    std::mutex lock_;  // the counts and plans, for reads from several threads
    std::map<int, std::string> handleNames_;  // open handles and their lower-case last names
    Budget writeBudget_;
    Budget readBudget_;
    std::map<std::string, int> renameFailures_;
    std::map<std::string, int> statFailures_;
    std::map<std::string, int> listingFailures_;
    std::uint64_t failFromLookup_ = 0;  // 0: no such fault
    int failLookupError_ = 0;
    std::uint64_t lookups_ = 0;
    std::uint64_t failFromRead_ = 0;  // 0: no such fault
    int failReadError_ = 0;
    std::uint64_t readingCalls_ = 0;
    std::map<std::string, int> openFailures_;
    std::vector<std::string> syncFailures_;
    std::uint64_t failFromCall_ = 0;  // 0: no such fault
    int failFromError_ = 0;
    bool failOnlyOnce_ = false;
    std::uint64_t changingCalls_ = 0;
    bool faultMet_ = false;

    std::uint64_t cutAt_ = 0;  // 0: no power cut planned
    bool powerCut_ = false;
    std::map<FileId, std::string> diskBytes_;      // each file's bytes on the disk
    std::map<FileId, DiskDirectory> diskEntries_;  // each directory's entries on the disk
    std::map<int, FileId> writtenHandles_;         // handles open for writing, and their file
    std::map<FileId, int> keptOpen_;               // a descriptor of every file recorded
};

}  // namespace pellmere::testing
