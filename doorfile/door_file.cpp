// SPDX-License-Identifier: MIT
// The door file under its temporary name, then in place by a rename.
#include "doorfile/door_file.h"

#include <errno.h>

#include <cstdint>
#include <string>

#include "platform/files.h"
#include "platform/format.h"
#include "platform/vfs.h"

namespace pellmere::door {

namespace {

using platform::DosFile;
using platform::DosStatus;
using platform::HostPath;
using platform::RawOpen;
using platform::RawStat;

// The message the board's scripts know ("create" or "write"), and below it the reason.
DosStatus Unable(const char* what, std::string_view dosName, const DosStatus& status) {
    return status.SayingAll(platform::Format("\nError - unable to %s output file %s!\n%s\n", what,
                                             std::string(dosName).c_str(),
                                             status.Describe().c_str()));
}

// Whether the door file may be replaced: a read-only file keeps its contents, as on DOS.
// A symbolic link at the name, wherever it leads (nowhere, outside the board), is itself
// replaced by the rename and never looked through.
DosStatus MayReplace(const HostPath& door, bool isLink) {
    if (!door.exists || isLink) return DosStatus::Ok();
    RawStat st;
    if (int error = platform::CurrentFileSystem().Stat(door.path, st))
        return DosStatus::Failure(error, door.path);
    if (st.exists && st.isDirectory) return DosStatus::Failure(EISDIR, door.path);
    if (st.exists && st.isRegular && platform::IsReadOnlyMode(st.mode))
        return DosStatus::Failure(EACCES, door.path);
    return DosStatus::Ok();
}

// A fresh temporary file, 0600 from its creation. The name is fixed, so a run that was
// killed leaves it behind; removing what stands there never follows a link (unlink takes
// the link itself), and the create that follows is exclusive again.
DosStatus CreatePrivate(const HostPath& temp, std::string_view tempDosName, DosFile& out) {
    DosStatus s = DosFile::OpenHost(temp.path, tempDosName, RawOpen::kCreateNewPrivate, out);
    if (s.error() == EEXIST) {
        if (int error = platform::CurrentFileSystem().Unlink(temp.path))
            return DosStatus::Failure(error, temp.path);
        s = DosFile::OpenHost(temp.path, tempDosName, RawOpen::kCreateNewPrivate, out);
    }
    return s.ok() ? s : DosStatus::Failure(s.error(), temp.path);
}

// Whole on the disk before it takes the door file's name; the file is closed in any case.
DosStatus WriteWhole(DosFile& file, bool textMode, const DoorFileFill& fill) {
    DosStatus status;
    {
        std::uint8_t buffer[4096];
        platform::StreamWriter writer(file, buffer, textMode);
        status = fill(writer);
        if (status.ok()) status = writer.Flush();
    }
    if (status.ok()) status = file.Sync();
    const DosStatus closed = file.Close();
    return status.ok() ? closed : status;
}

}  // namespace

DosStatus WriteDoorFile(std::string_view dosName, std::string_view tempDosName, bool textMode,
                        const DoorFileFill& fill) {
    platform::FileSystem& fs = platform::CurrentFileSystem();
    HostPath door, temp;
    // Both names as DOS finds them: an existing entry of any case, or the name to create.
    bool doorIsLink = false, tempIsLink = false;
    if (DosStatus s = platform::ResolveDosEntry(dosName, door, doorIsLink); !s.ok())
        return Unable("create", dosName, s);
    if (DosStatus s = MayReplace(door, doorIsLink); !s.ok()) return Unable("create", dosName, s);
    if (DosStatus s = platform::ResolveDosEntry(tempDosName, temp, tempIsLink); !s.ok())
        return Unable("create", dosName, s);
    DosFile file;
    if (DosStatus s = CreatePrivate(temp, tempDosName, file); !s.ok())
        return Unable("create", dosName, s);

    DosStatus status = WriteWhole(file, textMode, fill);
    if (!status.ok()) {
        status = DosStatus::Failure(status.error(), temp.path);
    } else if (int error = fs.Rename(temp.path, door.path)) {
        status = DosStatus::Failure(error, door.path);
    }
    if (!status.ok()) {
        // A half-written door file would hand the door wrong values; the old one stays.
        (void)fs.Unlink(temp.path);
        return Unable("write", dosName, status);
    }
    if (int error = fs.SyncDirectory("."))
        return Unable("write", dosName, DosStatus::Failure(error, door.path));
    return DosStatus::Ok();
}

}  // namespace pellmere::door
