// The purge of /M: each flagged area loses its deleted and expired messages, is written
// anew without gaps, and has its references and the users' last-read pointers renumbered.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <unordered_set>

#include "common/bytes.h"
#include "common/user_record.h"
#include "maint/messages/message_files.h"
#include "maint/messages/message_passes.h"
#include "maint/run/timestamp.h"

namespace pellmere::maint {
namespace {

using platform::DosFile;
using platform::DosStatus;
using platform::OpenMode;

constexpr std::size_t kIndexRecordsPerBuffer = kWorkBufferSize / message_index::kRecordSize;
// Blocks are written out once more than this much waits, so a chain always fits behind.
constexpr std::size_t kBlockFlushThreshold = 22528;
constexpr std::size_t kUserChunk = 32000;      // 80 user records
constexpr std::uint32_t kLastPointer = 32768;  // higher pointers read as negative: none

static_assert(kUserChunk % user::kRecordSize == 0);

std::string TempName(const AreaPurge& p, std::string_view extension) {
    return AreaFileName(p.run.setup, p.area, extension);
}

// Closes and deletes the area's temporary files, so that a failed area leaves nothing
// behind but its untouched old files.
void RemoveTemporaryFiles(AreaPurge& p) {
    if (p.tempData.isOpen()) (void)p.tempData.Close();
    if (p.tempIndex.isOpen()) (void)p.tempIndex.Close();
    if (!p.temporaryFilesCreated) return;
    (void)platform::DeleteIfPresent(TempName(p, "D$$"));
    (void)platform::DeleteIfPresent(TempName(p, "I$$"));
}

[[noreturn]] void FailArea(AreaPurge& p, const char* message) {
    RemoveTemporaryFiles(p);
    FatalExit(p.run, message);
}

[[noreturn]] void FailAreaRead(AreaPurge& p, const DosFile& file, const DosStatus& status) {
    RemoveTemporaryFiles(p);
    FatalExitf(p.run, "\n\r\n\rRead error on file %s: %s\n\r", file.dosName().c_str(),
               std::strerror(status.error()));
}

void WriteOutBlocks(AreaPurge& p) {
    if (p.fillB == 0) return;
    if (!p.tempData.WriteAll(p.run.workBufferB, p.fillB).ok())
        FailArea(p, "\n\r\n\rWrite error on temporary file (MSGxx.D$$)\n\r");
    p.fillB = 0;
}

void WriteOutIndexRecords(AreaPurge& p, const char* failureMessage) {
    if (p.fillA == 0) return;
    if (!p.tempIndex.WriteAll(p.run.workBufferA, p.fillA).ok()) FailArea(p, failureMessage);
    p.fillA = 0;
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
    Timestamp keepUntil;
    PackTimestamp(keepUntil, DateTimeBytes::Read(record + message_index::kKeepUntil));
    return CompareWithRunDate(keepUntil, p.run.runTimestamp) < 0;
}

// Handles the record just read into the next free slot of WorkBuffer A: a kept record
// stays in its slot, renumbered and pointing at its re-blocked chain.
void TakeIndexRecord(AreaPurge& p, FileView& dataView) {
    std::uint8_t* record = p.run.workBufferA + p.fillA;
    ++p.recordsRead;
    if (p.renumberMap.size() <= kRenumberMapLimit) p.renumberMap.push_back(0);
    if (record[message_index::kActiveFlag] == 0 || Expired(p, record)) return;

    std::uint8_t* reference = record + message_index::kRecordReference;
    PutU16(reference, RenumberReference(p, GetU16(reference)));
    ++p.keptCount;
    if (p.recordsRead < p.renumberMap.size()) p.renumberMap[p.recordsRead] = p.keptCount;

    std::uint8_t* pointer = record + message_index::kTextPointer;
    if (const std::uint32_t oldChain = GetU32(pointer); oldChain != 0) {
        const std::size_t gathered = GatherChain(p, dataView, oldChain);
        // A chain that yields no text gets no block; pointing at nextBlock would make
        // this record share the next message's chain.
        PutU32(pointer, gathered == 0 ? 0 : p.nextBlock);
        ReblockChain(p, gathered);
        if (p.fillB > kBlockFlushThreshold) WriteOutBlocks(p);
    }

    p.fillA += message_index::kRecordSize;
    if (p.fillA == kWorkBufferSize)
        WriteOutIndexRecords(p, "\n\r\n\rWrite error on temporary file (MSGxx.I$$)\n\r");
}

void WriteDataHeader(AreaPurge& p) {
    const MessageDataHeader header =
        FormatDataHeader(p.keptCount, p.nextBlock, static_cast<std::uint16_t>(p.keptCount));
    if (!p.tempData.Seek(0).ok() || !p.tempData.WriteAll(header.data(), header.size()).ok())
        FailArea(p, "\n\r\n\rRewrite error on temporary file (MSGxx.D$$)\n\r");
}

}  // namespace

AreaPurge::AreaPurge(RunState& r, unsigned a) : run(r), area(a) {
    renumberMap.reserve(5121);
    renumberMap.push_back(0);  // message numbers start at 1
    text.reserve(kBlockBufferSize);
}

void OpenAreaFile(AreaPurge& p, std::string_view extension, OpenMode mode, DosFile& out) {
    const std::string name = AreaFileName(p.run.setup, p.area, extension);
    if (DosFile::Open(name, mode, out).ok()) return;
    Print(p.run, " Unable to open file %s\n\r", name.c_str());
    RemoveTemporaryFiles(p);
    EndRun(p.run, 1);
}

unsigned BlockUnitsFor(std::size_t remaining) {
    if (remaining <= message_block::TextSize(1)) return 1;
    if (remaining > message_block::TextSize(message_block::kMaxUnits))
        return message_block::kMaxUnits;
    return static_cast<unsigned>((remaining - 122 + 127) / 128 + 1);
}

std::size_t GatherChain(AreaPurge& p, FileView& data, std::uint32_t firstBlock) {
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
            FailAreaRead(p, p.data, s);
        const unsigned units = header[message_block::kUnitCount];
        if (got < sizeof header || header[message_block::kMarker] != message_block::kMarkerByte ||
            units < 1 || units > message_block::kMaxUnits)
            break;
        block = GetU32(header + message_block::kLink);

        const std::size_t size = message_block::TextSize(units);
        const std::size_t before = p.text.size();
        p.text.resize(before + size);
        if (auto s = data.ReadAt(offset + sizeof header, &p.text[before], size, got); !s.ok())
            FailAreaRead(p, p.data, s);
        p.text.resize(before + got);
    }
    return p.text.size();
}

