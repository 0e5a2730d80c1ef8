// The header recount of the index rebuild: each area with bit 7 set gets a data file
// header that matches its files as the board left them, and the counts go to SETUP.DAT.
#include <errno.h>

#include <cstring>
#include <span>
#include <string>

#include "maint/messages/file_view.h"
#include "maint/messages/message_files.h"
#include "maint/messages/message_passes.h"
#include "maint/run/timestamp.h"
#include "platform/format.h"

namespace pellmere::maint {
namespace {

using platform::DosFile;
using platform::OpenMode;

constexpr std::uint8_t kRecountFlag = 0x80;

[[noreturn]] void FailRead(RunState& run, const DosFile& file, const platform::DosStatus& s) {
    FatalExitf(run, "\n\r\n\rRead error on file %s: %s\n\r",
               platform::PrintableBytes(file.dosName()).c_str(), Reason(s).c_str());
}

struct IndexCounts {
    std::uint16_t records = 0;
    std::uint16_t active = 0;
};

// Every record is judged by its first byte; a trailing piece shorter than a record
// counts as one more record.
IndexCounts CountIndexRecords(RunState& run, DosFile& index) {
    IndexCounts counts;
    FileView view(index, 1);
    for (std::uint64_t offset = 0;; offset += message_index::kRecordSize) {
        std::uint8_t activeFlag = 0;
        std::size_t got = 0;
        if (auto s = view.ReadAt(offset, &activeFlag, 1, got); !s.ok()) FailRead(run, index, s);
        if (got == 0) break;
        ++counts.records;
        if (activeFlag != 0) ++counts.active;
    }
    return counts;
}

// Opens an area file for reading; false when it does not exist. Any other failure ends
// the run with nothing changed, so that an unreadable file is never taken for an empty one.
bool OpenExisting(RunState& run, const std::string& name, DosFile& out) {
    const platform::DosStatus s = DosFile::Open(name, OpenMode::kRead, out);
    if (s.ok()) return true;
    if (s.error() == ENOENT) return false;
    FatalExitf(run, "\n\r\n\rUnable to open file %s: %s\n\r",
               platform::PrintableBytes(name).c_str(), Reason(s).c_str());
}

// A missing area file is created through the unit, holding `bytes`.
void StageNewFile(RunState& run, platform::FileSet& unit, unsigned area, std::string_view extension,
                  std::string_view tempExtension, std::span<const std::uint8_t> bytes) {
    const std::string name = AreaFileName(run.setup, area, extension);
    DosFile* file = nullptr;
    platform::DosStatus s = unit.Stage(name, AreaFileName(run.setup, area, tempExtension), file);
    if (s.ok() && !bytes.empty()) s = file->WriteAll(bytes.data(), bytes.size());
    if (s.ok()) return;
    FatalExitf(run, "\n\r\n\rUnable to create file %s: %s\n\r",
               platform::PrintableBytes(name).c_str(), Reason(s).c_str());
}

void RecountArea(RunState& run, platform::FileSet& unit, unsigned area) {
    const std::string indexName = AreaFileName(run.setup, area, "IDX");
    DosFile index;
    IndexCounts counts;
    if (OpenExisting(run, indexName, index)) {
        counts = CountIndexRecords(run, index);
        (void)index.Close();
    } else {
        StageNewFile(run, unit, area, "IDX", "I$$", {});
    }
    run.setup.setMessageCount(area, counts.active);
    run.setup.setTotalMessages(
        static_cast<std::uint16_t>(run.setup.totalMessages() + counts.active));

    const std::string dataName = AreaFileName(run.setup, area, "DAT");
    DosFile data;
    if (!OpenExisting(run, dataName, data)) {
        // An empty data file gets the header of no blocks.
        const MessageDataHeader header = FormatDataHeader(counts.records, 1, counts.active);
        StageNewFile(run, unit, area, "DAT", "D$$", header);
        return;
    }
    const std::uint32_t units = CountDataUnits(run, data);
    (void)data.Close();
    // The header goes over the first unit in place, with the journal behind it, so that a
    // crash never leaves it half written.
    const MessageDataHeader header = FormatDataHeader(counts.records, units, counts.active);
    if (auto s = unit.StagePatch(dataName, 0, header); !s.ok()) {
        FatalExitf(run, "\n\r\n\rWrite error on file %s: %s\n\r",
                   platform::PrintableBytes(dataName).c_str(), Reason(s).c_str());
    }
}

}  // namespace

std::uint32_t CountDataUnits(RunState& run, DosFile& data) {
    FileView view(data, 1);
    std::uint32_t units = 1;
    for (std::uint64_t offset = kUnitSize;;) {
        std::uint8_t start[2];
        std::size_t got = 0;
        if (auto s = view.ReadAt(offset, start, sizeof start, got); !s.ok()) FailRead(run, data, s);
        // Any non-zero first byte starts a block, and its unit count is taken as it is.
        if (got < sizeof start || start[0] == 0 || start[1] == 0) break;
        units += start[1];
        offset += std::uint64_t{kUnitSize} * start[1];
    }
    return units;
}

void MessageRecount(RunState& run) {
    Print(run, "Processing Message areas ");
    run.setup.setTotalMessages(0);
    // Every header of the recount, and every file it creates, is one unit; a failure
    // discards it (FatalExit does).
    platform::FileSet unit;
    run.unit = &unit;
    for (unsigned area = 0; area < SetupRecord::kAreas; ++area) {
        if ((run.setup.messageAreaFlags(area) & kRecountFlag) == 0) continue;
        Print(run, ".");
        RecountArea(run, unit, area);
    }
    if (auto s = unit.Commit(); !s.ok())
        FatalExitf(run, "\n\r\n\rWrite error on file %s\n\r", s.Describe().c_str());
    run.unit = nullptr;
    Timestamp stamp;
    TakeTimestamp(stamp);
    run.setup.setMessageStamp(stamp);
}

}  // namespace pellmere::maint
