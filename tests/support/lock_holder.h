// SPDX-License-Identifier: MIT
// Another process that holds the board lock: a child that takes a record lock on the lock
// file and keeps it until the holder is destroyed, as a run at work would.
#pragma once

#include <fcntl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace pellmere::testing {

class LockHolder {
  public:
    // Locks `path` (created when missing) for writing, or for reading.
    explicit LockHolder(const std::string& path, bool forWriting = true) {
        int ready[2];
        int release[2];
        if (::pipe(ready) != 0) return;
        if (::pipe(release) != 0) {
            ::close(ready[0]);
            ::close(ready[1]);
            return;
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            // Only system calls here: the child of a test process.
            ::close(ready[0]);
            ::close(release[1]);
            const int fd = ::open(path.c_str(), forWriting ? O_RDWR | O_CREAT : O_RDONLY, 0644);
            struct flock lock {};
            lock.l_type = forWriting ? F_WRLCK : F_RDLCK;
            lock.l_whence = SEEK_SET;
            const char ok = fd >= 0 && ::fcntl(fd, F_SETLK, &lock) == 0 ? 'y' : 'n';
            (void)!::write(ready[1], &ok, 1);
            char gone;
            (void)!::read(release[0], &gone, 1);
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(release[0]);
        release_ = release[1];
        char ok = 'n';
        held_ = pid_ > 0 && ::read(ready[0], &ok, 1) == 1 && ok == 'y';
        ::close(ready[0]);
    }
    ~LockHolder() {
        if (release_ >= 0) ::close(release_);
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    }
    LockHolder(const LockHolder&) = delete;
    LockHolder& operator=(const LockHolder&) = delete;

    bool held() const { return held_; }
    pid_t pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
    int release_ = -1;
    bool held_ = false;
};

}  // namespace pellmere::testing