void ReblockChain(AreaPurge& p, std::size_t count) {
    std::size_t taken = 0;
    while (taken < count) {
        const std::size_t remaining = count - taken;
        const unsigned units = BlockUnitsFor(remaining);
        const std::size_t blockSize = kUnitSize * units;
        // A long chain may not fit behind what already waits; writing out earlier gives
        // the same file and keeps WorkBuffer B within its bounds.
        if (p.fillB + blockSize > kWorkBufferSize) WriteOutBlocks(p);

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
}

void ReplaceAreaFiles(AreaPurge& p) {
    // Each file is either wholly old or wholly new at every moment; a replace that fails
    // ends the run and says which file it could not put in place.
    const std::pair<const char*, const char*> files[] = {{"D$$", "DAT"}, {"I$$", "IDX"}};
    for (const auto& [tempExtension, extension] : files) {
        const std::string finalName = AreaFileName(p.run.setup, p.area, extension);
        if (auto s = platform::ReplaceFile(TempName(p, tempExtension), finalName); !s.ok()) {
            RemoveTemporaryFiles(p);
            FatalExitf(p.run, "\n\r\n\rUnable to replace file %s: %s\n\r", finalName.c_str(),
                       std::strerror(s.error()));
        }
    }
}

void PurgeArea(AreaPurge& p) {
    OpenAreaFile(p, "IDX", OpenMode::kRead, p.index);
    OpenAreaFile(p, "DAT", OpenMode::kRead, p.data);
    p.temporaryFilesCreated = true;
    OpenAreaFile(p, "I$$", OpenMode::kCreateOrEmpty, p.tempIndex);
    OpenAreaFile(p, "D$$", OpenMode::kCreateOrEmpty, p.tempData);

    // Unit 0 is held by spaces until the counts are known.
    char placeholder[kDataHeaderSize + 1];
    std::snprintf(placeholder, sizeof placeholder, "%128s", " ");
    if (!p.tempData.WriteAll(placeholder, kDataHeaderSize).ok())
        FailArea(p, "\n\r\n\rWrite error on temporary file (MSGxx.D$$)\n\r");

    FileView indexView(p.index, 1);
    FileView dataView(p.data, FileView::kChainWindows);
    for (std::uint64_t offset = 0;; offset += message_index::kRecordSize) {
        std::size_t got = 0;
        if (auto s = indexView.ReadAt(offset, p.run.workBufferA + p.fillA,
                                      message_index::kRecordSize, got);
            !s.ok())
            FailAreaRead(p, p.index, s);
        // A trailing piece shorter than a record is not a message.
        if (got < message_index::kRecordSize) break;
        TakeIndexRecord(p, dataView);
    }

    WriteOutIndexRecords(p, "Write error on temporary file (MSGxx.I$$)\n\r");
    WriteOutBlocks(p);
    p.run.setup.setMessageCount(p.area, static_cast<std::uint16_t>(p.keptCount));
    p.run.setup.setTotalMessages(
        static_cast<std::uint16_t>(p.run.setup.totalMessages() + p.keptCount));
    WriteDataHeader(p);

    (void)p.data.Close();
    (void)p.index.Close();
    if (!p.tempData.Close().ok())
        FailArea(p, "\n\r\n\rWrite error on temporary file (MSGxx.D$$)\n\r");
    if (!p.tempIndex.Close().ok()) FailArea(p, "Write error on temporary file (MSGxx.I$$)\n\r");
    ReplaceAreaFiles(p);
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

void RenumberLastRead(AreaPurge& p, DosFile& users) {
    const std::vector<std::uint16_t> nearest = NearestKeptTable(p.renumberMap);
    const std::size_t word = user::LastReadOffset(p.area);
    for (std::uint64_t position = 0;; position += kUserChunk) {
        std::size_t got = 0;
        // After a chunk is written back the file stands at the next one already.
        if ((users.Tell() != position && !users.Seek(position).ok()) ||
            !users.Read(p.run.workBufferA, kUserChunk, got).ok())
            FatalExit(p.run, "\n\r\n\rRead error on file USER.DAT\n\r");
        for (std::size_t r = 0; r + user::kRecordSize <= got; r += user::kRecordSize) {
            std::uint8_t* pointer = p.run.workBufferA + r + word;
            PutU16(pointer, RenumberPointer(nearest, GetU16(pointer)));
        }
        if (got > 0 && (!users.Seek(position).ok() || !users.WriteAll(p.run.workBufferA, got).ok()))
            FatalExit(p.run, "\n\r\n\rWrite error on file USER.DAT\n\r");
        if (got < kUserChunk) break;
    }
}

void MessagePurge(RunState& run) {
    DosFile users;
    if (!DosFile::Open("USER.DAT", OpenMode::kReadWrite, users).ok())
        FatalExit(run, "Unable to open USER.DAT file\n\r");

    run.setup.setTotalMessages(0);
    Print(run, "Processing msg area :  0 ");
    for (unsigned area = 0; area < SetupRecord::kAreas; ++area) {
        if (run.setup.messageAreaFlags(area) == 0) continue;
        Print(run, "\b \b\b\b%2u", area);
        AreaPurge purge(run, area);
        PurgeArea(purge);
        Print(run, "*");
        RenumberLastRead(purge, users);
    }
    (void)users.Close();
    Print(run, "\n\r");

    // Taken after the last area, so a later /Z compares the files with the moment the
    // purge ended.
    Timestamp stamp;
    TakeTimestamp(stamp);
    run.setup.setMessageStamp(stamp);
}

}  // namespace pellmere::maint
