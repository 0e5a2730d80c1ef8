// SPDX-License-Identifier: MIT
// The file-list pass: BBSFILES.DAT read line by line into BBSFILES.IDX, and in clean-up
// mode rewritten without its deleted lines.
#include "maint/filelist/file_list_pass.h"

#include <errno.h>

#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "maint/board/staged_names.h"
#include "maint/filelist/file_index.h"
#include "maint/filelist/file_list_line.h"
#include "platform/dirsearch.h"
#include "platform/file_set.h"
#include "platform/files.h"
#include "platform/format.h"
#include "platform/streams.h"

namespace pellmere::maint {

namespace {

using platform::DosStatus;

constexpr const char* kListName = "BBSFILES.DAT";
constexpr const char* kIndexName = "BBSFILES.IDX";
constexpr const char* kTempName = kFileListTempName;
constexpr const char* kIndexTempName = kFileIndexTempName;
// The list goes in and out through two of the run's stream buffers, and the index entries
// in runs of whole blocks held in the third: the pass makes a few calls per megabyte.
constexpr std::size_t kBlocksPerWrite = 40;
static_assert(kBlocksPerWrite * kEntryBlockSize <= kStreamBufferSize);

constexpr const char* kTempWriteFailure =
    "Error writing temporary file (BBSFILES.$$$).  Disk full?\n\r";

// Everything one pass keeps; a pass starts from nothing.
struct FileListPassState {
    FileListPassState(RunState& r, bool clean)
        : run(r), cleanUp(clean), context(r.setup, r.directories) {}

