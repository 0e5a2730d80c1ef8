// SPDX-License-Identifier: MIT
// Descriptors 0, 1 and 2 opened on /dev/null where they are closed.
#include "platform/standard_handles.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

namespace pellmere::platform {

bool OpenClosedStandardHandles() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
        // The lower descriptors are open by now, so the lowest free one is `fd`.
        int opened;
        do {
            opened = ::open("/dev/null", O_RDWR);
        } while (opened < 0 && errno == EINTR);
        if (opened != fd) {
            if (opened >= 0) ::close(opened);
            return false;
        }
    }
    return true;
}

}  // namespace pellmere::platform
