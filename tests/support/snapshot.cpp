// SPDX-License-Identifier: MIT
// Taking, restoring and comparing pictures of a board directory.
#include "tests/support/snapshot.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "tests/support/board.h"

namespace pellmere::testing {
namespace {

namespace fs = std::filesystem;

// Turns a board directory into a map from relative path to entry, turns a directory back into what
// such a map says, and reports how two maps differ. Taking a picture lists the directory and hands
// each path to Add, which looks at the entry itself and fills in what the options ask for.
// Restoring compares a current picture with the wanted one, first removing what is in the way,
// then making what is missing. Both passes lean on the map's sorting, which puts a directory
// before what lies in it. Trouble on the way is recorded as a non-fatal test failure, so the work
// goes on with what could be read.
constexpr const char* kLockName = "SWABDECK.LCK";

// The whole file, or a failure of the test.
std::string ReadWhole(const fs::path& path) {
    std::string bytes;
    // Close-on-exec keeps the handle out of any program started while the file is being read.
    const int handle = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (handle < 0) {
        ADD_FAILURE() << "cannot open " << path << ": " << std::strerror(errno);
        return bytes;
    }
    char block[1 << 16];
    // One read may return less than a full block, so only zero marks the end. An interrupted read
    // is tried again; any other error records a failure, and the bytes gathered so far are
    // returned.
    for (;;) {
        const ssize_t got = ::read(handle, block, sizeof block);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) ADD_FAILURE() << "cannot read " << path << ": " << std::strerror(errno);
        if (got <= 0) break;
        bytes.append(block, static_cast<std::size_t>(got));
    }
    ::close(handle);
    return bytes;
}

void Add(Snapshot& snapshot, const fs::path& path, const std::string& name,
         const SnapshotOptions& options) {
    struct stat st {};
    // lstat describes a link rather than its target; with stat the link branch below would never
    // be taken, and a dangling link would count as an error.
    if (::lstat(path.c_str(), &st) != 0) {
        ADD_FAILURE() << "cannot stat " << path << ": " << std::strerror(errno);
        return;
    }
    SnapshotEntry entry;
    if (S_ISDIR(st.st_mode)) {
        entry.kind = SnapshotEntry::Kind::kDirectory;
    } else if (S_ISLNK(st.st_mode)) {
        entry.kind = SnapshotEntry::Kind::kLink;
        std::error_code error;
        entry.bytes = fs::read_symlink(path, error).string();
        if (error) ADD_FAILURE() << "cannot read the link " << path << ": " << error.message();
    } else if (S_ISREG(st.st_mode)) {
        entry.bytes = ReadWhole(path);
    } else {
        // Opening a FIFO for reading could block until a writer came, so the kind is all that is
        // recorded.
        entry.kind = SnapshotEntry::Kind::kOther;
    }
    // Seconds are widened to 64 bits before they are scaled: 2 s and 5 ns become 2000000005.
    if (options.withTimes)
        entry.mtimeNanoseconds = std::int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
    // The mask drops the file type and keeps the permission, set-id and sticky bits: 0100644
    // becomes 0644.
    if (options.withModes) entry.mode = st.st_mode & 07777;
    if (options.withOwners) {
        entry.owner = st.st_uid;
        entry.group = st.st_gid;
    }
    snapshot.entries[name] = std::move(entry);
}

std::string Where(bool inExpected) {
    return inExpected ? "only in the expected board" : "only in the board taken";
}

}  // namespace

const std::string& Snapshot::Bytes(const std::string& name) const {
    // Static, because the function returns a reference that must outlive the call. On success the
    // reference points into the snapshot and holds only as long as that entry does.
    static const std::string kNone;
    auto found = entries.find(name);
    if (found == entries.end() || found->second.kind != SnapshotEntry::Kind::kFile) {
        ADD_FAILURE() << "no file " << name << " in the snapshot";
        return kNone;
    }
    return found->second.bytes;
}

