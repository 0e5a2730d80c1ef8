// SPDX-License-Identifier: MIT
// A file system for tests that fails chosen operations and passes everything else on to
// the table below it, and the power cut that puts back what had not reached the disk.
#include "tests/support/faulty_file_system.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace pellmere::testing {
namespace {

// Only A to Z change, whatever the locale, so "Users.DAT" becomes "users.dat". Both the names a
// test plans faults for and those taken from paths pass through here, which is what makes the two
// match without regard to case.
std::string Lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// The last component of a host path, in lower case ("a/b/" gives "b").
std::string LastName(const std::string& path) {
    // For "a/b/", `end` drops from 4 to 3, the slash is found at 1 and one character from 2 is
    // taken: "b". The loop stops at 1, so "/" survives it and ends as an empty name, as does an
    // empty path.
    std::size_t end = path.size();
    while (end > 1 && path[end - 1] == '/') --end;
    std::size_t slash = path.rfind('/', end - 1);
    std::size_t start = slash == std::string::npos ? 0 : slash + 1;
    return Lower(path.substr(start, end - start));
}

bool Contains(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// An open for anything but reading counts as a change even if nothing is written afterwards, since
// the open itself may create or empty the file.
bool MayChange(platform::RawOpen how) {
    return how != platform::RawOpen::kRead;
}

// The power cut's own look at the host, beside the table: a test that cannot take it
// cannot go on.
[[noreturn]] void CannotRecord(const std::string& what) {
    std::fprintf(stderr, "power cut: cannot record %s (errno %d)\n", what.c_str(), errno);
    // In a child of RunInChild the abort ends the process by a signal, so the parent reports a
    // broken run and does not take it for a failure of the work.
    std::abort();
}

std::string ReadAll(int fd, const std::string& what) {
    std::string bytes;
    char block[1 << 16];
    for (off_t at = 0;;) {
        // Reading at an explicit offset leaves the descriptor's own position alone, so a
        // descriptor kept open can be read whole again at each sync.
        const ssize_t n = ::pread(fd, block, sizeof block, at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) CannotRecord(what);
        if (n == 0) return bytes;
        bytes.append(block, static_cast<std::size_t>(n));
        at += n;
    }
}

// Opens `path` to read it, for as long as the table lives. Kept open, the file keeps its
// inode number, which no new file can take over; and a record lock this process holds on
// it stays (closing any descriptor of a file drops the process's record locks on it).
int OpenForRecord(const std::string& path) {
    // O_NOFOLLOW refuses a link that has taken the name, and O_NONBLOCK keeps the open from
    // waiting for a writer should the name be a pipe.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) CannotRecord(path);
    return fd;
}

void WritePath(const std::string& path, const std::string& bytes) {
    // This goes straight to the host, so putting the disk back is neither counted nor failed.
    // O_TRUNC alone does the work for empty `bytes`, for which the loop below never runs.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) CannotRecord(path);
    // A write may take only part: if 4 of 10 bytes go through, the next round starts at offset 4
    // with 6 left.
    for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) CannotRecord(path);
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
}

// The regular files directly in `directory`, by name, with which file each one is.
std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> RegularFilesIn(
    const std::string& directory) {
    std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> files;
    DIR* dir = ::opendir(directory.c_str());
    if (dir == nullptr) CannotRecord(directory);
    while (struct dirent* entry = ::readdir(dir)) {
        struct stat st;
        // Links are not followed, so a link is never recorded as the file it points to. An entry
        // that cannot be looked up, such as one gone since it was read, is left out.
        if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISREG(st.st_mode))
            files[entry->d_name] = {static_cast<std::uint64_t>(st.st_dev),
                                    static_cast<std::uint64_t>(st.st_ino)};
    }
    ::closedir(dir);
    return files;
}

bool IdOf(const std::string& path, std::pair<std::uint64_t, std::uint64_t>& id) {
    struct stat st;
    // Following links here gives one directory the same id under each spelling of its path, so it
    // gets a single record. The device is part of the id because inode numbers are unique only
    // within one file system.
    if (::stat(path.c_str(), &st) != 0) return false;
    id = {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
    return true;
}

}  // namespace

FaultyFileSystem::FaultyFileSystem() : FaultyFileSystem(platform::HostFileSystem()) {}

