// SPDX-License-Identifier: MIT
// The host file system: each raw file operation is one POSIX call (retried when a signal
// interrupts it), so the layers above decide how much to read or write at a time.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <utility>

#include "platform/flush_ahead.h"
#include "platform/host_stat.h"
#include "platform/parallel.h"
#include "platform/vfs.h"

namespace pellmere::platform {
namespace {

// The changes this process made, per directory (device, inode); see ChangesMadeIn.
struct ChangeLog {
    std::map<std::pair<std::uint64_t, std::uint64_t>, std::uint64_t> perDirectory;
    std::uint64_t total = 0;
    // Handles open for writing, with the directory their file lies in.
    std::map<int, std::pair<std::uint64_t, std::uint64_t>> writing;
};

// Never destroyed: files still open when the program ends (a static run state's) are
// closed after every static object of this file is gone.
ChangeLog& Changes() {
    static ChangeLog* log = new ChangeLog;
    return *log;
}

bool IdentifyDirectoryOf(const std::string& path, std::pair<std::uint64_t, std::uint64_t>& id) {
    struct stat st;
    if (::stat(HostDirectoryOf(path).c_str(), &st) < 0) return false;
    id = {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
    return true;
}

void NoteChange(const std::pair<std::uint64_t, std::uint64_t>& directory) {
    ++Changes().perDirectory[directory];
    ++Changes().total;
}

void NoteChangeIn(const std::string& path) {
    std::pair<std::uint64_t, std::uint64_t> id;
    if (IdentifyDirectoryOf(path, id)) NoteChange(id);
}

int FlushData(int handle) {
    int rc;
    do {
        rc = ::fdatasync(handle);
    } while (rc < 0 && errno == EINTR);
    if (rc == 0) return 0;
    // A file that cannot be flushed this way is simply not flushed early.
    if (errno == EINVAL || errno == EROFS) return 0;
    return errno;
}

// The flush the helper takes ahead: FlushData, or what a test put in its place.
std::atomic<int (*)(int)> earlyFlush{FlushData};

int EarlyFlush(int handle) {
    return earlyFlush.load()(handle);
}

// Never destroyed, like the change log: a file closed after the static objects are gone
// still settles its flushes here.
FlushAhead& EarlyFlushes() {
    static FlushAhead* flushes = new FlushAhead(EarlyFlush);
    return *flushes;
}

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
        case RawOpen::kCreateNewPrivate:
            return O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW;
    }
    return O_RDONLY;
}

class PosixFileSystem final : public FileSystem {
  public:
    int Open(const std::string& path, RawOpen how, int& handle) override {
        return OpenWith(path, how, 0, handle);
    }

    int OpenNoFollow(const std::string& path, RawOpen how, int& handle) override {
        return OpenWith(path, how, O_NOFOLLOW, handle);
    }

