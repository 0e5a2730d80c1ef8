// The message-base passes: the purge of /M and the header recount of the index rebuild,
// with the steps of the purge that tests exercise one by one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "maint/messages/file_view.h"
#include "maint/run/run_state.h"
#include "platform/files.h"

namespace pellmere::maint {

// Goes through every area whose flag byte is non-zero: drops deleted and expired
// messages, writes the rest without gaps, renumbers references and every user's
// last-read pointer, stores the counts and the message-base stamp.
void MessagePurge(RunState& run);

// Rewrites the data file header of every area whose flag has bit 7 set from what its
// files hold, and stores the counts and the message-base stamp.
void MessageRecount(RunState& run);

// The units the data file's blocks take when read back to back from unit 1, header
// included. A read error ends the run.
std::uint32_t CountDataUnits(RunState& run, platform::DosFile& data);

// One area while the purge works on it.
struct AreaPurge {
    AreaPurge(RunState& run, unsigned area);

    RunState& run;
    unsigned area;
    platform::DosFile index, data, tempIndex, tempData;
    bool temporaryFilesCreated = false;
    // Old message number (1-based) -> new number, 0 for a dropped message. It grows with
    // the area, so an area of any size is renumbered whole; numbers past 65536 cannot be
    // named by a 16-bit reference or pointer and are not kept.
    std::vector<std::uint32_t> renumberMap;
    std::uint32_t recordsRead = 0;
    std::uint32_t keptCount = 0;
    std::uint32_t nextBlock = 1;
    std::size_t fillA = 0;                   // index records waiting in WorkBuffer A
    std::size_t fillB = 0;                   // new blocks waiting in WorkBuffer B
    std::vector<std::uint8_t> text;          // one message's text; grows past 10240 when needed
    std::vector<std::uint32_t> chainBlocks;  // blocks of the chain being gathered
};

inline constexpr std::size_t kRenumberMapLimit = 65536;

// Opens one file of the area; on failure prints " Unable to open file NAME" on the
// progress line, removes the temporary files this area created and ends the run (code 1).
void OpenAreaFile(AreaPurge& purge, std::string_view extension, platform::OpenMode mode,
                  platform::DosFile& out);

// Purges, compacts and re-blocks one area into its temporary files, stores its count and
// puts the new files in place. Ends the run on any failure with the old files unchanged.
void PurgeArea(AreaPurge& purge);

// Gathers the text of the chain starting at `firstBlock` into purge.text and returns its
// size. The chain ends at a block that cannot be read whole, is not a valid block, or was
// already read in this chain.
std::size_t GatherChain(AreaPurge& purge, FileView& data, std::uint32_t firstBlock);

// Cuts purge.text[0, count) into blocks of the fixed form at nextBlock, into WorkBuffer B.
void ReblockChain(AreaPurge& purge, std::size_t count);

// The fewest units whose text area holds `remaining` bytes, 7 at most.
unsigned BlockUnitsFor(std::size_t remaining);

// Puts the temporary files in place of the index and data files, crash-safely.
void ReplaceAreaFiles(AreaPurge& purge);

// Rewrites the area's last-read word of every user through the renumbering map.
void RenumberLastRead(AreaPurge& purge, platform::DosFile& users);

// For each old pointer 0..32768, the new number of the nearest kept message at or before
// it; pointers past the end of the table take its last entry.
std::vector<std::uint16_t> NearestKeptTable(const std::vector<std::uint32_t>& renumberMap);

// The renumbered value of one last-read pointer.
std::uint16_t RenumberPointer(const std::vector<std::uint16_t>& nearest, std::uint16_t pointer);

}  // namespace pellmere::maint