// `previous_` is read before this object installs itself below; the other way round it would
// remember itself. Objects that overlap must be destroyed in reverse order of construction, or the
// destructor puts back the wrong table.
FaultyFileSystem::FaultyFileSystem(platform::FileSystem& base)
    : FileSystemProxy(base), previous_(&platform::CurrentFileSystem()) {
    platform::SetFileSystem(this);
}

FaultyFileSystem::~FaultyFileSystem() {
    platform::SetFileSystem(previous_ == &platform::HostFileSystem() ? nullptr : previous_);
    // The descriptors must last as long as the records, which know files by inode number: once one
    // is closed, a deleted file's number could pass to a new file.
    for (const auto& [file, fd] : keptOpen_) ::close(fd);
}

void FaultyFileSystem::FailWritesTo(const std::string& name, std::uint64_t bytesAllowed) {
    // A new budget replaces the one before and starts with nothing used. It is shared by every
    // handle whose name matches, and an empty name covers all files.
    writeBudget_ = Budget{true, Lower(name), bytesAllowed, 0};
}

void FaultyFileSystem::FailReadsFrom(const std::string& name, std::uint64_t bytesAllowed) {
    readBudget_ = Budget{true, Lower(name), bytesAllowed, 0};
}

void FaultyFileSystem::FailRenameTo(const std::string& name, int error) {
    // The key is the name renamed to, not the one renamed from. The entry stays in force for each
    // such rename until ClearFaults.
    renameFailures_[Lower(name)] = error;
}

void FaultyFileSystem::FailStatOf(const std::string& name, int error) {
    // The same map serves Stat, StatEntry, StatHandle, RealPath and the stats that come with a
    // listing.
    statFailures_[Lower(name)] = error;
}

void FaultyFileSystem::FailListingOf(const std::string& name, int error) {
    listingFailures_[Lower(name)] = error;
}

void FaultyFileSystem::FailLookupsFrom(std::uint64_t n, int error) {
    failFromLookup_ = n;
    // An error of 0 would read as success to the caller, so it is replaced.
    failLookupError_ = error == 0 ? EIO : error;
}

void FaultyFileSystem::FailOpenOf(const std::string& name, int error) {
    openFailures_[Lower(name)] = error;
}

void FaultyFileSystem::FailSyncOf(const std::string& name) {
    syncFailures_.push_back(Lower(name));
}

// With `n` = 3, calls 1 and 2 pass and each one from the third on fails. Calls are counted from
// the construction of this object, not from this point, and `n` = 0 plans nothing.
void FaultyFileSystem::FailChangingCallsFrom(std::uint64_t n, int error) {
    failFromCall_ = n;
    failFromError_ = error == 0 ? EIO : error;
    failOnlyOnce_ = false;
}

void FaultyFileSystem::FailChangingCallAt(std::uint64_t n, int error) {
    FailChangingCallsFrom(n, error);
    // Set after the call above, which clears it. With `n` = 3, call 3 fails and call 4 goes
    // through again.
    failOnlyOnce_ = true;
}

void FaultyFileSystem::FailReadingCallsFrom(std::uint64_t n, int error) {
    failFromRead_ = n;
    failReadError_ = error == 0 ? EIO : error;
}

void FaultyFileSystem::CutPowerAt(std::uint64_t n) {
    // The records are read from the host directly, past the table below, so over any other table
    // they would not describe the files the code under test works on.
    if (&base() != &platform::HostFileSystem()) {
        std::fprintf(stderr, "power cut: only over the host's file system\n");
        std::abort();
    }
    FailChangingCallsFrom(n, EIO);
    // The failing and the putting back share one number: ChangingCall restores the disk at call
    // `n`, and the plan above makes that call and the later ones fail.
    cutAt_ = n;
}

void FaultyFileSystem::CutPowerNow() {
    const std::lock_guard<std::mutex> hold(lock_);
    // Without an earlier CutPowerAt there is no planned cut to carry out, and a second cut has
    // nothing more to put back.
    if (cutAt_ == 0 || powerCut_) return;
    PutBackDisk();
    // The counter never goes back, so whatever number the next changing call gets is at least 1
    // and it fails.
    FailChangingCallsFrom(1, EIO);
}

