// SPDX-License-Identifier: MIT
// The result of a DOS service: success, or the error and the name of the file it concerns.
// Every platform call that can fail returns one, and the caller must look at it.
#pragma once

#include <string>
#include <string_view>

namespace pellmere::platform {

// The error of a data file that is a FIFO, a device or anything else but a regular file or
// a directory (those have EISDIR): no system error number says so.
inline constexpr int kNotRegularFile = 0x10000;
// A name on a drive letter that no PELLMERE_DRIVE_X variable maps.
inline constexpr int kDriveNotMapped = 0x10001;
// A name whose path, once resolved, lies outside the board's home and every mapped drive.
inline constexpr int kOutsideBoard = 0x10002;
// A symbolic link that is not followed: its target lies outside the board, or it does not
// belong to its target's owner (nor to root).
inline constexpr int kLinkOutsideBoard = 0x10003;
// A journal that does not hold what a run writes (a torn, garbled or foreign file).
inline constexpr int kBadJournal = 0x10004;

class [[nodiscard]] DosStatus {
  public:
    DosStatus() = default;
    static DosStatus Ok() { return DosStatus(); }
    // `error` is a system error number (as errno holds them); 0 means success.
    static DosStatus Failure(int error, std::string_view name) {
        DosStatus s;
        s.error_ = error == 0 ? kUnknownError : error;
        s.name_ = std::string(name);
        return s;
    }

    bool ok() const { return error_ == 0; }
    int error() const { return error_; }
    const std::string& name() const { return name_; }
    // "NAME: reason", for messages that tell the sysop what went wrong; bytes of the name
    // that are not printable are shown as \xNN.
    std::string Describe() const;
    // The reason alone, as Describe gives it after the name.
    std::string Reason() const;

  private:
    static constexpr int kUnknownError = 5;  // EIO
    int error_ = 0;
    std::string name_;
};

}  // namespace pellmere::platform
