// A file system for tests that fails chosen operations and passes everything else on to
// the host's.
#include "tests/support/faulty_file_system.h"

#include <errno.h>

#include <algorithm>

namespace pellmere::testing {
namespace {

std::string Lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// The last component of a host path, in lower case ("a/b/" gives "b").
std::string LastName(const std::string& path) {
    std::size_t end = path.size();
    while (end > 1 && path[end - 1] == '/') --end;
    std::size_t slash = path.rfind('/', end - 1);
    std::size_t start = slash == std::string::npos ? 0 : slash + 1;
    return Lower(path.substr(start, end - start));
}

bool Contains(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

bool MayChange(platform::RawOpen how) {
    return how != platform::RawOpen::kRead;
}

}  // namespace

FaultyFileSystem::FaultyFileSystem()
    : host_(platform::HostFileSystem()), previous_(&platform::CurrentFileSystem()) {
    platform::SetFileSystem(this);
}

FaultyFileSystem::~FaultyFileSystem() {
    platform::SetFileSystem(previous_ == &host_ ? nullptr : previous_);
}

void FaultyFileSystem::FailWritesTo(const std::string& name, std::uint64_t bytesAllowed) {
    writeBudget_ = Budget{true, Lower(name), bytesAllowed, 0};
}

void FaultyFileSystem::FailReadsFrom(const std::string& name, std::uint64_t bytesAllowed) {
    readBudget_ = Budget{true, Lower(name), bytesAllowed, 0};
}

void FaultyFileSystem::FailRenameTo(const std::string& name, int error) {
    renameFailures_[Lower(name)] = error;
}

void FaultyFileSystem::FailStatOf(const std::string& name, int error) {
    statFailures_[Lower(name)] = error;
}

void FaultyFileSystem::FailListingOf(const std::string& name, int error) {
    listingFailures_[Lower(name)] = error;
}

void FaultyFileSystem::FailLookupsFrom(std::uint64_t n, int error) {
    failFromLookup_ = n;
    failLookupError_ = error == 0 ? EIO : error;
}

void FaultyFileSystem::FailOpenOf(const std::string& name, int error) {
    openFailures_[Lower(name)] = error;
}

void FaultyFileSystem::FailSyncOf(const std::string& name) {
    syncFailures_.push_back(Lower(name));
}

void FaultyFileSystem::FailChangingCallsFrom(std::uint64_t n, int error) {
    failFromCall_ = n;
    failFromError_ = error == 0 ? EIO : error;
    failOnlyOnce_ = false;
}

void FaultyFileSystem::FailChangingCallAt(std::uint64_t n, int error) {
    FailChangingCallsFrom(n, error);
    failOnlyOnce_ = true;
}

void FaultyFileSystem::FailReadingCallsFrom(std::uint64_t n, int error) {
    failFromRead_ = n;
    failReadError_ = error == 0 ? EIO : error;
}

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
}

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
        return failFromError_;
    }
    return 0;
}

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

std::string FaultyFileSystem::NameOf(int handle) const {
    auto it = handleNames_.find(handle);
    return it == handleNames_.end() ? std::string() : it->second;
}

int FaultyFileSystem::Open(const std::string& path, platform::RawOpen how, int& handle) {
    std::string name = LastName(path);
    auto failure = openFailures_.find(name);
    if (failure != openFailures_.end()) return failure->second;
    if (MayChange(how)) {
        if (int error = ChangingCall()) return error;
    } else if (int error = ReadingCall()) {
        return error;
    }
    int error = host_.Open(path, how, handle);
    if (error == 0) handleNames_[handle] = name;
    return error;
}

int FaultyFileSystem::Read(int handle, void* buffer, std::size_t size, std::size_t& got) {
    got = 0;
    if (int error = ReadingCall()) return error;
    if (!readBudget_.active || NameOf(handle) != readBudget_.name)
        return host_.Read(handle, buffer, size, got);
    std::uint64_t left = readBudget_.allowed - std::min(readBudget_.used, readBudget_.allowed);
    if (left == 0 && size > 0) return EIO;
    int error = host_.Read(handle, buffer,
                           static_cast<std::size_t>(std::min<std::uint64_t>(size, left)), got);
    readBudget_.used += got;
    return error;
}

