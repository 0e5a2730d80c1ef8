// SPDX-License-Identifier: MIT
// The DOS file services: names resolved as DOS resolves them (any case, drive letters,
// "\" separators), the read-only attribute and plain handles with a position. A data file
// is replaced crash-safely through the unit of replacement (platform/file_set.h).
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

// The host directory that drive `letter` (either case) is mapped to by PELLMERE_DRIVE_X;
// null when it is not mapped (unset or empty).
const char* MappedDriveRoot(char letter);

// Where a DOS name leads on the host.
struct HostPath {
    std::string path;     // the host path to use (an existing entry's real name, or the new name)
    bool exists = false;  // an entry of that name (of any case) exists
    // The last component is a symbolic link that was judged and may be followed: `path`
    // is then the real path of the file (or directory) it leads to.
    bool followedLink = false;
};

// Maps a DOS name to the host: "\" and "/" separate components, "X:" takes the drive's
// directory from PELLMERE_DRIVE_X, each component matches an existing entry of any case
// (exact match first, then the first case-insensitive match in byte order). A name that
// matches nothing keeps its spelling (lower case under PELLMERE_NAME_CASE=lower).
// "." components drop out, and ".." goes up one, never above the root of its drive (the
// drive's directory, or the host's root for "\" without drive C) or the board's home (the
// current directory) for a name without a drive, as DOS does.
// Nothing may lead outside the board, that is outside the home and every mapped drive
// (compared by their real paths): a result there, also through a directory that is a
// symbolic link, fails with kOutsideBoard. A last component that is a symbolic link to a
// file is followed only when the link belongs to root or to the file's owner and the file
// lies inside the board, else kLinkOutsideBoard; a link that leads nowhere is ENOENT.
// Fails with kDriveNotMapped for a drive that is not mapped, EINVAL for a name holding NUL.
[[nodiscard]] DosStatus ResolveDosName(std::string_view dosName, HostPath& out);
// The same, but a symbolic link at the last component is the entry itself, neither judged
// nor followed (`isLink` says so): for a name that is replaced by a rename, which takes
// the link's place and never writes through it.
[[nodiscard]] DosStatus ResolveDosEntry(std::string_view dosName, HostPath& out, bool& isLink);

// Judges a symbolic link at `linkPath` whose owner is `linkOwner`, leading to a regular
// file owned by `targetOwner`: `target` becomes the file's real path when the link may be
// followed; kLinkOutsideBoard when it may not. `dosName` names the file in the status.
[[nodiscard]] DosStatus JudgeFileLink(const std::string& linkPath, unsigned linkOwner,
                                      unsigned targetOwner, std::string_view dosName,
                                      std::string& target);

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
    // kNotRegularFile (never waiting for a writer). The file the name was resolved to is
    // opened without following a link at its last component, so that a link put there
    // after the name was judged is refused (ELOOP).
    [[nodiscard]] static DosStatus Open(std::string_view dosName, OpenMode mode, DosFile& out);
    // Opens the host path `hostPath` as it stands (no DOS name look-up), for the platform's
    // own files; `dosName` is the name messages give. A regular file only.
    [[nodiscard]] static DosStatus OpenHost(const std::string& hostPath, std::string_view dosName,
                                            RawOpen how, DosFile& out);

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
    [[nodiscard]] static DosStatus OpenPath(const std::string& hostPath, std::string_view dosName,
                                            RawOpen how, bool followLink, DosFile& out);

    int handle_ = -1;
    std::uint64_t position_ = 0;
    std::uint64_t writeBackStep_ = 0;   // 0: the write-out is left to the system
    std::uint64_t notWrittenBack_ = 0;  // bytes written since it was last started
    std::string dosName_;
    std::string hostPath_;
};

// Deletes a file; a read-only file cannot be deleted.
[[nodiscard]] DosStatus DeleteFile(std::string_view dosName);

// Deletes a file that may not exist; only a real failure is reported.
[[nodiscard]] DosStatus DeleteIfPresent(std::string_view dosName);

}  // namespace pellmere::platform
