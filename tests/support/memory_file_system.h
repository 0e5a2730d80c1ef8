// SPDX-License-Identifier: MIT
// A file system held wholly in memory, for fuzz targets and tests that must not touch the
// disk: files are byte vectors and directories are names. Faults are planned on a
// FaultyFileSystem put over it.
#pragma once

#include <cerrno>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/vfs.h"

namespace pellmere::testing {

// Installs itself as the current file system for its lifetime (and puts the previous one
// back at the end). Paths are host paths: "" and "." are the current directory, which
// always exists, as does "/"; "a/./b//" is "a/b".
class MemoryFileSystem : public platform::FileSystem {
  public:
    // No file grows past this, and all files together hold no more: a write beyond it
    // fails with ENOSPC, as on a full disk (a fuzzed seek must not exhaust the memory).
    static constexpr std::uint64_t kDefaultCapacity = 64u << 20;

    MemoryFileSystem();
    ~MemoryFileSystem() override;
    MemoryFileSystem(const MemoryFileSystem&) = delete;
    MemoryFileSystem& operator=(const MemoryFileSystem&) = delete;

    // Set-up and inspection, outside the table's operations.
    void MakeDirectory(const std::string& path);  // with its parents
    void PutFile(const std::string& path, const std::string& bytes, unsigned mode = 0644);
    void PutFile(const std::string& path, const std::uint8_t* bytes, std::size_t size,
                 unsigned mode = 0644);
    bool HasFile(const std::string& path) const;
    std::string FileBytes(const std::string& path) const;  // empty when missing
    // Every file's path, sorted.
    std::vector<std::string> FilePaths() const;
    std::size_t openHandles() const { return handles_.size() + locks_.size(); }

    // The last-write time that writes give a file (seconds since 1970).
    void SetTime(std::int64_t seconds) { now_ = seconds; }
    void SetCapacity(std::uint64_t bytes) { capacity_ = bytes; }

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
    int Unlink(const std::string& path) override;
    int Rename(const std::string& from, const std::string& to) override;
    int SyncDirectory(const std::string& path) override;
    int ListDirectory(const std::string& path, std::vector<std::string>& names) override;
    int StatHandle(int handle, platform::RawStat& out) override;
    // Paths here lead nowhere else: the final path is the path itself, made plain.
    int RealPath(const std::string& path, std::string& out) override;
    int SetOwner(int handle, unsigned owner, unsigned group) override;
    int SetModifiedNow(int handle) override;
    int LockFile(const std::string& path, bool forWriting, int& handle, long& holder) override;
    bool IsSuperuser() override { return false; }
    // There are no links here: an entry is always the file itself.
    int StatEntry(const std::string& path, platform::RawStat& out) override;
    int OpenNoFollow(const std::string& path, platform::RawOpen how, int& handle) override;
    // Nothing here needs to reach a disk.
    int StartWriteBack(int) override { return 0; }
    void StartFlush(int) override {}
    int ListDirectoryWithStats(const std::string& path,
                               std::vector<platform::RawDirectoryEntry>& entries) override;
    bool ServesSeveralThreads() override { return false; }

  private:
    struct Node {
        std::vector<std::uint8_t> bytes;
        unsigned mode = 0644;
        std::int64_t mtime = 0;
    };
    struct Handle {
        std::shared_ptr<Node> node;  // an unlinked file lives on while it is open
        std::uint64_t position = 0;
        bool canRead = false;
        bool canWrite = false;
        bool append = false;
    };

    static std::string Normal(const std::string& path);
    static std::string Parent(const std::string& normal);
    bool IsDirectory(const std::string& normal) const;
    Handle* Find(int handle);
    // Makes `node` hold `length` bytes (new ones zero); ENOSPC when the named files
    // together would pass the capacity.
    int Grow(Node& node, std::uint64_t length);

    platform::FileSystem* previous_;
    std::map<std::string, std::shared_ptr<Node>> files_;
    std::set<std::string> directories_;
    std::map<int, Handle> handles_;
    std::map<int, std::string> locks_;  // lock files by handle
    int nextHandle_ = 3;
    std::int64_t now_ = 1798113600;  // 22 December 2026, 12:00 UTC
    std::uint64_t capacity_ = kDefaultCapacity;
};

}  // namespace pellmere::testing
