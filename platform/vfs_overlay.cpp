// The copy-on-write overlay: board files are read where they lie until something opens
// them for writing; from then on the overlay's scratch copy stands in for them.
#include "platform/vfs_overlay.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <utility>

namespace pellmere::platform {

namespace {

// One mebibyte (1,048,576 bytes) per read; CopyFile keeps the block on the heap and reuses it
// until the source ends.
constexpr std::size_t kCopyBlock = 1 << 20;

}  // namespace

OverlayFileSystem::OverlayFileSystem(FileSystem& base, std::string scratchDirectory)
    : base_(base), scratchDirectory_(std::move(scratchDirectory)) {
    std::error_code error;
    // Key resolves relative paths against this directory, taken once here, so a file named
    // relatively and absolutely has one key. The error_code form does not throw for a failed
    // lookup; it leaves the string empty.
    currentDirectory_ = std::filesystem::current_path(error).string();
    // New files get what the umask leaves of 0666, as the host would give them.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    // The umask can only be read by setting it, hence the pair of calls above. With a mask of 022
    // this gives 0666 & ~022 = 0644.
    newFileMode_ = 0666u & ~static_cast<unsigned>(mask);
}

// Handles are closed before the scratch files are unlinked. A deleted entry has no scratch name,
// so it leaves nothing to remove. The scratch directory itself is left for the owner, as
// ScopedOverlay::RemoveScratch does with rmdir.
OverlayFileSystem::~OverlayFileSystem() {
    for (auto& [handle, file] : open_) (void)base_.Close(handle);
    for (auto& [key, entry] : entries_)
        if (!entry.scratch.empty()) (void)base_.Unlink(entry.scratch);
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

// The counter only goes up, so a name that is deleted and made again gets a different scratch
// file.
std::string OverlayFileSystem::NewScratchName() {
    return scratchDirectory_ + "/f" + std::to_string(++nextScratch_);
}

// The source is read through `from`, but the target is always written through the base. On failure
// a partial target may remain; Materialise unlinks it.
int OverlayFileSystem::CopyFile(FileSystem& from, const std::string& source,
                                const std::string& target) {
    int in = -1, out = -1;
    if (int error = from.Open(source, RawOpen::kRead, in)) return error;
    if (int error = base_.Open(target, RawOpen::kCreateOrEmpty, out)) {
        (void)from.Close(in);
        return error;
    }
    std::vector<std::uint8_t> block(kCopyBlock);
    int error = 0;
    for (;;) {
        std::size_t got = 0;
        if ((error = from.Read(in, block.data(), block.size(), got)) != 0 || got == 0) break;
        std::size_t done = 0;
        // A write may take less than it was offered: of 1000 bytes read, 600 may go first and the
        // other 400 on the next turn.
        while (done < got && error == 0) {
            std::size_t put = 0;
            error = base_.Write(out, block.data() + done, got - done, put);
            // A write that reports success but takes nothing would repeat this loop forever, so it
            // is treated as a full disk.
            if (error == 0 && put == 0) error = ENOSPC;
            done += put;
        }
        if (error != 0) break;
    }
    (void)from.Close(in);
    // Closing the target can report a late write error, so its result counts; an earlier error
    // takes precedence.
    const int closeError = base_.Close(out);
    return error != 0 ? error : closeError;
}

// Gives `key` a scratch file and an entry, either with the board file's contents or empty. Callers
// use it only for names the overlay does not hold, since an entry replaced here would lose track
// of its scratch file. The entry is stored only after the last step that can fail, so a failure
// leaves the table as it was.
int OverlayFileSystem::Materialise(const std::string& key, bool copyBoardFile, Entry*& out) {
    Entry* existing = Find(key);
    const bool gone = existing != nullptr && existing->deleted;
    RawStat board;
    // A deletion mark hides whatever the board has under the name. `board` then keeps its
    // defaults, with `exists` false, so a copy is refused and an empty file gets the mode and
    // owner of a new one.
    if (!gone) {
        if (int error = base_.Stat(key, board)) return error;
        if (board.exists && board.isDirectory) return EISDIR;
        // A device or a FIFO is nothing the overlay can copy, or should read without end.
        if (board.exists && !board.isRegular) return EINVAL;
    }
    if (copyBoardFile && !board.exists) return ENOENT;

    Entry entry;
    // The count belongs to the name and goes on through a deletion: a file rewritten twice,
    // deleted and made again does not start from 0.
    if (existing != nullptr) entry.rewrites = existing->rewrites;
    entry.scratch = NewScratchName();
    if (copyBoardFile) {
        if (int error = CopyFile(base_, key, entry.scratch)) {
            (void)base_.Unlink(entry.scratch);
            return error;
        }
        // The scratch copy is dated now, though nothing has changed yet. Stat shows the board's
        // date instead until NoteWrite drops it.
        entry.keptMtime = board.mtimeSeconds;
    } else {
        int handle = -1;
        if (int error = base_.Open(entry.scratch, RawOpen::kCreateOrEmpty, handle)) return error;
        (void)base_.Close(handle);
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

// Reading a name the overlay does not hold goes to the board; every other successful open ends on
// a scratch file. `open_` records which of the two a handle is, and the calls that change a file
// depend on that record.
int OverlayFileSystem::Open(const std::string& path, RawOpen how, int& handle) {
    const std::string key = Key(path);
    Entry* entry = Find(key);
    const bool held = entry != nullptr && !entry->deleted;
    const bool gone = entry != nullptr && entry->deleted;

    if (how == RawOpen::kRead) {
        if (gone) return ENOENT;
        if (!held) {
            if (int error = base_.Open(path, RawOpen::kRead, handle)) return error;
            // The empty key marks a board file's handle; Write, Truncate, SetMode, SetOwner and
            // SetModifiedNow answer it with EBADF.
            open_[handle] = OpenFile{};
            return 0;
        }
        if (int error = base_.Open(entry->scratch, RawOpen::kRead, handle)) return error;
        open_[handle] = OpenFile{key, false};
        return 0;
    }

    // These modes have no use for the old contents, so the board file is not copied for them, and
    // the open itself counts as a rewrite even when no byte follows.
    const bool empties = how == RawOpen::kCreateOrEmpty || how == RawOpen::kWriteCreateOrEmpty ||
                         how == RawOpen::kCreateNew;
    if (how == RawOpen::kCreateNew) {
        if (held) return EEXIST;
        // A name deleted in the overlay is free again, even though the board's file is still
        // there.
        if (!gone) {
            RawStat board;
            if (int error = base_.Stat(key, board)) return error;
            if (board.exists) return EEXIST;
        }
        if (int error = Materialise(key, false, entry)) return error;
        // The scratch copy was just made; the name is new only on the board's side.
        if (int error = base_.Open(entry->scratch, RawOpen::kReadWrite, handle)) return error;
        open_[handle] = OpenFile{key, false};
        NoteWrite(handle);
        return 0;
    }
    // kReadWrite must find an existing file, so a missing one is refused here before Materialise
    // could make it. kReadWriteCreate and kAppendCreate copy the board file if there is one and
    // otherwise start with an empty scratch file.
    if (!held) {
        if (how == RawOpen::kReadWrite && gone) return ENOENT;
        bool copy = false;
        if (!empties && !gone) {
            RawStat board;
            if (int error = base_.Stat(key, board)) return error;
            if (!board.exists && how == RawOpen::kReadWrite) return ENOENT;
            copy = board.exists;
        }
        if (int error = Materialise(key, copy, entry)) return error;
    }
    if (int error = base_.Open(entry->scratch, how, handle)) return error;
    open_[handle] = OpenFile{key, false};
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
    return base_.Read(handle, buffer, size, got);
}

int OverlayFileSystem::Write(int handle, const void* buffer, std::size_t size, std::size_t& put) {
    put = 0;
    auto it = open_.find(handle);
    // A board file is only ever open for reading here.
    if (it == open_.end() || it->second.key.empty()) return EBADF;
    // Noted before the write is tried, so a write that fails counts as a rewrite too.
    NoteWrite(handle);
    return base_.Write(handle, buffer, size, put);
}

int OverlayFileSystem::Seek(int handle, std::uint64_t offset) {
    return base_.Seek(handle, offset);
}

int OverlayFileSystem::SeekEnd(int handle, std::uint64_t& offset) {
    return base_.SeekEnd(handle, offset);
}

int OverlayFileSystem::Truncate(int handle, std::uint64_t length) {
    auto it = open_.find(handle);
    if (it == open_.end() || it->second.key.empty()) return EBADF;
    NoteWrite(handle);
    return base_.Truncate(handle, length);
}

int OverlayFileSystem::Sync(int) {
    return 0;
}

int OverlayFileSystem::StartWriteBack(int) {
    return 0;  // as for Sync: nothing of the scratch files has to reach the disk
}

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
    // The record goes whatever Close returns, because the system may give the same number to the
    // next file opened.
    open_.erase(handle);
    return base_.Close(handle);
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
    if (entry == nullptr) return base_.Stat(path, out);
    out = RawStat{};
    // A deleted name is no error: the call succeeds with `exists` false, as FileSystem::Stat
    // requires.
    if (entry->deleted) return 0;
    if (int error = base_.Stat(entry->scratch, out)) return error;
    ShowAsBoardFile(*entry, out);
    return 0;
}

int OverlayFileSystem::StatHandle(int handle, RawStat& out) {
    if (int error = base_.StatHandle(handle, out)) return error;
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
        // The board would still resolve this name, so the deletion has to be answered here.
        if (entry->deleted) return ENOENT;
        out = key;
        return 0;
    }
    return base_.RealPath(path, out);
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
    return base_.SetModifiedNow(handle);
}

// The lock only keeps two runs apart; taking it writes nothing.
int OverlayFileSystem::LockDirectory(const std::string& path, int& handle) {
    return base_.LockDirectory(path, handle);
}

bool OverlayFileSystem::IsSuperuser() {
    return base_.IsSuperuser();
}

// Deletes only in the overlay: the scratch file goes, the board's file stays, and the entry
// remains as a mark that hides it.
int OverlayFileSystem::Unlink(const std::string& path) {
    const std::string key = Key(path);
    Entry* entry = Find(key);
    if (entry != nullptr && entry->deleted) return ENOENT;
    if (entry == nullptr) {
        RawStat board;
        if (int error = base_.Stat(key, board)) return error;
        if (!board.exists) return ENOENT;
        if (board.isDirectory) return EISDIR;
        entry = &entries_[key];
    } else {
        (void)base_.Unlink(entry->scratch);
    }
    entry->deleted = true;
    entry->scratch.clear();
    entry->keptMtime.reset();
    return 0;
}

// Moves the entry from one name to the other; the scratch file keeps its own name and the board is
// not changed. The old name becomes a deletion mark, and a file the overlay held under the new
// name loses its scratch file. A board file renamed without being written keeps its date, which
// moves with the entry.
int OverlayFileSystem::Rename(const std::string& from, const std::string& to) {
    const std::string fromKey = Key(from), toKey = Key(to);
    if (fromKey == toKey) return 0;
    Entry* source = Find(fromKey);
    if (source != nullptr && source->deleted) return ENOENT;
    if (source == nullptr) {
        // A board file renamed: the overlay takes a copy and hides the board's file.
        if (int error = Materialise(fromKey, true, source)) return error;
    }
    RawStat target;
    if (int error = Stat(to, target)) return error;
    if (target.exists && target.isDirectory) return EISDIR;

    Entry moved = std::move(*source);
    source->deleted = true;
    source->scratch.clear();
    source->keptMtime.reset();
    Entry& destination = entries_[toKey];
    if (!destination.scratch.empty()) (void)base_.Unlink(destination.scratch);
    // The count follows the destination's name, not the file moved in: a target at 2 goes to 3,
    // whatever the source had.
    moved.rewrites = destination.rewrites + 1;
    moved.deleted = false;
    destination = std::move(moved);
    return 0;
}

int OverlayFileSystem::SyncDirectory(const std::string&) {
    return 0;
}

int OverlayFileSystem::ListDirectory(const std::string& path, std::vector<std::string>& names) {
    if (int error = base_.ListDirectory(path, names)) return error;
    // The closing slash keeps neighbours apart: "/bbs/data/" does not match "/bbs/database/x". The
    // root already ends in one and must not get a second.
    const std::string prefix = Key(path) == "/" ? "/" : Key(path) + "/";
    std::vector<std::string> added;
    std::vector<std::string> hidden;
    // The keys are sorted, so those under the prefix lie together and the scan stops at the first
    // that does not match.
    for (auto it = entries_.lower_bound(prefix);
         it != entries_.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it) {
        const std::string name = it->first.substr(prefix.size());
        // A further slash means the file lies in a subdirectory, not in this one.
        if (name.find('/') != std::string::npos) continue;
        (it->second.deleted ? hidden : added).push_back(name);
    }
    std::erase_if(names, [&](const std::string& name) {
        for (const std::string& h : hidden)
            if (h == name) return true;
        for (const std::string& a : added)
            if (a == name) return true;  // listed once, below
        return false;
    });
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

// Empty when the board still serves the name or the overlay has deleted it, since neither has a
// scratch file.
std::string OverlayFileSystem::ScratchPath(const std::string& path) const {
    const Entry* entry = Find(Key(path));
    return entry == nullptr || entry->deleted ? std::string() : entry->scratch;
}

}  // namespace pellmere::platform

namespace pellmere::platform {

namespace {

// The overlays alive now: exit() skips their destructors, so it removes their files. The
// list is never destroyed, as the exit handler that reads it may run after static
// destructors.
std::vector<ScopedOverlay*>& LiveOverlays() {
    static auto* const live = new std::vector<ScopedOverlay*>;
    return *live;
}

// RemoveScratch leaves the list itself alone, so walking it here stays valid; only the destructor
// takes an overlay off it.
void RemoveLiveOverlaysAtExit() {
    for (ScopedOverlay* overlay : LiveOverlays()) overlay->RemoveScratch();
}

}  // namespace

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

// Puts an overlay over whichever file system is in use. On failure it returns early with the
// reason in `status_`, and nothing is installed.
ScopedOverlay::ScopedOverlay() : base_(&CurrentFileSystem()) {
    const char* tmp = std::getenv("TMPDIR");
    std::string under = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
    // Scratch files inside the board would be writes on the board.
    if (InsideHome(*base_, under)) {
        status_ = DosStatus::Failure(EXDEV, under);
        return;
    }
    // mkdtemp replaces the six X's in place, so the string must be writable, and it holds the real
    // directory name afterwards.
    std::string pattern = under + "/swabdeck-overlay-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
        status_ = DosStatus::Failure(errno, pattern);
        return;
    }
    directory_ = pattern;
    overlay_ = std::make_unique<OverlayFileSystem>(*base_, directory_);
    // A static initialiser runs once, so the exit handler is registered with the first overlay and
    // serves every later one.
    static const bool registered = std::atexit(RemoveLiveOverlaysAtExit) == 0;
    (void)registered;
    LiveOverlays().push_back(this);
    SetFileSystem(overlay_.get());
}

std::string ScopedOverlay::Failure() const {
    if (status_.error() == EXDEV)
        return status_.name() + " lies inside the board; set TMPDIR to a directory outside it";
    return status_.Describe();
}

// The order matters. The file system beneath is put back first, and only if this overlay is the
// one in use, so that the current one never points at a destroyed object. The overlay then removes
// its files, which rmdir needs, as it takes only an empty directory. A second call finds nothing
// left to do.
void ScopedOverlay::RemoveScratch() {
    if (overlay_ != nullptr && &CurrentFileSystem() == overlay_.get())
        SetFileSystem(base_ == &HostFileSystem() ? nullptr : base_);
    overlay_.reset();  // removes its files
    if (!directory_.empty()) ::rmdir(directory_.c_str());
    directory_.clear();
}

ScopedOverlay::~ScopedOverlay() {
    // Null when the constructor failed or RemoveScratch has already run.
    if (overlay_ == nullptr) return;
    std::erase(LiveOverlays(), this);
    RemoveScratch();
}

std::string CurrentDirectoryPath() {
    std::error_code error;
    return std::filesystem::current_path(error).string();
}

}  // namespace pellmere::platform
