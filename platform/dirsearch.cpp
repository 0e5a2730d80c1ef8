// The DOS directory search over POSIX: one listing of the directory, matched in byte
// order of the names, and a stat of the candidates until an ordinary file turns up.
#include "platform/dirsearch.h"

#include <errno.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <utility>

#include "platform/files.h"
#include "platform/parallel.h"
#include "platform/vfs.h"

namespace pellmere::platform {

namespace {

char Upper(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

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

// Plain loops here and below: find_first_of over a set of characters costs a library
// call per character, and these run for every line of a file list.
bool HasWildcard(std::string_view pattern) {
    for (char c : pattern)
        if (c == '*' || c == '?') return true;
    return false;
}

// The key of a name (see DirectoryListing::Entry).
constexpr std::size_t kKeyBytes = 16;
void UpperKey(std::string_view name, std::uint64_t (&key)[2]) {
    unsigned char bytes[kKeyBytes] = {};
    const std::size_t n = std::min(name.size(), kKeyBytes);
    for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<unsigned char>(Upper(name[i]));
    for (std::size_t half = 0; half < 2; ++half) {
        std::uint64_t k = 0;
        std::memcpy(&k, bytes + 8 * half, sizeof k);
        // The first byte the most significant, so the numbers order as the bytes do.
        if constexpr (std::endian::native == std::endian::little) k = __builtin_bswap64(k);
        key[half] = k;
    }
}

// Orders two names as their upper-case spellings do (bytes unsigned, a prefix first),
// their first `known` bytes being known to be alike.
int CompareUpper(std::string_view a, std::string_view b, std::size_t known) {
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = known; i < n; ++i) {
        const auto x = static_cast<unsigned char>(Upper(a[i]));
        const auto y = static_cast<unsigned char>(Upper(b[i]));
        if (x != y) return x < y ? -1 : 1;
    }
    return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

// The order of two names and their keys by upper-case spelling.
int CompareUpper(const std::uint64_t (&keyA)[2], std::string_view a, const std::uint64_t (&keyB)[2],
                 std::string_view b) {
    if (keyA[0] != keyB[0]) return keyA[0] < keyB[0] ? -1 : 1;
    if (keyA[1] != keyB[1]) return keyA[1] < keyB[1] ? -1 : 1;
    return CompareUpper(a, b, kKeyBytes);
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
    std::size_t cut = dosName.size();
    while (cut > 0 && dosName[cut - 1] != '\\' && dosName[cut - 1] != '/') --cut;
    if (cut < 2 && dosName.size() >= 2 && dosName[1] == ':') cut = 2;
    directory = dosName.substr(0, cut);
    lastComponent = dosName.substr(cut);
}

namespace {

constexpr std::uint32_t kSecondsPerDay = 86400;
// The days the converter works out itself, from 2 January 1970 to 3 January 2108 (UTC):
// times outside are before 1980 or after 2107 in any zone, and rare. An offset from UTC is
// less than 25 hours, so local time within them is never negative.
constexpr std::uint32_t kFirstPlainDay = 2;
constexpr std::uint32_t kLastPlainDay = 50405;

// The civil date of a day counted from 1 January 1970 (Gregorian calendar).
void CivilDate(std::uint32_t days, int& year, int& month, int& day) {
    const std::uint32_t fromMarch = days + 719468;  // from 1 March of year 0
    const std::uint32_t era = fromMarch / 146097;
    const std::uint32_t dayOfEra = fromMarch - era * 146097;
    const std::uint32_t yearOfEra =
        (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const std::uint32_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const std::uint32_t shifted = (5 * dayOfYear + 2) / 153;  // 0 for March
    day = static_cast<int>(dayOfYear - (153 * shifted + 2) / 5 + 1);
    month = static_cast<int>(shifted < 10 ? shifted + 3 : shifted - 9);
    year = static_cast<int>(yearOfEra + era * 400 + (month <= 2 ? 1 : 0));
}

// Local date and time fields (tm_year from 1900, tm_mon from 0) as the DOS date and time,
// with the clamps of HostTimeToDos.
void PackDos(int tmYear, int tmMonth, int tmDay, int hour, int minute, int second,
             std::uint16_t& dosDate, std::uint16_t& dosTime) {
    if (tmYear < 80) {
        dosDate = (1 << 5) | 1;  // 1 January 1980
        dosTime = 0;
        return;
    }
    if (tmYear > 207) {
        dosDate = static_cast<std::uint16_t>((127 << 9) | (12 << 5) | 31);
        dosTime = static_cast<std::uint16_t>((23 << 11) | (59 << 5) | 29);
        return;
    }
    dosDate = static_cast<std::uint16_t>(((tmYear - 80) << 9) | ((tmMonth + 1) << 5) | tmDay);
    // A leap second (tm_sec 60) still fits the 0-29 field as 30 would not.
    const int twoSeconds = std::min(second, 59) / 2;
    dosTime = static_cast<std::uint16_t>((hour << 11) | (minute << 5) | twoSeconds);
}

}  // namespace

void HostTimeToDos(std::int64_t seconds, std::uint16_t& dosDate, std::uint16_t& dosTime) {
    time_t t = static_cast<time_t>(seconds);
    struct tm local {};
    if (localtime_r(&t, &local) == nullptr) {
        dosDate = (1 << 5) | 1;  // 1 January 1980
        dosTime = 0;
        return;
    }
    PackDos(local.tm_year, local.tm_mon, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
            dosDate, dosTime);
}

bool DosTimeConverter::OffsetAt(std::uint32_t day, std::int32_t& offset) {
    constexpr std::uint8_t kNotLookedUp = 0, kNotPlain = 1, kFirstOffset = 2;
    std::uint8_t& known = days_[day - kFirstPlainDay];
    if (known == kNotLookedUp) {
        known = kNotPlain;
        const time_t t = static_cast<time_t>(std::int64_t{day} * kSecondsPerDay);
        struct tm local {};
        if (localtime_r(&t, &local) == nullptr) return false;
        // Local time must be UTC plus the offset to the second (in a zone that counts leap
        // seconds it is not).
        const std::int64_t shifted = std::int64_t{day} * kSecondsPerDay + local.tm_gmtoff;
        if (shifted < 0) return false;
        const auto localDay = static_cast<std::uint32_t>(shifted / kSecondsPerDay);
        const auto second = static_cast<int>(shifted % kSecondsPerDay);
        int year = 0, month = 0, dayOfMonth = 0;
        CivilDate(localDay, year, month, dayOfMonth);
        if (local.tm_year != year - 1900 || local.tm_mon != month - 1 ||
            local.tm_mday != dayOfMonth || local.tm_hour != second / 3600 ||
            local.tm_min != second / 60 % 60 || local.tm_sec != second % 60)
            return false;
        const auto seen = static_cast<std::int32_t>(local.tm_gmtoff);
        std::size_t place = std::find(offsets_.begin(), offsets_.end(), seen) - offsets_.begin();
        if (place == offsets_.size()) {
            if (place + kFirstOffset > 0xFF) return false;  // more offsets than a zone has
            offsets_.push_back(seen);
        }
        known = static_cast<std::uint8_t>(place + kFirstOffset);
    }
    if (known == kNotPlain) return false;
    offset = offsets_[known - kFirstOffset];
    return true;
}

void DosTimeConverter::Convert(std::int64_t seconds, std::uint16_t& dosDate,
                               std::uint16_t& dosTime) {
    if (seconds >= std::int64_t{kFirstPlainDay} * kSecondsPerDay &&
        seconds < std::int64_t{kLastPlainDay} * kSecondsPerDay) {
        if (days_.empty()) days_.assign(kLastPlainDay + 1 - kFirstPlainDay, 0);
        const auto day = static_cast<std::uint32_t>(seconds / kSecondsPerDay);
        std::int32_t offset = 0, next = 0;
        if (OffsetAt(day, offset) && OffsetAt(day + 1, next) && next == offset) {
            const auto local = static_cast<std::uint64_t>(seconds + offset);
            const auto second = static_cast<int>(local % kSecondsPerDay);
            int year = 0, month = 0, dayOfMonth = 0;
            CivilDate(static_cast<std::uint32_t>(local / kSecondsPerDay), year, month, dayOfMonth);
            PackDos(year - 1900, month - 1, dayOfMonth, second / 3600, second / 60 % 60,
                    second % 60, dosDate, dosTime);
            return;
        }
    }
    HostTimeToDos(seconds, dosDate, dosTime);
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
        UpperKey(name, sorted.key);
        sorted.raw = i;
        nameBytes += name.size();
    }
    std::sort(order.begin(), order.end(), [&raw](const Sorted& x, const Sorted& y) {
        if (x.key[0] != y.key[0]) return x.key[0] < y.key[0];
        if (x.key[1] != y.key[1]) return x.key[1] < y.key[1];
        const std::string_view a = raw[x.raw].name, b = raw[y.raw].name;
        const int byUpper = CompareUpper(a, b, kKeyBytes);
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
    return identified_ && ChangesMadeIn(device_, inode_) != changesAtListing_;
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
        UpperKey(pattern, key);
        const auto sameName = [this, &key, pattern](std::size_t i) {
            const Entry& e = entries_[i];
            return e.key[0] == key[0] && e.key[1] == key[1] && e.nameLength == pattern.size() &&
                   CompareUpper(NameOf(e), pattern, kKeyBytes) == 0;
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
    DosTimeConverter times;
    if (DosStatus s = DirectoryListing::Take(std::move(host), directory, times, listing); !s.ok())
        return s;
    return listing->Find(last, out, found);
}

DosStatus DirectorySearchCache::RefreshChanged() {
    for (auto& [host, listing] : byHostDirectory_)
        if (listing->OutOfDate())
            if (DosStatus s = listing->Refresh(times_); !s.ok()) return s;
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
                if (DosStatus s = TakeWithOthersAhead(directory, host, listing); !s.ok()) return s;
            }
        } else {
            if (DosStatus s = DirectoryListing::Take(std::string(), directory, times_, listing);
                !s.ok())
                return s;
            ++listings_;
        }
        known = byDosDirectory_.emplace(std::string(directory), std::move(listing)).first;
    }
    out = known->second.get();
    out->MarkUsed(++useCounter_);
    return DosStatus::Ok();
}

void DirectorySearchCache::ExpectDirectories(std::vector<std::string> dosDirectories) {
    expected_ = std::move(dosDirectories);
}

DosStatus DirectorySearchCache::TakeWithOthersAhead(std::string_view directory,
                                                    const std::string& host,
                                                    std::shared_ptr<DirectoryListing>& out) {
    struct Wanted {
        std::string dos;
        std::string host;
        std::shared_ptr<DirectoryListing> listing;
        DosStatus status;
        std::vector<RawDirectoryEntry> raw;
    };
    std::vector<Wanted> batch;
    batch.push_back({std::string(directory), host, nullptr, DosStatus::Ok(), {}});
    const bool spread = CurrentFileSystem().ServesSeveralThreads();
    auto next = std::find(expected_.begin(), expected_.end(), directory);
    if (spread && next != expected_.end()) {
        // A few for each thread, so that the threads share the work however the
        // directories' sizes differ, and no more than fit in the memory the cache may
        // hold, going by the largest listing so far: the first directory is listed alone,
        // so that its size is known.
        const std::size_t most =
            largestListing_ == 0
                ? 1
                : std::clamp<std::size_t>(maxEntries_ / largestListing_, 1, 4 * UsableThreads());
        for (++next; next != expected_.end() && batch.size() < most; ++next) {
            if (byDosDirectory_.find(*next) != byDosDirectory_.end()) continue;
            std::string otherHost;
            bool exists = false;
            // One that cannot be resolved, or is not there, is left to its own search.
            if (!DirectoryListing::ResolveDirectory(*next, otherHost, exists).ok() || !exists)
                continue;
            if (byHostDirectory_.find(otherHost) != byHostDirectory_.end()) continue;
            if (std::any_of(batch.begin(), batch.end(),
                            [&otherHost](const Wanted& w) { return w.host == otherHost; }))
                continue;
            batch.push_back({*next, std::move(otherHost), nullptr, DosStatus::Ok(), {}});
        }
    }
    if (batch.size() == 1) {
        batch[0].status = DirectoryListing::Take(host, directory, times_, batch[0].listing);
    } else {
        // The threads only make the file system's calls; the dates are converted here,
        // through the one converter and its table.
        // A directory far larger than the ones before it must not make the batch hold
        // many times the cache's bound: once the entries taken reach it, the directories
        // not begun yet are left to their own searches.
        std::atomic<std::size_t> taken{0};
        // Their room is taken here, from the memory this thread reuses: memory a thread
        // took for itself would stay with that thread's own heap after it ended, and the
        // next batch's threads would take more again.
        for (Wanted& w : batch) w.raw.reserve(largestListing_ + largestListing_ / 4 + 16);
        ForEachPiece(batch.size(), 1, true, [&batch, &taken, this](std::size_t i) {
            Wanted& w = batch[i];
            if (i > 0 && taken.load(std::memory_order_relaxed) >= maxEntries_) return;
            w.status = DirectoryListing::StartTaking(w.host, w.dos, w.raw, w.listing);
            taken.fetch_add(w.raw.size(), std::memory_order_relaxed);
        });
        for (Wanted& w : batch) {
            if (w.listing != nullptr) w.listing->FinishTaking(w.raw, times_);
            std::vector<RawDirectoryEntry>().swap(w.raw);
        }
    }
    if (!batch[0].status.ok()) return batch[0].status;
    // The ones taken ahead count as used before the one asked for, the farthest ahead
    // longest ago, so that room is made from those needed last.
    for (std::size_t i = batch.size(); i-- > 0;) {
        Wanted& w = batch[i];
        // Not listed (no room left) or failed: its own search lists it, and reports.
        if (w.listing == nullptr) continue;
        ++listings_;
        largestListing_ = std::max(largestListing_, w.listing->size());
        w.listing->MarkUsed(++useCounter_);
        byHostDirectory_.emplace(w.host, w.listing);
        if (i > 0) byDosDirectory_.emplace(std::move(w.dos), w.listing);
    }
    out = std::move(batch[0].listing);
    MakeRoom(out.get());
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
