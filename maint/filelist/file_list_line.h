// SPDX-License-Identifier: MIT
// One line of BBSFILES.DAT read into its index entry, with the look-up of the listed
// file on disk, and the two ranking lists of the index header.
//
// A line is, in this order: deleted (first byte 0x7F); ignored (no two digits at its
// start, or an area above 63); a comment (the line ends before its fourth character, or
// that character is a blank, a control character or one of "*+./:;<=>?[],| and the
// double quote); otherwise a file line: "NN?NAME [MM/DD/YY [COUNT [description]]]", the
// fields separated by blanks or semicolons.
#pragma once

#include <array>
#include <bitset>
#include <cstdint>
#include <string>
#include <string_view>

#include "maint/board/setup_record.h"
#include "maint/filelist/file_index.h"
#include "platform/dirsearch.h"
#include "platform/listing_cache.h"
#include "platform/status.h"

namespace pellmere::maint {

inline constexpr std::uint8_t kNoArea = 99;
inline constexpr unsigned kUnsearchedArea = 63;  // its files are never looked up or dated
inline constexpr std::size_t kLongestFileListLine = 255;

// What a line turned into.
inline constexpr std::int16_t kFileLine = -1;
inline constexpr std::int16_t kDeletedLineEntry = -2;
inline constexpr std::int16_t kNoEntry = -3;
// 0 to 63: a comment line that starts a new area, the value being its area.

// What ParseFileListLine keeps from one line to the next within one pass.
struct FileListContext {
    // Files are looked up through `directories`, the run's listings of the download
    // directories (one listing per directory for the whole run).
    FileListContext(const SetupRecord& setupRecord, platform::DirectorySearchCache& directories)
        : setup(setupRecord), files(directories) {}

    // The download path of an area, as the setup record holds it (read once per pass).
    std::string_view AreaPath(unsigned area);

    const SetupRecord& setup;  // the download paths of the areas
    platform::DirectorySearchCache& files;
    // The area of the last line that gave a file or comment entry, kNoArea for none: only
    // the first comment line after a change of area gets an entry.
    std::uint8_t lastArea = kNoArea;
    // A look-up that could not be answered (a directory that cannot be listed, a file that
    // cannot be looked at): the line's entry is not to be trusted, and the pass must end.
    platform::DosStatus failure;
    std::string failedName;  // the DOS name that was looked up

  private:
    std::array<std::string, SetupRecord::kAreas> areaPaths_;
    std::bitset<SetupRecord::kAreas> areaPathRead_;
};

// Fills `entry` for one line (at most 255 characters, its line feed included if it has
// one) that starts at `lineOffset` on disk, and sets `count` from its count field.
// Returns kFileLine, kDeletedLineEntry, kNoEntry, or the area of a new area's comment.
// A failed look-up is left in `context.failure` (the entry then says nothing).
std::int16_t ParseFileListLine(FileListContext& context, std::string_view line,
                               std::uint32_t lineOffset, FileIndexEntry entry,
                               std::uint16_t& count);

// Ranks one listed file: `direction` kRankFalling keeps the highest counts in front,
// kRankRising the lowest. An offset already in the list is taken out first; a full list
// takes the pair only when it beats the count in the last slot; equal counts keep the
// order in which they came.
void RankInsert(RankList& list, std::uint32_t lineOffset, std::uint16_t count, int direction);

}  // namespace pellmere::maint
