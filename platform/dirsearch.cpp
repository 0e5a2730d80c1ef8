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
                                             std::string& hostDirectory) {
    hostDirectory.clear();
    if (dosDirectory.empty()) {
        hostDirectory = ".";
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
    if (!status.ok()) return status.error() == ENOENT ? DosStatus::Ok() : status;
    if (host.exists) hostDirectory = host.path;
    return DosStatus::Ok();
}

std::shared_ptr<DirectoryListing> DirectoryListing::OfHostDirectory(std::string hostDirectory) {
    std::shared_ptr<DirectoryListing> listing(new DirectoryListing());
    listing->List(std::move(hostDirectory));
    return listing;
}

std::shared_ptr<DirectoryListing> DirectoryListing::OfFailure(DosStatus failure) {
    std::shared_ptr<DirectoryListing> listing(new DirectoryListing());
    listing->failure_ = std::move(failure);
    return listing;
}

DirectoryListing::DirectoryListing(std::string_view dosDirectory) {
    std::string host;
    failure_ = ResolveDirectory(dosDirectory, host);
    if (failure_.ok()) List(std::move(host));
}

void DirectoryListing::List(std::string hostDirectory) {
    hostDirectory_ = std::move(hostDirectory);
    if (hostDirectory_.empty()) return;  // nothing there to list
    std::vector<std::string> names;
    if (int error = CurrentFileSystem().ListDirectory(hostDirectory_, names)) {
        names.clear();
        // Gone, or no directory at all: it holds nothing. Anything else is no answer.
        if (error != ENOENT && error != ENOTDIR) {
            failure_ = DosStatus::Failure(error, hostDirectory_);
            return;
        }
    }
    std::sort(names.begin(), names.end());
    entries_.reserve(names.size());
    for (std::string& name : names) {
        if (name.empty() || name[0] == '.') continue;  // hidden on the host
        Entry entry;
        entry.upperName = UpperCopy(name);
        entry.name = std::move(name);
        entries_.push_back(std::move(entry));
    }
    byUpper_.resize(entries_.size());
    for (std::size_t i = 0; i < byUpper_.size(); ++i) byUpper_[i] = i;
    // The names are in byte order already, so a stable sort keeps that order among the
    // names that differ only in case.
    std::stable_sort(byUpper_.begin(), byUpper_.end(), [this](std::size_t a, std::size_t b) {
        return entries_[a].upperName < entries_[b].upperName;
    });
}

DosStatus DirectoryListing::Ordinary(Entry& entry, bool& ordinary) {
    if (!entry.statted) {
        RawStat st;
        std::string path = hostDirectory_ + "/" + entry.name;
        if (int error = CurrentFileSystem().Stat(path, st)) return DosStatus::Failure(error, path);
        entry.statted = true;
        if (st.exists && st.isRegular) {
            entry.ordinary = true;
            entry.found.name = entry.name;
            entry.found.size =
                st.size > kLargestSize ? kLargestSize : static_cast<std::uint32_t>(st.size);
            HostTimeToDos(st.mtimeSeconds, entry.found.dosDate, entry.found.dosTime);
        }
    }
    ordinary = entry.ordinary;
    return DosStatus::Ok();
}

DosStatus DirectoryListing::Find(std::string_view pattern, FoundFile& out, bool& found) {
    found = false;
    if (!failure_.ok()) return failure_;
    if (pattern.empty()) return DosStatus::Ok();
    bool ordinary = false;
    if (!HasWildcard(pattern)) {
        std::string key = UpperCopy(pattern);
        auto first = std::lower_bound(
            byUpper_.begin(), byUpper_.end(), key,
            [this](std::size_t i, const std::string& k) { return entries_[i].upperName < k; });
        for (auto it = first; it != byUpper_.end() && entries_[*it].upperName == key; ++it) {
            DosStatus status = Ordinary(entries_[*it], ordinary);
            if (!status.ok()) return status;
            if (ordinary) {
                out = entries_[*it].found;
                found = true;
                return DosStatus::Ok();
            }
        }
        return DosStatus::Ok();
    }
    for (Entry& entry : entries_) {
        if (!MatchesDosPattern(pattern, entry.name)) continue;
        DosStatus status = Ordinary(entry, ordinary);
        if (!status.ok()) return status;
        if (ordinary) {
            out = entry.found;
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
    DirectoryListing listing(directory);
    return listing.Find(last, out, found);
}

DosStatus DirectorySearchCache::FindFirst(std::string_view dosPattern, FoundFile& out,
                                          bool& found) {
    found = false;
    std::string_view directory, last;
    SplitDosName(dosPattern, directory, last);
    if (last.empty()) return DosStatus::Ok();
    if (lastListing_ != nullptr && directory == lastDirectory_)
        return lastListing_->Find(last, out, found);
    auto known = byDosDirectory_.find(directory);
    if (known == byDosDirectory_.end()) {
        std::shared_ptr<DirectoryListing> listing;
        std::string host;
        DosStatus status = DirectoryListing::ResolveDirectory(directory, host);
        if (!status.ok()) {
            listing = DirectoryListing::OfFailure(status);
        } else if (!host.empty()) {
            // Two spellings of one directory share its listing.
            auto same = byHostDirectory_.find(host);
            if (same != byHostDirectory_.end()) {
                listing = same->second;
            } else {
                listing = DirectoryListing::OfHostDirectory(host);
                byHostDirectory_.emplace(host, listing);
            }
        } else {
            listing = DirectoryListing::OfHostDirectory(std::string());
        }
        known = byDosDirectory_.emplace(std::string(directory), std::move(listing)).first;
    }
    lastDirectory_.assign(directory);
    lastListing_ = known->second.get();
    return lastListing_->Find(last, out, found);
}

}  // namespace pellmere::platform
