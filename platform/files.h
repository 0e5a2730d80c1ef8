// The DOS file services: names resolved as DOS resolves them (any case, drive letters,
// "\" separators), the read-only attribute, plain handles with a position, and the
// crash-safe replacement of a data file by its newly written temporary file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/status.h"
#include "platform/vfs.h"

namespace pellmere::platform {

enum class OpenMode {
    kRead,                // existing file, for reading
    kReadWrite,           // existing file, for reading and writing
    kReadWriteCreate,     // reading and writing; created if missing, never emptied
    kCreateOrEmpty,       // reading and writing; created, or emptied if it exists
    kWriteCreateOrEmpty,  // writing only; created, or emptied if it exists
    kAppend,              // writing at the end; created if missing
};

// Where a DOS name leads on the host.
struct HostPath {
    std::string path;     // the host path to use (an existing entry's real name, or the new name)
    bool exists = false;  // an entry of that name (of any case) exists
};

// Maps a DOS name to the host: "\" and "/" separate components, "X:" takes the drive's
// directory from PELLMERE_DRIVE_X, each component matches an existing entry of any case
// (exact match first, then the first case-insensitive match in byte order). A name that
// matches nothing keeps its spelling (lower case under PELLMERE_NAME_CASE=lower).
// Fails with ENOENT for a drive that is not mapped.
[[nodiscard]] DosStatus ResolveDosName(std::string_view dosName, HostPath& out);

// The DOS read-only attribute: no write bit for anyone.
bool IsReadOnlyMode(unsigned mode);

class DosFile {
  public:
    DosFile() = default;
    DosFile(const DosFile&) = delete;
    DosFile& operator=(const DosFile&) = delete;
    DosFile(DosFile&& other) noexcept;
    DosFile& operator=(DosFile&& other) noexcept;
    ~DosFile();  // closes an open file, ignoring the result

    // Opens `dosName`. A read-only file cannot be opened for writing, also by root. Only a
    // regular file opens: a directory fails with EISDIR, a FIFO or a device with
    // kNotRegularFile (never waiting for a writer).
    [[nodiscard]] static DosStatus Open(std::string_view dosName, OpenMode mode, DosFile& out);
    // Opens the host path `hostPath` as it stands (no DOS name look-up), for the platform's
    // own files; `dosName` is the name messages give. A regular file, or a character device
    // when `allowDevice` (the null device of a dry run).
    [[nodiscard]] static DosStatus OpenHost(const std::string& hostPath, std::string_view dosName,
                                            RawOpen how, DosFile& out, bool allowDevice = false);

    // Reads until `size` bytes or the end of the file: `got` < `size` with an ok status
    // means the end was reached; a failure is never reported as the end.
    [[nodiscard]] DosStatus Read(void* buffer, std::size_t size, std::size_t& got);
    // Writes all `size` bytes; a short write (disk full) is a failure, `put` says how many.
    [[nodiscard]] DosStatus Write(const void* buffer, std::size_t size, std::size_t& put);
    [[nodiscard]] DosStatus WriteAll(const void* buffer, std::size_t size);
    [[nodiscard]] DosStatus Seek(std::uint64_t offset);
    [[nodiscard]] DosStatus Size(std::uint64_t& size);
    [[nodiscard]] DosStatus Truncate(std::uint64_t length);
    [[nodiscard]] DosStatus Sync();
    [[nodiscard]] DosStatus SetMode(unsigned mode);
    [[nodiscard]] DosStatus SetOwner(unsigned owner, unsigned group);
    [[nodiscard]] DosStatus SetModifiedNow();
    [[nodiscard]] DosStatus Stat(RawStat& out);
    // A failed close of a written file is an error: the data may not have reached the disk.
    [[nodiscard]] DosStatus Close();
    // Starts the write-out of what the file holds to the disk, without waiting for it, so
    // that a Sync later has little left to wait for.
    [[nodiscard]] DosStatus StartWriteBack();
    // From now on the write-out is started, and a flush on the file system's helper thread
    // asked for, after every `bytes` written. For a file that is written whole and then
    // flushed; 0 turns it off.
    void StartWriteBackEvery(std::uint64_t bytes) { writeBackStep_ = bytes; }

    std::uint64_t Tell() const { return position_; }
    bool isOpen() const { return handle_ >= 0; }
    const std::string& dosName() const { return dosName_; }
    const std::string& hostPath() const { return hostPath_; }

  private:
    int handle_ = -1;
    std::uint64_t position_ = 0;
    std::uint64_t writeBackStep_ = 0;   // 0: the write-out is left to the system
    std::uint64_t notWrittenBack_ = 0;  // bytes written since it was last started
    std::string dosName_;
    std::string hostPath_;
};

// Facts about an existing name; `exists` false when nothing matches it.
[[nodiscard]] DosStatus StatDosName(std::string_view dosName, RawStat& out);

// Deletes a file; a read-only file cannot be deleted.
[[nodiscard]] DosStatus DeleteFile(std::string_view dosName);

// Deletes a file that may not exist; only a real failure is reported.
[[nodiscard]] DosStatus DeleteIfPresent(std::string_view dosName);

}  // namespace pellmere::platform
