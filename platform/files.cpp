// DOS file services over the current file system: DOS names found in any case, drive
// letters mapped to host directories, the read-only attribute, plain handles, and the
// crash-safe replacement of a data file.
#include "platform/files.h"

#include <errno.h>

#include <cstdlib>
#include <utility>
#include <vector>

namespace pellmere::platform {
namespace {

// Only the 26 ASCII letters change; bytes above 0x7F pass through untouched and the locale has no
// say, so a name compares the same on every host.
char AsciiLower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
char AsciiUpper(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// The sizes are compared first, so the loop can index b with a's positions.
bool SameIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
    return true;
}

bool IsSeparator(char c) {
    return c == '\\' || c == '/';
}

// An empty directory means the current one and adds no slash: "" and "MSGS" give "MSGS", not
// "/MSGS", which would start at the host's root. "/" and "MSGS" give "/MSGS" with a single slash.
std::string Join(const std::string& directory, std::string_view name) {
    if (directory.empty()) return std::string(name);
    if (directory.back() == '/') return directory + std::string(name);
    return directory + "/" + std::string(name);
}

// The setting is read afresh at each call. Unset, or anything but "lower" in some mix of case,
// leaves new names as the caller wrote them.
bool LowerCaseNewNames() {
    const char* setting = std::getenv("PELLMERE_NAME_CASE");
    return setting != nullptr && SameIgnoringCase(setting, "lower");
}

// The entry of `directory` that `name` stands for: the exact name when it exists, else the
// first entry in byte order that matches it in any case; `match` is left empty when
// nothing matches. A stat or listing that fails for another reason than a missing
// directory is an error, never "no such name".
DosStatus MatchComponent(const std::string& directory, std::string_view name,
                         std::string_view dosName, std::string& match) {
    match.clear();
    FileSystem& fs = CurrentFileSystem();
    RawStat st;
    // The exact name is tried before the directory is listed, so where two entries differ only in
    // case the one spelled as asked wins, and the usual case costs one stat.
    if (int error = fs.Stat(Join(directory, name), st)) return DosStatus::Failure(error, dosName);
    if (st.exists) {
        match = std::string(name);
        return DosStatus::Ok();
    }
    std::vector<std::string> names;
    // Join takes "" for the current directory, but a listing needs a real name, hence ".".
    if (int error = fs.ListDirectory(directory.empty() ? "." : directory, names)) {
        // With no directory to look in, nothing can match: an Ok result with an empty match tells
        // ResolveDosName to treat the rest of the path as new names.
        if (error == ENOENT || error == ENOTDIR) return DosStatus::Ok();
        return DosStatus::Failure(error, dosName);
    }
    // Taking the lowest name rather than the first one listed makes the choice independent of
    // listing order. For "users.dat" with "Users.dat" and "USERS.dat" present, "USERS.dat" is
    // taken, since 'S' (0x53) sorts before 's' (0x73).
    const std::string* best = nullptr;
    for (const std::string& candidate : names) {
        // std::string compares as unsigned bytes, which is the order we want.
        if (SameIgnoringCase(candidate, name) && (best == nullptr || candidate < *best))
            best = &candidate;
    }
    if (best != nullptr) match = *best;
    return DosStatus::Ok();
}

// The switch has no default, so a compiler can warn when a new OpenMode is not handled. A value
// outside the enumeration ends up as kRead, which neither creates nor empties anything.
RawOpen RawModeFor(OpenMode mode) {
    switch (mode) {
        case OpenMode::kRead:
            return RawOpen::kRead;
        case OpenMode::kReadWrite:
            return RawOpen::kReadWrite;
        case OpenMode::kReadWriteCreate:
            return RawOpen::kReadWriteCreate;
        case OpenMode::kCreateOrEmpty:
            return RawOpen::kCreateOrEmpty;
        case OpenMode::kWriteCreateOrEmpty:
            return RawOpen::kWriteCreateOrEmpty;
        case OpenMode::kAppend:
            return RawOpen::kAppendCreate;
    }
    return RawOpen::kRead;
}

// This names the modes that need an existing file; a mode added to OpenMode counts as creating
// until it is listed here.
bool MayCreate(OpenMode mode) {
    return mode != OpenMode::kRead && mode != OpenMode::kReadWrite;
}

// Resolves `dosName` and looks at what it names; `st.exists` false when nothing does.
DosStatus ResolveAndStat(std::string_view dosName, HostPath& host, RawStat& st) {
    // Cleared before the look-up, so a caller reusing a RawStat never sees the previous file's
    // data after an early return.
    st = RawStat{};
    DosStatus status = ResolveDosName(dosName, host);
    if (!status.ok()) return status;
    if (!host.exists) return DosStatus::Ok();
    if (int error = CurrentFileSystem().Stat(host.path, st))
        return DosStatus::Failure(error, dosName);
    // Gone between the look-up and now: treat it as never found.
    if (!st.exists) host.exists = false;
    return DosStatus::Ok();
}

}  // namespace

// Turns a DOS name into a host path by choosing a base directory, splitting the rest at separators
// and matching one component after another against the disk. With PELLMERE_DRIVE_D set to /bbs and
// a directory /bbs/MSGS holding no such file, "d:\msgs\NEW.DAT" gives "/bbs/MSGS/NEW.DAT" with
// exists false, ready for a mode that creates. A missing file is thus an Ok result; a failure
// means the look-up itself could not be done.
DosStatus ResolveDosName(std::string_view dosName, HostPath& out) {
    out = HostPath{};
    std::string_view rest = dosName;
    std::string base;  // "" is the current directory
    if (rest.size() >= 2 && rest[1] == ':' &&
        ((rest[0] >= 'A' && rest[0] <= 'Z') || (rest[0] >= 'a' && rest[0] <= 'z'))) {
        std::string variable = "PELLMERE_DRIVE_";
        variable += AsciiUpper(rest[0]);
        const char* root = std::getenv(variable.c_str());
        // A drive that is not mapped reports ENOENT, the same error as a missing file, and
        // DeleteIfPresent relies on that.
        if (root == nullptr || root[0] == '\0') return DosStatus::Failure(ENOENT, dosName);
        base = root;
        // What follows the colon is taken from the drive's root with or without a separator, so
        // "D:A.DAT" and "D:\A.DAT" name the same file; no current directory is kept per drive.
        rest.remove_prefix(2);
    } else if (!rest.empty() && IsSeparator(rest[0])) {
        // A rooted name without a drive letter uses drive C's mapping, but falls back to the
        // host's root when there is none, whereas a written "C:" fails.
        const char* root = std::getenv("PELLMERE_DRIVE_C");
        base = root != nullptr && root[0] != '\0' ? root : "/";
    }

    std::vector<std::string_view> components;
    // Empty pieces are dropped, so leading, doubled and trailing separators add no component:
    // "\MSGS\\A.DAT" gives "MSGS" and "A.DAT". When the last piece ends at rest.size(), start
    // becomes one past it and the loop ends. The views point into dosName's own text.
    for (std::size_t start = 0; start <= rest.size();) {
        std::size_t end = start;
        while (end < rest.size() && !IsSeparator(rest[end])) ++end;
        if (end > start) components.push_back(rest.substr(start, end - start));
        start = end + 1;
    }
    if (components.empty()) {
        // Only a drive or a root: the directory itself.
        if (base.empty()) return DosStatus::Failure(ENOENT, dosName);
        RawStat st;
        int error = CurrentFileSystem().Stat(base, st);
        if (error != 0) return DosStatus::Failure(error, dosName);
        out.path = base;
        out.exists = st.exists;
        return DosStatus::Ok();
    }

    std::string path = base;
    // Once a component is not found nothing below it can exist, so the remaining ones are taken as
    // written without further look-ups. Only the last component is put in lower case on request; a
    // missing directory in the middle keeps its spelling.
    bool matching = true;
    for (std::size_t i = 0; i < components.size(); ++i) {
        std::string_view written = components[i];
        std::string name;
        if (matching) {
            DosStatus status = MatchComponent(path, written, dosName, name);
            if (!status.ok()) return status;
            if (name.empty()) matching = false;
        }
        if (!matching) {
            name = std::string(written);
            if (i + 1 == components.size() && LowerCaseNewNames())
                for (char& c : name) c = AsciiLower(c);
        }
        path = Join(path, name);
    }
    // A name written as a directory ("MSGS\") stays one, so it cannot open a plain file.
    if (IsSeparator(rest.back())) path += '/';
    out.path = std::move(path);
    out.exists = matching;
    return DosStatus::Ok();
}

// 0222 is the write bit of owner, group and others, and any one of them makes the file writable:
// 0444 is read-only, while 0644 leaves 0200 and is not.
bool IsReadOnlyMode(unsigned mode) {
    return (mode & 0222) == 0;
}

// The source is left with handle -1, so its destructor does not close the file that now belongs to
// this object.
DosFile::DosFile(DosFile&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)),
      position_(std::exchange(other.position_, 0)),
      writeBackStep_(std::exchange(other.writeBackStep_, 0)),
      notWrittenBack_(std::exchange(other.notWrittenBack_, 0)),
      dosName_(std::move(other.dosName_)),
      hostPath_(std::move(other.hostPath_)) {}

