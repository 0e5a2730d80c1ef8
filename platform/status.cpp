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
    const std::string name = PrintableBytes(name_);
    const std::string reason = Reason();
    if (name.empty()) return reason;
    return name + ": " + reason;
}

std::string DosStatus::Shown() const {
    if (message_.empty()) return Describe() + "\n\r";
    if (ok() || messageTellsReason_ || error_ == ENOENT) return message_;
    std::string text = message_;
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
                     static_cast<char>(name_.empty() ? '?' : AsciiUpper(name_[0])) + " is not set";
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
