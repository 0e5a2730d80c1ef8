// SPDX-License-Identifier: MIT
// The DOS directory search over one directory's listing: the entries with their stats, taken
// in one call to the file system, ordered by upper-case name, and matched in byte order of
// the names.
#include "platform/dirsearch.h"

#include <errno.h>

#include <algorithm>
#include <utility>

#include "platform/dos_names.h"
#include "platform/files.h"
#include "platform/vfs.h"

namespace pellmere::platform {

namespace {

// The raw entries of the listing being taken, kept from one listing to the next: a run
// lists its download directories one after another, and fresh memory for each costs page
// faults. A listing far larger than a download directory gives its memory back.
std::vector<RawDirectoryEntry>& RawEntries() {
    static auto* const raw = new std::vector<RawDirectoryEntry>;
    return *raw;
}
void ReleaseRawEntries() {
    constexpr std::size_t kKept = 16384;
    std::vector<RawDirectoryEntry>& raw = RawEntries();
    if (raw.capacity() > kKept)
        std::vector<RawDirectoryEntry>().swap(raw);
    else
        raw.clear();
}

constexpr std::uint32_t kLargestSize = 0xFFFFFFFEu;

}  // namespace

DosStatus DirectoryListing::ResolveDirectory(std::string_view dosDirectory,
                                             std::string& hostDirectory, bool& exists) {
    exists = false;
    hostDirectory.clear();
    if (dosDirectory.empty()) {
        hostDirectory = ".";
        exists = true;
        return DosStatus::Ok();
    }
    std::string name(dosDirectory);
    // "C:FILE" names a file of the drive's (only) directory here: its mapped root.
    if (name.size() == 2 && name[1] == ':') name += '\\';
    // The trailing separator belongs to the prefix, not to the directory's name; a root
    // ("\", "C:\") keeps it.
    bool isRoot = name.size() == 1 || (name.size() == 3 && name[1] == ':');
    if (!isRoot && (name.back() == '\\' || name.back() == '/')) name.pop_back();
    HostPath host;
    DosStatus status = ResolveDosName(name, host);
    // A drive that is not mapped holds nothing, as a missing directory does, and neither
    // does a directory outside the board.
    if (!status.ok() && (status.error() == ENOENT || status.error() == kDriveNotMapped ||
                         status.error() == kOutsideBoard))
        return DosStatus::Ok();
    // Named as the search named it, as a listing's own failures are.
    if (!status.ok()) return DosStatus::Failure(status.error(), dosDirectory);
    if (!host.exists) return DosStatus::Ok();
    hostDirectory = host.path;
    exists = true;
    return DosStatus::Ok();
}

std::shared_ptr<DirectoryListing> DirectoryListing::Made(std::string hostDirectory,
                                                         std::string_view dosDirectory) {
    std::shared_ptr<DirectoryListing> listing(new DirectoryListing());
    listing->hostDirectory_ = std::move(hostDirectory);
    listing->dosDirectory_ = dosDirectory.empty() ? "." : std::string(dosDirectory);
    return listing;
}

DosStatus DirectoryListing::Take(std::string hostDirectory, std::string_view dosDirectory,
                                 DosTimeConverter& times, std::shared_ptr<DirectoryListing>& out) {
    std::shared_ptr<DirectoryListing> listing = Made(std::move(hostDirectory), dosDirectory);
    if (DosStatus status = listing->List(times); !status.ok()) return status;
    out = std::move(listing);
    return DosStatus::Ok();
}

DosStatus DirectoryListing::StartTaking(std::string hostDirectory, std::string_view dosDirectory,
                                        std::vector<RawDirectoryEntry>& raw,
                                        std::shared_ptr<DirectoryListing>& out) {
    std::shared_ptr<DirectoryListing> listing = Made(std::move(hostDirectory), dosDirectory);
    if (DosStatus status = listing->Gather(raw); !status.ok()) return status;
    out = std::move(listing);
    return DosStatus::Ok();
}

DosStatus DirectoryListing::List(DosTimeConverter& times) {
    std::vector<RawDirectoryEntry>& raw = RawEntries();
    DosStatus status = Gather(raw);
    failed_ = !status.ok();
    if (status.ok()) FinishTaking(raw, times);
    ReleaseRawEntries();
    return status;
}

DosStatus DirectoryListing::Gather(std::vector<RawDirectoryEntry>& raw) {
    entries_.clear();
    names_.clear();
    byName_.clear();
    cursor_ = 0;
    identified_ = false;
    raw.clear();
    if (hostDirectory_.empty()) return DosStatus::Ok();  // nothing there to list
    FileSystem& fs = CurrentFileSystem();
    RawStat self;
    if (int error = fs.Stat(hostDirectory_, self)) return DosStatus::Failure(error, dosDirectory_);
    // Gone, or a plain file where a directory was named: nothing is found there.
    if (!self.exists || !self.isDirectory) return DosStatus::Ok();
    changesAtListing_ = ChangesMadeIn(self.device, self.inode);

    if (const int error = fs.ListDirectoryWithStats(hostDirectory_, raw); error != 0) {
        raw.clear();
        if (error == ENOENT || error == ENOTDIR) return DosStatus::Ok();
        return DosStatus::Failure(error, dosDirectory_);
    }
    identified_ = true;
    device_ = self.device;
    inode_ = self.inode;
    // Judged here, where listings may be taken side by side: where a link leads takes
    // several look-ups, most of a listing's time in a directory of links.
    for (RawDirectoryEntry& entry : raw) JudgeLink(entry);
    return DosStatus::Ok();
}

void DirectoryListing::JudgeLink(RawDirectoryEntry& raw) const {
    if (!raw.isLink || raw.statError != 0 || !raw.stat.exists || !raw.stat.isRegular) return;
    std::string path = hostDirectory_;
    if (path.back() != '/') path += '/';
    path += raw.name;
    std::string target;
    const DosStatus judged = JudgeFileLink(path, raw.linkOwner, raw.stat.owner, raw.name, target);
    // A link that may not be followed leads to no file of the board: nothing is found
    // there, as at a link that leads nowhere. A look-up that failed is reported when the
    // entry is asked for.
    if (judged.error() == kLinkOutsideBoard)
        raw.stat.isRegular = false;
    else if (!judged.ok())
        raw.statError = judged.error();
}

void DirectoryListing::FinishTaking(std::vector<RawDirectoryEntry>& raw, DosTimeConverter& times) {
    // One order serves the look-ups by name: names that differ only in case stand in the
    // byte order of their own spelling, so the first of them is the one DOS finds first.
    // The keys are sorted with the raw entries' places, and the entries made in order.
    struct Sorted {
        std::uint64_t key[2];
        std::size_t raw;
    };
    std::vector<Sorted> order;
    order.reserve(raw.size());
    std::size_t nameBytes = 0;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        const std::string& name = raw[i].name;
        if (name.empty() || name[0] == '.') continue;  // hidden on the host
        Sorted& sorted = order.emplace_back();
        MakeCaseKey(name, sorted.key);
        sorted.raw = i;
        nameBytes += name.size();
    }
    std::sort(order.begin(), order.end(), [&raw](const Sorted& x, const Sorted& y) {
        if (x.key[0] != y.key[0]) return x.key[0] < y.key[0];
        if (x.key[1] != y.key[1]) return x.key[1] < y.key[1];
        const std::string_view a = raw[x.raw].name, b = raw[y.raw].name;
        const int byUpper = CompareUpper(a, b, kCaseKeyBytes);
        return byUpper != 0 ? byUpper < 0 : a < b;
    });
    entries_.reserve(order.size());
    names_.reserve(nameBytes);
    for (const Sorted& sorted : order) {
        const RawDirectoryEntry& r = raw[sorted.raw];
        Entry& entry = entries_.emplace_back();
        entry.key[0] = sorted.key[0];
        entry.key[1] = sorted.key[1];
        entry.nameAt = names_.size();
        entry.nameLength = static_cast<std::uint32_t>(r.name.size());
        names_ += r.name;
        entry.statError = r.statError;
        if (r.statError == 0 && r.stat.exists && r.stat.isRegular) {
            entry.ordinary = true;
            entry.size =
                r.stat.size > kLargestSize ? kLargestSize : static_cast<std::uint32_t>(r.stat.size);
            times.Convert(r.stat.mtimeSeconds, entry.dosDate, entry.dosTime);
        }
    }
}