DosFile& DosFile::operator=(DosFile&& other) noexcept {
    if (this != &other) {
        // The file held until now is closed before its handle is overwritten, or it would leak.
        // The result of that close is dropped, so a caller who needs it calls Close first.
        if (handle_ >= 0) (void)CurrentFileSystem().Close(handle_);
        handle_ = std::exchange(other.handle_, -1);
        position_ = std::exchange(other.position_, 0);
        writeBackStep_ = std::exchange(other.writeBackStep_, 0);
        notWrittenBack_ = std::exchange(other.notWrittenBack_, 0);
        dosName_ = std::move(other.dosName_);
        hostPath_ = std::move(other.hostPath_);
    }
    return *this;
}

DosFile::~DosFile() {
    if (handle_ >= 0) (void)CurrentFileSystem().Close(handle_);
}

// The checks run on the resolved name before anything is opened, because an open that empties the
// file would have destroyed its contents by the time a refusal came. On failure `out` keeps
// whatever it held.
DosStatus DosFile::Open(std::string_view dosName, OpenMode mode, DosFile& out) {
    HostPath host;
    RawStat st;
    DosStatus status = ResolveAndStat(dosName, host, st);
    if (!status.ok()) return status;
    if (host.exists) {
        if (st.isDirectory) return DosStatus::Failure(EISDIR, dosName);
        if (!st.isRegular) return DosStatus::Failure(kNotRegularFile, dosName);
        // The DOS read-only attribute binds everyone, root included.
        if (mode != OpenMode::kRead && IsReadOnlyMode(st.mode))
            return DosStatus::Failure(EACCES, dosName);
    } else if (!MayCreate(mode)) {
        return DosStatus::Failure(ENOENT, dosName);
    }

    return OpenHost(host.path, dosName, RawModeFor(mode), out);
}

