// SPDX-License-Identifier: MIT
// A file system in memory: the host's semantics that the platform layer relies on (a
// missing name, a directory where a file is wanted, an unlinked file still open, a rename
// over an existing name), and no disk.
#include "tests/support/memory_file_system.h"

#include <algorithm>
#include <cstring>

#include "platform/status.h"

namespace pellmere::testing {

// Serves the platform's file operations from maps in memory. Each path is first brought to one
// plain spelling by Normal, which is the key in files_ and directories_; a file is a shared Node,
// and Open hands out a numbered Handle that points at the same Node and keeps its own position.
// Reads and writes therefore go through the Node and not the name, so Unlink and Rename leave open
// handles working. Write and Truncate get new room from Grow, which enforces the capacity.
// Operations return 0 or an error code and give results through their reference arguments.
MemoryFileSystem::MemoryFileSystem() : previous_(&platform::CurrentFileSystem()) {
    platform::SetFileSystem(this);
}

// Each instance puts back what it found at construction, so nested instances must be destroyed in
// reverse order. The host is put back by passing null, not its address.
MemoryFileSystem::~MemoryFileSystem() {
    platform::SetFileSystem(previous_ == &platform::HostFileSystem() ? nullptr : previous_);
}

// Drops empty and "." parts: "/a//./b/" becomes "/a/b", and "./" becomes "". A ".." is kept as an
// ordinary name, so "a/../b" is not "b".
std::string MemoryFileSystem::Normal(const std::string& path) {
    std::string out = !path.empty() && path[0] == '/' ? "/" : "";
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        const std::string part = path.substr(start, end - start);
        if (!part.empty() && part != ".") {
            if (!out.empty() && out.back() != '/') out += '/';
            out += part;
        }
        start = end + 1;
    }
    return out;
}

// "a/b" gives "a", "/a" gives "/", and "a" gives "". The two roots, "" and "/", are their own
// parents, so a loop that climbs must stop at them.
std::string MemoryFileSystem::Parent(const std::string& normal) {
    const std::size_t slash = normal.rfind('/');
    if (slash == std::string::npos) return "";
    if (slash == 0) return "/";
    return normal.substr(0, slash);
}

// Expects a path already through Normal. The two roots count as directories without an entry in
// directories_.
bool MemoryFileSystem::IsDirectory(const std::string& normal) const {
    return normal.empty() || normal == "/" || directories_.count(normal) != 0;
}

void MemoryFileSystem::MakeDirectory(const std::string& path) {
    for (std::string dir = Normal(path); !dir.empty() && dir != "/"; dir = Parent(dir))
        directories_.insert(dir);
}

void MemoryFileSystem::PutFile(const std::string& path, const std::string& bytes, unsigned mode) {
    PutFile(path, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), mode);
}

// Puts a fresh Node under the name, so a handle open on an earlier file there keeps the old bytes.
// It does not go through Grow: these bytes count against later growth but are not limited here.
void MemoryFileSystem::PutFile(const std::string& path, const std::uint8_t* bytes, std::size_t size,
                               unsigned mode) {
    const std::string name = Normal(path);
    MakeDirectory(Parent(name));
    auto node = std::make_shared<Node>();
    node->bytes.assign(bytes, bytes + size);
    node->mode = mode;
    node->mtime = now_;
    files_[name] = std::move(node);
}

bool MemoryFileSystem::HasFile(const std::string& path) const {
    return files_.count(Normal(path)) != 0;
}

std::string MemoryFileSystem::FileBytes(const std::string& path) const {
    auto it = files_.find(Normal(path));
    if (it == files_.end()) return {};
    const auto& bytes = it->second->bytes;
    return std::string(bytes.begin(), bytes.end());
}

std::vector<std::string> MemoryFileSystem::FilePaths() const {
    std::vector<std::string> paths;
    for (const auto& [name, node] : files_) paths.push_back(name);
    return paths;
}

