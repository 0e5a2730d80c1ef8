// SPDX-License-Identifier: MIT
// A file system table that hands every operation to the table below it, for tables that
// change only a few operations (the overlay, the tables tests put in place).
#pragma once

#include "platform/vfs.h"

namespace pellmere::platform {

// Handles are the base table's own: a table derived from this one that gives out handles
// of its own numbering overrides every operation that takes one.
class FileSystemProxy : public FileSystem {
  public:
    // The proxy holds a reference to the base and does not own it, so the base must outlive the
    // proxy. Each override passes its arguments on unchanged and returns what the base returns, so
    // results and filled-in out parameters are the base's.
    explicit FileSystemProxy(FileSystem& base) : base_(base) {}

    // Open, OpenNoFollow and LockFile are the three calls that give out a handle, and each goes to
    // the base separately. A derived table that overrides just Open does not see what comes
    // through the other two.
    int Open(const std::string& path, RawOpen how, int& handle) override {
        return base_.Open(path, how, handle);
    }
    int Read(int handle, void* buffer, std::size_t size, std::size_t& got) override {
        return base_.Read(handle, buffer, size, got);
    }
    int Write(int handle, const void* buffer, std::size_t size, std::size_t& put) override {
        return base_.Write(handle, buffer, size, put);
    }
    int Seek(int handle, std::uint64_t offset) override { return base_.Seek(handle, offset); }
    int SeekEnd(int handle, std::uint64_t& offset) override {
        return base_.SeekEnd(handle, offset);
    }
    int Truncate(int handle, std::uint64_t length) override {
        return base_.Truncate(handle, length);
    }
    int Sync(int handle) override { return base_.Sync(handle); }
    int SetMode(int handle, unsigned mode) override { return base_.SetMode(handle, mode); }
    int Close(int handle) override { return base_.Close(handle); }
    int Stat(const std::string& path, RawStat& out) override { return base_.Stat(path, out); }
    int Unlink(const std::string& path) override { return base_.Unlink(path); }
    int Rename(const std::string& from, const std::string& to) override {
        return base_.Rename(from, to);
    }
    int SyncDirectory(const std::string& path) override { return base_.SyncDirectory(path); }
    int ListDirectory(const std::string& path, std::vector<std::string>& names) override {
        return base_.ListDirectory(path, names);
    }
    int StatHandle(int handle, RawStat& out) override { return base_.StatHandle(handle, out); }
    int RealPath(const std::string& path, std::string& out) override {
        return base_.RealPath(path, out);
    }
    int SetOwner(int handle, unsigned owner, unsigned group) override {
        return base_.SetOwner(handle, owner, group);
    }
    int SetModifiedNow(int handle) override { return base_.SetModifiedNow(handle); }
    int LockFile(const std::string& path, bool forWriting, int& handle, long& holder) override {
        return base_.LockFile(path, forWriting, handle, holder);
    }
    bool IsSuperuser() override { return base_.IsSuperuser(); }
    int StartWriteBack(int handle) override { return base_.StartWriteBack(handle); }
    void StartFlush(int handle) override { base_.StartFlush(handle); }
    // This goes straight to the base's combined listing, not through this object's ListDirectory,
    // Stat or StatEntry. A derived table that hides names or alters stats there has to override
    // this one too, or the two views of a directory disagree.
    int ListDirectoryWithStats(const std::string& path,
                               std::vector<RawDirectoryEntry>& entries) override {
        return base_.ListDirectoryWithStats(path, entries);
    }
    bool ServesSeveralThreads() override { return base_.ServesSeveralThreads(); }
    int StatEntry(const std::string& path, RawStat& out) override {
        return base_.StatEntry(path, out);
    }
    int OpenNoFollow(const std::string& path, RawOpen how, int& handle) override {
        return base_.OpenNoFollow(path, how, handle);
    }

  protected:
    // Lets an override in a derived table run the unchanged operation on the table below, before
    // or after its own work.
    FileSystem& base() { return base_; }

  private:
    // A reference cannot be bound again, so the table below stays the same for the proxy's whole
    // life, and the proxy cannot be copy-assigned.
    FileSystem& base_;
};

}  // namespace pellmere::platform