    int OpenWith(const std::string& path, RawOpen how, int extraFlags, int& handle) {
        int fd;
        // 0666 (0600 for a private file): the umask takes away what the sysop's setting
        // forbids, as for any new file.
        // O_NONBLOCK: a FIFO put where a data file belongs must not hang the run before the
        // caller sees it is no regular file (the flag changes nothing for regular files).
        do {
            fd = ::open(path.c_str(), OpenFlags(how) | extraFlags | O_CLOEXEC | O_NONBLOCK,
                        how == RawOpen::kCreateNewPrivate ? 0600 : 0666);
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
        if (how != RawOpen::kRead) {
            std::pair<std::uint64_t, std::uint64_t> id;
            if (IdentifyDirectoryOf(path, id)) {
                NoteChange(id);
                Changes().writing[fd] = id;
            }
        }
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
        if (int error = EarlyFlushes().Settle(handle)) return error;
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
        // An early flush that failed is a failure of the file, also when it is closed
        // without a last flush.
        const int flushError = EarlyFlushes().Settle(handle);
        // What was written counts as changed once it is complete, too: a listing taken
        // while the file was open does not know its final size and date.
        if (auto w = Changes().writing.find(handle); w != Changes().writing.end()) {
            NoteChange(w->second);
            Changes().writing.erase(w);
        }
        // Linux releases the descriptor even when close reports EINTR: never retry it.
        const int closeError = ::close(handle) < 0 && errno != EINTR ? errno : 0;
        return flushError != 0 ? flushError : closeError;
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

    int StatEntry(const std::string& path, RawStat& out) override {
        out = RawStat{};
        struct stat st;
        if (::lstat(path.c_str(), &st) < 0) {
            if (errno == ENOENT || errno == ENOTDIR) return 0;
            return errno;
        }
        FillStat(st, out);
        out.isLink = S_ISLNK(st.st_mode);
        return 0;
    }

    int Unlink(const std::string& path) override {
        if (::unlink(path.c_str()) < 0) return errno;
        NoteChangeIn(path);
        return 0;
    }

    int Rename(const std::string& from, const std::string& to) override {
        if (::rename(from.c_str(), to.c_str()) < 0) return errno;
        NoteChangeIn(from);
        NoteChangeIn(to);
        return 0;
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

    int SetModifiedNow(int handle) override { return ::futimens(handle, nullptr) < 0 ? errno : 0; }

    int StartWriteBack(int handle) override {
        // Only starts the write-out of the pages not yet on their way: it never waits for
        // them, so it never takes an error of theirs away from the Sync that follows.
        int rc;
        do {
            rc = ::sync_file_range(handle, 0, 0, SYNC_FILE_RANGE_WRITE);
        } while (rc < 0 && errno == EINTR);
        if (rc == 0) return 0;
        // A file system that has no such thing: nothing is started, and nothing is lost.
        if (errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP || errno == ESPIPE) return 0;
        return errno;
    }

    // The helper keeps the error of its flush for the handle's Sync or Close. A run kept to
    // one thread starts no helper: the flush before the rename does all the work.
    void StartFlush(int handle) override {
        if (UsableThreads() > 1) EarlyFlushes().Request(handle);
    }

    int LockFile(const std::string& path, bool forWriting, int& handle, long& holder) override {
        return LockHostFile(path, forWriting, handle, holder);
    }

    bool IsSuperuser() override { return ::geteuid() == 0; }

    // Each call stands alone, with nothing kept between calls but the change log, which
    // reads leave alone.
    bool ServesSeveralThreads() override { return true; }

    // Each entry's stat is taken relative to the open directory, so the path is not
    // walked again for every file.
    int ListDirectoryWithStats(const std::string& path,
                               std::vector<RawDirectoryEntry>& entries) override {
        entries.clear();
        DIR* dir = ::opendir(path.empty() ? "." : path.c_str());
        if (dir == nullptr) return errno;
        const int dirFd = ::dirfd(dir);
        int error = 0;
        for (;;) {
            errno = 0;
            struct dirent* entry = ::readdir(dir);
            if (entry == nullptr) {
                error = errno;
                break;
            }
            const char* name = entry->d_name;
            if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0')))
                continue;
            RawDirectoryEntry& out = entries.emplace_back();
            out.name = name;
            if (name[0] == '.') continue;
            // The entry itself first: a link costs a second stat, any other entry none.
            struct stat st;
            int rc = ::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW);
            if (rc == 0 && S_ISLNK(st.st_mode)) {
                out.isLink = true;
                out.linkOwner = static_cast<unsigned>(st.st_uid);
                rc = ::fstatat(dirFd, name, &st, 0);
            }
            if (rc == 0) {
                FillStat(st, out.stat);
            } else if (errno != ENOENT && errno != ENOTDIR) {
                out.statError = errno;
            }
        }
        ::closedir(dir);
        if (error != 0) entries.clear();
        return error;
    }
};

FileSystem* installed = nullptr;

}  // namespace

int ListStatingEach(FileSystem& fs, const std::string& path,
                    std::vector<RawDirectoryEntry>& entries) {
    entries.clear();
    std::vector<std::string> names;
    if (int error = fs.ListDirectory(path, names)) return error;
    const std::string prefix = path.empty() || path.back() == '/' ? path : path + "/";
    for (std::string& name : names) {
        RawDirectoryEntry& out = entries.emplace_back();
        out.name = std::move(name);
        if (!out.name.empty() && out.name[0] != '.')
            out.statError = fs.Stat(prefix + out.name, out.stat);
    }
    return 0;
}

std::uint64_t ChangesMadeIn(std::uint64_t device, std::uint64_t inode) {
    auto found = Changes().perDirectory.find({device, inode});
    return found == Changes().perDirectory.end() ? 0 : found->second;
}

std::uint64_t ChangesMadeAnywhere() {
    return Changes().total;
}

FileSystem& HostFileSystem() {
    // Never destroyed: when the program ends, static state (the run's own) may still hold
    // open files, and their destructors close them through this table after the other
    // statics are gone.
    static PosixFileSystem* const host = new PosixFileSystem;
    return *host;
}

void SetHostEarlyFlush(int (*flush)(int handle)) {
    earlyFlush = flush != nullptr ? flush : FlushData;
}

FileSystem& CurrentFileSystem() {
    return installed != nullptr ? *installed : HostFileSystem();
}

void SetFileSystem(FileSystem* fs) {
    installed = fs;
}

std::string HostDirectoryOf(const std::string& path) {
    std::size_t end = path.size();
    while (end > 1 && path[end - 1] == '/') --end;
    std::size_t slash = path.rfind('/', end - 1);
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

}  // namespace pellmere::platform