bool DirectoryListing::OutOfDate() const {
    return failed_ || (identified_ && ChangesMadeIn(device_, inode_) != changesAtListing_);
}

DosStatus DirectoryListing::Refresh(DosTimeConverter& times) {
    return List(times);
}

DosStatus DirectoryListing::Ordinary(const Entry& entry, bool& ordinary) const {
    ordinary = entry.ordinary;
    if (entry.statError == 0) return DosStatus::Ok();
    std::string name = dosDirectory_;
    if (dosDirectory_ == ".") name.clear();
    name += NameOf(entry);
    return DosStatus::Failure(entry.statError, name);
}

void DirectoryListing::Report(const Entry& entry, FoundFile& out) const {
    out.name.assign(NameOf(entry));
    out.size = entry.size;
    out.dosDate = entry.dosDate;
    out.dosTime = entry.dosTime;
}

DosStatus DirectoryListing::Find(std::string_view pattern, FoundFile& out, bool& found) const {
    found = false;
    if (pattern.empty()) return DosStatus::Ok();
    if (!HasWildcard(pattern)) {
        std::uint64_t key[2];
        MakeCaseKey(pattern, key);
        const auto sameName = [this, &key, pattern](std::size_t i) {
            const Entry& e = entries_[i];
            return e.key[0] == key[0] && e.key[1] == key[1] && e.nameLength == pattern.size() &&
                   CompareUpper(NameOf(e), pattern, kCaseKeyBytes) == 0;
        };
        // The lines of an area mostly name its files in the order of their names: the
        // entry behind the last one found is tried before a search.
        std::size_t first = cursor_;
        if (!(first < entries_.size() && sameName(first) && (first == 0 || !sameName(first - 1)))) {
            first = static_cast<std::size_t>(
                std::lower_bound(entries_.begin(), entries_.end(), pattern,
                                 [this, &key](const Entry& e, std::string_view p) {
                                     return CompareUpper(e.key, NameOf(e), key, p) < 0;
                                 }) -
                entries_.begin());
        }
        for (std::size_t i = first; i < entries_.size() && sameName(i); ++i) {
            bool ordinary = false;
            if (DosStatus s = Ordinary(entries_[i], ordinary); !s.ok()) return s;
            if (ordinary) {
                Report(entries_[i], out);
                found = true;
                cursor_ = i + 1;
                return DosStatus::Ok();
            }
        }
        return DosStatus::Ok();
    }
    // A wildcard finds the first match in byte order of the names.
    if (byName_.size() != entries_.size()) {
        byName_.resize(entries_.size());
        for (std::size_t i = 0; i < byName_.size(); ++i) byName_[i] = i;
        std::sort(byName_.begin(), byName_.end(), [this](std::size_t a, std::size_t b) {
            return NameOf(entries_[a]) < NameOf(entries_[b]);
        });
    }
    for (std::size_t index : byName_) {
        const Entry& entry = entries_[index];
        if (!MatchesDosPattern(pattern, NameOf(entry))) continue;
        bool ordinary = false;
        if (DosStatus s = Ordinary(entry, ordinary); !s.ok()) return s;
        if (ordinary) {
            Report(entry, out);
            found = true;
            return DosStatus::Ok();
        }
    }
    return DosStatus::Ok();
}

}  // namespace pellmere::platform
