// The header recount of the index rebuild: each area with bit 7 set gets a data file
// header that matches its files as the board left them, and the counts go to SETUP.DAT.
#include <cstring>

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
               platform::PrintableBytes(file.dosName()).c_str(), std::strerror(s.error()));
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

void RecountArea(RunState& run, unsigned area) {
    DosFile index;
    IndexCounts counts;
    // An index file that cannot be opened counts no records.
    if (DosFile::Open(AreaFileName(run.setup, area, "IDX"), OpenMode::kReadWriteCreate, index).ok())
        counts = CountIndexRecords(run, index);
    run.setup.setMessageCount(area, counts.active);
    run.setup.setTotalMessages(
        static_cast<std::uint16_t>(run.setup.totalMessages() + counts.active));

    DosFile data;
    if (!DosFile::Open(AreaFileName(run.setup, area, "DAT"), OpenMode::kReadWriteCreate, data).ok())
        return;  // counts one unit and gets no header
    const std::uint32_t units = CountDataUnits(run, data);
    const MessageDataHeader header = FormatDataHeader(counts.records, units, counts.active);
    if (!data.Seek(0).ok() || !data.WriteAll(header.data(), header.size()).ok())
        FatalExitf(run, "\n\r\n\rWrite error on file %s\n\r",
                   platform::PrintableBytes(data.dosName()).c_str());
    (void)data.Close();
    (void)index.Close();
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
    for (unsigned area = 0; area < SetupRecord::kAreas; ++area) {
        if ((run.setup.messageAreaFlags(area) & kRecountFlag) == 0) continue;
        Print(run, ".");
        RecountArea(run, area);
    }
    Timestamp stamp;
    TakeTimestamp(stamp);
    run.setup.setMessageStamp(stamp);
}

}  // namespace pellmere::maint
