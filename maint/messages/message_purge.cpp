// SPDX-License-Identifier: MIT
// The purge of /M: each flagged area loses its deleted and expired messages, is written
// anew without gaps, and has its references and the users' last-read pointers renumbered.
#include <errno.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <unordered_set>

#include "common/bytes.h"
#include "common/user_record.h"
#include "maint/board/staged_names.h"
#include "maint/board/timestamp.h"
#include "maint/messages/message_files.h"
#include "maint/messages/message_passes.h"
#include "maint/messages/pending_tasks.h"
#include "platform/format.h"

namespace pellmere::maint {
namespace {

using platform::DosFile;
using platform::DosStatus;
using platform::OpenMode;

// Blocks are written out once more than this much waits, so a chain always fits behind.
constexpr std::size_t kBlockFlushThreshold = 22528;
constexpr std::uint32_t kLastPointer = 32768;  // higher pointers read as negative: none

// A failure of an area's own files puts nothing more in place: the areas of the
// unfinished batch keep their old files. The batches committed before it already count,
// so the users' last-read pointers are brought in line with them; if even that fails, the
// journal still holds their tables and recovery finishes them. A failed batch commit does
// not come here: what it left is for recovery alone.
void AbandonPurge(PurgeRun* pass) {
    if (pass == nullptr) return;
    pass->unit.Discard();
    pass->batchTasks.clear();
    if (pass->unit.pendingTasks().empty()) return;
    const std::vector<platform::PendingTask> committed = pass->unit.pendingTasks();
    if (!CommitRenumberedUsers(pass->run, pass->unit, pass->users, committed).ok())
        pass->unit.Discard();
}

// A failed write to a temporary file: the board's fixed message names no area ("MSGxx"),
// so the file it was and the reason follow on a line of their own.
DosStatus AreaWriteFailure(AreaPurge& p, const char* message, const DosStatus& status) {
    AbandonPurge(p.pass);
    return status.Saying(message);
}

DosStatus AreaReadFailure(AreaPurge& p, const DosFile& file, const DosStatus& status) {
    AbandonPurge(p.pass);
    return status.SayingAll(platform::Format("\n\r\n\rRead error on file %s: %s\n\r",
                                             platform::PrintableBytes(file.dosName()).c_str(),
                                             status.Reason().c_str()));
}

// An area file that cannot be opened or created: the message continues the progress line,
// after the area's number and a space.
DosStatus AreaOpenFailure(AreaPurge& p, const std::string& name, const DosStatus& status) {
    AbandonPurge(p.pass);
    // A file that is missing is named alone, as the board's sysops know the message; any
    // other failure says why, so that it is never mistaken for a missing file.
    const std::string shownName = platform::PrintableBytes(name);
    if (status.error() == ENOENT)
        return status.SayingOnTheLine(
            platform::Format(" Unable to open file %s\n\r", shownName.c_str()));
    return status.SayingOnTheLine(platform::Format(" Unable to open file %s: %s\n\r",
                                                   shownName.c_str(), status.Reason().c_str()));
}

DosStatus WriteOutBlocks(AreaPurge& p) {
    if (p.fillB == 0) return DosStatus::Ok();
    if (auto s = p.tempData->WriteAll(p.run.workBufferB, p.fillB); !s.ok())
        return AreaWriteFailure(p, "\n\r\n\rWrite error on temporary file (MSGxx.D$$)\n\r", s);
    p.fillB = 0;
    return DosStatus::Ok();
}

DosStatus WriteOutIndexRecords(AreaPurge& p, const char* failureMessage) {
    if (p.fillA == 0) return DosStatus::Ok();
    if (auto s = p.tempIndex->WriteAll(p.run.workBufferA, p.fillA); !s.ok())
        return AreaWriteFailure(p, failureMessage, s);
    p.fillA = 0;
    return DosStatus::Ok();
}

// A reference names a 0-based position; it follows its record to its new position, or
// becomes 0 when that record was dropped or is not reached yet.
std::uint16_t RenumberReference(const AreaPurge& p, std::uint16_t reference) {
    if (reference == 0) return 0;
    const std::size_t oldNumber = std::size_t{reference} + 1;
    if (oldNumber >= p.renumberMap.size() || p.renumberMap[oldNumber] == 0) return 0;
    return static_cast<std::uint16_t>(p.renumberMap[oldNumber] - 1);
}

bool Expired(const AreaPurge& p, const std::uint8_t* record) {
    // The year byte counts from 1900 in full; packing it into a stamp would wrap 2028 to 0.
    return CompareWithRunDate(DateTimeBytes::Read(record + message_index::kKeepUntil),
                              p.run.runTimestamp) < 0;
}

// Handles the record just read into the next free slot of WorkBuffer A: a kept record
// stays in its slot, renumbered and pointing at its re-blocked chain.
DosStatus TakeIndexRecord(AreaPurge& p, FileView& dataView) {
    std::uint8_t* record = p.run.workBufferA + p.fillA;
    ++p.recordsRead;
    if (p.renumberMap.size() <= kRenumberMapLimit) p.renumberMap.push_back(0);
    if (record[message_index::kActiveFlag] == 0 || Expired(p, record)) return DosStatus::Ok();

    std::uint8_t* reference = record + message_index::kRecordReference;
    PutU16(reference, RenumberReference(p, GetU16(reference)));
    ++p.keptCount;
    if (p.recordsRead < p.renumberMap.size()) p.renumberMap[p.recordsRead] = p.keptCount;

    std::uint8_t* pointer = record + message_index::kTextPointer;
    if (const std::uint32_t oldChain = GetU32(pointer); oldChain != 0) {
        std::size_t gathered = 0;
        if (auto s = GatherChain(p, dataView, oldChain, gathered); !s.ok()) return s;
        // A chain that yields no text gets no block; pointing at nextBlock would make
        // this record share the next message's chain.
        PutU32(pointer, gathered == 0 ? 0 : p.nextBlock);
        if (auto s = ReblockChain(p, gathered); !s.ok()) return s;
        if (p.fillB > kBlockFlushThreshold)
            if (auto s = WriteOutBlocks(p); !s.ok()) return s;
    }

    p.fillA += message_index::kRecordSize;
    if (p.fillA == kWorkBufferSize)
        return WriteOutIndexRecords(p, "\n\r\n\rWrite error on temporary file (MSGxx.I$$)\n\r");
    return DosStatus::Ok();
}

DosStatus WriteDataHeader(AreaPurge& p) {
    const MessageDataHeader header =
        FormatDataHeader(p.keptCount, p.nextBlock, static_cast<std::uint16_t>(p.keptCount));
    DosStatus s = p.tempData->Seek(0);
    if (s.ok()) s = p.tempData->WriteAll(header.data(), header.size());
    if (!s.ok())
        return AreaWriteFailure(p, "\n\r\n\rRewrite error on temporary file (MSGxx.D$$)\n\r", s);
    return DosStatus::Ok();
}

// Commits the batch first when this area would take it past its limits, judged by the
// old files' sizes (the new ones are seldom larger: the purge only drops and packs).
DosStatus StartBatchFor(AreaPurge& p) {
    PurgeRun& pass = *p.pass;
    if (pass.batchTasks.empty()) return DosStatus::Ok();
    std::uint64_t indexSize = 0, dataSize = 0;
    if (auto s = p.index.Size(indexSize); !s.ok()) return AreaReadFailure(p, p.index, s);
    if (auto s = p.data.Size(dataSize); !s.ok()) return AreaReadFailure(p, p.data, s);
    if (pass.batchTasks.size() >= pass.limits.areas ||
        pass.batchBytes + indexSize + dataSize > pass.limits.stagedBytes)
        return CommitBatch(pass);
    return DosStatus::Ok();
}

// USER.DAT once for every committed area, in the unit that drops their tables.
DosStatus FinishLastRead(PurgeRun& pass) {
    if (pass.unit.pendingTasks().empty()) return DosStatus::Ok();
    const std::vector<platform::PendingTask> tasks = pass.unit.pendingTasks();
    if (auto s = CommitRenumberedUsers(pass.run, pass.unit, pass.users, tasks); !s.ok())
        return s.SayingAll(platform::Format(
            "\n\r\n\rUnable to renumber the last-read pointers in USER.DAT: %s\n\r",
            s.Describe().c_str()));
    return DosStatus::Ok();
}

}  // namespace

AreaPurge::AreaPurge(RunState& r, unsigned a) : run(r), area(a) {
    renumberMap.reserve(5121);
    renumberMap.push_back(0);  // message numbers start at 1
    text.reserve(kBlockBufferSize);
}

namespace {

// Creates the area's temporary file for `extension` in the purge's unit.
DosStatus StageAreaFile(AreaPurge& p, std::string_view extension, std::string_view tempExtension,
                        DosFile*& out) {
    const std::string finalName = AreaFileName(p.run.setup, p.area, extension);
    const std::string tempName = AreaFileName(p.run.setup, p.area, tempExtension);
    if (auto s = p.pass->unit.Stage(finalName, tempName, out); !s.ok())
        return AreaOpenFailure(p, s.name().empty() ? tempName : s.name(), s);
    return DosStatus::Ok();
}

DosStatus OpenAreaFiles(AreaPurge& p) {
    if (auto s = OpenAreaFile(p, "IDX", p.index); !s.ok()) return s;
    return OpenAreaFile(p, "DAT", p.data);
}

DosStatus StageAreaFiles(AreaPurge& p) {
    if (auto s = StageAreaFile(p, "IDX", kAreaIndexTempExtension, p.tempIndex); !s.ok()) return s;
    return StageAreaFile(p, "DAT", kAreaDataTempExtension, p.tempData);
}

// Copies the kept index records and their re-blocked chains into the temporary files,
// behind a placeholder for the data file's header.
DosStatus CopyKeptMessages(AreaPurge& p) {
    // Unit 0 is held by spaces until the counts are known.
    char placeholder[kDataHeaderSize + 1];
    std::snprintf(placeholder, sizeof placeholder, "%128s", " ");
    if (auto s = p.tempData->WriteAll(placeholder, kDataHeaderSize); !s.ok())
        return AreaWriteFailure(p, "\n\r\n\rWrite error on temporary file (MSGxx.D$$)\n\r", s);

    FileView indexView(p.index, 1);
    FileView dataView(p.data, FileView::kChainWindows);
    for (std::uint64_t offset = 0;; offset += message_index::kRecordSize) {
        std::size_t got = 0;
        if (auto s = indexView.ReadAt(offset, p.run.workBufferA + p.fillA,
                                      message_index::kRecordSize, got);
            !s.ok())
            return AreaReadFailure(p, p.index, s);
        // A trailing piece shorter than a record is not a message.
        if (got < message_index::kRecordSize) break;
        if (auto s = TakeIndexRecord(p, dataView); !s.ok()) return s;
    }

    if (auto s = WriteOutIndexRecords(p, "Write error on temporary file (MSGxx.I$$)\n\r"); !s.ok())
        return s;
    return WriteOutBlocks(p);
}

void StoreCount(AreaPurge& p) {
    p.run.setup.setMessageCount(p.area, static_cast<std::uint16_t>(p.keptCount));
    p.run.setup.setTotalMessages(
        static_cast<std::uint16_t>(p.run.setup.totalMessages() + p.keptCount));
}

// The area waits for its batch; its renumbering table goes into the journal with it.
void HandToBatch(AreaPurge& p) {
    (void)p.data.Close();
    (void)p.index.Close();
    p.pass->batchTasks.push_back(LastReadTask(p.area, p.renumberMap));
    p.pass->batchBytes += std::uint64_t{message_index::kRecordSize} * p.keptCount +
                          std::uint64_t{kUnitSize} * p.nextBlock;
}

}  // namespace

DosStatus OpenAreaFile(AreaPurge& p, std::string_view extension, DosFile& out) {
    const std::string name = AreaFileName(p.run.setup, p.area, extension);
    if (auto s = DosFile::Open(name, OpenMode::kRead, out); !s.ok())
        return AreaOpenFailure(p, name, s);
    return DosStatus::Ok();
}

unsigned BlockUnitsFor(std::size_t remaining) {
    if (remaining <= message_block::TextSize(1)) return 1;
    if (remaining > message_block::TextSize(message_block::kMaxUnits))
        return message_block::kMaxUnits;
    return static_cast<unsigned>((remaining - 122 + 127) / 128 + 1);
}

DosStatus GatherChain(AreaPurge& p, FileView& data, std::uint32_t firstBlock, std::size_t& size) {
    p.text.clear();
    p.chainBlocks.clear();
    std::unordered_set<std::uint32_t> seenInLongChain;
    for (std::uint32_t block = firstBlock; block != 0;) {
        // A chain that comes back to a block it already read would never end.
        if (p.chainBlocks.size() < 64) {
            if (std::find(p.chainBlocks.begin(), p.chainBlocks.end(), block) != p.chainBlocks.end())
                break;
            p.chainBlocks.push_back(block);
            if (p.chainBlocks.size() == 64)
                seenInLongChain.insert(p.chainBlocks.begin(), p.chainBlocks.end());
        } else if (!seenInLongChain.insert(block).second) {
            break;
        }

        const std::uint64_t offset = std::uint64_t{kUnitSize} * block;
        std::uint8_t header[message_block::kHeaderSize];
        std::size_t got = 0;
        if (auto s = data.ReadAt(offset, header, sizeof header, got); !s.ok())
            return AreaReadFailure(p, p.data, s);
        const unsigned units = header[message_block::kUnitCount];
        if (got < sizeof header || header[message_block::kMarker] != message_block::kMarkerByte ||
            units < 1 || units > message_block::kMaxUnits)
            break;
        block = GetU32(header + message_block::kLink);

        const std::size_t textSize = message_block::TextSize(units);
        const std::size_t before = p.text.size();
        p.text.resize(before + textSize);
        if (auto s = data.ReadAt(offset + sizeof header, &p.text[before], textSize, got); !s.ok())
            return AreaReadFailure(p, p.data, s);
        p.text.resize(before + got);
    }
    size = p.text.size();
    return DosStatus::Ok();
}

DosStatus ReblockChain(AreaPurge& p, std::size_t count) {
    std::size_t taken = 0;
    while (taken < count) {
        const std::size_t remaining = count - taken;
        const unsigned units = BlockUnitsFor(remaining);
        const std::size_t blockSize = kUnitSize * units;
        // A long chain may not fit behind what already waits; writing out earlier gives
        // the same file and keeps WorkBuffer B within its bounds.
        if (p.fillB + blockSize > kWorkBufferSize)
            if (auto s = WriteOutBlocks(p); !s.ok()) return s;

        std::uint8_t* out = p.run.workBufferB + p.fillB;
        const bool last = remaining <= message_block::TextSize(message_block::kMaxUnits);
        out[message_block::kMarker] = message_block::kMarkerByte;
        out[message_block::kUnitCount] = static_cast<std::uint8_t>(units);
        PutU32(out + message_block::kLink, last ? 0 : p.nextBlock + units);
        const std::size_t textSize = message_block::TextSize(units);
        const std::size_t copied = std::min(textSize, remaining);
        std::memcpy(out + message_block::kHeaderSize, &p.text[taken], copied);
        // What the last block holds past the message is no part of it: zeros.
        std::memset(out + message_block::kHeaderSize + copied, 0, textSize - copied);

        p.nextBlock += units;
        p.fillB += blockSize;
        taken += textSize;
    }
    return DosStatus::Ok();
}

DosStatus PurgeArea(AreaPurge& p) {
    // The batch is committed (when it is full) before this area stages anything, so that
    // the area goes into the next batch whole.
    return InOrder(p, OpenAreaFiles, StartBatchFor, StageAreaFiles, CopyKeptMessages, StoreCount,
                   WriteDataHeader, HandToBatch);
}

DosStatus CommitBatch(PurgeRun& pass) {
    if (pass.batchTasks.empty()) return DosStatus::Ok();
    for (platform::PendingTask& task : pass.batchTasks) pass.unit.AddPendingTask(std::move(task));
    pass.batchTasks.clear();
    pass.batchBytes = 0;
    // A failed commit has either left every old file (and the staged ones are gone) or
    // left the journal, which recovery finishes, tables included.
    if (auto s = pass.unit.Commit(); !s.ok())
        return s.SayingAll(
            platform::Format("\n\r\n\rUnable to replace file %s\n\r", s.Describe().c_str()));
    return DosStatus::Ok();
}

std::vector<std::uint16_t> NearestKeptTable(const std::vector<std::uint32_t>& renumberMap) {
    const std::size_t last = std::min<std::size_t>(renumberMap.size() - 1, kLastPointer);
    std::vector<std::uint16_t> nearest(last + 1, 0);
    for (std::size_t m = 1; m <= last; ++m)
        nearest[m] =
            renumberMap[m] != 0 ? static_cast<std::uint16_t>(renumberMap[m]) : nearest[m - 1];
    return nearest;
}

std::uint16_t RenumberPointer(const std::vector<std::uint16_t>& nearest, std::uint16_t pointer) {
    // 0 means nothing read; pointers above 32768 were taken as negative and mean the same.
    if (pointer == 0 || pointer > kLastPointer) return 0;
    return nearest[std::min<std::size_t>(pointer, nearest.size() - 1)];
}

DosStatus MessagePurge(RunState& run, const PurgeBatchLimits& limits) {
    PurgeRun pass(run, limits);
    if (auto s = OpenUserFile(pass.users); !s.ok()) return s;

    run.setup.setTotalMessages(0);
    Print(run, "Processing msg area :  0 ");
    for (unsigned area = 0; area < SetupRecord::kAreas; ++area) {
        if (run.setup.messageAreaFlags(area) == 0) continue;
        Print(run, "\b \b\b\b%2u", area);
        AreaPurge purge(run, area);
        purge.pass = &pass;
        if (auto s = PurgeArea(purge); !s.ok()) return s;
        Print(run, "*");
    }
    if (auto s = InOrder(pass, CommitBatch, FinishLastRead); !s.ok()) return s;
    (void)pass.users.Close();
    Print(run, "\n\r");

    // Taken after the last area, so a later /Z compares the files with the moment the
    // purge ended.
    Timestamp stamp;
    TakeTimestamp(stamp);
    run.setup.setMessageStamp(stamp);
    return DosStatus::Ok();
}

}  // namespace pellmere::maint