// Lock handles live in locks_ and are not found here, so reading or writing through one gives
// EBADF. The pointer holds until that handle is closed.
MemoryFileSystem::Handle* MemoryFileSystem::Find(int handle) {
    auto it = handles_.find(handle);
    return it == handles_.end() ? nullptr : &it->second;
}

// All or nothing: on ENOSPC the node is unchanged. With a capacity of 100 and files of 60 and 30
// bytes, growing the second to 40 just fits (90 + 10), while 50 fails (90 + 20).
int MemoryFileSystem::Grow(Node& node, std::uint64_t length) {
    if (length <= node.bytes.size()) return 0;
    std::uint64_t stored = 0;
    for (const auto& [name, other] : files_) stored += other->bytes.size();
    // The first test turns away a huge length before it reaches the sum, where it could wrap.
    if (length > capacity_ || stored + (length - node.bytes.size()) > capacity_) return ENOSPC;
    node.bytes.resize(static_cast<std::size_t>(length), 0);
    return 0;
}

int MemoryFileSystem::Open(const std::string& path, platform::RawOpen how, int& handle) {
    const std::string name = Normal(path);
    if (IsDirectory(name)) return EISDIR;
    // Only the immediate parent is looked at: with a file "a", opening "a/b" gives ENOTDIR, but
    // "a/b/c" gives ENOENT because "a/b" is no name at all.
    if (!IsDirectory(Parent(name))) return files_.count(Parent(name)) ? ENOTDIR : ENOENT;
    auto it = files_.find(name);
    using platform::RawOpen;
    const bool createNew = how == RawOpen::kCreateNew || how == RawOpen::kCreateNewPrivate;
    if (it != files_.end() && createNew) return EEXIST;
    if (it == files_.end()) {
        if (how == RawOpen::kRead || how == RawOpen::kReadWrite) return ENOENT;
        auto node = std::make_shared<Node>();
        node->mtime = now_;
        if (how == RawOpen::kCreateNewPrivate) node->mode = 0600;
        it = files_.emplace(name, std::move(node)).first;
    } else if (how == RawOpen::kCreateOrEmpty || how == RawOpen::kWriteCreateOrEmpty) {
        // The Node is emptied in place, so other handles open on the file see it empty too; its
        // mode stays.
        it->second->bytes.clear();
        it->second->mtime = now_;
    }
    Handle h;
    h.node = it->second;
    h.canRead = how == RawOpen::kRead || how == RawOpen::kReadWrite ||
                how == RawOpen::kReadWriteCreate || how == RawOpen::kCreateOrEmpty || createNew;
    h.canWrite = how != RawOpen::kRead;
    h.append = how == RawOpen::kAppendCreate;
    // Numbers only go up and are shared with LockFile, so one number is never both a file and a
    // lock. Close relies on this.
    handle = nextHandle_++;
    handles_[handle] = std::move(h);
    return 0;
}

int MemoryFileSystem::Read(int handle, void* buffer, std::size_t size, std::size_t& got) {
    got = 0;
    Handle* h = Find(handle);
    if (h == nullptr || !h->canRead) return EBADF;
    const auto& bytes = h->node->bytes;
    // A Seek may have left the position past the end; this must come before the subtraction below,
    // which would wrap. Success with `got` 0 is the end of the file.
    if (h->position >= bytes.size() || size == 0) return 0;
    std::size_t n = std::min<std::uint64_t>(size, bytes.size() - h->position);
    std::memcpy(buffer, bytes.data() + h->position, n);
    h->position += n;
    got = n;
    return 0;
}

