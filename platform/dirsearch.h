// SPDX-License-Identifier: MIT
// The DOS directory search: ordinary files only (regular files, no names beginning with
// "."), DOS wildcards "*" and "?" in the last component, any case; the first match is the
// first in byte order of the names. Sizes are clamped to 0xFFFFFFFE; the last-write time
// is local time as a DOS date and time (two-second steps; dates before 1980 become
// 1 January 1980). A search runs over one directory's listing; the searches of a run
// share their listings through DirectorySearchCache (platform/listing_cache.h).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dos_names.h"
#include "platform/dos_time.h"
#include "platform/status.h"
#include "platform/vfs.h"

namespace pellmere::platform {

struct FoundFile {
    std::string name;  // the entry's name on the host
    std::uint32_t size = 0;
    std::uint16_t dosDate = 0;  // year - 1980 in bits 9-15, month 5-8, day 0-4
    std::uint16_t dosTime = 0;  // hour 11-15, minute 5-10, seconds / 2 in 0-4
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

    // The first ordinary file of this listing that matches `pattern` (one last component,
    // which may hold wildcards); `found` false when none does. A stat that failed for a
    // matching entry is an error, never "nothing found": the status names the file by its
    // DOS name.
    [[nodiscard]] DosStatus Find(std::string_view pattern, FoundFile& out, bool& found) const;

    // Whether this process has changed the directory since it was listed, or its last
    // listing failed (which is then tried, and reported, again); Refresh lists it again.
    bool OutOfDate() const;
    [[nodiscard]] DosStatus Refresh(DosTimeConverter& times);

    std::size_t size() const { return entries_.size(); }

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
    bool failed_ = false;      // the last listing failed: what it holds is no answer
    std::uint64_t device_ = 0;
    std::uint64_t inode_ = 0;
    std::uint64_t changesAtListing_ = 0;
    std::vector<Entry> entries_;  // ordered by upper-case name, then by name
    std::string names_;           // every entry's name, one after another
    // Taken on the first wildcard search: the entries' indices in byte order of the names.
    mutable std::vector<std::size_t> byName_;
    mutable std::size_t cursor_ = 0;  // behind the entry found last
};

}  // namespace pellmere::platform
