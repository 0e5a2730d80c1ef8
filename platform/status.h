// SPDX-License-Identifier: MIT
// The result of a DOS service, and of every step of a run: success, or the error, the name
// of the file it concerns and, once a pass has said what it was doing, the sysop's message.
// Every call that can fail returns one, and the caller must look at it.
#pragma once

#include <memory>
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
// A run that cannot go on for a reason that no system call gave, which its message tells
// (no switch given, another run holds the board, a setup file of the wrong size).
inline constexpr int kRunStopped = 0x10005;

// Cheap while it says success, as most results do: a run looks at one for every line and
// record it reads. The name and the message of a failure live apart, made only on a
// failure.
class [[nodiscard]] DosStatus {
  public:
    DosStatus() = default;
    DosStatus(const DosStatus& other)
        : error_(other.error_),
          detail_(other.detail_ ? std::make_unique<Detail>(*other.detail_) : nullptr) {}
    DosStatus& operator=(const DosStatus& other) {
        if (this != &other) *this = DosStatus(other);
        return *this;
    }
    DosStatus(DosStatus&&) noexcept = default;
    DosStatus& operator=(DosStatus&&) noexcept = default;
    ~DosStatus() = default;

    static DosStatus Ok() { return DosStatus(); }
    // `error` is a system error number (as errno holds them); 0 means success.
    static DosStatus Failure(int error, std::string_view name) {
        DosStatus s;
        s.error_ = error == 0 ? kUnknownError : error;
        s.detail_ = std::make_unique<Detail>();
        s.detail_->name = std::string(name);
        return s;
    }
    // A failure that no system call reported (kRunStopped): `message` says all there is.
    static DosStatus Stop(std::string_view message) {
        return Failure(kRunStopped, "").SayingAll(message);
    }

    // This failure with the words the sysop is shown for it, given by the code that knows
    // what it was doing ("Unable to open file (USER.DAT)\n\r"); its reason follows them on a
    // line of its own (see Shown).
    DosStatus Saying(std::string_view message) const { return WithMessage(message, false, false); }
    // The same, where `message` already gives the reason.
    DosStatus SayingAll(std::string_view message) const {
        return WithMessage(message, true, false);
    }
    // The same, for a message that continues the line the console is on (the message-area
    // opener's own words, right after its progress), so that no new line goes before it.
    DosStatus SayingOnTheLine(std::string_view message) const {
        return WithMessage(message, true, true);
    }
    const std::string& message() const { return detail_ ? detail_->message : Empty(); }
    bool continuesLine() const { return detail_ && detail_->continuesLine; }

    bool ok() const { return error_ == 0; }
    int error() const { return error_; }
    const std::string& name() const { return detail_ ? detail_->name : Empty(); }
    // "NAME: reason", for messages that tell the sysop what went wrong; bytes of the name
    // that are not printable are shown as \xNN.
    std::string Describe() const;
    // The reason alone, as Describe gives it after the name.
    std::string Reason() const;
    // What a failed run shows: the message, then "NAME: reason" on a line of its own unless
    // the message gives the reason already or the file is simply missing (the message says
    // so); every line ends with "\n\r". Without a message, the description alone.
    std::string Shown() const;

  private:
    struct Detail {
        std::string name;
        std::string message;
        bool messageTellsReason = false;
        bool continuesLine = false;
    };
    static constexpr int kUnknownError = 5;  // EIO
    static const std::string& Empty();
    DosStatus WithMessage(std::string_view message, bool tellsReason, bool continuesLine) const;

    int error_ = 0;
    std::unique_ptr<Detail> detail_;
};

}  // namespace pellmere::platform
