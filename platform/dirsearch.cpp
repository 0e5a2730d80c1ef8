// The DOS directory search over POSIX: one listing of the directory, matched in byte
// order of the names, and a stat of the candidates until an ordinary file turns up.
#include "platform/dirsearch.h"

#include <errno.h>
#include <time.h>

#include <algorithm>
#include <utility>

#include "platform/files.h"
#include "platform/vfs.h"

namespace pellmere::platform {

namespace {

char Upper(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

std::string UpperCopy(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = Upper(c);
    return out;
}

bool HasWildcard(std::string_view pattern) {
    return pattern.find_first_of("*?") != std::string_view::npos;
}

// Plain glob over upper-cased texts, iterative with one backtrack point, so no pattern
// costs more than (pattern length x name length).
bool Glob(std::string_view pattern, std::string_view name) {
    std::size_t p = 0, n = 0;
    std::size_t starP = std::string_view::npos, starN = 0;
    while (n < name.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || Upper(pattern[p]) == Upper(name[n]))) {
            ++p;
            ++n;
        } else if (p < pattern.size() && pattern[p] == '*') {
            starP = p++;
            starN = n;
        } else if (starP != std::string_view::npos) {
            p = starP + 1;
            n = ++starN;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

constexpr std::uint32_t kLargestSize = 0xFFFFFFFEu;

}  // namespace

bool MatchesDosPattern(std::string_view pattern, std::string_view name) {
    if (Glob(pattern, name)) return true;
    // DOS reads "NAME.*" as "NAME with any extension, or none".
    if (pattern.size() >= 2 && pattern.substr(pattern.size() - 2) == ".*" &&
        name.find('.') == std::string_view::npos) {
        return Glob(pattern.substr(0, pattern.size() - 2), name);
    }
    return false;
}

void SplitDosName(std::string_view dosName, std::string_view& directory,
                  std::string_view& lastComponent) {
    std::size_t cut = 0;
    if (dosName.size() >= 2 && dosName[1] == ':') cut = 2;
    std::size_t separator = dosName.find_last_of("\\/");
    if (separator != std::string_view::npos && separator + 1 > cut) cut = separator + 1;
    directory = dosName.substr(0, cut);
    lastComponent = dosName.substr(cut);
}

void HostTimeToDos(std::int64_t seconds, std::uint16_t& dosDate, std::uint16_t& dosTime) {
    time_t t = static_cast<time_t>(seconds);
    struct tm local {};
    if (localtime_r(&t, &local) == nullptr || local.tm_year < 80) {
        dosDate = (1 << 5) | 1;  // 1 January 1980
        dosTime = 0;
        return;
    }
    if (local.tm_year > 207) {
        dosDate = static_cast<std::uint16_t>((127 << 9) | (12 << 5) | 31);
        dosTime = static_cast<std::uint16_t>((23 << 11) | (59 << 5) | 29);
        return;
    }
    dosDate = static_cast<std::uint16_t>(((local.tm_year - 80) << 9) | ((local.tm_mon + 1) << 5) |
                                         local.tm_mday);
    // A leap second (tm_sec 60) still fits the 0-29 field as 30 would not.
    int twoSeconds = std::min(local.tm_sec, 59) / 2;
    dosTime = static_cast<std::uint16_t>((local.tm_hour << 11) | (local.tm_min << 5) | twoSeconds);
}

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
    // A drive that is not mapped holds nothing, as a missing directory does.
    if (!status.ok()) return status.error() == ENOENT ? DosStatus::Ok() : status;
    if (!host.exists) return DosStatus::Ok();
    hostDirectory = host.path;
    exists = true;
    return DosStatus::Ok();
}

DosStatus DirectoryListing::Take(std::string hostDirectory, std::string_view dosDirectory,
                                 std::shared_ptr<DirectoryListing>& out) {
    std::shared_ptr<DirectoryListing> listing(new DirectoryListing());
    listing->hostDirectory_ = std::move(hostDirectory);
    listing->dosDirectory_ = dosDirectory.empty() ? "." : std::string(dosDirectory);
    if (DosStatus status = listing->List(); !status.ok()) return status;
    out = std::move(listing);
    return DosStatus::Ok();
}

DosStatus DirectoryListing::List() {
    entries_.clear();
    byName_.clear();
    cursor_ = 0;
    identified_ = false;
    if (hostDirectory_.empty()) return DosStatus::Ok();  // nothing there to list
    FileSystem& fs = CurrentFileSystem();
    RawStat self;
    if (int error = fs.Stat(hostDirectory_, self)) return DosStatus::Failure(error, dosDirectory_);
    // Gone, or a plain file where a directory was named: nothing is found there.
    if (!self.exists || !self.isDirectory) return DosStatus::Ok();
    changesAtListing_ = ChangesMadeIn(self.device, self.inode);

    std::vector<RawDirectoryEntry> raw;
    if (int error = fs.ListDirectoryWithStats(hostDirectory_, raw)) {
        if (error == ENOENT || error == ENOTDIR) return DosStatus::Ok();
        return DosStatus::Failure(error, dosDirectory_);
    }
    identified_ = true;
    device_ = self.device;
    inode_ = self.inode;
    std::vector<Entry> listed;
    listed.reserve(raw.size());
    for (RawDirectoryEntry& r : raw) {
        if (r.name.empty() || r.name[0] == '.') continue;  // hidden on the host
        Entry& entry = listed.emplace_back();
        entry.upperName = UpperCopy(r.name);
        entry.statError = r.statError;
        if (r.statError == 0 && r.stat.exists && r.stat.isRegular) {
            entry.ordinary = true;
            entry.size =
                r.stat.size > kLargestSize ? kLargestSize : static_cast<std::uint32_t>(r.stat.size);
            HostTimeToDos(r.stat.mtimeSeconds, entry.dosDate, entry.dosTime);
        }
        entry.name = std::move(r.name);
    }
    // One order serves the look-ups by name: names that differ only in case stand in the
    // byte order of their own spelling, so the first of them is the one DOS finds first.
    // The indices are sorted, and each entry moved once.
    std::vector<std::uint32_t> order(listed.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<std::uint32_t>(i);
    std::sort(order.begin(), order.end(), [&listed](std::uint32_t a, std::uint32_t b) {
        const Entry& x = listed[a];
        const Entry& y = listed[b];
        const int byUpper = x.upperName.compare(y.upperName);
        return byUpper != 0 ? byUpper < 0 : x.name < y.name;
    });
    entries_.reserve(listed.size());
    for (std::uint32_t i : order) entries_.push_back(std::move(listed[i]));
    return DosStatus::Ok();
}

bool DirectoryListing::OutOfDate() const {
    return identified_ && ChangesMadeIn(device_, inode_) != changesAtListing_;
}

DosStatus DirectoryListing::Refresh() {
    return List();
}

DosStatus DirectoryListing::Ordinary(const Entry& entry, bool& ordinary) const {
    ordinary = entry.ordinary;
    if (entry.statError == 0) return DosStatus::Ok();
    std::string name = dosDirectory_;
    if (dosDirectory_ == ".") name.clear();
    return DosStatus::Failure(entry.statError, name + entry.name);
}

void DirectoryListing::Report(const Entry& entry, FoundFile& out) {
    out.name = entry.name;
    out.size = entry.size;
    out.dosDate = entry.dosDate;
    out.dosTime = entry.dosTime;
}

DosStatus DirectoryListing::Find(std::string_view pattern, FoundFile& out, bool& found) const {
    found = false;
    if (pattern.empty()) return DosStatus::Ok();
    if (!HasWildcard(pattern)) {
        // Upper-cased on the stack: a pass looks up one name per line.
        char buffer[256];
        std::string longKey;
        std::string_view key;
        if (pattern.size() <= sizeof buffer) {
            for (std::size_t i = 0; i < pattern.size(); ++i) buffer[i] = Upper(pattern[i]);
            key = std::string_view(buffer, pattern.size());
        } else {
            longKey = UpperCopy(pattern);
            key = longKey;
        }
        // The lines of an area mostly name its files in the order of their names: the
        // entry behind the last one found is tried before a search.
        const auto firstOf = [this, key](std::size_t i) {
            return i < entries_.size() && entries_[i].upperName == key &&
                   (i == 0 || entries_[i - 1].upperName != key);
        };
        std::size_t first = cursor_;
        if (!firstOf(first)) {
            first =
                static_cast<std::size_t>(std::lower_bound(entries_.begin(), entries_.end(), key,
                                                          [](const Entry& e, std::string_view k) {
                                                              return e.upperName < k;
                                                          }) -
                                         entries_.begin());
        }
        for (std::size_t i = first; i < entries_.size() && entries_[i].upperName == key; ++i) {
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
            return entries_[a].name < entries_[b].name;
        });
    }
    for (std::size_t index : byName_) {
        const Entry& entry = entries_[index];
        if (!MatchesDosPattern(pattern, entry.name)) continue;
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

DosStatus FindFirstFile(std::string_view dosPattern, FoundFile& out, bool& found) {
    found = false;
    std::string_view directory, last;
    SplitDosName(dosPattern, directory, last);
    if (last.empty()) return DosStatus::Ok();
    std::string host;
    bool exists = false;
    if (DosStatus s = DirectoryListing::ResolveDirectory(directory, host, exists); !s.ok())
        return s;
    if (!exists) return DosStatus::Ok();
    std::shared_ptr<DirectoryListing> listing;
    if (DosStatus s = DirectoryListing::Take(std::move(host), directory, listing); !s.ok())
        return s;
    return listing->Find(last, out, found);
}

DosStatus DirectorySearchCache::RefreshChanged() {
    for (auto& [host, listing] : byHostDirectory_)
        if (listing->OutOfDate())
            if (DosStatus s = listing->Refresh(); !s.ok()) return s;
    return DosStatus::Ok();
}

DosStatus DirectorySearchCache::ListingFor(std::string_view directory, DirectoryListing*& out) {
    auto known = byDosDirectory_.find(directory);
    if (known == byDosDirectory_.end()) {
        std::shared_ptr<DirectoryListing> listing;
        std::string host;
        bool exists = false;
        if (DosStatus s = DirectoryListing::ResolveDirectory(directory, host, exists); !s.ok())
            return s;
        if (exists) {
            // Two spellings of one directory share its listing.
            auto same = byHostDirectory_.find(host);
            if (same != byHostDirectory_.end()) {
                listing = same->second;
            } else {
                if (DosStatus s = DirectoryListing::Take(host, directory, listing); !s.ok())
                    return s;
                ++listings_;
                byHostDirectory_.emplace(host, listing);
                MakeRoom(listing.get());
            }
        } else {
            if (DosStatus s = DirectoryListing::Take(std::string(), directory, listing); !s.ok())
                return s;
            ++listings_;
        }
        known = byDosDirectory_.emplace(std::string(directory), std::move(listing)).first;
    }
    out = known->second.get();
    out->MarkUsed(++useCounter_);
    return DosStatus::Ok();
}

void DirectorySearchCache::MakeRoom(const DirectoryListing* keep) {
    for (;;) {
        std::size_t held = 0;
        auto oldest = byHostDirectory_.end();
        for (auto it = byHostDirectory_.begin(); it != byHostDirectory_.end(); ++it) {
            held += it->second->size();
            if (it->second.get() != keep && (oldest == byHostDirectory_.end() ||
                                             it->second->lastUse() < oldest->second->lastUse()))
                oldest = it;
        }
        if (held <= maxEntries_ || oldest == byHostDirectory_.end()) return;
        const DirectoryListing* dropped = oldest->second.get();
        if (lastListing_ == dropped) lastListing_ = nullptr;
        std::erase_if(byDosDirectory_,
                      [dropped](const auto& spelling) { return spelling.second.get() == dropped; });
        byHostDirectory_.erase(oldest);
    }
}

DosStatus DirectorySearchCache::FindFirst(std::string_view dosPattern, FoundFile& out,
                                          bool& found) {
    found = false;
    std::string_view directory, last;
    SplitDosName(dosPattern, directory, last);
    if (last.empty()) return DosStatus::Ok();
    // Something this process wrote since the last search: list again what it changed.
    if (const std::uint64_t changes = ChangesMadeAnywhere(); changes != changesSeen_) {
        if (DosStatus s = RefreshChanged(); !s.ok()) return s;
        changesSeen_ = changes;
    }
    if (lastListing_ == nullptr || directory != lastDirectory_) {
        DirectoryListing* listing = nullptr;
        if (DosStatus s = ListingFor(directory, listing); !s.ok()) return s;
        lastDirectory_.assign(directory);
        lastListing_ = listing;
    }
    return lastListing_->Find(last, out, found);
}

}  // namespace pellmere::platform
