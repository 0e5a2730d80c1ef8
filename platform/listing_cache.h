// SPDX-License-Identifier: MIT
// The listings a run's directory searches share: each directory listed once and kept while
// this process leaves it alone, the kept listings bounded by the names they hold (the one
// used longest ago makes room), and the next expected directories listed ahead on helper
// threads, bounded by the same memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dos_time.h"
#include "platform/status.h"

namespace pellmere::platform {

struct FoundFile;
class DirectoryListing;  // platform/dirsearch.h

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

    // Finds the first ordinary file that matches `dosPattern` (a DOS name whose last
    // component may hold wildcards). `found` is false when nothing matches, also when the
    // directory or its drive does not exist, when the directory lies outside the board,
    // and for a symbolic link that may not be followed (see ResolveDosName). A listing or
    // stat that fails for any other reason is an error, never "nothing found": the status
    // names the directory (or the file) by its DOS name.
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

    // A listing of a directory that exists, kept under its host path.
    struct Held {
        std::shared_ptr<DirectoryListing> listing;
        std::size_t size = 0;                // its names, as counted in `held_`
        std::uint64_t lastUse = 0;           // its key in `byLastUse_`
        std::vector<std::string> spellings;  // its keys in `byDosDirectory_`
    };
    // A DOS spelling of a directory; `host` empty for one that is not there, whose (empty)
    // listing is kept for good.
    struct Spelling {
        std::shared_ptr<DirectoryListing> listing;
        std::string host;
    };
    // Keeps a new listing under `host`, as the one used last.
    Held& Hold(const std::string& host, std::shared_ptr<DirectoryListing> listing);
    void MarkUsed(Held& held, const std::string& host);
    // Drops the listings used longest ago, all but `keep`, while they hold too many names.
    void MakeRoom(const DirectoryListing* keep);

    std::size_t maxEntries_;
    std::size_t listings_ = 0;
    std::uint64_t useCounter_ = 0;

    std::map<std::string, Spelling, std::less<>> byDosDirectory_;
    std::map<std::string, Held, std::less<>> byHostDirectory_;
    // The held listings' host paths from the one used longest ago, and the names they hold,
    // so that making room costs no walk over every listing.
    std::map<std::uint64_t, std::string> byLastUse_;
    std::size_t held_ = 0;
    std::uint64_t changesSeen_ = 0;
    DosTimeConverter times_;
    std::vector<std::string> expected_;
    std::map<std::string, std::size_t, std::less<>> expectedAt_;  // first place in expected_
    std::size_t largestListing_ = 0;  // entries of the largest listing taken
    // The lines of one area mostly follow each other: their directory is asked for again.
    std::string lastDirectory_;
    DirectoryListing* lastListing_ = nullptr;
};

}  // namespace pellmere::platform
