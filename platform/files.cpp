// SPDX-License-Identifier: MIT
// DOS file services over the current file system: DOS names found in any case, drive
// letters mapped to host directories, the read-only attribute and plain handles.
#include "platform/files.h"

#include <errno.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/dos_names.h"

namespace pellmere::platform {
namespace {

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
// nothing matches, and `entry` describes the entry itself (a link as a link). A stat or
// listing that fails for another reason than a missing directory is an error, never "no
// such name".
DosStatus MatchComponent(const std::string& directory, std::string_view name,
                         std::string_view dosName, std::string& match, RawStat& entry) {
    match.clear();
    FileSystem& fs = CurrentFileSystem();
    if (int error = fs.StatEntry(Join(directory, name), entry))
        return DosStatus::Failure(error, dosName);
    if (entry.exists) {
        match = std::string(name);
        return DosStatus::Ok();
    }
    std::vector<std::string> names;
    if (int error = fs.ListDirectory(directory.empty() ? "." : directory, names)) {
        if (error == ENOENT || error == ENOTDIR) return DosStatus::Ok();
        return DosStatus::Failure(error, dosName);
    }
    const std::string* best = nullptr;
    for (const std::string& candidate : names) {
        // std::string compares as unsigned bytes, which is the order we want.
        if (SameIgnoringCase(candidate, name) && (best == nullptr || candidate < *best))
            best = &candidate;
    }
    if (best == nullptr) return DosStatus::Ok();
    if (int error = fs.StatEntry(Join(directory, *best), entry))
        return DosStatus::Failure(error, dosName);
    // Gone between the listing and now: nothing matches.
    if (entry.exists) match = *best;
    return DosStatus::Ok();
}

bool LiesUnder(const std::string& root, const std::string& path) {
    if (root.empty()) return false;
    if (root == "/") return true;
    return path.size() >= root.size() && path.compare(0, root.size(), root) == 0 &&
           (path.size() == root.size() || path[root.size()] == '/');
}

// The real paths of the mapped drives, by their settings: a drive's directory is looked up
// once, and the lock lets areas that are read side by side share the table.
std::mutex driveRootsLock;
std::map<std::string, std::string>& DriveRoots() {
    static auto* const roots = new std::map<std::string, std::string>;
    return *roots;
}

// Whether the real path `real` lies in the board's home or in a mapped drive. The home is
// looked up each time (one call: the current directory is known to the system by its real
// path), so a process that moves to another board judges by that one.
DosStatus InsideBoard(const std::string& real, std::string_view dosName, bool& inside) {
    inside = false;
    FileSystem& fs = CurrentFileSystem();
    std::string home;
    if (int error = fs.RealPath(".", home)) return DosStatus::Failure(error, dosName);
    if (LiesUnder(home, real)) {
        inside = true;
        return DosStatus::Ok();
    }
    for (char letter = 'A'; letter <= 'Z'; ++letter) {
        const char* setting = MappedDriveRoot(letter);
        if (setting == nullptr) continue;
        std::string root;
        {
            const std::lock_guard<std::mutex> hold(driveRootsLock);
            if (auto known = DriveRoots().find(setting); known != DriveRoots().end())
                root = known->second;
        }
        if (root.empty()) {
            const int error = fs.RealPath(setting, root);
            // A drive whose directory is not there holds nothing.
            if (error == ENOENT || error == ENOTDIR) continue;
            if (error != 0) return DosStatus::Failure(error, dosName);
            const std::lock_guard<std::mutex> hold(driveRootsLock);
            DriveRoots()[setting] = root;
        }
        if (LiesUnder(root, real)) {
            inside = true;
            return DosStatus::Ok();
        }
    }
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

DosStatus Resolve(std::string_view dosName, bool followLast, HostPath& out, bool& lastIsLink);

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

const char* MappedDriveRoot(char letter) {
    char variable[] = "PELLMERE_DRIVE_?";
    variable[sizeof variable - 2] = AsciiUpper(letter);
    const char* root = std::getenv(variable);
    return root != nullptr && root[0] != '\0' ? root : nullptr;
}

DosStatus JudgeFileLink(const std::string& linkPath, unsigned linkOwner, unsigned targetOwner,
                        std::string_view dosName, std::string& target) {
    target.clear();
    // A link of the board's user to a file of someone else (root's above all) would let
    // the board's user choose what a run as root writes: only root's own links, and links
    // to files of their own owner, are followed, and never out of the board.
    if (linkOwner != 0 && linkOwner != targetOwner)
        return DosStatus::Failure(kLinkOutsideBoard, dosName);
    std::string real;
    if (int error = CurrentFileSystem().RealPath(linkPath, real))
        return DosStatus::Failure(error, dosName);
    bool inside = false;
    if (DosStatus s = InsideBoard(real, dosName, inside); !s.ok()) return s;
    if (!inside) return DosStatus::Failure(kLinkOutsideBoard, dosName);
    target = std::move(real);
    return DosStatus::Ok();
}

DosStatus ResolveDosName(std::string_view dosName, HostPath& out) {
    bool lastIsLink = false;
    return Resolve(dosName, true, out, lastIsLink);
}

DosStatus ResolveDosEntry(std::string_view dosName, HostPath& out, bool& isLink) {
    return Resolve(dosName, false, out, isLink);
}

namespace {

// ResolveDosName; with `followLast` false a symbolic link at the last component is taken
// as the entry it is, neither judged nor followed (`lastIsLink` says so).
DosStatus Resolve(std::string_view dosName, bool followLast, HostPath& out, bool& lastIsLink) {
    out = HostPath{};
    lastIsLink = false;
    // The host's calls end a name at its first NUL: what they would see is not this name.
    if (dosName.find('\0') != std::string_view::npos) return DosStatus::Failure(EINVAL, dosName);
    std::string_view rest = dosName;
    std::string base;  // "" is the current directory
    // Only a name from the host's root can lead out of the board without a link.
    bool fromHostRoot = false;
    if (HasDriveLetter(rest)) {
        const char* root = MappedDriveRoot(rest[0]);
        if (root == nullptr) return DosStatus::Failure(kDriveNotMapped, dosName);
        base = root;
        rest.remove_prefix(2);
    } else if (!rest.empty() && IsDosSeparator(rest[0])) {
        const char* root = MappedDriveRoot('C');
        fromHostRoot = root == nullptr;
        base = fromHostRoot ? "/" : root;
    }

    // "." stays where it is and ".." goes up, but never above the root: DOS takes
    // "C:\..\X" for "C:\X", and a name without a drive cannot leave the home that way.
    std::vector<std::string_view> components;
    for (std::size_t start = 0; start <= rest.size();) {
        std::size_t end = start;
        while (end < rest.size() && !IsDosSeparator(rest[end])) ++end;
        const std::string_view component = rest.substr(start, end - start);
        if (component == "..") {
            if (!components.empty()) components.pop_back();
        } else if (!component.empty() && component != ".") {
            components.push_back(component);
        }
        start = end + 1;
    }
    const bool asDirectory = !rest.empty() && IsDosSeparator(rest.back());

    std::string path = base;
    std::size_t matched = 0;        // leading components that name existing entries
    bool throughLink = false;       // a directory on the way is a symbolic link
    RawStat last;                   // the last component's entry, when it exists
    std::vector<std::size_t> ends;  // where each component ends in `path`
    ends.reserve(components.size());
    for (std::size_t i = 0; i < components.size(); ++i) {
        std::string_view written = components[i];
        std::string name;
        if (matched == i) {
            RawStat entry;
            DosStatus status = MatchComponent(path, written, dosName, name, entry);
            if (!status.ok()) return status;
            if (!name.empty()) {
                ++matched;
                if (i + 1 == components.size())
                    last = entry;
                else if (entry.isLink)
                    throughLink = true;
            }
        }
        if (name.empty()) {
            name = std::string(written);
            if (i + 1 == components.size() && LowerCaseNewNames()) MakeLower(name);
        }
        path = Join(path, name);
        ends.push_back(path.size());
    }

    if (components.empty()) {
        // Only a drive or a root, or a name that came back to one: the directory itself.
        if (base.empty()) {
            if (dosName.empty()) return DosStatus::Failure(ENOENT, dosName);
            path = ".";
        }
        RawStat st;
        if (int error = CurrentFileSystem().Stat(path, st))
            return DosStatus::Failure(error, dosName);
        last = st;
        matched = 0;
    }

    if (throughLink || fromHostRoot) {
        // Where the deepest existing entry really lies; a link at the last component is
        // judged below, from the directory it lies in.
        const bool linkLast = matched == components.size() && matched > 0 && last.isLink;
        const std::size_t known = linkLast ? matched - 1 : matched;
        const std::string directory = known == 0 ? base : path.substr(0, ends[known - 1]);
        std::string real;
        if (int error = CurrentFileSystem().RealPath(directory.empty() ? "." : directory, real))
            return DosStatus::Failure(error, dosName);
        bool inside = false;
        if (DosStatus s = InsideBoard(real, dosName, inside); !s.ok()) return s;
        if (!inside) return DosStatus::Failure(kOutsideBoard, dosName);
        if (throughLink) {
            // Go on from where the links led, so that what is opened is what was judged.
            std::string below = path.substr(directory.size());
            if (!below.empty() && below[0] == '/') below.erase(0, 1);
            path = below.empty() ? real : Join(real, below);
        }
    }

    lastIsLink = matched == components.size() && !components.empty() && last.isLink;
    if (lastIsLink && followLast) {
        FileSystem& fs = CurrentFileSystem();
        RawStat target;
        if (int error = fs.Stat(path, target)) return DosStatus::Failure(error, dosName);
        // A link that leads nowhere has no file to read, and nothing may be created
        // through it: a file made there would lie wherever it points.
        if (!target.exists) return DosStatus::Failure(ENOENT, dosName);
        std::string real;
        if (target.isDirectory) {
            if (int error = fs.RealPath(path, real)) return DosStatus::Failure(error, dosName);
            bool inside = false;
            if (DosStatus s = InsideBoard(real, dosName, inside); !s.ok()) return s;
            if (!inside) return DosStatus::Failure(kOutsideBoard, dosName);
        } else if (target.isRegular) {
            DosStatus s = JudgeFileLink(path, last.owner, target.owner, dosName, real);
            if (!s.ok()) return s;
        } else {
            // A device or a FIFO: the callers refuse what is no regular file before they
            // open it, and say so.
            if (int error = fs.RealPath(path, real)) return DosStatus::Failure(error, dosName);
        }
        path = std::move(real);
        out.followedLink = true;
    }

    // A name written as a directory ("MSGS\") stays one, so it cannot open a plain file.
    if (asDirectory && !components.empty() && path.back() != '/') path += '/';
    out.path = std::move(path);
    out.exists = components.empty() ? last.exists : matched == components.size();
    return DosStatus::Ok();
}

}  // namespace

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

    return OpenPath(host.path, dosName, RawModeFor(mode), false, out);
}

DosStatus DosFile::OpenHost(const std::string& hostPath, std::string_view dosName, RawOpen how,
                            DosFile& out) {
    return OpenPath(hostPath, dosName, how, false, out);
}

DosStatus DosFile::OpenPath(const std::string& hostPath, std::string_view dosName, RawOpen how,
                            bool followLink, DosFile& out) {
    FileSystem& fs = CurrentFileSystem();
    int handle = -1;
    const int openError =
        followLink ? fs.Open(hostPath, how, handle) : fs.OpenNoFollow(hostPath, how, handle);
    if (openError != 0) return DosStatus::Failure(openError, dosName);
    // What was opened may not be what the look-up saw (something put in its place since).
    RawStat st;
    int error = fs.StatHandle(handle, st);
    if (error == 0 && st.isDirectory) error = EISDIR;
    if (error == 0 && !st.isRegular) error = kNotRegularFile;
    std::uint64_t position = 0;
    if (error == 0 && how == RawOpen::kAppendCreate) error = fs.SeekEnd(handle, position);
    if (error != 0) {
        (void)fs.Close(handle);
        return DosStatus::Failure(error, dosName);
    }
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

DosStatus DeleteFile(std::string_view dosName) {
    // A link is removed itself, wherever it leads: that changes nothing outside the board.
    HostPath host;
    bool isLink = false;
    DosStatus status = Resolve(dosName, false, host, isLink);
    if (!status.ok()) return status;
    if (!host.exists) return DosStatus::Failure(ENOENT, dosName);
    if (!isLink) {
        RawStat st;
        if (int error = CurrentFileSystem().Stat(host.path, st))
            return DosStatus::Failure(error, dosName);
        if (!st.exists) return DosStatus::Failure(ENOENT, dosName);
        if (st.isDirectory) return DosStatus::Failure(EISDIR, dosName);
        if (IsReadOnlyMode(st.mode)) return DosStatus::Failure(EACCES, dosName);
    }
    if (int error = CurrentFileSystem().Unlink(host.path))
        return DosStatus::Failure(error, dosName);
    return DosStatus::Ok();
}

DosStatus DeleteIfPresent(std::string_view dosName) {
    DosStatus status = DeleteFile(dosName);
    // A name on an unmapped drive, or one that is simply not there, is nothing to delete.
    if (!status.ok() && (status.error() == ENOENT || status.error() == kDriveNotMapped))
        return DosStatus::Ok();
    return status;
}

}  // namespace pellmere::platform
