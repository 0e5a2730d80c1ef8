// A file system for tests that fails chosen operations (a full disk, a bad sector, a denied
// rename, a failed flush, a power cut) while the code under test runs unchanged.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/vfs.h"

namespace pellmere::testing {

// Wraps the host file system and fails chosen operations; installs itself as the current
// file system for its lifetime (and puts the previous one back at the end).
// Names are the last component of a path, compared in any ASCII case.
class FaultyFileSystem : public platform::FileSystem {
  public:
    FaultyFileSystem();
    ~FaultyFileSystem() override;
    FaultyFileSystem(const FaultyFileSystem&) = delete;
    FaultyFileSystem& operator=(const FaultyFileSystem&) = delete;

    // Writes to files whose last path component equals `name` (ASCII case-insensitive) fail
    // with ENOSPC once `bytesAllowed` bytes have been written to such files in total. The
    // write that crosses the limit is cut short there.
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
    // How many changing operations were made so far, and whether one was failed.
    std::uint64_t changingCalls() const { return changingCalls_; }
    std::uint64_t lookups() const { return lookups_; }
    bool faultMet() const { return faultMet_; }

    // Removes every planned failure (the counts stay).
    void ClearFaults();

    int Open(const std::string& path, platform::RawOpen how, int& handle) override;
    int Read(int handle, void* buffer, std::size_t size, std::size_t& got) override;
    int Write(int handle, const void* buffer, std::size_t size, std::size_t& put) override;
    int Seek(int handle, std::uint64_t offset) override;
    int SeekEnd(int handle, std::uint64_t& offset) override;
    int Truncate(int handle, std::uint64_t length) override;
    int Sync(int handle) override;
    int SetMode(int handle, unsigned mode) override;
    int Close(int handle) override;
    int Stat(const std::string& path, platform::RawStat& out) override;
    // Fails as Stat does. Open without following a link is left to the default (Open), so
    // that a table built on this one that changes Open sees every open.
    int StatEntry(const std::string& path, platform::RawStat& out) override;
    int Unlink(const std::string& path) override;
    int Rename(const std::string& from, const std::string& to) override;
    int SyncDirectory(const std::string& path) override;
    int ListDirectory(const std::string& path, std::vector<std::string>& names) override;
    int StatHandle(int handle, platform::RawStat& out) override;
    int RealPath(const std::string& path, std::string& out) override;
    int SetOwner(int handle, unsigned owner, unsigned group) override;
    int SetModifiedNow(int handle) override;
    int LockDirectory(const std::string& path, int& handle) override;
    int LockFile(const std::string& path, bool forWriting, int& handle, long& holder) override;
    bool IsSuperuser() override;
    int StartWriteBack(int handle) override;

  private:
    struct Budget {
        bool active = false;
        std::string name;  // lower case
        std::uint64_t allowed = 0;
        std::uint64_t used = 0;
    };

    // Counts a changing operation; non-zero when it is to fail.
    int ChangingCall();
    // Counts a look-up of `name`; non-zero when it is to fail.
    int Lookup(const std::string& name, const std::map<std::string, int>& failures);
    // Counts a reading operation; non-zero when it is to fail.
    int ReadingCall();
    std::string NameOf(int handle) const;

    platform::FileSystem& host_;
    platform::FileSystem* previous_;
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
};

}  // namespace pellmere::testing