int MemoryFileSystem::Write(int handle, const void* buffer, std::size_t size, std::size_t& put) {
    put = 0;
    Handle* h = Find(handle);
    if (h == nullptr || !h->canWrite) return EBADF;
    Node& node = *h->node;
    // Done at each write, so an earlier Seek does not move where an appending handle writes.
    if (h->append) h->position = node.bytes.size();
    if (size == 0) return 0;
    // The larger of the two lengths is asked for, so overwriting inside the file never shortens
    // it. Writing 3 bytes at position 10 of a 4-byte file makes it 13 bytes, with zeros in 4 to 9.
    // When there is no room nothing is written, not even the part that would fit.
    if (int error = Grow(node, std::max<std::uint64_t>(node.bytes.size(), h->position + size)))
        return error;
    std::memcpy(node.bytes.data() + h->position, buffer, size);
    h->position += size;
    node.mtime = now_;
    put = size;
    return 0;
}

int MemoryFileSystem::Seek(int handle, std::uint64_t offset) {
    Handle* h = Find(handle);
    if (h == nullptr) return EBADF;
    // Seeking past the end is allowed and does not grow the file. The limit leaves room for Write
    // to add its size to the position without wrapping.
    if (offset > static_cast<std::uint64_t>(INT64_MAX)) return EINVAL;
    h->position = offset;
    return 0;
}

int MemoryFileSystem::SeekEnd(int handle, std::uint64_t& offset) {
    Handle* h = Find(handle);
    if (h == nullptr) return EBADF;
    h->position = offset = h->node->bytes.size();
    return 0;
}

// Shrinking needs no capacity check; an equal or greater length goes through Grow. Positions of
// open handles are not moved, so one may end up past the new end.
int MemoryFileSystem::Truncate(int handle, std::uint64_t length) {
    Handle* h = Find(handle);
    if (h == nullptr || !h->canWrite) return EBADF;
    Node& node = *h->node;
    if (length < node.bytes.size()) {
        node.bytes.resize(static_cast<std::size_t>(length));
    } else if (int error = Grow(node, length)) {
        return error;
    }
    node.mtime = now_;
    return 0;
}

int MemoryFileSystem::Sync(int handle) {
    return Find(handle) == nullptr ? EBADF : 0;
}

int MemoryFileSystem::SetMode(int handle, unsigned mode) {
    Handle* h = Find(handle);
    if (h == nullptr) return EBADF;
    // The mode is only stored and reported; Open does not check it.
    h->node->mode = mode & 07777;
    return 0;
}

// Closing a lock's handle releases the lock but leaves its file in place. Closing the last handle
// of an unlinked file frees its bytes.
int MemoryFileSystem::Close(int handle) {
    if (locks_.erase(handle) != 0) return 0;
    return handles_.erase(handle) == 0 ? EBADF : 0;
}

// A missing name is not an error: the result is 0 with `exists` false, so callers must look at
// that field.
int MemoryFileSystem::Stat(const std::string& path, platform::RawStat& out) {
    out = platform::RawStat{};
    const std::string name = Normal(path);
    if (IsDirectory(name)) {
        out.exists = true;
        out.isDirectory = true;
        out.mode = 0755;
        out.mtimeSeconds = now_;
        return 0;
    }
    auto it = files_.find(name);
    if (it == files_.end()) return 0;
    out.exists = true;
    out.isRegular = true;
    out.size = it->second->bytes.size();
    out.mode = it->second->mode;
    out.mtimeSeconds = it->second->mtime;
    return 0;
}

int MemoryFileSystem::Unlink(const std::string& path) {
    const std::string name = Normal(path);
    if (IsDirectory(name)) return EISDIR;
    return files_.erase(name) == 0 ? ENOENT : 0;
}

int MemoryFileSystem::Rename(const std::string& from, const std::string& to) {
    const std::string source = Normal(from);
    const std::string target = Normal(to);
    auto it = files_.find(source);
    // Directories cannot be renamed here; EXDEV reports that for a source that is one.
    if (it == files_.end()) return IsDirectory(source) ? EXDEV : ENOENT;
    if (IsDirectory(target)) return EISDIR;
    if (!IsDirectory(Parent(target))) return ENOENT;
    if (source == target) return 0;
    // Holds the Node while its old name is erased. A file already at the target loses its name,
    // but handles open on it keep its bytes.
    std::shared_ptr<Node> node = it->second;
    files_.erase(it);
    files_[target] = std::move(node);
    return 0;
}