    RunState& run;
    bool cleanUp;
    // BBSFILES.DAT and BBSFILES.IDX are one unit, so the index always describes the list
    // beside it; rebuilding, the unit is the index alone. The old files stay whole until
    // the commit. Declared before the files and streams, so it goes after them: a pass that
    // fails leaves it uncommitted, and it removes what it staged.
    platform::FileSet unit;
    platform::DosFile list;
    platform::DosFile* index = nullptr;
    platform::DosFile* temp = nullptr;
    std::optional<platform::TextReader> reader;
    std::optional<platform::StreamWriter> tempWriter;
    FileListContext context;
    std::int32_t entryNumber = -1;
    // The EntryBlock being filled (200 entries), behind the `blocksHeld` full ones that
    // wait to be written with it.
    std::uint8_t* entryBlock = nullptr;
    unsigned blockFill = 0;
    std::size_t blocksHeld = 0;
    std::int32_t firstEntry[kFileIndexAreas];
    std::int32_t lastEntry[kFileIndexAreas];
    RankList highCounts;
    RankList lowCounts;
    std::uint64_t carried = 0;  // bytes kept from behind an end-of-file mark
    // Set by ComputeFileIndex: the index goes there instead of to a file.
    FileIndexSink* sink = nullptr;
};

// A read error of the list names the file and the reason in the message itself.
DosStatus ReadFailure(const DosStatus& status) {
    return status.SayingAll(
        platform::Format("Error reading BBSFILES.DAT (%s)\n\r", status.Describe().c_str()));
}

void ShowOpeningText(FileListPassState& s) {
    Print(s.run, s.cleanUp ? "Processing files (BBSFILES.DAT) :     0"
                           : "Rebuilding files index (BBSFILES.IDX) :     0");
}

void StartAfresh(FileListPassState& s) {
    for (unsigned area = 0; area < SetupRecord::kAreas; ++area) s.run.setup.setFileCount(area, 0);
    s.run.setup.setTotalFiles(0);
    for (std::size_t area = 0; area < kFileIndexAreas; ++area) {
        s.firstEntry[area] = -1;
        s.lastEntry[area] = -1;
    }
    s.highCounts.Clear();
    s.lowCounts.Clear();
    s.entryNumber = -1;
    s.context.lastArea = kNoArea;
}

// The lines look their files up in the areas' download directories, mostly area after
// area: the directory listings can then be taken a few at a time, side by side.
void ExpectTheAreaDirectories(FileListPassState& s) {
    std::vector<std::string> directories;
    for (unsigned area = 0; area < SetupRecord::kAreas; ++area) {
        if (area == kUnsearchedArea) continue;
        // Split as the look-up of a bare name in the area splits it.
        const std::string name = std::string(s.context.AreaPath(area)) + "X";
        std::string_view directory, last;
        platform::SplitDosName(name, directory, last);
        directories.emplace_back(directory);
    }
    s.run.directories.ExpectDirectories(std::move(directories));
}

// A missing list is created empty, so the board gets an empty index. A list that exists
// but cannot be read is refused: creating it afresh would empty it.
DosStatus OpenFileList(FileListPassState& s) {
    DosStatus status = platform::DosFile::Open(kListName, platform::OpenMode::kRead, s.list);
    if (status.ok()) return status;
    if (status.error() == ENOENT) {
        status = platform::DosFile::Open(kListName, platform::OpenMode::kReadWriteCreate, s.list);
        if (status.ok()) return status;
    }
    return status.Saying("Unable to open BBSFILES.DAT\n\r");
}

// The header is written last, when the tables are known; until then it holds zeros.
DosStatus CreateIndex(FileListPassState& s) {
    if (DosStatus status = s.unit.Stage(kIndexName, kIndexTempName, s.index); !status.ok())
        return status.Saying("Unable to open/create BBSFILES.IDX\n\r");
    std::memset(s.run.workBufferA, 0, kFileIndexHeaderSize);
    if (DosStatus written = s.index->WriteAll(s.run.workBufferA, kFileIndexHeaderSize);
        !written.ok())
        return written.Saying("Error writing BBSFILES.IDX (disk full?)\n\r");
    return DosStatus::Ok();
}

DosStatus CreateTemporaryList(FileListPassState& s) {
    if (!s.cleanUp) return DosStatus::Ok();
    if (DosStatus status = s.unit.Stage(kListName, kTempName, s.temp); !status.ok())
        return status.Saying("Unable to create temporary file (BBSFILES.$$$)\n\r");
    s.tempWriter.emplace(*s.temp, std::span<std::uint8_t>(SharedStreamBuffers().second), true);
    return DosStatus::Ok();
}

void StartReading(FileListPassState& s) {
    s.entryBlock = SharedStreamBuffers().third;
    s.blockFill = 0;
    s.blocksHeld = 0;
    s.reader.emplace(s.list, std::span<std::uint8_t>(SharedStreamBuffers().first));
}

DosStatus WriteHeldBlocks(FileListPassState& s) {
    if (s.sink != nullptr) {
        s.sink->Entries(SharedStreamBuffers().third, s.blocksHeld * kEntryBlockSize);
        s.blocksHeld = 0;
        return DosStatus::Ok();
    }
    if (DosStatus written =
            s.index->WriteAll(SharedStreamBuffers().third, s.blocksHeld * kEntryBlockSize);
        !written.ok())
        return written.Saying("Error (re)-writing BBSFILES.IDX (disk full?)\n\r");
    s.blocksHeld = 0;
    return DosStatus::Ok();
}

// The block being filled is full: it waits with the others until there is a run of them.
DosStatus EndEntryBlock(FileListPassState& s) {
    if (++s.blocksHeld == kBlocksPerWrite) {
        if (DosStatus written = WriteHeldBlocks(s); !written.ok()) return written;
    }
    s.entryBlock = SharedStreamBuffers().third + s.blocksHeld * kEntryBlockSize;
    s.blockFill = 0;
    return DosStatus::Ok();
}

DosStatus IndexFileLine(FileListPassState& s, std::string_view line, std::uint32_t lineOffset) {
    FileIndexEntry entry(s.entryBlock + kFileIndexEntrySize * s.blockFill);
    std::uint16_t count = 0;
    std::int16_t result = ParseFileListLine(s.context, line, lineOffset, entry, count);
    // A download directory that fails to list is not one without files.
    if (!s.context.failure.ok()) {
        return s.context.failure.SayingAll(platform::Format("Unable to search for %s (%s)\n\r",
                                                            s.context.failedName.c_str(),
                                                            s.context.failure.Describe().c_str()));
    }
    if (result == kNoEntry) return DosStatus::Ok();  // the slot is taken by the next line

    ++s.entryNumber;
    unsigned area = entry.area();
    if (result != kDeletedLineEntry) {
        s.lastEntry[area] = s.entryNumber;
        if (s.firstEntry[area] == -1) s.firstEntry[area] = s.entryNumber;
    }
    if (result == kFileLine) {
        SetupRecord& setup = s.run.setup;
        setup.setFileCount(area, static_cast<std::uint16_t>(setup.fileCount(area) + 1));
        if (area != kUnsearchedArea) {
            setup.setTotalFiles(static_cast<std::uint16_t>(setup.totalFiles() + 1));
            ShowCount(s.run, setup.totalFiles());
            // Files that are not there, and areas kept out of the charts, are never ranked.
            if ((entry.flags() & kFileMissing) == 0 && (setup.fileAreaFlags(area) & 0x20) == 0) {
                RankInsert(s.highCounts, entry.lineOffset(), count, kRankFalling);
                RankInsert(s.lowCounts, entry.lineOffset(), count, kRankRising);
            }
        }
    }

    if (++s.blockFill == kEntriesPerBlock) return EndEntryBlock(s);
    return DosStatus::Ok();
}

// Each line's offset is where it stands on disk: in the new list when cleaning up, in
// the old one when only rebuilding the index.
DosStatus IndexEveryLine(FileListPassState& s) {
    char line[kLongestFileListLine + 1];
    for (;;) {
        std::uint64_t offset = s.cleanUp ? s.tempWriter->Position() : s.reader->Position();
        std::size_t length = 0;
        if (DosStatus status = s.reader->ReadLine(line, sizeof line, length); !status.ok())
            return ReadFailure(status);
        if (length == 0) return DosStatus::Ok();
        std::string_view text(line, length);
        if (s.cleanUp && static_cast<unsigned char>(line[0]) == 0x7F) continue;
        if (DosStatus indexed = IndexFileLine(s, text, static_cast<std::uint32_t>(offset));
            !indexed.ok())
            return indexed;
        if (!s.cleanUp) continue;
        if (DosStatus written = s.tempWriter->Write(text); !written.ok())
            return written.Saying(kTempWriteFailure);
    }
}

DosStatus WriteLastBlock(FileListPassState& s) {
    if (s.blockFill > 0) {
        std::memset(s.entryBlock + kFileIndexEntrySize * s.blockFill, 0,
                    kFileIndexEntrySize * (kEntriesPerBlock - s.blockFill));
        ++s.blocksHeld;
    }
    if (s.blocksHeld > 0) return WriteHeldBlocks(s);
    return DosStatus::Ok();
}

// Records that a program appended behind an editor's end-of-file mark stay in the list.
// They get no index entries: a reader that stops at the mark never sees them.
DosStatus CarryTextAfterEndMark(FileListPassState& s) {
    if (!s.cleanUp) return DosStatus::Ok();
    const DosStatus status = platform::CarryPastEndMark(
        *s.reader, s.list, *s.tempWriter,
        std::span<std::uint8_t>(s.run.workBufferA, kWorkBufferSize), s.carried);
    if (status.ok()) return status;
    if (status.name() == kListName) return ReadFailure(status);
    return status.Saying(kTempWriteFailure);
}

DosStatus FinishTemporaryList(FileListPassState& s) {
    (void)s.list.Close();
    if (!s.cleanUp) return DosStatus::Ok();
    if (DosStatus flushed = s.tempWriter->Flush(); !flushed.ok())
        return flushed.Saying(kTempWriteFailure);
    return DosStatus::Ok();
}

DosStatus WriteIndexHeader(FileListPassState& s) {
    std::uint8_t tables[2 * 4 * kFileIndexAreas];
    for (std::size_t area = 0; area < kFileIndexAreas; ++area) {
        PutU32(tables + 4 * area, static_cast<std::uint32_t>(s.firstEntry[area]));
        PutU32(tables + 4 * (kFileIndexAreas + area),
               static_cast<std::uint32_t>(s.lastEntry[area]));
    }
    if (s.sink != nullptr) {
        std::uint8_t header[kFileIndexHeaderUsed];
        std::memcpy(header, tables, sizeof tables);
        std::memcpy(header + sizeof tables, s.highCounts.bytes, kRankListSize);
        std::memcpy(header + sizeof tables + kRankListSize, s.lowCounts.bytes, kRankListSize);
        s.sink->Header(header);
        return DosStatus::Ok();
    }
    DosStatus written = s.index->Seek(0);
    if (written.ok()) written = s.index->WriteAll(tables, sizeof tables);
    if (written.ok()) written = s.index->WriteAll(s.highCounts.bytes, kRankListSize);
    if (written.ok()) written = s.index->WriteAll(s.lowCounts.bytes, kRankListSize);
    if (!written.ok()) return written.Saying("Error re-writing BBSFILES.IDX.\n\r");
    return DosStatus::Ok();
}

// The cleaned list and its index take the old ones' place together: at every moment
// (after recovery) both are the old files or both the new ones.
// Once the commit has counted, a failure leaves the journal, and recovery puts the whole
// new unit in place.
DosStatus CommitUnit(FileListPassState& s) {
    const DosStatus status = s.unit.Commit();
    if (status.ok()) return status;
    return CommitFailure(
        status,
        {{kIndexTempName, "Error (re)-writing BBSFILES.IDX (disk full?)\n\r"},
         {kTempName, kTempWriteFailure}},
        status.SayingAll(platform::Format(
            s.cleanUp ? "Unable to replace BBSFILES.DAT with BBSFILES.$$$ (%s)\n\r"
                      : "Unable to replace BBSFILES.IDX with BBSFILES.I$$ (%s)\n\r",
            status.Describe().c_str())));
}

void ShowTheEnd(FileListPassState& s) {
    Print(s.run, "\n\r");
    if (s.carried > 0) {
        Print(s.run, "Kept %llu bytes found after the end-of-file mark of BBSFILES.DAT\n\r",
              static_cast<unsigned long long>(s.carried));
    }
}

}  // namespace

DosStatus ComputeFileIndex(RunState& run, FileIndexSink& sink) {
    FileListPassState s(run, false);
    s.sink = &sink;
    StartAfresh(s);
    ExpectTheAreaDirectories(s);
    const DosStatus opened = platform::DosFile::Open(kListName, platform::OpenMode::kRead, s.list);
    if (!opened.ok() && opened.error() != ENOENT)
        return opened.Saying("Unable to open BBSFILES.DAT\n\r");
    StartReading(s);
    if (opened.ok()) {
        if (DosStatus indexed = IndexEveryLine(s); !indexed.ok()) return indexed;
    }
    return InOrder(s, WriteLastBlock, FinishTemporaryList, WriteIndexHeader);
}

DosStatus FileListPass(RunState& run, bool cleanUp) {
    FileListPassState s(run, cleanUp);
    return InOrder(s, ShowOpeningText, StartAfresh, ExpectTheAreaDirectories, OpenFileList,
                   CreateIndex, CreateTemporaryList, StartReading, IndexEveryLine,
                   CarryTextAfterEndMark, WriteLastBlock, FinishTemporaryList, WriteIndexHeader,
                   CommitUnit, ShowTheEnd);
}

}  // namespace pellmere::maint
