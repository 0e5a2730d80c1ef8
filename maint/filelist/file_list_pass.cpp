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
#include "platform/files.h"
#include "platform/streams.h"

namespace pellmere::maint {

namespace {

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
    // the commit.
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
    // Declared after the unit, so it lets go first.
    std::optional<UnitInRun> unitHeld;
    // Set by ComputeFileIndex: the index goes there instead of to a file.
    FileIndexSink* sink = nullptr;
};

// Ends the run after a failure in the middle of the pass. FatalExit drops the staged unit:
// BBSFILES.DAT and BBSFILES.IDX stay as they were.
// A failed write names the file and the reason on a line of its own.
[[noreturn]] void AbandonPass(FileListPassState& s, const std::string& message,
                              const platform::DosStatus& cause = platform::DosStatus::Ok()) {
    FatalExit(s.run, message, cause);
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
void OpenFileList(FileListPassState& s) {
    platform::DosStatus status =
        platform::DosFile::Open(kListName, platform::OpenMode::kRead, s.list);
    if (status.ok()) return;
    if (status.error() == ENOENT) {
        status = platform::DosFile::Open(kListName, platform::OpenMode::kReadWriteCreate, s.list);
        if (status.ok()) return;
    }
    FatalExit(s.run, "Unable to open BBSFILES.DAT\n\r", status);
}

// The header is written last, when the tables are known; until then it holds zeros.
void CreateIndex(FileListPassState& s) {
    s.unitHeld.emplace(s.run, s.unit);
    const platform::DosStatus status = s.unit.Stage(kIndexName, kIndexTempName, s.index);
    if (!status.ok()) FatalExit(s.run, "Unable to open/create BBSFILES.IDX\n\r", status);
    std::memset(s.run.workBufferA, 0, kFileIndexHeaderSize);
    if (auto written = s.index->WriteAll(s.run.workBufferA, kFileIndexHeaderSize); !written.ok())
        FatalExit(s.run, "Error writing BBSFILES.IDX (disk full?)\n\r", written);
}

void CreateTemporaryList(FileListPassState& s) {
    const platform::DosStatus status = s.unit.Stage(kListName, kTempName, s.temp);
    if (!status.ok())
        FatalExit(s.run, "Unable to create temporary file (BBSFILES.$$$)\n\r", status);
    s.tempWriter.emplace(*s.temp, std::span<std::uint8_t>(SharedStreamBuffers().second), true);
}

void StartReading(FileListPassState& s) {
    s.entryBlock = SharedStreamBuffers().third;
    s.blockFill = 0;
    s.blocksHeld = 0;
    s.reader.emplace(s.list, std::span<std::uint8_t>(SharedStreamBuffers().first));
}

void WriteHeldBlocks(FileListPassState& s) {
    if (s.sink != nullptr) {
        s.sink->Entries(SharedStreamBuffers().third, s.blocksHeld * kEntryBlockSize);
        s.blocksHeld = 0;
        return;
    }
    if (auto written =
            s.index->WriteAll(SharedStreamBuffers().third, s.blocksHeld * kEntryBlockSize);
        !written.ok())
        AbandonPass(s, "Error (re)-writing BBSFILES.IDX (disk full?)\n\r", written);
    s.blocksHeld = 0;
}

// The block being filled is full: it waits with the others until there is a run of them.
void EndEntryBlock(FileListPassState& s) {
    if (++s.blocksHeld == kBlocksPerWrite) WriteHeldBlocks(s);
    s.entryBlock = SharedStreamBuffers().third + s.blocksHeld * kEntryBlockSize;
    s.blockFill = 0;
}

void IndexFileLine(FileListPassState& s, std::string_view line, std::uint32_t lineOffset) {
    FileIndexEntry entry(s.entryBlock + kFileIndexEntrySize * s.blockFill);
    std::uint16_t count = 0;
    std::int16_t result = ParseFileListLine(s.context, line, lineOffset, entry, count);
    // A download directory that fails to list is not one without files.
    if (!s.context.failure.ok()) {
        AbandonPass(s, "Unable to search for " + s.context.failedName + " (" +
                           s.context.failure.Describe() + ")\n\r");
    }
    if (result == kNoEntry) return;  // the slot is taken by the next line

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

    if (++s.blockFill == kEntriesPerBlock) EndEntryBlock(s);
}

// Each line's offset is where it stands on disk: in the new list when cleaning up, in
// the old one when only rebuilding the index.
void IndexEveryLine(FileListPassState& s) {
    char line[kLongestFileListLine + 1];
    for (;;) {
        std::uint64_t offset = s.cleanUp ? s.tempWriter->Position() : s.reader->Position();
        std::size_t length = 0;
        platform::DosStatus status = s.reader->ReadLine(line, sizeof line, length);
        if (!status.ok())
            AbandonPass(s, "Error reading BBSFILES.DAT (" + status.Describe() + ")\n\r");
        if (length == 0) break;
        std::string_view text(line, length);
        if (s.cleanUp && static_cast<unsigned char>(line[0]) == 0x7F) continue;
        IndexFileLine(s, text, static_cast<std::uint32_t>(offset));
        if (!s.cleanUp) continue;
        if (auto written = s.tempWriter->Write(text); !written.ok())
            AbandonPass(s, kTempWriteFailure, written);
    }
}

void WriteLastBlock(FileListPassState& s) {
    if (s.blockFill > 0) {
        std::memset(s.entryBlock + kFileIndexEntrySize * s.blockFill, 0,
                    kFileIndexEntrySize * (kEntriesPerBlock - s.blockFill));
        ++s.blocksHeld;
    }
    if (s.blocksHeld > 0) WriteHeldBlocks(s);
}

// Records that a program appended behind an editor's end-of-file mark stay in the list.
// They get no index entries: a reader that stops at the mark never sees them.
void CarryTextAfterEndMark(FileListPassState& s) {
    if (!s.cleanUp) return;
    platform::DosStatus status = platform::CarryPastEndMark(
        *s.reader, s.list, *s.tempWriter,
        std::span<std::uint8_t>(s.run.workBufferA, kWorkBufferSize), s.carried);
    if (!status.ok()) {
        if (status.name() == kListName)
            AbandonPass(s, "Error reading BBSFILES.DAT (" + status.Describe() + ")\n\r");
        AbandonPass(s, kTempWriteFailure, status);
    }
}

void FinishTemporaryList(FileListPassState& s) {
    (void)s.list.Close();
    if (!s.cleanUp) return;
    if (auto flushed = s.tempWriter->Flush(); !flushed.ok())
        AbandonPass(s, kTempWriteFailure, flushed);
}

void WriteIndexHeader(FileListPassState& s) {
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
        return;
    }
    platform::DosStatus written = s.index->Seek(0);
    if (written.ok()) written = s.index->WriteAll(tables, sizeof tables);
    if (written.ok()) written = s.index->WriteAll(s.highCounts.bytes, kRankListSize);
    if (written.ok()) written = s.index->WriteAll(s.lowCounts.bytes, kRankListSize);
    if (!written.ok()) AbandonPass(s, "Error re-writing BBSFILES.IDX.\n\r", written);
}

// The cleaned list and its index take the old ones' place together: at every moment
// (after recovery) both are the old files or both the new ones.
void CommitUnit(FileListPassState& s) {
    platform::DosStatus status = s.unit.Commit();
    // A staged file that cannot be flushed is a write failure of that file, said as such;
    // anything later is a failed replace.
    if (status.name() == kIndexTempName)
        FatalExit(s.run, "Error (re)-writing BBSFILES.IDX (disk full?)\n\r", status);
    if (status.name() == kTempName) FatalExit(s.run, kTempWriteFailure, status);
    if (!status.ok()) {
        AbandonPass(s,
                    std::string(s.cleanUp ? "Unable to replace BBSFILES.DAT with BBSFILES.$$$ ("
                                          : "Unable to replace BBSFILES.IDX with BBSFILES.I$$ (") +
                        status.Describe() + ")\n\r");
    }
    s.unitHeld.reset();
}

}  // namespace

