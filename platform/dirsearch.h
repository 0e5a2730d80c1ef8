// The DOS directory search: ordinary files only (regular files, no names beginning with
// "."), DOS wildcards "*" and "?" in the last component, any case; the first match is the
// first in byte order of the names. Sizes are clamped to 0xFFFFFFFE; the last-write time
// is local time as a DOS date and time (two-second steps; dates before 1980 become
// 1 January 1980).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/status.h"
#include "platform/vfs.h"

namespace pellmere::platform {

struct FoundFile {
    std::string name;  // the entry's name on the host
    std::uint32_t size = 0;
    std::uint16_t dosDate = 0;  // year - 1980 in bits 9-15, month 5-8, day 0-4
    std::uint16_t dosTime = 0;  // hour 11-15, minute 5-10, seconds / 2 in 0-4
};

// Finds the first ordinary file that matches `dosPattern` (a DOS name whose last
// component may hold wildcards), listing its directory for this one search. `found` is
// false when nothing matches, also when the directory or its drive does not exist, when
// the directory lies outside the board, and for a symbolic link that may not be followed
// (see ResolveDosName). A
// listing or stat that fails for any other reason is an error, never "nothing found": the
// status names the directory (or the file) by its DOS name.
[[nodiscard]] DosStatus FindFirstFile(std::string_view dosPattern, FoundFile& out, bool& found);

// Whether a name matches a DOS wildcard pattern, ignoring case: "?" stands for any one
// character, "*" for any run of characters, and a pattern ending in ".*" also matches a
// name without a full stop (so "*.*" matches every name, as on DOS).
bool MatchesDosPattern(std::string_view pattern, std::string_view name);

// Splits a DOS name into its directory part (with its trailing separator or drive colon;
// empty for the current directory) and its last component.
void SplitDosName(std::string_view dosName, std::string_view& directory,
                  std::string_view& lastComponent);

// A host time (seconds since 1970) as the DOS date and time of local time; times before
// 1980 become 1 January 1980 0:00:00 and those after 2107 the last second DOS can hold.
void HostTimeToDos(std::int64_t seconds, std::uint16_t& dosDate, std::uint16_t& dosTime);

// HostTimeToDos for many times, as fast as plain arithmetic for most of them: a
// time-zone look-up costs more than a listed file's stat. For each UTC day of the DOS
// range it looks up (once) the offset from UTC in force at the day's start; when the
// offsets at the start of a day and of the next day are the same, and local time at both
// is exactly UTC plus that offset, every time of the day is converted with it. Otherwise
// (a change of offset that day, a zone that counts leap seconds, times out of the range)
// the time goes through HostTimeToDos itself. This takes it that no zone changes its
// offset and back again within one day: in the time-zone database no two changes of one
// zone's offset since 1970 are less than a week apart. The time zone must not change
// while a converter is used (localtime does not see a new TZ before tzset either).
class DosTimeConverter {
  public:
    void Convert(std::int64_t seconds, std::uint16_t& dosDate, std::uint16_t& dosTime);

  private:
    // The offset in force at the start of day `day` (counted from 1970); false when local
    // time there is not UTC plus an offset, or cannot be told.
    bool OffsetAt(std::uint32_t day, std::int32_t& offset);

    // By day from the first of the range: 0 not looked up yet, 1 no plain offset, else
    // 2 + the offset's place in `offsets_`. One byte a day keeps the table (50 KB) in the
    // processor's cache, which the kernel's work for the stats between two listings
    // would otherwise push out.
    std::vector<std::uint8_t> days_;
    std::vector<std::int32_t> offsets_;  // the different offsets met; a zone has few
};

// The names of one directory with the sizes and dates of its files, taken in one pass
// over it and searched many times.
class DirectoryListing {
  public:
    // Lists `hostDirectory` (empty: a directory that does not exist, which lists nothing).
    // Errors name the directory as `dosDirectory`.
    [[nodiscard]] static DosStatus Take(std::string hostDirectory, std::string_view dosDirectory,
                                        DosTimeConverter& times,
                                        std::shared_ptr<DirectoryListing>& out);

    // Take in two halves, so that listings can be taken side by side: StartTaking makes
    // every call to the file system into `raw` (several may run at once, each with its own
    // `raw`), FinishTaking orders the entries and converts their dates.
    [[nodiscard]] static DosStatus StartTaking(std::string hostDirectory,
                                               std::string_view dosDirectory,
                                               std::vector<RawDirectoryEntry>& raw,
                                               std::shared_ptr<DirectoryListing>& out);
    void FinishTaking(std::vector<RawDirectoryEntry>& raw, DosTimeConverter& times);

    // The host directory that a DOS directory part leads to; `exists` false when there is
    // none (an unmapped drive, a missing directory, one outside the board).
    [[nodiscard]] static DosStatus ResolveDirectory(std::string_view dosDirectory,
                                                    std::string& hostDirectory, bool& exists);

    // The search of FindFirstFile over this listing, for one last component.
    [[nodiscard]] DosStatus Find(std::string_view pattern, FoundFile& out, bool& found) const;

    // Whether this process has changed the directory since it was listed; Refresh lists
    // it again.
    bool OutOfDate() const;
    [[nodiscard]] DosStatus Refresh(DosTimeConverter& times);