// Directories, links and special files are dropped, so an empty directory leaves no trace in the
// result.
BoardFiles Snapshot::Files() const {
    BoardFiles files;
    for (const auto& [name, entry] : entries)
        if (entry.kind == SnapshotEntry::Kind::kFile) files.emplace(name, entry.bytes);
    return files;
}

Snapshot Snapshot::OfFiles(const BoardFiles& files) {
    Snapshot snapshot;
    for (const auto& [name, bytes] : files) {
        // Each slash ends the name of one parent: "MSGS/OLD/A" adds "MSGS", then "MSGS/OLD". Files
        // that share a parent just set the same entry again.
        for (std::size_t slash = name.find('/'); slash != std::string::npos;
             slash = name.find('/', slash + 1))
            snapshot.entries[name.substr(0, slash)].kind = SnapshotEntry::Kind::kDirectory;
        snapshot.entries[name].bytes = bytes;
    }
    return snapshot;
}

Snapshot TakeSnapshot(const std::string& directory, const SnapshotOptions& options) {
    Snapshot snapshot;
    std::error_code error;
    if (options.recursive) {
        fs::recursive_directory_iterator it(directory, error), end;
        // An error ends the walk and is kept in the variable, to be reported once after the loop;
        // the entries found until then stay in the snapshot.
        for (; !error && it != end; it.increment(error)) {
            const fs::path& path = it->path();
            // Only the last component is compared, so a file of this name is skipped in
            // subdirectories too.
            if (!options.withLock && path.filename() == kLockName) continue;
            // Lexically: fs::relative would follow a link and file it under its target.
            Add(snapshot, path, path.lexically_relative(directory).generic_string(), options);
        }
    } else {
        fs::directory_iterator it(directory, error), end;
        for (; !error && it != end; it.increment(error)) {
            const fs::path& path = it->path();
            if (!options.withLock && path.filename() == kLockName) continue;
            std::error_code kindError;
            // The link's own status is asked for, so a link to a directory is kept as a link while
            // a real subdirectory is passed over. A failed query has its own error variable and
            // does not end the listing; the entry goes on to Add, which does its own lstat.
            if (it->symlink_status(kindError).type() == fs::file_type::directory) continue;
            Add(snapshot, path, path.filename().string(), options);
        }
    }
    if (error) ADD_FAILURE() << "cannot list " << directory << ": " << error.message();
    return snapshot;
}

// Only kinds and bytes are restored. Times, modes and owners held in the wanted snapshot are not
// applied, so a comparison that includes them can still differ afterwards.
void RestoreSnapshot(const std::string& directory, const Snapshot& wanted,
                     const SnapshotOptions& options, const Snapshot* now) {
    const Snapshot taken = now != nullptr ? Snapshot() : TakeSnapshot(directory, options);
    // Every decision below rests on this picture, not on the disk: if the caller's picture is
    // stale, a file changed since then can be taken for a match and left as it is.
    const Snapshot& current = now != nullptr ? *now : taken;
    // Deepest names first, so that what lies in a directory goes before the directory.
    for (auto it = current.entries.rbegin(); it != current.entries.rend(); ++it) {
        const auto& [name, entry] = *it;
        auto found = wanted.entries.find(name);
        // A file with the right kind but other bytes stays here and is rewritten below. A link
        // with another target has to go, since create_symlink fails when the name is taken.
        if (found != wanted.entries.end() && found->second.kind == entry.kind &&
            (entry.kind != SnapshotEntry::Kind::kLink || found->second.bytes == entry.bytes))
            continue;
        std::error_code error;
        // Removing a directory takes its contents along, and a name that is already gone is no
        // error. A link is removed without touching its target.
        fs::remove_all(fs::path(directory) / name, error);
        if (error) ADD_FAILURE() << "cannot remove " << name << ": " << error.message();
    }
    // In forward order "MSGS" is made before "MSGS/MSG0.IDX" is written into it.
    for (const auto& [name, entry] : wanted.entries) {
        const std::string path = (fs::path(directory) / name).string();
        auto found = current.entries.find(name);
        // False also when the name was there with another kind, because the first pass has removed
        // it by now.
        const bool there = found != current.entries.end() && found->second.kind == entry.kind;
        switch (entry.kind) {
            case SnapshotEntry::Kind::kDirectory:
                MakeDirectory(path);
                break;
            case SnapshotEntry::Kind::kLink:
                if (!there || found->second.bytes != entry.bytes) {
                    std::error_code error;
                    fs::create_symlink(entry.bytes, path, error);
                    if (error) ADD_FAILURE() << "cannot link " << name << ": " << error.message();
                }
                break;
            case SnapshotEntry::Kind::kFile:
                if (!there || found->second.bytes != entry.bytes) WriteFile(path, entry.bytes);
                break;
            case SnapshotEntry::Kind::kOther:
                // The snapshot holds no more than the kind of a special file, too little to create
                // it from; one that is still there is left alone.
                if (!there) ADD_FAILURE() << "cannot make " << name << " again";
                break;
        }
    }
}