// Takes a host path as it stands, with no name matching and no read-only check; those belong to
// Open. allowDevice lets through things that are not regular files, but a directory is still
// refused.
DosStatus DosFile::OpenHost(const std::string& hostPath, std::string_view dosName, RawOpen how,
                            DosFile& out, bool allowDevice) {
    FileSystem& fs = CurrentFileSystem();
    int handle = -1;
    if (int error = fs.Open(hostPath, how, handle)) return DosStatus::Failure(error, dosName);
    // What was opened may not be what the look-up saw (something put in its place since).
    RawStat st;
    int error = fs.StatHandle(handle, st);
    if (error == 0 && st.isDirectory) error = EISDIR;
    if (error == 0 && !st.isRegular && !allowDevice) error = kNotRegularFile;
    std::uint64_t position = 0;
    // An appending file starts at its end, and position_ has to say so, since Size seeks back to
    // position_.
    if (error == 0 && how == RawOpen::kAppendCreate) error = fs.SeekEnd(handle, position);
    if (error != 0) {
        (void)fs.Close(handle);
        return DosStatus::Failure(error, dosName);
    }
    // Built apart and moved over only when every check has passed. The move closes the file `out`
    // held and also replaces its write-back step and count, so a step has to be set after opening.
    DosFile opened;
    opened.handle_ = handle;
    opened.position_ = position;
    opened.dosName_ = std::string(dosName);
    opened.hostPath_ = hostPath;
    out = std::move(opened);
    return DosStatus::Ok();
}

