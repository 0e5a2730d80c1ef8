// SPDX-License-Identifier: MIT
// The copy-on-write overlay: board files are read where they lie until something opens
// them for writing; from then on the overlay's scratch copy stands in for them.
#include "platform/vfs_overlay.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <set>
#include <utility>

#include "platform/host_stat.h"

namespace pellmere::platform {

namespace {

// One mebibyte (1,048,576 bytes) per read; CopyFile keeps the block on the heap and reuses it
// until the source ends.
constexpr std::size_t kCopyBlock = 1 << 20;

// The open flags for a scratch copy that exists: it is never created by these, so nothing
// but the overlay's own file can be opened (O_NOFOLLOW: nor a link put in its place).
int ScratchFlags(RawOpen how) {
    switch (how) {
        case RawOpen::kRead:
            return O_RDONLY;
        case RawOpen::kReadWrite:
        case RawOpen::kReadWriteCreate:
        case RawOpen::kCreateNew:
        case RawOpen::kCreateNewPrivate:
            return O_RDWR;
        case RawOpen::kCreateOrEmpty:
            return O_RDWR | O_TRUNC;
        case RawOpen::kWriteCreateOrEmpty:
            return O_WRONLY | O_TRUNC;
        case RawOpen::kAppendCreate:
            return O_WRONLY | O_APPEND;
    }
    return O_RDONLY;
}

}  // namespace

OverlayFileSystem::OverlayFileSystem(FileSystem& base, int scratchDirectory)
    : FileSystemProxy(base), scratchDirectory_(scratchDirectory) {
    std::error_code error;
    currentDirectory_ = std::filesystem::current_path(error).string();
    // New files get what the umask leaves of 0666, as the host would give them.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    newFileMode_ = 0666u & ~static_cast<unsigned>(mask);
}

OverlayFileSystem::~OverlayFileSystem() {
    for (auto& [handle, file] : open_)
        (void)(file.scratch ? HostFileSystem() : base()).Close(handle);
    for (auto& [key, entry] : entries_)
        if (!entry.scratch.empty()) RemoveScratchFile(entry.scratch);
}

// Works on the text of the path alone and follows no link. With /bbs as the current directory,
// "data/../users.dat" gives "/bbs/users.dat". An empty path becomes "/bbs/." and normalises to
// "/bbs/", which is why trailing slashes are cut afterwards; the root keeps its one slash.
std::string OverlayFileSystem::Key(const std::string& path) const {
    std::filesystem::path p(path.empty() ? "." : path);
    if (p.is_relative()) p = std::filesystem::path(currentDirectory_) / p;
    std::string key = p.lexically_normal().string();
    while (key.size() > 1 && key.back() == '/') key.pop_back();
    return key;
}

// Null means the overlay knows nothing of the name and the board answers for it. An entry that is
// found may still be marked deleted, and then its scratch name is empty, so callers check that
// first.
OverlayFileSystem::Entry* OverlayFileSystem::Find(const std::string& key) {
    auto it = entries_.find(key);
    return it == entries_.end() ? nullptr : &it->second;
}

const OverlayFileSystem::Entry* OverlayFileSystem::Find(const std::string& key) const {
    auto it = entries_.find(key);
    return it == entries_.end() ? nullptr : &it->second;
}

std::string OverlayFileSystem::NewScratchName() {
    return "f" + std::to_string(++nextScratch_);
}

int OverlayFileSystem::OpenScratch(const std::string& name, RawOpen how, int& handle) {
    // A new copy is made exclusively and private: what stands at its name already is not
    // the overlay's. Other opens find the copy the overlay made.
    const bool create = how == RawOpen::kCreateNew;
    const int flags = (create ? O_RDWR | O_CREAT | O_EXCL : ScratchFlags(how)) | O_NOFOLLOW |
                      O_CLOEXEC | O_NONBLOCK;
    int fd;
    do {
        fd = ::openat(scratchDirectory_, name.c_str(), flags, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return errno;
    struct stat st;
    const int error = ::fstat(fd, &st) != 0 ? errno : S_ISREG(st.st_mode) ? 0 : EINVAL;
    if (error != 0) {
        ::close(fd);
        return error;
    }
    const int status = ::fcntl(fd, F_GETFL);
    if (status < 0 || ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) < 0) {
        const int fcntlError = errno;
        ::close(fd);
        return fcntlError;
    }
    handle = fd;
    return 0;
}

int OverlayFileSystem::OpenScratchFor(const std::string& key, const std::string& name, RawOpen how,
                                      int& handle) {
    if (int error = OpenScratch(name, how, handle)) return error;
    open_[handle] = OpenFile{key, false, true};
    return 0;
}

int OverlayFileSystem::StatScratch(const std::string& name, RawStat& out) const {
    out = RawStat{};
    struct stat st;
    if (::fstatat(scratchDirectory_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    FillStat(st, out);
    return 0;
}

void OverlayFileSystem::RemoveScratchFile(const std::string& name) const {
    (void)::unlinkat(scratchDirectory_, name.c_str(), 0);
}

FileSystem& OverlayFileSystem::ServerOf(int handle) {
    auto it = open_.find(handle);
    return it != open_.end() && it->second.scratch ? HostFileSystem() : base();
}

int OverlayFileSystem::CopyFile(const std::string& source, const std::string& target) {
    FileSystem& from = base();
    FileSystem& host = HostFileSystem();
    int in = -1, out = -1;
    if (int error = from.Open(source, RawOpen::kRead, in)) return error;
    if (int error = OpenScratch(target, RawOpen::kCreateNew, out)) {
        (void)from.Close(in);
        return error;
    }
    std::vector<std::uint8_t> block(kCopyBlock);
    int error = 0;
    for (;;) {
        std::size_t got = 0;
        if ((error = from.Read(in, block.data(), block.size(), got)) != 0 || got == 0) break;
        std::size_t done = 0;
        while (done < got && error == 0) {
            std::size_t put = 0;
            error = host.Write(out, block.data() + done, got - done, put);
            if (error == 0 && put == 0) error = ENOSPC;
            done += put;
        }
        if (error != 0) break;
    }
    (void)from.Close(in);
    const int closeError = host.Close(out);
    return error != 0 ? error : closeError;
}

int OverlayFileSystem::DirectoryOnBoard(const std::string& key) {
    RawStat directory;
    if (int error = base().Stat(HostDirectoryOf(key), directory)) return error;
    if (!directory.exists) return ENOENT;
    return directory.isDirectory ? 0 : ENOTDIR;
}

int OverlayFileSystem::Materialise(const std::string& key, bool copyBoardFile, Entry*& out) {
    Entry* existing = Find(key);
    const bool gone = existing != nullptr && existing->deleted;
    RawStat board;
    if (!gone) {
        if (int error = base().Stat(key, board)) return error;
        if (board.exists && board.isDirectory) return EISDIR;
        // A device or a FIFO is nothing the overlay can copy, or should read without end.
        if (board.exists && !board.isRegular) return EINVAL;
    }
    if (copyBoardFile && !board.exists) return ENOENT;
    // The overlay makes no directories: a new file needs its directory on the board, as it
    // would on the disk.
    if (!board.exists) {
        if (int error = DirectoryOnBoard(key)) return error;
    }

    Entry entry;
    if (existing != nullptr) entry.rewrites = existing->rewrites;
    entry.scratch = NewScratchName();
    if (copyBoardFile) {
        if (int error = CopyFile(key, entry.scratch)) {
            RemoveScratchFile(entry.scratch);
            return error;
        }
        entry.keptMtime = board.mtimeSeconds;
    } else {
        int handle = -1;
        if (int error = OpenScratch(entry.scratch, RawOpen::kCreateNew, handle)) return error;
        (void)HostFileSystem().Close(handle);
    }
    // Emptying an existing file keeps its mode and owner; a new one gets the usual mode.
    entry.mode = board.exists ? board.mode : newFileMode_;
    entry.owner = board.exists ? board.owner : static_cast<unsigned>(::geteuid());
    entry.group = board.exists ? board.group : static_cast<unsigned>(::getegid());
    Entry& stored = entries_[key];
    stored = std::move(entry);
    out = &stored;
    return 0;
}

int OverlayFileSystem::Open(const std::string& path, RawOpen how, int& handle) {
    const std::string key = Key(path);
    Entry* entry = Find(key);
    const bool held = entry != nullptr && !entry->deleted;
    const bool gone = entry != nullptr && entry->deleted;

    if (how == RawOpen::kRead) {
        if (gone) return ENOENT;
        if (!held) {
            if (int error = base().Open(path, RawOpen::kRead, handle)) return error;
            open_[handle] = OpenFile{};
            return 0;
        }
        return OpenScratchFor(key, entry->scratch, RawOpen::kRead, handle);
    }

    const bool createNew = how == RawOpen::kCreateNew || how == RawOpen::kCreateNewPrivate;
    const bool empties =
        how == RawOpen::kCreateOrEmpty || how == RawOpen::kWriteCreateOrEmpty || createNew;
    if (createNew) {
        if (held) return EEXIST;
        if (!gone) {
            RawStat board;
            if (int error = base().Stat(key, board)) return error;
            if (board.exists) return EEXIST;
        }
        if (int error = Materialise(key, false, entry)) return error;
        // Only its owner may read it on the board either.
        if (how == RawOpen::kCreateNewPrivate) entry->mode = 0600;
        // The scratch copy was just made; the name is new only on the board's side.
        if (int error = OpenScratchFor(key, entry->scratch, RawOpen::kReadWrite, handle))
            return error;
        NoteWrite(handle);
        return 0;
    }
    if (!held) {
        if (how == RawOpen::kReadWrite && gone) return ENOENT;
        bool copy = false;
        if (!empties && !gone) {
            RawStat board;
            if (int error = base().Stat(key, board)) return error;
            if (!board.exists && how == RawOpen::kReadWrite) return ENOENT;
            copy = board.exists;
        }
        if (int error = Materialise(key, copy, entry)) return error;
    }
    if (int error = OpenScratchFor(key, entry->scratch, how, handle)) return error;
    if (empties) NoteWrite(handle);
    return 0;
}

// Counts one rewrite per open handle, not per write: three writes through one handle add 1, and
// writing after another open adds 1 more. It also drops the board's date, so Stat shows the
// scratch file's own from then on.
void OverlayFileSystem::NoteWrite(int handle) {
    auto it = open_.find(handle);
    if (it == open_.end() || it->second.key.empty() || it->second.written) return;
    it->second.written = true;
    if (Entry* entry = Find(it->second.key)) {
        ++entry->rewrites;
        entry->keptMtime.reset();
    }
}

int OverlayFileSystem::Read(int handle, void* buffer, std::size_t size, std::size_t& got) {
    return ServerOf(handle).Read(handle, buffer, size, got);
}

int OverlayFileSystem::Write(int handle, const void* buffer, std::size_t size, std::size_t& put) {
    put = 0;
    auto it = open_.find(handle);
    // A board file is only ever open for reading here.
    if (it == open_.end() || it->second.key.empty()) return EBADF;
    NoteWrite(handle);
    return ServerOf(handle).Write(handle, buffer, size, put);
}

int OverlayFileSystem::Seek(int handle, std::uint64_t offset) {
    return ServerOf(handle).Seek(handle, offset);
}

int OverlayFileSystem::SeekEnd(int handle, std::uint64_t& offset) {
    return ServerOf(handle).SeekEnd(handle, offset);
}

int OverlayFileSystem::Truncate(int handle, std::uint64_t length) {
    auto it = open_.find(handle);
    if (it == open_.end() || it->second.key.empty()) return EBADF;
    NoteWrite(handle);
    return ServerOf(handle).Truncate(handle, length);
}

int OverlayFileSystem::Sync(int) {
    return 0;
}

int OverlayFileSystem::StartWriteBack(int) {
    return 0;  // as for Sync: nothing of the scratch files has to reach the disk
}

void OverlayFileSystem::StartFlush(int) {}

int OverlayFileSystem::SetMode(int handle, unsigned mode) {
    auto it = open_.find(handle);
    if (it == open_.end()) return EBADF;
    if (it->second.key.empty()) return EBADF;  // never a board file's mode
    // The mode is kept in the entry alone and the scratch file's own stays as it was, so a file
    // set to 0444 can still be opened through the overlay for writing. The mask keeps the
    // permission bits: 0100644 becomes 0644.
    if (Entry* entry = Find(it->second.key)) entry->mode = mode & 07777;
    return 0;
}

int OverlayFileSystem::Close(int handle) {
    FileSystem& server = ServerOf(handle);
    open_.erase(handle);
    return server.Close(handle);
}

// Replaces only what the board would show differently; size, device and inode remain those of the
// scratch file.
void OverlayFileSystem::ShowAsBoardFile(const Entry& entry, RawStat& out) const {
    out.mode = entry.mode;
    out.owner = entry.owner;
    out.group = entry.group;
    if (entry.keptMtime) out.mtimeSeconds = *entry.keptMtime;
}

int OverlayFileSystem::Stat(const std::string& path, RawStat& out) {
    const Entry* entry = Find(Key(path));
    if (entry == nullptr) return base().Stat(path, out);
    out = RawStat{};
    if (entry->deleted) return 0;
    if (int error = StatScratch(entry->scratch, out)) return error;
    ShowAsBoardFile(*entry, out);
    return 0;
}

// A board entry the overlay does not hold is seen as the board has it, a link as a link, so
// that a dry run judges links exactly as the run it stands for. What the overlay holds is
// a plain file of the run's own.
int OverlayFileSystem::StatEntry(const std::string& path, RawStat& out) {
    if (Find(Key(path)) == nullptr) return base().StatEntry(path, out);
    return Stat(path, out);
}

int OverlayFileSystem::OpenNoFollow(const std::string& path, RawOpen how, int& handle) {
    if (how == RawOpen::kRead && Find(Key(path)) == nullptr) {
        if (int error = base().OpenNoFollow(path, RawOpen::kRead, handle)) return error;
        open_[handle] = OpenFile{};
        return 0;
    }
    return Open(path, how, handle);
}

int OverlayFileSystem::StatHandle(int handle, RawStat& out) {
    if (int error = ServerOf(handle).StatHandle(handle, out)) return error;
    auto it = open_.find(handle);
    if (it == open_.end() || it->second.key.empty()) return 0;
    if (const Entry* entry = Find(it->second.key)) ShowAsBoardFile(*entry, out);
    return 0;
}

// Files the overlay holds are known by their full lexical names; a link on the board is
// followed by the board, and the overlay then holds the file it leads to.
int OverlayFileSystem::RealPath(const std::string& path, std::string& out) {
    const std::string key = Key(path);
    if (const Entry* entry = Find(key)) {
        if (entry->deleted) return ENOENT;
        out = key;
        return 0;
    }
    return base().RealPath(path, out);
}

int OverlayFileSystem::SetOwner(int handle, unsigned owner, unsigned group) {
    auto it = open_.find(handle);
    if (it == open_.end() || it->second.key.empty()) return EBADF;  // never a board file's
    if (Entry* entry = Find(it->second.key)) {
        entry->owner = owner;
        entry->group = group;
    }
    return 0;
}

// A new date counts as new contents: it tells that the file was rewritten in place.
int OverlayFileSystem::SetModifiedNow(int handle) {
    auto it = open_.find(handle);
    if (it == open_.end() || it->second.key.empty()) return EBADF;  // never a board file's
    NoteWrite(handle);
    return ServerOf(handle).SetModifiedNow(handle);
}

// The board's own listing, links and all, so that a dry run judges them exactly as the run
// it stands for; then what the overlay holds there: its deletions taken out, its files
// (plain files of the run's own) put in with their stats.
int OverlayFileSystem::ListDirectoryWithStats(const std::string& path,
                                              std::vector<RawDirectoryEntry>& entries) {
    if (int error = base().ListDirectoryWithStats(path, entries)) return error;
    std::set<std::string> held;
    std::vector<RawDirectoryEntry> added;
    ForEachHeldIn(path, [&](const std::string& name, const Entry& entry) {
        held.insert(name);
        if (entry.deleted) return;
        RawDirectoryEntry& listed = added.emplace_back();
        listed.name = name;
        if (name[0] == '.') return;  // as the host lists them: no stat
        if (int error = StatScratch(entry.scratch, listed.stat)) {
            listed.statError = error;
        } else {
            ShowAsBoardFile(entry, listed.stat);
        }
    });
    std::erase_if(entries, [&held](const RawDirectoryEntry& e) { return held.count(e.name) > 0; });
    entries.insert(entries.end(), std::make_move_iterator(added.begin()),
                   std::make_move_iterator(added.end()));
    return 0;
}

template <typename Each>
void OverlayFileSystem::ForEachHeldIn(const std::string& path, Each each) const {
    const std::string directory = Key(path);
    const std::string prefix = directory == "/" ? "/" : directory + "/";
    for (auto it = entries_.lower_bound(prefix);
         it != entries_.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it) {
        const std::string name = it->first.substr(prefix.size());
        if (name.find('/') == std::string::npos) each(name, it->second);
    }
}

int OverlayFileSystem::Unlink(const std::string& path) {
    const std::string key = Key(path);
    Entry* entry = Find(key);
    if (entry != nullptr && entry->deleted) return ENOENT;
    if (entry == nullptr) {
        RawStat board;
        if (int error = base().Stat(key, board)) return error;
        if (!board.exists) return ENOENT;
        if (board.isDirectory) return EISDIR;
        entry = &entries_[key];
    } else {
        RemoveScratchFile(entry->scratch);
    }
    entry->deleted = true;
    entry->scratch.clear();
    entry->keptMtime.reset();
    return 0;
}

int OverlayFileSystem::Rename(const std::string& from, const std::string& to) {
    const std::string fromKey = Key(from), toKey = Key(to);
    if (fromKey == toKey) return 0;
    Entry* source = Find(fromKey);
    if (source != nullptr && source->deleted) return ENOENT;
    if (source == nullptr) {
        // A board file renamed: the overlay takes a copy and hides the board's file.
        if (int error = Materialise(fromKey, true, source)) return error;
    }
    if (int error = DirectoryOnBoard(toKey)) return error;
    RawStat target;
    if (int error = Stat(to, target)) return error;
    if (target.exists && target.isDirectory) return EISDIR;

    Entry moved = std::move(*source);
    source->deleted = true;
    source->scratch.clear();
    source->keptMtime.reset();
    Entry& destination = entries_[toKey];
    if (!destination.scratch.empty()) RemoveScratchFile(destination.scratch);
    moved.rewrites = destination.rewrites + 1;
    moved.deleted = false;
    destination = std::move(moved);
    return 0;
}

int OverlayFileSystem::SyncDirectory(const std::string&) {
    return 0;
}

int OverlayFileSystem::ListDirectory(const std::string& path, std::vector<std::string>& names) {
    if (int error = base().ListDirectory(path, names)) return error;
    std::set<std::string> held;  // a file it holds is listed once, below
    std::vector<std::string> added;
    ForEachHeldIn(path, [&](const std::string& name, const Entry& entry) {
        held.insert(name);
        if (!entry.deleted) added.push_back(name);
    });
    std::erase_if(names, [&held](const std::string& name) { return held.count(name) > 0; });
    names.insert(names.end(), added.begin(), added.end());
    return 0;
}

OverlayFileSystem::Held OverlayFileSystem::Holds(const std::string& path) const {
    const Entry* entry = Find(Key(path));
    if (entry == nullptr) return Held::kNothing;
    return entry->deleted ? Held::kDeleted : Held::kFile;
}

unsigned OverlayFileSystem::Rewrites(const std::string& path) const {
    const Entry* entry = Find(Key(path));
    return entry == nullptr ? 0 : entry->rewrites;
}

std::string OverlayFileSystem::ScratchPath(const std::string& path) const {
    const Entry* entry = Find(Key(path));
    if (entry == nullptr || entry->deleted) return std::string();
    return "/proc/self/fd/" + std::to_string(scratchDirectory_) + "/" + entry->scratch;
}

}  // namespace pellmere::platform

namespace pellmere::platform {

namespace {

// Whether `path` is the board's home directory or lies inside it, through every link.
bool InsideHome(FileSystem& fs, const std::string& path) {
    std::string home, real;
    if (fs.RealPath(".", home) != 0 || fs.RealPath(path, real) != 0) return false;
    // The added slash keeps a sibling out: with home "/bbs", "/bbs/tmp" is inside but "/bbs2" is
    // not.
    return real == home || real.rfind(home + "/", 0) == 0;
}

}  // namespace

ScopedOverlay::ScopedOverlay() : base_(&CurrentFileSystem()) {
    const char* tmp = std::getenv("TMPDIR");
    std::string under = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
    // Scratch files inside the board would be writes on the board.
    if (InsideHome(*base_, under)) {
        status_ = DosStatus::Failure(EXDEV, under);
        return;
    }
    if (!MakeScratchDirectory(under)) return;
    overlay_ = std::make_unique<OverlayFileSystem>(*base_, scratch_);
    SetFileSystem(overlay_.get());
}

bool ScopedOverlay::MakeScratchDirectory(const std::string& under) {
    // The directory it is made in is held open first: its removal at the end goes through
    // that descriptor, not through the path, which someone may have renamed meanwhile.
    do {
        parent_ = ::open(under.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (parent_ < 0 && errno == EINTR);
    if (parent_ < 0) {
        status_ = DosStatus::Failure(errno, under);
        return false;
    }
    std::string pattern = under + "/swabdeck-overlay-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
        status_ = DosStatus::Failure(errno, pattern);
        RemoveScratch();
        return false;
    }
    directory_ = pattern;
    const std::string name = pattern.substr(pattern.rfind('/') + 1);
    do {
        scratch_ = ::openat(parent_, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    } while (scratch_ < 0 && errno == EINTR);
    int error = scratch_ < 0 ? errno : 0;
    // Between mkdtemp and the open, whoever may write in TMPDIR could have put a directory
    // of their own in its place: only one of this process's user, private, is the one made.
    struct stat st;
    if (error == 0 && ::fstat(scratch_, &st) != 0) error = errno;
    if (error == 0 && (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)) error = EEXIST;
    if (error != 0) {
        status_ = DosStatus::Failure(error, pattern);
        // What stands at the name may not be ours: it stays, only the descriptors go.
        directory_.clear();
        RemoveScratch();
        return false;
    }
    return true;
}

std::string ScopedOverlay::Failure() const {
    if (status_.error() == EXDEV)
        return status_.name() + " lies inside the board; set TMPDIR to a directory outside it";
    return status_.Describe();
}

void ScopedOverlay::RemoveScratch() {
    if (overlay_ != nullptr && &CurrentFileSystem() == overlay_.get())
        SetFileSystem(base_ == &HostFileSystem() ? nullptr : base_);
    overlay_.reset();  // removes its files
    // The directory goes only if the name where it was made still leads to it: one moved
    // away stays where it is now (empty), and what was put at its old name is not touched.
    if (scratch_ >= 0 && parent_ >= 0 && !directory_.empty()) {
        const std::string name = directory_.substr(directory_.rfind('/') + 1);
        struct stat made, there;
        if (::fstat(scratch_, &made) == 0 &&
            ::fstatat(parent_, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 &&
            made.st_dev == there.st_dev && made.st_ino == there.st_ino)
            (void)::unlinkat(parent_, name.c_str(), AT_REMOVEDIR);
    }
    if (scratch_ >= 0) ::close(scratch_);
    if (parent_ >= 0) ::close(parent_);
    scratch_ = parent_ = -1;
    directory_.clear();
}

ScopedOverlay::~ScopedOverlay() {
    RemoveScratch();
}

std::string CurrentDirectoryPath() {
    std::error_code error;
    return std::filesystem::current_path(error).string();
}

}  // namespace pellmere::platform
