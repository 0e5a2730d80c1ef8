// The text of a failed DOS service, for the messages that tell the sysop what went wrong.
#include "platform/status.h"

#include <cstring>

#include "platform/format.h"

namespace pellmere::platform {

std::string DosStatus::Describe() const {
    // The name may come from the board's data (a message path, a path in the file list):
    // its bytes must not reach the terminal as control codes.
    const std::string name = PrintableBytes(name_);
    if (ok()) return name.empty() ? std::string("OK") : name + ": OK";
    std::string reason =
        error_ == kNotRegularFile ? std::string("Not a regular file") : std::strerror(error_);
    if (name.empty()) return reason;
    return name + ": " + reason;
}

}  // namespace pellmere::platform
