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

namespace pellmere::platform {

struct FoundFile {
    std::string name;  // the entry's name on the host
    std::uint32_t size = 0;
    std::uint16_t dosDate = 0;  // year - 1980 in bits 9-15, month 5-8, day 0-4
    std::uint16_t dosTime = 0;  // hour 11-15, minute 5-10, seconds / 2 in 0-4
};

// Finds the first ordinary file that matches `dosPattern` (a DOS name whose last
// component may hold wildcards); `found` false when nothing matches (a directory that does
// not exist holds nothing). A listing or stat that fails for another reason is a failure,
// never "nothing found".
[[nodiscard]] DosStatus FindFirstFile(std::string_view dosPattern, FoundFile& out, bool& found);

// Whether a name matches a DOS wildcard pattern, ignoring case: "?" stands for any one
// character, "*" for any run of characters, and a pattern ending in ".*" also matches a
// name without a full stop (so "*.*" matches every name, as on DOS).
bool MatchesDosPattern(std::string_view pattern, std::string_view name);

// Splits a DOS name into its directory part (with its trailing separator or drive colon;
// empty for the current directory) and its last component.
void SplitDosName(std::string_view dosName, std::string_view& directory,
                  std::string_view& lastComponent);

// The names of one directory, listed once and searched many times: a pass that looks up
// thousands of files in a few directories pays for one listing per directory and one
// stat per file it finds, however many lines name the same directory.
class DirectoryListing {
  public:
    // Lists the directory that the DOS name `dosDirectory` leads to (empty: the current
    // directory). A directory that does not exist lists nothing; one that cannot be listed
    // keeps the failure, which every Find reports.
    explicit DirectoryListing(std::string_view dosDirectory);

    // The host directory that a DOS directory part leads to; empty when there is none
    // (an unmapped drive, a missing directory).
    [[nodiscard]] static DosStatus ResolveDirectory(std::string_view dosDirectory,
                                                    std::string& hostDirectory);
    // Lists a host directory found by ResolveDirectory.
    static std::shared_ptr<DirectoryListing> OfHostDirectory(std::string hostDirectory);
    // A listing that only reports `failure`.
    static std::shared_ptr<DirectoryListing> OfFailure(DosStatus failure);

    // The search of FindFirstFile over this listing, for one last component.
    [[nodiscard]] DosStatus Find(std::string_view pattern, FoundFile& out, bool& found);

    std::size_t size() const { return entries_.size(); }

  private:
    DirectoryListing() = default;
    void List(std::string hostDirectory);

    struct Entry {
        std::string name;       // as on the host
        std::string upperName;  // for matching without regard to case
        bool statted = false;   // stat taken (once, when first needed)
        bool ordinary = false;
        FoundFile found;
    };

    [[nodiscard]] DosStatus Ordinary(Entry& entry, bool& ordinary);

    std::string hostDirectory_;
    DosStatus failure_;                 // the listing could not be taken
    std::vector<Entry> entries_;        // in byte order of the names
    std::vector<std::size_t> byUpper_;  // indices ordered by upper-case name, then name
};

// Directory searches that share listings: each directory named (by its DOS spelling) is
// listed on its first search and answered from that listing afterwards. It sees the
// directories as they were when first listed, so it lives for one pass only.
class DirectorySearchCache {
  public:
    [[nodiscard]] DosStatus FindFirst(std::string_view dosPattern, FoundFile& out, bool& found);
    std::size_t listings() const { return byDosDirectory_.size(); }

  private:
    std::map<std::string, std::shared_ptr<DirectoryListing>, std::less<>> byDosDirectory_;
    std::map<std::string, std::shared_ptr<DirectoryListing>, std::less<>> byHostDirectory_;
    // The lines of one area mostly follow each other: their directory is asked for again.
    std::string lastDirectory_;
    DirectoryListing* lastListing_ = nullptr;
};

// A host time (seconds since 1970) as the DOS date and time of local time; times before
// 1980 become 1 January 1980 0:00:00 and those after 2107 the last second DOS can hold.
void HostTimeToDos(std::int64_t seconds, std::uint16_t& dosDate, std::uint16_t& dosTime);

}  // namespace pellmere::platform