// Repeats until the buffer is full or the file ends, so a short count with an Ok status means the
// end of the file: asking for 128 bytes with 100 left gives got = 100. After an error got still
// tells how many bytes arrived, and position_ has moved by as many.
DosStatus DosFile::Read(void* buffer, std::size_t size, std::size_t& got) {
    got = 0;
    if (handle_ < 0) return DosStatus::Failure(EBADF, dosName_);
    FileSystem& fs = CurrentFileSystem();
    auto* bytes = static_cast<std::uint8_t*>(buffer);
    while (got < size) {
        std::size_t n = 0;
        int error = fs.Read(handle_, bytes + got, size - got, n);
        got += n;
        position_ += n;
        if (error != 0) return DosStatus::Failure(error, dosName_);
        if (n == 0) break;  // the end of the file
    }
    return DosStatus::Ok();
}

// Repeats after partial writes, so Ok means that all the bytes were taken. On a failure put holds
// the number that were, and position_ stands after them.
DosStatus DosFile::Write(const void* buffer, std::size_t size, std::size_t& put) {
    put = 0;
    if (handle_ < 0) return DosStatus::Failure(EBADF, dosName_);
    FileSystem& fs = CurrentFileSystem();
    const auto* bytes = static_cast<const std::uint8_t*>(buffer);
    while (put < size) {
        std::size_t n = 0;
        int error = fs.Write(handle_, bytes + put, size - put, n);
        put += n;
        position_ += n;
        if (error != 0) return DosStatus::Failure(error, dosName_);
        // A write that takes nothing will take nothing next time either: the disk is full.
        if (n == 0) return DosStatus::Failure(ENOSPC, dosName_);
    }
    notWrittenBack_ += put;
    // A step of 0 turns this off. With a step of 65536 and writes of 40000 bytes, the second write
    // brings the count to 80000 and starts the write-back, which sets the count to 0 again. If
    // starting it fails, Write reports that failure although put equals size.
    if (writeBackStep_ != 0 && notWrittenBack_ >= writeBackStep_) {
        DosStatus status = StartWriteBack();
        if (status.ok()) fs.StartFlush(handle_);
        return status;
    }
    return DosStatus::Ok();
}

DosStatus DosFile::StartWriteBack() {
    if (handle_ < 0) return DosStatus::Failure(EBADF, dosName_);
    // Reset before the call, so after a failure a further full step must be written before Write
    // tries again.
    notWrittenBack_ = 0;
    if (int error = CurrentFileSystem().StartWriteBack(handle_))
        return DosStatus::Failure(error, dosName_);
    return DosStatus::Ok();
}

DosStatus DosFile::WriteAll(const void* buffer, std::size_t size) {
    std::size_t put = 0;
    return Write(buffer, size, put);
}

DosStatus DosFile::Seek(std::uint64_t offset) {
    if (handle_ < 0) return DosStatus::Failure(EBADF, dosName_);
    if (int error = CurrentFileSystem().Seek(handle_, offset))
        return DosStatus::Failure(error, dosName_);
    // Moved only after the seek succeeded, so a refused seek leaves the recorded position as it
    // was.
    position_ = offset;
    return DosStatus::Ok();
}

// Finds the end by seeking there, then returns to position_: at 128 in a file of 1000 bytes it
// seeks to 1000, goes back to 128 and reports 1000. The size is set last, so a failure in either
// seek leaves it 0.
DosStatus DosFile::Size(std::uint64_t& size) {
    size = 0;
    if (handle_ < 0) return DosStatus::Failure(EBADF, dosName_);
    FileSystem& fs = CurrentFileSystem();
    std::uint64_t end = 0;
    if (int error = fs.SeekEnd(handle_, end)) return DosStatus::Failure(error, dosName_);
    // Asking for the size must not move the file: go back to where the caller stood.
    if (int error = fs.Seek(handle_, position_)) return DosStatus::Failure(error, dosName_);
    size = end;
    return DosStatus::Ok();
}