    std::size_t size() const { return entries_.size(); }

    // When the cache that holds the listing last used it.
    std::uint64_t lastUse() const { return lastUse_; }
    void MarkUsed(std::uint64_t when) { lastUse_ = when; }

  private:
    DirectoryListing() = default;
    // A listing of the directory with nothing taken yet.
    static std::shared_ptr<DirectoryListing> Made(std::string hostDirectory,
                                                  std::string_view dosDirectory);
    [[nodiscard]] DosStatus List(DosTimeConverter& times);
    // The file system's half of List: the entries' raw stats into `raw`, none when the
    // directory is not there.
    [[nodiscard]] DosStatus Gather(std::vector<RawDirectoryEntry>& raw);

    // 48 bytes whatever the name's length: the names themselves stand in `names_`.
    struct Entry {
        // The first 16 bytes of the upper-case name, big-endian and padded with zeros, so
        // two keys order as the names do, and most names are told apart without a look
        // at their bytes.
        std::uint64_t key[2] = {0, 0};
        std::size_t nameAt = 0;  // in names_, as on the host
        std::uint32_t nameLength = 0;
        int statError = 0;       // a failed stat, reported when the entry is asked for
        std::uint32_t size = 0;  // of an ordinary file
        std::uint16_t dosDate = 0;
        std::uint16_t dosTime = 0;
        bool ordinary = false;
    };
    std::string_view NameOf(const Entry& entry) const {
        return std::string_view(names_).substr(entry.nameAt, entry.nameLength);
    }
    [[nodiscard]] DosStatus Ordinary(const Entry& entry, bool& ordinary) const;
    // A symbolic link to a file that may not be followed becomes no ordinary file; a
    // look-up that failed while it was judged becomes the entry's error.
    void JudgeLink(RawDirectoryEntry& raw) const;
    void Report(const Entry& entry, FoundFile& out) const;

    std::string hostDirectory_;
    std::string dosDirectory_;
    bool identified_ = false;  // device and inode known (the directory exists)
    std::uint64_t device_ = 0;
    std::uint64_t inode_ = 0;
    std::uint64_t changesAtListing_ = 0;
    std::vector<Entry> entries_;  // ordered by upper-case name, then by name
    std::string names_;           // every entry's name, one after another
    // Taken on the first wildcard search: the entries' indices in byte order of the names.
    mutable std::vector<std::size_t> byName_;
    mutable std::size_t cursor_ = 0;  // behind the entry found last
    std::uint64_t lastUse_ = 0;
};

// Directory searches that share listings: each directory named (by its DOS spelling) is
// listed on its first search and answered from that listing afterwards, for as long as
// this process has not changed the directory since (the board itself must not
// change the files while a run lasts). One cache serves a whole run. Its memory is
// bounded: once the listings kept hold more than `maxEntries` names, the ones used
// longest ago are dropped (and taken again if a later search needs them).
class DirectorySearchCache {
  public:
    // About 4 MB (48 bytes and the name for each): every download directory of a large
    // board.
    static constexpr std::size_t kMaxEntries = 65536;

    explicit DirectorySearchCache(std::size_t maxEntries = kMaxEntries) : maxEntries_(maxEntries) {}

    // As FindFirstFile.
    [[nodiscard]] DosStatus FindFirst(std::string_view dosPattern, FoundFile& out, bool& found);
    // Directories listed so far (each listed once unless this process changed it, or its
    // listing had to make room).
    std::size_t listings() const { return listings_; }

    // The directories the searches to come are expected to ask for, in the order they
    // will most likely be asked for, spelled as the directory parts of the names FindFirst
    // is given. Where the file system serves several threads, a directory listed for its
    // first search is listed together with the next few expected ones not held yet, side
    // by side: listings are most of the searches' time, and one thread lists at the speed
    // of one core. A listing taken ahead that fails is not reported: the search that
    // needs it lists it again and reports that. Only what is listed changes, never what a
    // search finds.
    void ExpectDirectories(std::vector<std::string> dosDirectories);

  private:
    [[nodiscard]] DosStatus ListingFor(std::string_view directory, DirectoryListing*& out);
    // Lists `directory` (at `host`, held by no listing yet) with the expected ones after
    // it, and keeps them all.
    [[nodiscard]] DosStatus TakeWithOthersAhead(std::string_view directory, const std::string& host,
                                                std::shared_ptr<DirectoryListing>& out);
    [[nodiscard]] DosStatus RefreshChanged();
    // Drops the listings used longest ago, all but `keep`, while they hold too many names.
    void MakeRoom(const DirectoryListing* keep);

    std::size_t maxEntries_;
    std::size_t listings_ = 0;
    std::uint64_t useCounter_ = 0;

    std::map<std::string, std::shared_ptr<DirectoryListing>, std::less<>> byDosDirectory_;
    std::map<std::string, std::shared_ptr<DirectoryListing>, std::less<>> byHostDirectory_;
    std::uint64_t changesSeen_ = 0;
    DosTimeConverter times_;
    std::vector<std::string> expected_;
    std::size_t largestListing_ = 0;  // entries of the largest listing taken
    // The lines of one area mostly follow each other: their directory is asked for again.
    std::string lastDirectory_;
    DirectoryListing* lastListing_ = nullptr;
};

}  // namespace pellmere::platform
