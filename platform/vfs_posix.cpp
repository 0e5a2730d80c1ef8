// The host file system: each raw file operation is one POSIX call (retried when a signal
// interrupts it), so the layers above decide how much to read or write at a time.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/vfs.h"

namespace pellmere::platform {
namespace {

int OpenFlags(RawOpen how) {
    switch (how) {
        case RawOpen::kRead:
            return O_RDONLY;
        case RawOpen::kReadWrite:
            return O_RDWR;
        case RawOpen::kReadWriteCreate:
            return O_RDWR | O_CREAT;
        case RawOpen::kCreateOrEmpty:
            return O_RDWR | O_CREAT | O_TRUNC;
        case RawOpen::kWriteCreateOrEmpty:
            return O_WRONLY | O_CREAT | O_TRUNC;
        case RawOpen::kAppendCreate:
            return O_WRONLY | O_CREAT | O_APPEND;
        case RawOpen::kCreateNew:
            return O_RDWR | O_CREAT | O_EXCL;
    }
    return O_RDONLY;
}

void FillStat(const struct stat& st, RawStat& out) {
    out.exists = true;
    out.isRegular = S_ISREG(st.st_mode);
    out.isDirectory = S_ISDIR(st.st_mode);
    out.size = static_cast<std::uint64_t>(st.st_size);
    out.mode = static_cast<unsigned>(st.st_mode & 07777);
    out.mtimeSeconds = static_cast<std::int64_t>(st.st_mtime);
    out.owner = static_cast<unsigned>(st.st_uid);
    out.group = static_cast<unsigned>(st.st_gid);
}

class PosixFileSystem final : public FileSystem {
  public:
    int Open(const std::string& path, RawOpen how, int& handle) override {
        int fd;
        // 0666: the umask takes away what the sysop's setting forbids, as for any new file.
        // O_NONBLOCK: a FIFO put where a data file belongs must not hang the run before the
        // caller sees it is no regular file (the flag changes nothing for regular files).
        do {
            fd = ::open(path.c_str(), OpenFlags(how) | O_CLOEXEC | O_NONBLOCK, 0666);
        } while (fd < 0 && errno == EINTR);
        if (fd < 0) return errno;
        // Back to blocking for whoever goes on with it.
        int flags = ::fcntl(fd, F_GETFL);
        if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) {
            int error = errno;
            ::close(fd);
            return error;
        }
        handle = fd;
        return 0;
    }

    int Read(int handle, void* buffer, std::size_t size, std::size_t& got) override {
        got = 0;
        ssize_t n;
        do {
            n = ::read(handle, buffer, size);
        } while (n < 0 && errno == EINTR);
        if (n < 0) return errno;
        got = static_cast<std::size_t>(n);
        return 0;
    }

    int Write(int handle, const void* buffer, std::size_t size, std::size_t& put) override {
        put = 0;
        ssize_t n;
        do {
            n = ::write(handle, buffer, size);
        } while (n < 0 && errno == EINTR);
        if (n < 0) return errno;
        put = static_cast<std::size_t>(n);
        return 0;
    }

    int Seek(int handle, std::uint64_t offset) override {
        if (offset > static_cast<std::uint64_t>(INT64_MAX)) return EINVAL;
        if (::lseek(handle, static_cast<off_t>(offset), SEEK_SET) < 0) return errno;
        return 0;
    }

    int SeekEnd(int handle, std::uint64_t& offset) override {
        off_t end = ::lseek(handle, 0, SEEK_END);
        if (end < 0) return errno;
        offset = static_cast<std::uint64_t>(end);
        return 0;
    }

    int Truncate(int handle, std::uint64_t length) override {
        if (length > static_cast<std::uint64_t>(INT64_MAX)) return EINVAL;
        int rc;
        do {
            rc = ::ftruncate(handle, static_cast<off_t>(length));
        } while (rc < 0 && errno == EINTR);
        return rc < 0 ? errno : 0;
    }

    int Sync(int handle) override {
        int rc;
        do {
            rc = ::fsync(handle);
        } while (rc < 0 && errno == EINTR);
        return rc < 0 ? errno : 0;
    }

    int SetMode(int handle, unsigned mode) override {
        return ::fchmod(handle, static_cast<mode_t>(mode & 07777)) < 0 ? errno : 0;
    }