int FaultyFileSystem::Write(int handle, const void* buffer, std::size_t size, std::size_t& put) {
    put = 0;
    if (int error = ChangingCall()) return error;
    if (!writeBudget_.active || NameOf(handle) != writeBudget_.name)
        return host_.Write(handle, buffer, size, put);
    std::uint64_t left = writeBudget_.allowed - std::min(writeBudget_.used, writeBudget_.allowed);
    if (left == 0 && size > 0) return ENOSPC;
    int error = host_.Write(handle, buffer,
                            static_cast<std::size_t>(std::min<std::uint64_t>(size, left)), put);
    writeBudget_.used += put;
    return error;
}

int FaultyFileSystem::Seek(int handle, std::uint64_t offset) {
    return host_.Seek(handle, offset);
}

int FaultyFileSystem::SeekEnd(int handle, std::uint64_t& offset) {
    return host_.SeekEnd(handle, offset);
}

int FaultyFileSystem::Truncate(int handle, std::uint64_t length) {
    if (int error = ChangingCall()) return error;
    return host_.Truncate(handle, length);
}

int FaultyFileSystem::Sync(int handle) {
    if (int error = ChangingCall()) return error;
    if (Contains(syncFailures_, NameOf(handle))) return EIO;
    return host_.Sync(handle);
}

int FaultyFileSystem::SetMode(int handle, unsigned mode) {
    if (int error = ChangingCall()) return error;
    return host_.SetMode(handle, mode);
}

int FaultyFileSystem::Close(int handle) {
    handleNames_.erase(handle);
    return host_.Close(handle);
}

int FaultyFileSystem::Stat(const std::string& path, platform::RawStat& out) {
    out = platform::RawStat{};
    if (int error = Lookup(LastName(path), statFailures_)) return error;
    return host_.Stat(path, out);
}

int FaultyFileSystem::StatEntry(const std::string& path, platform::RawStat& out) {
    out = platform::RawStat{};
    if (int error = Lookup(LastName(path), statFailures_)) return error;
    return host_.StatEntry(path, out);
}

int FaultyFileSystem::Unlink(const std::string& path) {
    if (int error = ChangingCall()) return error;
    return host_.Unlink(path);
}

int FaultyFileSystem::Rename(const std::string& from, const std::string& to) {
    if (int error = ChangingCall()) return error;
    auto failure = renameFailures_.find(LastName(to));
    if (failure != renameFailures_.end()) return failure->second;
    return host_.Rename(from, to);
}

int FaultyFileSystem::SyncDirectory(const std::string& path) {
    if (int error = ChangingCall()) return error;
    if (Contains(syncFailures_, LastName(path))) return EIO;
    return host_.SyncDirectory(path);
}

int FaultyFileSystem::ListDirectory(const std::string& path, std::vector<std::string>& names) {
    names.clear();
    if (int error = Lookup(LastName(path), listingFailures_)) return error;
    return host_.ListDirectory(path, names);
}

int FaultyFileSystem::StatHandle(int handle, platform::RawStat& out) {
    out = platform::RawStat{};
    if (int error = Lookup(NameOf(handle), statFailures_)) return error;
    return host_.StatHandle(handle, out);
}

int FaultyFileSystem::RealPath(const std::string& path, std::string& out) {
    if (int error = Lookup(LastName(path), statFailures_)) return error;
    return host_.RealPath(path, out);
}

int FaultyFileSystem::SetOwner(int handle, unsigned owner, unsigned group) {
    if (int error = ChangingCall()) return error;
    return host_.SetOwner(handle, owner, group);
}

int FaultyFileSystem::SetModifiedNow(int handle) {
    if (int error = ChangingCall()) return error;
    return host_.SetModifiedNow(handle);
}

int FaultyFileSystem::LockDirectory(const std::string& path, int& handle) {
    return host_.LockDirectory(path, handle);
}

int FaultyFileSystem::LockFile(const std::string& path, bool forWriting, int& handle,
                               long& holder) {
    return host_.LockFile(path, forWriting, handle, holder);
}

// Changes nothing on the disk that a crash could show, so it is no changing call; the
// handles are the host's, so the write-out starts as in a run.
int FaultyFileSystem::StartWriteBack(int handle) {
    return host_.StartWriteBack(handle);
}

bool FaultyFileSystem::IsSuperuser() {
    return host_.IsSuperuser();
}

}  // namespace pellmere::testing
