// SPDX-License-Identifier: MIT
// The message-base passes: the purge of /M and the header recount of the index rebuild,
// with the steps of the purge that tests exercise one by one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "maint/board/run_state.h"
#include "platform/file_set.h"
#include "platform/file_view.h"
#include "platform/files.h"

namespace pellmere::maint {

using platform::FileView;

// How much the purge stages before it commits: a batch of areas is flushed and put in
// place together (one journal write and one directory flush for the batch), within a
// bounded amount of disk space taken by the staged files and a bounded number of open
// files.
struct PurgeBatchLimits {
    std::uint64_t stagedBytes = std::uint64_t{256} << 20;
    unsigned areas = 16;
};

// Goes through every area whose flag byte is non-zero: drops deleted and expired
// messages, writes the rest without gaps, renumbers references and every user's
// last-read pointer, stores the counts and the message-base stamp. The areas are
// committed batch by batch, each with its renumbering table kept in the journal, and
// USER.DAT is rewritten once at the end with every table applied. A failure is returned
// with the sysop's message: the areas of the unfinished batch keep their old files, those
// of the batches committed before it their new ones (with the users' pointers renumbered
// for them, or left in the journal for recovery).
[[nodiscard]] platform::DosStatus MessagePurge(RunState& run, const PurgeBatchLimits& limits = {});

// Rewrites the data file header of every area whose flag has bit 7 set from what its
// files hold, and stores the counts and the message-base stamp. A failure is returned with
// the sysop's message; the headers and the files the recount creates are one unit, all in
// place or none once recovery has run.
[[nodiscard]] platform::DosStatus MessageRecount(RunState& run);

// The units the data file's blocks take when read back to back from unit 1, header
// included. A read error is returned, never taken for the end of the blocks.
[[nodiscard]] platform::DosStatus CountDataUnits(platform::DosFile& data, std::uint32_t& units);

struct PurgeRun;

// One area while the purge works on it.
struct AreaPurge {
    AreaPurge(RunState& run, unsigned area);

    RunState& run;
    unsigned area;
    PurgeRun* pass = nullptr;  // the purge this area belongs to; its failures abandon it
    platform::DosFile index, data;
    platform::DosFile* tempIndex = nullptr;  // staged in the purge's unit
    platform::DosFile* tempData = nullptr;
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

// The whole purge: one unit of replacement for every batch and for USER.DAT at the end.
struct PurgeRun {
    PurgeRun(RunState& run, const PurgeBatchLimits& limits) : run(run), limits(limits) {}

    RunState& run;
    PurgeBatchLimits limits;
    // A failure that returns from the purge leaves the batch staged here to the unit's
    // destructor, which removes the staged files.
    platform::FileSet unit;
    platform::DosFile users;
    // The renumbering tables of the areas staged and not yet committed; they enter the
    // journal with the batch that puts those areas in place, never before.
    std::vector<platform::PendingTask> batchTasks;
    std::uint64_t batchBytes = 0;  // bytes the staged areas of the batch hold
};

inline constexpr std::size_t kRenumberMapLimit = 65536;

// Opens one of the area's old files for reading. On failure the purge is abandoned (the
// batch discarded, the committed areas' pointers renumbered) and the failure says
// " Unable to open file NAME", with the reason unless the file does not exist.
[[nodiscard]] platform::DosStatus OpenAreaFile(AreaPurge& purge, std::string_view extension,
                                               platform::DosFile& out);

// Purges, compacts and re-blocks one area into its temporary files, staged in the
// purge's unit, and stores its count; the batch commit puts them in place. On a failure
// of the area's own files the purge is abandoned as above; the old files of the batch's
// areas are unchanged.
[[nodiscard]] platform::DosStatus PurgeArea(AreaPurge& purge);

// Puts the staged areas of the batch in place, with their renumbering tables kept in the
// journal. On failure recovery finishes or undoes the batch.
[[nodiscard]] platform::DosStatus CommitBatch(PurgeRun& pass);

// Gathers the text of the chain starting at `firstBlock` into purge.text and gives its
// size in `size`. The chain ends at a block that cannot be read whole, is not a valid
// block, or was already read in this chain; a read error abandons the purge instead.
[[nodiscard]] platform::DosStatus GatherChain(AreaPurge& purge, FileView& data,
                                              std::uint32_t firstBlock, std::size_t& size);

// Cuts purge.text[0, count) into blocks of the fixed form at nextBlock, into WorkBuffer B,
// writing out what waits there when a block would not fit behind it.
[[nodiscard]] platform::DosStatus ReblockChain(AreaPurge& purge, std::size_t count);

// The fewest units whose text area holds `remaining` bytes, 7 at most.
unsigned BlockUnitsFor(std::size_t remaining);

// For each old pointer 0..32768, the new number of the nearest kept message at or before
// it; pointers past the end of the table take its last entry.
std::vector<std::uint16_t> NearestKeptTable(const std::vector<std::uint32_t>& renumberMap);

// The renumbered value of one last-read pointer.
std::uint16_t RenumberPointer(const std::vector<std::uint16_t>& nearest, std::uint16_t pointer);

}  // namespace pellmere::maint
