// SPDX-License-Identifier: MIT
// The text of a failed DOS service, for the messages that tell the sysop what went wrong.
#include "platform/status.h"

#include <errno.h>

#include <cstring>

#include "platform/dos_names.h"
#include "platform/format.h"

namespace pellmere::platform {

std::string DosStatus::Describe() const {
    // The name may come from the board's data (a message path, a path in the file list):
    // its bytes must not reach the terminal as control codes.
    const std::string shownName = PrintableBytes(name());
    const std::string reason = Reason();
    if (shownName.empty()) return reason;
    return shownName + ": " + reason;
}

const std::string& DosStatus::Empty() {
    static const std::string empty;
    return empty;
}

DosStatus DosStatus::WithMessage(std::string_view message, bool tellsReason,
                                 bool continuesLine) const {
    DosStatus s = *this;
    if (!s.detail_) s.detail_ = std::make_unique<Detail>();
    s.detail_->message = std::string(message);
    s.detail_->messageTellsReason = tellsReason;
    s.detail_->continuesLine = continuesLine;
    return s;
}

std::string DosStatus::Shown() const {
    const std::string& said = message();
    if (said.empty()) return Describe() + "\n\r";
    if (ok() || detail_->messageTellsReason || error_ == ENOENT) return said;
    std::string text = said;
    if (text.size() < 2 || text.compare(text.size() - 2, 2, "\n\r") != 0) text += "\n\r";
    return text + Describe() + "\n\r";
}

std::string DosStatus::Reason() const {
    if (ok()) return "OK";
    std::string reason;
    switch (error_) {
        case kNotRegularFile:
            reason = "Not a regular file";
            break;
        case kDriveNotMapped:
            // The drive letter is the name's first character: say which variable to set.
            reason = std::string("PELLMERE_DRIVE_") +
                     static_cast<char>(name().empty() ? '?' : AsciiUpper(name()[0])) +
                     " is not set";
            break;
        case kOutsideBoard:
            reason = "leads outside the board";
            break;
        case kLinkOutsideBoard:
            reason = "symbolic link leads outside the board";
            break;
        case kBadJournal:
            reason = "damaged journal";
            break;
        case kRunStopped:
            reason = "the run stopped";
            break;
        default:
            reason = std::strerror(error_);
            break;
    }
    return reason;
}

}  // namespace pellmere::platform
