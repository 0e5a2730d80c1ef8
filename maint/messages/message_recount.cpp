// SPDX-License-Identifier: MIT
// The header recount of the index rebuild: each area with bit 7 set gets a data file
// header that matches its files as the board left them, and the counts go to SETUP.DAT.
#include <errno.h>

#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "maint/board/staged_names.h"
#include "maint/board/timestamp.h"
#include "maint/messages/message_files.h"
#include "maint/messages/message_passes.h"
#include "platform/file_view.h"
#include "platform/format.h"
#include "platform/parallel.h"
#include "platform/vfs.h"

namespace pellmere::maint {

using platform::FileView;

namespace {

using platform::DosFile;
using platform::DosStatus;
using platform::OpenMode;

// Every record is judged by its first byte; a trailing piece shorter than a record
// counts as one more record. Read in large blocks of whole records.
platform::DosStatus CountIndexRecords(DosFile& index, IndexTally& counts) {
    counts = {};
    std::vector<std::uint8_t> block(message_index::kRecordSize * 512);
    for (;;) {
        std::size_t got = 0;
        if (auto s = index.Read(block.data(), block.size(), got); !s.ok()) return s;
        counts.Add(block.data(), got);
        if (got < block.size()) return platform::DosStatus::Ok();
    }
}

// What one of the area's two files came to when it was counted.
struct FileCount {
    bool found = false;  // false: the file does not exist
    bool opened = false;
    platform::DosStatus status;  // the open's, or the count's read error
};

// What the counting found for one area, before anything is written for it.
struct AreaCount {
    FileCount index, data;
    IndexTally counts;
    std::uint32_t units = 1;
};

// Opens an area file for reading and hands it to `count`. A missing file is noted as
// missing; any other failure is kept to be reported in its turn, so that an unreadable
// file is never taken for an empty one.
template <typename Count>
FileCount CountFile(const std::string& name, Count&& count) {
    FileCount result;
    DosFile file;
    result.status = DosFile::Open(name, OpenMode::kRead, file);
    if (!result.status.ok()) {
        result.found = result.status.error() != ENOENT;
        if (!result.found) result.status = platform::DosStatus::Ok();
        return result;
    }
    result.found = result.opened = true;
    result.status = count(file);
    (void)file.Close();
    return result;
}

// Counts one area's files; it only reads, so the areas may be counted side by side.
AreaCount CountArea(const RunState& run, unsigned area) {
    AreaCount result;
    result.index = CountFile(AreaFileName(run.setup, area, "IDX"),
                             [&](DosFile& file) { return CountIndexRecords(file, result.counts); });
    result.data = CountFile(AreaFileName(run.setup, area, "DAT"),
                            [&](DosFile& file) { return CountDataUnits(file, result.units); });
    return result;
}

// The failure of a file that could not be opened or read, with the message of the step
// that failed; success when it was counted or is missing.
DosStatus CountFailure(const std::string& name, const FileCount& count) {
    if (count.status.ok()) return count.status;
    const char* format = count.opened ? "\n\r\n\rRead error on file %s: %s\n\r"
                                      : "\n\r\n\rUnable to open file %s: %s\n\r";
    return count.status.SayingAll(platform::Format(format, platform::PrintableBytes(name).c_str(),
                                                   count.status.Reason().c_str()));
}

// A missing area file is created through the unit, holding `bytes`.
DosStatus StageNewFile(RunState& run, platform::FileSet& unit, unsigned area,
                       std::string_view extension, std::string_view tempExtension,
                       std::span<const std::uint8_t> bytes) {
    const std::string name = AreaFileName(run.setup, area, extension);
    DosFile* file = nullptr;
    DosStatus s = unit.Stage(name, AreaFileName(run.setup, area, tempExtension), file);
    if (s.ok() && !bytes.empty()) s = file->WriteAll(bytes.data(), bytes.size());
    if (s.ok()) return s;
    return s.SayingAll(platform::Format("\n\r\n\rUnable to create file %s: %s\n\r",
                                        platform::PrintableBytes(name).c_str(),
                                        s.Reason().c_str()));
}

// Takes one counted area in its turn: its failures are returned, its missing files
// created and its header staged, in the order a walk of the area would meet them.
DosStatus RecountArea(RunState& run, platform::FileSet& unit, unsigned area,
                      const AreaCount& count) {
    if (auto s = CountFailure(AreaFileName(run.setup, area, "IDX"), count.index); !s.ok()) return s;
    if (!count.index.found)
        if (auto s = StageNewFile(run, unit, area, "IDX", kAreaIndexTempExtension, {}); !s.ok())
            return s;
    // The header's counters are 16 bits: they wrap, as every counter of the board does.
    const auto records = static_cast<std::uint16_t>(count.counts.records);
    const auto active = static_cast<std::uint16_t>(count.counts.active);
    run.setup.setMessageCount(area, active);
    run.setup.setTotalMessages(static_cast<std::uint16_t>(run.setup.totalMessages() + active));

    const std::string dataName = AreaFileName(run.setup, area, "DAT");
    if (auto s = CountFailure(dataName, count.data); !s.ok()) return s;
    if (!count.data.found) {
        // An empty data file gets the header of no blocks.
        const MessageDataHeader header = FormatDataHeader(records, 1, active);
        return StageNewFile(run, unit, area, "DAT", kAreaDataTempExtension, header);
    }
    // The header goes over the first unit in place, with the journal behind it, so that a
    // crash never leaves it half written.
    const MessageDataHeader header = FormatDataHeader(records, count.units, active);
    if (auto s = unit.StagePatch(dataName, 0, header); !s.ok())
        return s.SayingAll(platform::Format("\n\r\n\rWrite error on file %s: %s\n\r",
                                            platform::PrintableBytes(dataName).c_str(),
                                            s.Reason().c_str()));
    return DosStatus::Ok();
}

}  // namespace

platform::DosStatus CountDataUnits(DosFile& data, std::uint32_t& units) {
    FileView view(data, 1);
    return CountRecountUnits(
        [&view](std::uint64_t unit, std::uint8_t* head, std::size_t& got) {
            return view.ReadAt(unit * kUnitSize, head, 2, got);
        },
        units);
}

DosStatus MessageRecount(RunState& run) {
    Print(run, "Processing Message areas ");
    run.setup.setTotalMessages(0);
    // Every header of the recount, and every file it creates, is one unit; a failure that
    // returns from here leaves it to the unit's destructor, which removes what it staged.
    platform::FileSet unit;
    // The counting only reads, each area its own files, and is most of the time the
    // recount takes: the areas are counted side by side where the file system allows it.
    // Then each area is taken in rising order, as if it had been counted in its turn.
    std::vector<unsigned> areas;
    for (unsigned area = 0; area < SetupRecord::kAreas; ++area)
        if ((run.setup.messageAreaFlags(area) & SetupRecord::kRecountFlag) != 0)
            areas.push_back(area);
    std::vector<AreaCount> counts(areas.size());
    platform::ForEachPiece(areas.size(), 2, platform::CurrentFileSystem().ServesSeveralThreads(),
                           [&](std::size_t i) { counts[i] = CountArea(run, areas[i]); });
    for (std::size_t i = 0; i < areas.size(); ++i) {
        Print(run, ".");
        if (auto s = RecountArea(run, unit, areas[i], counts[i]); !s.ok()) return s;
    }
    if (auto s = unit.Commit(); !s.ok())
        return s.SayingAll(
            platform::Format("\n\r\n\rWrite error on file %s\n\r", s.Describe().c_str()));
    Timestamp stamp;
    TakeTimestamp(stamp);
    run.setup.setMessageStamp(stamp);
    return DosStatus::Ok();
}

}  // namespace pellmere::maint