void RestoreSnapshot(const std::string& directory, const BoardFiles& files) {
    // The parent directories that OfFiles adds matter here: without an entry for "MSGS", the
    // removal pass would delete that directory with all its files, even matching ones.
    RestoreSnapshot(directory, Snapshot::OfFiles(files));
}

::testing::AssertionResult SameSnapshot(const Snapshot& expected, const Snapshot& actual) {
    std::string differences;
    auto note = [&](const std::string& name, const std::string& how) {
        differences += "\n  " + name + ": " + how;
    };
    for (const auto& [name, entry] : expected.entries) {
        auto found = actual.entries.find(name);
        if (found == actual.entries.end()) {
            note(name, Where(true));
            continue;
        }
        const SnapshotEntry& other = found->second;
        if (entry.kind != other.kind) {
            // With different kinds the other fields have nothing in common to compare, so one note
            // is enough.
            note(name, "kind");
            continue;
        }
        // The sizes are only a hint: contents that differ at equal length give the same number
        // twice.
        if (entry.bytes != other.bytes)
            note(name, "bytes (" + std::to_string(entry.bytes.size()) + " expected, " +
                           std::to_string(other.bytes.size()) + " taken)");
        // Fields that were not taken are 0, so both snapshots need the same options; otherwise
        // nearly every entry would be noted here.
        if (entry.mtimeNanoseconds != other.mtimeNanoseconds) note(name, "time");
        if (entry.mode != other.mode) note(name, "mode");
        if (entry.owner != other.owner || entry.group != other.group) note(name, "owner");
    }
    // Names present on both sides are done, so this pass looks only for extra ones.
    for (const auto& [name, entry] : actual.entries)
        if (expected.entries.count(name) == 0) note(name, Where(false));
    if (differences.empty()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the boards differ:" << differences;
}

::testing::AssertionResult SameSnapshot(const BoardFiles& expected, const BoardFiles& actual) {
    // Directories are left out on purpose, unlike in OfFiles: a missing "MSGS/A" is then named
    // once, without a second note for "MSGS".
    auto of = [](const BoardFiles& files) {
        Snapshot snapshot;
        for (const auto& [name, bytes] : files) snapshot.entries[name].bytes = bytes;
        return snapshot;
    };
    return SameSnapshot(of(expected), of(actual));
}

// Gives for example "{ MSGS/, USER.DAT (800) }", and "{ }" for an empty snapshot.
void PrintTo(const Snapshot& snapshot, std::ostream* out) {
    *out << "{";
    const char* separator = " ";
    for (const auto& [name, entry] : snapshot.entries) {
        *out << separator << name;
        switch (entry.kind) {
            case SnapshotEntry::Kind::kDirectory:
                *out << "/";
                break;
            case SnapshotEntry::Kind::kLink:
                *out << " -> " << entry.bytes;
                break;
            case SnapshotEntry::Kind::kFile:
                *out << " (" << entry.bytes.size() << ")";
                break;
            case SnapshotEntry::Kind::kOther:
                *out << " (special)";
                break;
        }
        separator = ", ";
    }
    *out << " }";
}

}  // namespace pellmere::testing
