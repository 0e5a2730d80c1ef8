// The text of a failed DOS service, for the messages that tell the sysop what went wrong.
#include "platform/status.h"

#include <cstring>

namespace pellmere::platform {

std::string DosStatus::Describe() const {
    if (ok()) return name_.empty() ? std::string("OK") : name_ + ": OK";
    std::string reason =
        error_ == kNotRegularFile ? std::string("Not a regular file") : std::strerror(error_);
    if (name_.empty()) return reason;
    return name_ + ": " + reason;
}

}  // namespace pellmere::platform
