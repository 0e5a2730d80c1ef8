// SPDX-License-Identifier: MIT
// What the host's stat() says of a file, in the file-system table's own terms; shared by the
// tables that call the host themselves (the host's and the overlay's scratch directory).
#pragma once

#include <sys/stat.h>

#include <cstdint>

#include "platform/vfs.h"

namespace pellmere::platform {

inline void FillStat(const struct stat& st, RawStat& out) {
    out.exists = true;
    out.isRegular = S_ISREG(st.st_mode);
    out.isDirectory = S_ISDIR(st.st_mode);
    out.size = static_cast<std::uint64_t>(st.st_size);
    out.mode = static_cast<unsigned>(st.st_mode & 07777);
    out.mtimeSeconds = static_cast<std::int64_t>(st.st_mtime);
    out.owner = static_cast<unsigned>(st.st_uid);
    out.group = static_cast<unsigned>(st.st_gid);
    out.device = static_cast<std::uint64_t>(st.st_dev);
    out.inode = static_cast<std::uint64_t>(st.st_ino);
}

}  // namespace pellmere::platform