// Does not change position_: after cutting a file to 100 bytes while standing at 500, the caller
// must Seek before writing at the new end.
DosStatus DosFile::Truncate(std::uint64_t length) {
    if (handle_ < 0) return DosStatus::Failure(EBADF, dosName_);
    if (int error = CurrentFileSystem().Truncate(handle_, length))
        return DosStatus::Failure(error, dosName_);
    return DosStatus::Ok();
}

DosStatus DosFile::Sync() {
    if (handle_ < 0) return DosStatus::Failure(EBADF, dosName_);
    if (int error = CurrentFileSystem().Sync(handle_)) return DosStatus::Failure(error, dosName_);
    return DosStatus::Ok();
}

// Works on the open handle, as do the date and owner calls below, so it reaches the file that was
// opened even if its name has since come to lead elsewhere.
DosStatus DosFile::SetMode(unsigned mode) {
    if (handle_ < 0) return DosStatus::Failure(EBADF, dosName_);
    if (int error = CurrentFileSystem().SetMode(handle_, mode))
        return DosStatus::Failure(error, dosName_);
    return DosStatus::Ok();
}

DosStatus DosFile::SetModifiedNow() {
    if (handle_ < 0) return DosStatus::Failure(EBADF, dosName_);
    if (int error = CurrentFileSystem().SetModifiedNow(handle_))
        return DosStatus::Failure(error, dosName_);
    return DosStatus::Ok();
}

DosStatus DosFile::SetOwner(unsigned owner, unsigned group) {
    if (handle_ < 0) return DosStatus::Failure(EBADF, dosName_);
    if (int error = CurrentFileSystem().SetOwner(handle_, owner, group))
        return DosStatus::Failure(error, dosName_);
    return DosStatus::Ok();
}

DosStatus DosFile::Stat(RawStat& out) {
    out = RawStat{};
    if (handle_ < 0) return DosStatus::Failure(EBADF, dosName_);
    if (int error = CurrentFileSystem().StatHandle(handle_, out))
        return DosStatus::Failure(error, dosName_);
    return DosStatus::Ok();
}

DosStatus DosFile::Close() {
    // Closing a file that is not open is no error, so Close can be called again or before the
    // destructor.
    if (handle_ < 0) return DosStatus::Ok();
    // The handle is given up before the result is known: even after a failed close it must not be
    // closed again, as the system may already have handed the same number to another file.
    int error = CurrentFileSystem().Close(std::exchange(handle_, -1));
    position_ = 0;
    if (error != 0) return DosStatus::Failure(error, dosName_);
    return DosStatus::Ok();
}

// A name that is not there gives Ok with out.exists false, so callers test both; an unmapped drive
// is a failure with ENOENT.
DosStatus StatDosName(std::string_view dosName, RawStat& out) {
    HostPath host;
    return ResolveAndStat(dosName, host, out);
}

DosStatus DeleteFile(std::string_view dosName) {
    HostPath host;
    RawStat st;
    DosStatus status = ResolveAndStat(dosName, host, st);
    if (!status.ok()) return status;
    if (!host.exists) return DosStatus::Failure(ENOENT, dosName);
    if (st.isDirectory) return DosStatus::Failure(EISDIR, dosName);
    // On POSIX systems removing a file depends on the rights to its directory, not on the file's
    // own mode, so the DOS rule that a read-only file cannot be deleted has to be enforced here.
    if (IsReadOnlyMode(st.mode)) return DosStatus::Failure(EACCES, dosName);
    if (int error = CurrentFileSystem().Unlink(host.path))
        return DosStatus::Failure(error, dosName);
    return DosStatus::Ok();
}

DosStatus DeleteIfPresent(std::string_view dosName) {
    // Only ENOENT is forgiven, which also covers a file that vanishes between the look-up and the
    // unlink; a directory or a read-only file still reports its error.
    DosStatus status = DeleteFile(dosName);
    // A name on an unmapped drive, or one that is simply not there, is nothing to delete.
    if (!status.ok() && status.error() == ENOENT) return DosStatus::Ok();
    return status;
}

}  // namespace pellmere::platform