// Only the plans go. The call counters, `faultMet_` and the open handles' names stay, so a number
// planned afterwards still counts the calls already made.
void FaultyFileSystem::ClearFaults() {
    writeBudget_ = Budget{};
    readBudget_ = Budget{};
    renameFailures_.clear();
    openFailures_.clear();
    syncFailures_.clear();
    statFailures_.clear();
    listingFailures_.clear();
    failFromCall_ = 0;
    failFromLookup_ = 0;
    failFromRead_ = 0;
    cutAt_ = 0;
}

// The caller holds `lock_`, as for ChangingCall and Lookup. A result other than 0 is the error to
// return before the table below is touched. Counting comes first, so the first call is number 1.
int FaultyFileSystem::ReadingCall() {
    ++readingCalls_;
    if (failFromRead_ != 0 && readingCalls_ >= failFromRead_) {
        faultMet_ = true;
        return failReadError_;
    }
    return 0;
}

int FaultyFileSystem::ChangingCall() {
    ++changingCalls_;
    if (failFromCall_ != 0 && changingCalls_ >= failFromCall_ &&
        (!failOnlyOnce_ || changingCalls_ == failFromCall_)) {
        faultMet_ = true;
        // The disk is put back before the caller returns the error, so the n-th change itself
        // never reaches the host. The equality and `powerCut_` keep later failing calls from doing
        // it again.
        if (changingCalls_ == cutAt_ && !powerCut_) PutBackDisk();
        return failFromError_;
    }
    return 0;
}

// `name` must already be in lower case, like the keys of `failures`. The planned count is tested
// before the name, so its error wins when both apply.
int FaultyFileSystem::Lookup(const std::string& name, const std::map<std::string, int>& failures) {
    ++lookups_;
    if (failFromLookup_ != 0 && lookups_ >= failFromLookup_) {
        faultMet_ = true;
        return failLookupError_;
    }
    auto failure = failures.find(name);
    if (failure != failures.end()) {
        faultMet_ = true;
        return failure->second;
    }
    return 0;
}

std::string FaultyFileSystem::NameOf(int handle) {
    // A handle that is closed or was not opened through this table gives an empty name, which no
    // budget for a named file matches.
    auto it = handleNames_.find(handle);
    return it == handleNames_.end() ? std::string() : it->second;
}

std::size_t FaultyFileSystem::Allowed(Budget& budget, int handle, std::size_t size, bool& covered,
                                      bool& stop) {
    stop = false;
    covered = budget.active && (budget.name.empty() || NameOf(handle) == budget.name);
    if (!covered) return size;
    // With 100 bytes allowed and 90 used, a request for 30 is cut to 10 and the next one stops.
    // The minimum guards the subtraction: Read lets go of the lock between asking and adding, so
    // threads reading together can push `used` past `allowed`.
    const std::uint64_t left = budget.allowed - std::min(budget.used, budget.allowed);
    // A request for zero bytes is let through even when the budget is spent.
    stop = left == 0 && size > 0;
    if (stop) faultMet_ = true;
    return static_cast<std::size_t>(std::min<std::uint64_t>(size, left));
}

// What reached the disk is taken from the host as it stands before the first change that
// could alter it: a directory with every regular file in it, whole.
void FaultyFileSystem::RecordDirectoryOf(const std::string& path) {
    RecordDirectory(platform::HostDirectoryOf(path));
}

void FaultyFileSystem::RecordDirectory(const std::string& directory) {
    FileId id;
    // The first record of a directory stands: a later change must not overwrite it with entries
    // that were never synced. After that only TakeDirectorySync replaces it.
    if (!Recording() || !IdOf(directory, id) || diskEntries_.count(id) != 0) return;
    DiskDirectory& disk = diskEntries_[id];
    disk.path = directory;
    for (const auto& [name, file] : RegularFilesIn(directory)) {
        disk.entries[name] = file;
        // A file already known, say one renamed in from another recorded directory, keeps the
        // bytes recorded for it. Reading it now would count unsynced writes as on the disk.
        if (diskBytes_.count(file) == 0) Keep(file, OpenForRecord(directory + "/" + name), true);
    }
}

void FaultyFileSystem::Keep(const FileId& file, int fd, bool takeBytes) {
    // Keep takes over `fd`. If the file already has a descriptor, the new one is closed and the
    // older one is used for the reading below.
    if (!keptOpen_.emplace(file, fd).second) {
        ::close(fd);
        fd = keptOpen_[file];
    }
    if (takeBytes) diskBytes_[file] = ReadAll(fd, "a file");
}