int MemoryFileSystem::SyncDirectory(const std::string& path) {
    return IsDirectory(Normal(path)) ? 0 : ENOENT;
}

// Gives files first and then directories, each group in the byte order of its container, so the
// whole list is not sorted.
int MemoryFileSystem::ListDirectory(const std::string& path, std::vector<std::string>& names) {
    names.clear();
    const std::string dir = Normal(path);
    if (!IsDirectory(dir)) return files_.count(dir) ? ENOTDIR : ENOENT;
    // Accepts direct children only and cuts the directory off: under "a", "a/b" gives "b" and
    // "a/b/c" is passed over. For "/" only the one slash is cut, and for "" nothing is.
    auto childName = [&dir](const std::string& name, std::string& child) {
        if (Parent(name) != dir) return false;
        child = dir.empty() ? name : name.substr(dir == "/" ? 1 : dir.size() + 1);
        return true;
    };
    std::string child;
    for (const auto& [name, node] : files_)
        if (childName(name, child)) names.push_back(child);
    for (const std::string& name : directories_)
        if (childName(name, child)) names.push_back(child);
    return 0;
}

// Looks at the Node, so it also answers for an open file that has been unlinked. Open refuses
// directories, so a handle is always a regular file.
int MemoryFileSystem::StatHandle(int handle, platform::RawStat& out) {
    out = platform::RawStat{};
    Handle* h = Find(handle);
    if (h == nullptr) return EBADF;
    out.exists = true;
    out.isRegular = true;
    out.size = h->node->bytes.size();
    out.mode = h->node->mode;
    out.mtimeSeconds = h->node->mtime;
    return 0;
}

int MemoryFileSystem::RealPath(const std::string& path, std::string& out) {
    const std::string name = Normal(path);
    if (!IsDirectory(name) && files_.count(name) == 0) return ENOENT;
    out = name;
    return 0;
}

// Owners are not kept; only the handle is checked.
int MemoryFileSystem::SetOwner(int handle, unsigned, unsigned) {
    return Find(handle) == nullptr ? EBADF : 0;
}

int MemoryFileSystem::SetModifiedNow(int handle) {
    Handle* h = Find(handle);
    if (h == nullptr) return EBADF;
    h->node->mtime = now_;
    return 0;
}

// One holder at a time, readers included: the memory board has one process.
int MemoryFileSystem::LockFile(const std::string& path, bool forWriting, int& handle,
                               long& holder) {
    // Stays 0 on a conflict as well, since no process number is recorded for a lock.
    holder = 0;
    const std::string name = Normal(path);
    if (IsDirectory(name)) return platform::kNotRegularFile;
    if (files_.count(name) == 0) {
        // Only a lock for writing creates the missing file.
        if (!forWriting) return ENOENT;
        files_[name] = std::make_shared<Node>();
    }
    // Locks are compared by plain path, and a conflict returns at once without waiting, leaving
    // `handle` untouched.
    for (const auto& [open, locked] : locks_)
        if (locked == name) return EWOULDBLOCK;
    handle = nextHandle_++;
    locks_[handle] = name;
    return 0;
}

int MemoryFileSystem::StatEntry(const std::string& path, platform::RawStat& out) {
    return Stat(path, out);
}

int MemoryFileSystem::OpenNoFollow(const std::string& path, platform::RawOpen how, int& handle) {
    return Open(path, how, handle);
}

int MemoryFileSystem::ListDirectoryWithStats(const std::string& path,
                                             std::vector<platform::RawDirectoryEntry>& entries) {
    return platform::ListStatingEach(*this, path, entries);
}

}  // namespace pellmere::testing
