// SPDX-License-Identifier: MIT
// The board lock: a POSIX record lock on SWABDECK.LCK in the board's home directory, and the
// host's way of taking one.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/file_set.h"
#include "platform/vfs.h"

namespace pellmere::platform {
namespace {

// Record locks belong to a process, not to an open file: a second lock this process took
// would be granted over its first, and closing either would drop both. So the process
// remembers that it holds the lock, by its own id, which a child made by fork() does not
// share (nor does it inherit the lock).
pid_t lockingProcess = 0;

}  // namespace

int LockHostFile(const std::string& path, bool forWriting, int& handle, long& holder) {
    holder = 0;
    // Never through a link, and without waiting should the name be a FIFO.
    const int flags =
        (forWriting ? O_RDWR | O_CREAT : O_RDONLY) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
    int fd;
    do {
        fd = ::open(path.c_str(), flags, 0644);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return errno;
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        const int error = errno;
        ::close(fd);
        return error;
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return kNotRegularFile;
    }
    struct flock lock {};
    lock.l_type = forWriting ? F_WRLCK : F_RDLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;  // the whole file, however long
    int rc;
    do {
        rc = ::fcntl(fd, F_SETLK, &lock);
    } while (rc < 0 && errno == EINTR);
    if (rc == 0) {
        handle = fd;
        return 0;
    }
    int error = errno;
    if (error == EACCES || error == EAGAIN) {
        error = EWOULDBLOCK;
        // Who holds it; it may have gone in between, then nobody is named.
        struct flock probe {};
        probe.l_type = lock.l_type;
        probe.l_whence = SEEK_SET;
        if (::fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type != F_UNLCK && probe.l_pid > 0)
            holder = probe.l_pid;
    }
    ::close(fd);
    return error;
}

BoardLock::~BoardLock() {
    if (handle_ < 0) return;
    (void)fs_->Close(handle_);
    lockingProcess = 0;
}

DosStatus BoardLock::Acquire() {
    return Take(true);
}

DosStatus BoardLock::AcquireForReading() {
    return Take(false);
}

DosStatus BoardLock::Take(bool forWriting) {
    holder_ = 0;
    if (handle_ >= 0) return DosStatus::Ok();
    if (lockingProcess == ::getpid()) {
        holder_ = lockingProcess;
        return DosStatus::Failure(EWOULDBLOCK, kLockName);
    }
    fs_ = &CurrentFileSystem();
    if (int error = fs_->LockFile(kLockName, forWriting, handle_, holder_)) {
        handle_ = -1;
        // No lock file: no run has ever locked the board, so none is running now.
        if (!forWriting && error == ENOENT) return DosStatus::Ok();
        return DosStatus::Failure(error, kLockName);
    }
    lockingProcess = ::getpid();
    return DosStatus::Ok();
}

}  // namespace pellmere::platform