// A file this open made holds nothing on the disk until it is synced.
void FaultyFileSystem::RecordNewFile(int handle) {
    if (!Recording()) return;
    struct stat st;
    if (::fstat(handle, &st) != 0) CannotRecord("a new file");
    const FileId file{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
    // An existing file was recorded with its directory before the open, so this inserts nothing
    // and its old bytes stand even if the open has just emptied it. Only a file not seen before
    // starts out empty.
    if (diskBytes_.emplace(file, std::string()).second) {
        // Opened anew for reading: the handle itself may be open for writing only.
        const std::string again = "/proc/self/fd/" + std::to_string(handle);
        const int fd = ::open(again.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) CannotRecord(again);
        Keep(file, fd, false);
    }
    // Set for known files too, since TakeSync finds the file through this map. Handles opened for
    // reading are not in it, so syncing one changes no record.
    writtenHandles_[handle] = file;
}

void FaultyFileSystem::TakeSync(int handle) {
    auto written = writtenHandles_.find(handle);
    if (!Recording() || written == writtenHandles_.end()) return;
    // The sync takes in the whole file as it is now, including what other handles wrote. It is
    // read through the kept descriptor because the handle may be open for writing only.
    diskBytes_[written->second] = ReadAll(keptOpen_.at(written->second), "a synced file");
}

void FaultyFileSystem::TakeDirectorySync(const std::string& directory) {
    FileId id;
    if (!Recording() || !IdOf(directory, id)) return;
    DiskDirectory& disk = diskEntries_[id];
    disk.path = directory;
    // Refilling from nothing drops names that were deleted or renamed away. The bytes of known
    // files are left alone: a new file whose directory was synced but which was not synced itself
    // comes back after a cut with its name and no content.
    disk.entries.clear();
    for (const auto& [name, file] : RegularFilesIn(directory)) {
        disk.entries[name] = file;
        // A file that came in some other way than through this table (none should) is
        // taken as it is.
        if (diskBytes_.count(file) == 0) Keep(file, OpenForRecord(directory + "/" + name), true);
    }
}

// Every directory a change touched gets back the entries it had on the disk, and each of
// them the bytes its file had there.
void FaultyFileSystem::PutBackDisk() {
    powerCut_ = true;
    faultMet_ = true;
    for (const auto& [id, disk] : diskEntries_) {
        const auto now = RegularFilesIn(disk.path);
        for (const auto& [name, file] : now) {
            auto kept = disk.entries.find(name);
            // Suppose a new file was renamed over "users.dat" and the directory not synced. The
            // name now leads to another file than the record says, so it is unlinked here and
            // written again below with the old bytes. Writing in place would instead change the
            // new file under any other name it has.
            if (kept == disk.entries.end() || kept->second != file)
                ::unlink((disk.path + "/" + name).c_str());
        }
        for (const auto& [name, file] : disk.entries) {
            const std::string path = disk.path + "/" + name;
            const std::string& bytes = diskBytes_[file];
            auto present = now.find(name);
            // A file that is still the recorded one with the recorded bytes is not rewritten, so
            // it keeps its date. `now` dates from before the unlinking, but the names removed
            // above fail the test on the file's id.
            if (present != now.end() && present->second == file &&
                ReadAll(keptOpen_.at(file), path) == bytes)
                continue;
            WritePath(path, bytes);
        }
    }
}

int FaultyFileSystem::Open(const std::string& path, platform::RawOpen how, int& handle) {
    return OpenCounted(path, how, true, handle);
}

// The base table's own no-follow open, counted and failed as any open is: the code under
// test meets a link at the last component as it would on the disk.
int FaultyFileSystem::OpenNoFollow(const std::string& path, platform::RawOpen how, int& handle) {
    return OpenCounted(path, how, false, handle);
}

int FaultyFileSystem::OpenCounted(const std::string& path, platform::RawOpen how, bool follow,
                                  int& handle) {
    std::string name = LastName(path);
    {
        const std::lock_guard<std::mutex> hold(lock_);
        // Failures by name come before the counting, so an open refused here takes no number from
        // either counter.
        auto failure = openFailures_.find(name);
        if (failure != openFailures_.end()) {
            faultMet_ = true;
            return failure->second;
        }
        if (MayChange(how)) {
            if (int error = ChangingCall()) return error;
            // This has to come before the real open, which may create or empty the file and so
            // alter what the record should hold.
            RecordDirectoryOf(path);
        } else if (int error = ReadingCall()) {
            return error;
        }
    }
    int error = follow ? base().Open(path, how, handle) : base().OpenNoFollow(path, how, handle);
    if (error != 0) return error;
    const std::lock_guard<std::mutex> hold(lock_);
    // The host hands out closed numbers again, so the name is assigned anew for each open. Close
    // removes it.
    handleNames_[handle] = name;
    if (MayChange(how)) RecordNewFile(handle);
    return 0;
}

int FaultyFileSystem::Read(int handle, void* buffer, std::size_t size, std::size_t& got) {
    got = 0;
    std::size_t allowed;
    bool covered;
    {
        const std::lock_guard<std::mutex> hold(lock_);
        if (int error = ReadingCall()) return error;
        bool stop;
        allowed = Allowed(readBudget_, handle, size, covered, stop);
        if (stop) return EIO;
    }
    // Only the allowed part is asked for, so a read that crosses the budget comes back short and
    // the one after it fails.
    int error = base().Read(handle, buffer, allowed, got);
    if (covered) {
        const std::lock_guard<std::mutex> hold(lock_);
        readBudget_.used += got;
    }
    return error;
}

int FaultyFileSystem::Write(int handle, const void* buffer, std::size_t size, std::size_t& put) {
    put = 0;
    // Held across the real write, unlike in Read, so a power cut met on another thread cannot fall
    // between the counting of this write and its reaching the host.
    const std::lock_guard<std::mutex> hold(lock_);
    if (int error = ChangingCall()) return error;
    bool covered, stop;
    const std::size_t allowed = Allowed(writeBudget_, handle, size, covered, stop);
    if (stop) return ENOSPC;
    int error = base().Write(handle, buffer, allowed, put);
    // What was really written is charged, not what was asked for, so a short or failed write uses
    // up no more than it put.
    if (covered) writeBudget_.used += put;
    return error;
}

int FaultyFileSystem::Truncate(int handle, std::uint64_t length) {
    {
        const std::lock_guard<std::mutex> hold(lock_);
        // Nothing is recorded here, because opening the file for writing already recorded it.
        if (int error = ChangingCall()) return error;
    }
    return base().Truncate(handle, length);
}

int FaultyFileSystem::Sync(int handle) {
    const std::lock_guard<std::mutex> hold(lock_);
    if (int error = ChangingCall()) return error;
    if (Contains(syncFailures_, NameOf(handle))) {
        faultMet_ = true;
        return EIO;
    }
    int error = base().Sync(handle);
    // Only a successful sync moves the recorded bytes forward. The lock is still held, so no Write
    // through this table can slip in between the sync and the reading of the file.
    if (error == 0) TakeSync(handle);
    return error;
}

int FaultyFileSystem::SetMode(int handle, unsigned mode) {
    {
        const std::lock_guard<std::mutex> hold(lock_);
        if (int error = ChangingCall()) return error;
    }
    return base().SetMode(handle, mode);
}

int FaultyFileSystem::Close(int handle) {
    {
        // The handle is forgotten before it is really closed: once closed, its number may go to an
        // open on another thread, whose name a later erase would remove. Closing is not counted,
        // so no plan makes it fail.
        const std::lock_guard<std::mutex> hold(lock_);
        handleNames_.erase(handle);
        writtenHandles_.erase(handle);
    }
    return base().Close(handle);
}

int FaultyFileSystem::Stat(const std::string& path, platform::RawStat& out) {
    // Cleared first, so that a planned failure leaves blank values and not those of an earlier
    // call.
    out = platform::RawStat{};
    {
        const std::lock_guard<std::mutex> hold(lock_);
        if (int error = Lookup(LastName(path), statFailures_)) return error;
    }
    return base().Stat(path, out);
}

int FaultyFileSystem::StatEntry(const std::string& path, platform::RawStat& out) {
    out = platform::RawStat{};
    {
        const std::lock_guard<std::mutex> hold(lock_);
        if (int error = Lookup(LastName(path), statFailures_)) return error;
    }
    return base().StatEntry(path, out);
}

int FaultyFileSystem::Unlink(const std::string& path) {
    {
        const std::lock_guard<std::mutex> hold(lock_);
        if (int error = ChangingCall()) return error;
        // Taken while the name still exists; after the unlink the record would lack the file, and
        // a cut could not bring it back.
        RecordDirectoryOf(path);
    }
    return base().Unlink(path);
}

int FaultyFileSystem::Rename(const std::string& from, const std::string& to) {
    {
        const std::lock_guard<std::mutex> hold(lock_);
        if (int error = ChangingCall()) return error;
        // Tested after the counting, unlike in OpenCounted, so a rename refused by name still
        // takes a number.
        auto failure = renameFailures_.find(LastName(to));
        if (failure != renameFailures_.end()) {
            faultMet_ = true;
            return failure->second;
        }
        // A rename alters the directory it leaves and the one it enters. When they are the same,
        // the second call finds the record there and does nothing.
        RecordDirectoryOf(from);
        RecordDirectoryOf(to);
    }
    return base().Rename(from, to);
}

int FaultyFileSystem::SyncDirectory(const std::string& path) {
    const std::lock_guard<std::mutex> hold(lock_);
    if (int error = ChangingCall()) return error;
    if (Contains(syncFailures_, LastName(path))) return EIO;
    int error = base().SyncDirectory(path);
    // An empty path stands for the current directory, which the host's calls know only as ".".
    if (error == 0) TakeDirectorySync(path.empty() ? "." : path);
    return error;
}

int FaultyFileSystem::ListDirectory(const std::string& path, std::vector<std::string>& names) {
    names.clear();
    {
        const std::lock_guard<std::mutex> hold(lock_);
        if (int error = Lookup(LastName(path), listingFailures_)) return error;
    }
    return base().ListDirectory(path, names);
}

int FaultyFileSystem::ListDirectoryWithStats(const std::string& path,
                                             std::vector<platform::RawDirectoryEntry>& entries) {
    entries.clear();
    {
        const std::lock_guard<std::mutex> hold(lock_);
        if (int error = Lookup(LastName(path), listingFailures_)) return error;
    }
    if (int error = base().ListDirectoryWithStats(path, entries)) return error;
    // Each stat counts as a look-up of its own, as when it is asked for by name.
    const std::lock_guard<std::mutex> hold(lock_);
    for (platform::RawDirectoryEntry& entry : entries) {
        // Names that begin with a dot neither take a number nor fail.
        if (entry.name.empty() || entry.name[0] == '.') continue;
        // If the listing was look-up 5 and holds two plain names, they are 6 and 7. With failures
        // planned from 7, the listing still succeeds and only the second entry carries the error.
        if (int error = Lookup(Lower(entry.name), statFailures_)) {
            entry.stat = platform::RawStat{};
            entry.statError = error;
        }
    }
    return 0;
}

int FaultyFileSystem::StatHandle(int handle, platform::RawStat& out) {
    out = platform::RawStat{};
    {
        const std::lock_guard<std::mutex> hold(lock_);
        // The name is the one the file was opened under, so a rename since then does not change
        // which failure applies.
        if (int error = Lookup(NameOf(handle), statFailures_)) return error;
    }
    return base().StatHandle(handle, out);
}

int FaultyFileSystem::RealPath(const std::string& path, std::string& out) {
    {
        const std::lock_guard<std::mutex> hold(lock_);
        if (int error = Lookup(LastName(path), statFailures_)) return error;
    }
    return base().RealPath(path, out);
}

int FaultyFileSystem::SetOwner(int handle, unsigned owner, unsigned group) {
    {
        const std::lock_guard<std::mutex> hold(lock_);
        // Changes of owner, date and mode take numbers in the same count as writes and renames, so
        // a loop over `n` stops at each of them too.
        if (int error = ChangingCall()) return error;
    }
    return base().SetOwner(handle, owner, group);
}

int FaultyFileSystem::SetModifiedNow(int handle) {
    {
        const std::lock_guard<std::mutex> hold(lock_);
        if (int error = ChangingCall()) return error;
    }
    return base().SetModifiedNow(handle);
}

}  // namespace pellmere::testing