void ComputeFileIndex(RunState& run, FileIndexSink& sink) {
    FileListPassState s(run, false);
    s.sink = &sink;
    StartAfresh(s);
    ExpectTheAreaDirectories(s);
    const platform::DosStatus status =
        platform::DosFile::Open(kListName, platform::OpenMode::kRead, s.list);
    if (!status.ok() && status.error() != ENOENT)
        FatalExit(s.run, "Unable to open BBSFILES.DAT\n\r", status);
    StartReading(s);
    if (status.ok()) IndexEveryLine(s);
    WriteLastBlock(s);
    FinishTemporaryList(s);
    WriteIndexHeader(s);
}

void FileListPass(RunState& run, bool cleanUp) {
    FileListPassState s(run, cleanUp);
    ShowOpeningText(s);
    StartAfresh(s);
    ExpectTheAreaDirectories(s);
    OpenFileList(s);
    CreateIndex(s);
    if (cleanUp) CreateTemporaryList(s);
    StartReading(s);
    IndexEveryLine(s);
    CarryTextAfterEndMark(s);
    WriteLastBlock(s);
    FinishTemporaryList(s);
    WriteIndexHeader(s);
    CommitUnit(s);
    Print(run, "\n\r");
    if (s.carried > 0) {
        Print(run, "Kept %llu bytes found after the end-of-file mark of BBSFILES.DAT\n\r",
              static_cast<unsigned long long>(s.carried));
    }
}

}  // namespace pellmere::maint
