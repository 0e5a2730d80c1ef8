// SPDX-License-Identifier: MIT
// Root's rights given up for the board owner's: the groups first (only root may set them),
// then the group id, then the user id, and a check that no way back to root is left.
#include "platform/privileges.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace pellmere::platform {

namespace {

// The owner of the current directory, from the directory this process stands in: an open
// of "." and its fstat, so that a rename of some path cannot put another directory there.
DosStatus OwnerOfCurrentDirectory(unsigned& user, unsigned& group) {
    int fd;
    do {
        fd = ::open(".", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return DosStatus::Failure(errno, "the current directory");
    struct stat st;
    const int rc = ::fstat(fd, &st);
    const int error = rc < 0 ? errno : 0;
    ::close(fd);
    if (rc < 0) return DosStatus::Failure(error, "the current directory");
    user = static_cast<unsigned>(st.st_uid);
    group = static_cast<unsigned>(st.st_gid);
    return DosStatus::Ok();
}

// The passwd name of `user`, empty when it has none. A look-up that fails (not one that
// finds nothing) is an error: the groups it would have given must not be guessed.
DosStatus PasswdEntryOf(unsigned user, std::string& name, unsigned& group) {
    name.clear();
    long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : 16384);
    for (;;) {
        struct passwd entry;
        struct passwd* found = nullptr;
        const int rc =
            ::getpwuid_r(static_cast<uid_t>(user), &entry, buffer.data(), buffer.size(), &found);
        if (rc == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (found != nullptr) {
            name = entry.pw_name;
            group = static_cast<unsigned>(entry.pw_gid);
            return DosStatus::Ok();
        }
        // "No such entry" comes as 0 or as one of these, depending on the name service.
        if (rc == 0 || rc == ENOENT || rc == ESRCH || rc == EBADF || rc == EPERM)
            return DosStatus::Ok();
        return DosStatus::Failure(rc, "the passwd entry of uid " + std::to_string(user));
    }
}

}  // namespace

DosStatus TakeRightsOfBoardOwner(OwnerRights& out) {
    out = OwnerRights{};
    if (::geteuid() != 0) return DosStatus::Ok();
    unsigned user = 0, group = 0;
    if (DosStatus s = OwnerOfCurrentDirectory(user, group); !s.ok()) return s;
    out.user = user;
    out.group = group;
    if (user == 0) return DosStatus::Ok();

    std::string name;
    if (DosStatus s = PasswdEntryOf(user, name, group); !s.ok()) return s;
    out.group = group;
    const uid_t uid = static_cast<uid_t>(user);
    const gid_t gid = static_cast<gid_t>(group);
    const std::string who = std::to_string(user);

    // Root's own supplementary groups would stay with the process through every later
    // change, and only root may set them: they go first.
    if (!name.empty()) {
        if (::initgroups(name.c_str(), gid) != 0)
            return DosStatus::Failure(errno, "initgroups(" + name + ")");
    } else if (::setgroups(1, &gid) != 0) {
        return DosStatus::Failure(errno, "setgroups(" + std::to_string(group) + ")");
    }
    // As root, setgid and setuid set the real, effective and saved ids alike.
    if (::setgid(gid) != 0)
        return DosStatus::Failure(errno, "setgid(" + std::to_string(group) + ")");
    if (::setuid(uid) != 0) return DosStatus::Failure(errno, "setuid(" + who + ")");

    if (::getuid() != uid || ::geteuid() != uid)
        return DosStatus::Failure(EPERM, "the user id after setuid(" + who + ")");
    if (::getgid() != gid || ::getegid() != gid)
        return DosStatus::Failure(EPERM,
                                  "the group id after setgid(" + std::to_string(group) + ")");
    // A saved id of root would let the process come back; the change must be for good.
    if (::setuid(0) == 0)
        return DosStatus::Failure(EPERM, "root's rights, still there after setuid(" + who + ")");
    out.changed = true;
    return DosStatus::Ok();
}

}  // namespace pellmere::platform