    int Close(int handle) override {
        // Linux releases the descriptor even when close reports EINTR: never retry it.
        return ::close(handle) < 0 && errno != EINTR ? errno : 0;
    }

    // A missing name (or a path through something that is no directory) is not an error
    // here: it is reported as `exists` false, which is what the callers ask about.
    int Stat(const std::string& path, RawStat& out) override {
        out = RawStat{};
        struct stat st;
        if (::stat(path.c_str(), &st) < 0) {
            if (errno == ENOENT || errno == ENOTDIR) return 0;
            return errno;
        }
        FillStat(st, out);
        return 0;
    }

    int Unlink(const std::string& path) override { return ::unlink(path.c_str()) < 0 ? errno : 0; }

    int Rename(const std::string& from, const std::string& to) override {
        return ::rename(from.c_str(), to.c_str()) < 0 ? errno : 0;
    }

    int SyncDirectory(const std::string& path) override {
        int fd;
        do {
            fd = ::open(path.empty() ? "." : path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        } while (fd < 0 && errno == EINTR);
        if (fd < 0) return errno;
        int rc;
        do {
            rc = ::fsync(fd);
        } while (rc < 0 && errno == EINTR);
        int error = rc < 0 ? errno : 0;
        ::close(fd);
        return error;
    }

    int ListDirectory(const std::string& path, std::vector<std::string>& names) override {
        names.clear();
        DIR* dir = ::opendir(path.empty() ? "." : path.c_str());
        if (dir == nullptr) return errno;
        for (;;) {
            errno = 0;
            struct dirent* entry = ::readdir(dir);
            if (entry == nullptr) break;
            const char* name = entry->d_name;
            if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0')))
                continue;
            names.emplace_back(name);
        }
        // readdir leaves errno alone at the end of the directory and sets it on an error.
        int error = errno;
        ::closedir(dir);
        if (error != 0) names.clear();
        return error;
    }

    int StatHandle(int handle, RawStat& out) override {
        out = RawStat{};
        struct stat st;
        if (::fstat(handle, &st) < 0) return errno;
        FillStat(st, out);
        return 0;
    }

    int RealPath(const std::string& path, std::string& out) override {
        char* resolved = ::realpath(path.empty() ? "." : path.c_str(), nullptr);
        if (resolved == nullptr) return errno;
        out = resolved;
        ::free(resolved);
        return 0;
    }

    int SetOwner(int handle, unsigned owner, unsigned group) override {
        return ::fchown(handle, static_cast<uid_t>(owner), static_cast<gid_t>(group)) < 0 ? errno
                                                                                          : 0;
    }

    int LockDirectory(const std::string& path, int& handle) override {
        int fd;
        do {
            fd = ::open(path.empty() ? "." : path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        } while (fd < 0 && errno == EINTR);
        if (fd < 0) return errno;
        int rc;
        do {
            rc = ::flock(fd, LOCK_EX | LOCK_NB);
        } while (rc < 0 && errno == EINTR);
        if (rc < 0) {
            int error = errno;
            ::close(fd);
            return error;
        }
        handle = fd;
        return 0;
    }

    bool IsSuperuser() override { return ::geteuid() == 0; }
};

FileSystem* installed = nullptr;

}  // namespace

FileSystem& HostFileSystem() {
    // Never destroyed: a run that ends with std::exit still holds open files in static
    // state, and their destructors close them through this table after the other statics
    // are gone.
    static PosixFileSystem* const host = new PosixFileSystem;
    return *host;
}

int FileSystem::StatHandle(int handle, RawStat& out) {
    return HostFileSystem().StatHandle(handle, out);
}
int FileSystem::RealPath(const std::string& path, std::string& out) {
    return HostFileSystem().RealPath(path, out);
}
int FileSystem::SetOwner(int handle, unsigned owner, unsigned group) {
    return HostFileSystem().SetOwner(handle, owner, group);
}
int FileSystem::LockDirectory(const std::string& path, int& handle) {
    return HostFileSystem().LockDirectory(path, handle);
}
bool FileSystem::IsSuperuser() {
    return HostFileSystem().IsSuperuser();
}

FileSystem& CurrentFileSystem() {
    return installed != nullptr ? *installed : HostFileSystem();
}

void SetFileSystem(FileSystem* fs) {
    installed = fs;
}

}  // namespace pellmere::platform
