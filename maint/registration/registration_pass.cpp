// SPDX-License-Identifier: MIT
// The registration pass over REGISTER.DAT: archives and removes the processed records
// (clean-up) and writes REGISTER.IDX, the offset of every kept record's head line.
#include "maint/registration/registration_pass.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <errno.h>

#include "common/bytes.h"
#include "maint/board/staged_names.h"
#include "platform/file_set.h"
#include "platform/files.h"
#include "platform/format.h"
#include "platform/streams.h"

namespace pellmere::maint {

namespace {

using platform::DosFile;
using platform::DosStatus;
using platform::OpenMode;
using platform::StreamWriter;
using platform::TextReader;

constexpr char kDataName[] = "REGISTER.DAT";
constexpr char kIndexName[] = "REGISTER.IDX";
constexpr const char* kTempName = kRegistrationTempName;
constexpr const char* kIndexTempName = kRegistrationIndexTempName;
// The head lines this run archives, appended to APPROVED.DAT when the unit commits.
constexpr char kArchiveName[] = "APPROVED.DAT";

// REGISTER.DAT and the new file go through two of the run's stream buffers; the archive,
// which gets only head lines, through a quarter of the third.
constexpr std::size_t kArchiveBufferSize = kStreamBufferSize / 4;

constexpr char kIndexWriteFailure[] = "Error writing REGISTER.IDX (disk full?)\n\r";
constexpr char kTempWriteFailure[] = "Error writing temporary file REGISTER.$$$ (disk full?)\n\r";
constexpr char kArchiveWriteFailure[] = "Error writing APPROVED.DAT (disk full?)\n\r";

// Everything one pass keeps; a pass starts from nothing.
struct RegistrationState {
    RegistrationState(RunState& r, bool clean) : run(r), cleanUp(clean) {}

    RunState& run;
    const bool cleanUp;
    // REGISTER.DAT, REGISTER.IDX and the archived lines are one unit: the index always
    // describes the data file beside it, and the lines are archived once, with the run
    // that removes them from REGISTER.DAT. Rebuilding, the unit is the index alone.
    // Declared before the files and streams, so it goes after them: a pass that fails
    // leaves it uncommitted, and it removes what it staged, the archive's lines among them
    // (nothing of them needs to be flushed), so REGISTER.DAT, its index and APPROVED.DAT
    // stay as they were.
    platform::FileSet unit;
    DosFile data;
    DosFile* index = nullptr;
    DosFile* temp = nullptr;
    DosFile* archive = nullptr;
    std::uint64_t carried = 0;
    std::optional<TextReader> reader;
    std::optional<StreamWriter> tempWriter;
    std::optional<StreamWriter> archiveWriter;
    std::uint16_t recordCount = 0;  // 16 bits: the console counter wraps at 65536
    std::size_t pendingIndexBytes = 0;
    bool copying = false;
    bool archivingLine = false;  // the last piece archived did not end its line
};

// A read error names the file and the reason in the message itself.
DosStatus ReadFailure(const DosStatus& status) {
    return status.SayingAll(platform::Format("Error reading %s\n\r", status.Describe().c_str()));
}

void ShowCaption(RegistrationState& s) {
    Print(s.run, s.cleanUp ? "Processing user registration data (REGISTER.DAT) :     0"
                           : "Rebuilding registration index (REGISTER.IDX) :     0");
}

// A missing REGISTER.DAT is created empty, so that the board finds an empty list. A
// file that exists but cannot be read is never created over: that would empty it.
DosStatus OpenData(RegistrationState& s) {
    DosStatus status = DosFile::Open(kDataName, OpenMode::kRead, s.data);
    if (!status.ok() && status.error() == ENOENT) {
        status = DosFile::Open(kDataName, OpenMode::kReadWriteCreate, s.data);
    }
    if (!status.ok()) return status.Saying("Unable to open REGISTER.DAT\n\r");
    return DosStatus::Ok();
}

// The new index is written beside the old one, which stays whole until the commit.
DosStatus StageIndex(RegistrationState& s) {
    if (DosStatus status = s.unit.Stage(kIndexName, kIndexTempName, s.index); !status.ok())
        return status.Saying("Unable to open/create REGISTER.IDX");
    return DosStatus::Ok();
}

DosStatus StageCleanUpOutputs(RegistrationState& s) {
    if (!s.cleanUp) return DosStatus::Ok();
    if (DosStatus status = s.unit.Stage(kDataName, kTempName, s.temp); !status.ok())
        return status.Saying("Unable to create temporary file (REGISTER.$$$)\n\r");
    if (DosStatus status = s.unit.StageAppend(kArchiveName, kArchiveTempName, false, s.archive);
        !status.ok())
        return status.Saying("Unable to open/create APPROVED.DAT\n\r");
    s.tempWriter.emplace(*s.temp, std::span<std::uint8_t>(SharedStreamBuffers().second), true);
    s.archiveWriter.emplace(
        *s.archive, std::span<std::uint8_t>(SharedStreamBuffers().third, kArchiveBufferSize), true);
    return DosStatus::Ok();
}

void StartReading(RegistrationState& s) {
    s.reader.emplace(s.data, std::span<std::uint8_t>(SharedStreamBuffers().first));
}

DosStatus WritePendingIndexEntries(RegistrationState& s) {
    if (DosStatus written = s.index->WriteAll(s.run.blockBuffer, s.pendingIndexBytes);
        !written.ok())
        return written.Saying(kIndexWriteFailure);
    s.pendingIndexBytes = 0;
    return DosStatus::Ok();
}

DosStatus CountRecord(RegistrationState& s, std::uint64_t position) {
    ++s.recordCount;
    ShowCount(s.run, static_cast<unsigned>(s.recordCount));
    PutU32(s.run.blockBuffer + s.pendingIndexBytes, static_cast<std::uint32_t>(position));
    s.pendingIndexBytes += kRegistrationIndexEntrySize;
    if (s.pendingIndexBytes == kBlockBufferSize) return WritePendingIndexEntries(s);
    return DosStatus::Ok();
}

// The head line goes to the archive exactly as it was read, line end included. A
// head line longer than a piece is archived whole: the record leaves REGISTER.DAT,
// so the rest of the line would otherwise be lost.
DosStatus Archive(RegistrationState& s, const platform::TextPiece& piece) {
    if (s.cleanUp) {
        if (DosStatus written = s.archiveWriter->WritePiece(piece); !written.ok())
            return written.Saying(kArchiveWriteFailure);
    }
    s.archivingLine = s.cleanUp && !piece.endsLine;
    return DosStatus::Ok();
}

DosStatus ProcessLines(RegistrationState& s) {
    s.recordCount = 0;
    s.pendingIndexBytes = 0;
    s.copying = false;
    char scratch[kRegistrationPieceLength + 1];
    for (;;) {
        // Where the piece stands on disk: in the new file when cleaning up (where it
        // will be written if it is kept), in the unchanged file when rebuilding.
        const std::uint64_t position = s.cleanUp ? s.tempWriter->Position() : s.reader->Position();
        platform::TextPiece piece;
        if (DosStatus status = s.reader->NextPiece(scratch, piece); !status.ok())
            return ReadFailure(status);
        if (piece.empty()) return DosStatus::Ok();
        // Pieces are handled by their length, not as C strings, so that a NUL byte
        // inside a line cannot cut off the rest of it and its line end.
        const bool continuesArchivedLine = s.archivingLine;
        s.archivingLine = false;
        const RegistrationLine kind = KindOfRegistrationLine(piece.first());
        DosStatus status;
        switch (kind) {
            case RegistrationLine::kKeptHead:
                status = CountRecord(s, position);
                s.copying = s.cleanUp;
                break;
            case RegistrationLine::kArchivedHead:
                status = Archive(s, piece);
                s.copying = false;
                break;
            case RegistrationLine::kRemovedHead:
                s.copying = false;
                break;
            case RegistrationLine::kOther:
                break;
        }
        if (status.ok() && continuesArchivedLine && kind != RegistrationLine::kArchivedHead)
            status = Archive(s, piece);
        if (!status.ok()) return status;
        if (!s.copying) continue;
        if (DosStatus written = s.tempWriter->WritePiece(piece); !written.ok())
            return written.Saying(kTempWriteFailure);
    }
}

// Records that a program appended behind an editor's end-of-file mark stay in the file.
DosStatus CarryTextAfterEndMark(RegistrationState& s) {
    if (!s.cleanUp) return DosStatus::Ok();
    const DosStatus status =
        platform::CarryPastEndMark(*s.reader, s.data, *s.tempWriter,
                                   std::span<std::uint8_t>(SharedStreamBuffers().first), s.carried);
    if (status.ok()) return status;
    if (status.name() == kDataName) return ReadFailure(status);
    return status.Saying(kTempWriteFailure);
}

void CloseData(RegistrationState& s) {
    (void)s.data.Close();
}

DosStatus FinishTemporaryFile(RegistrationState& s) {
    if (!s.cleanUp) return DosStatus::Ok();
    if (DosStatus flushed = s.tempWriter->Flush(); !flushed.ok())
        return flushed.Saying(kTempWriteFailure);
    return DosStatus::Ok();
}

DosStatus FinishArchive(RegistrationState& s) {
    if (!s.cleanUp) return DosStatus::Ok();
    if (DosStatus flushed = s.archiveWriter->Flush(); !flushed.ok())
        return flushed.Saying(kArchiveWriteFailure);
    return DosStatus::Ok();
}

DosStatus FinishIndex(RegistrationState& s) {
    if (s.pendingIndexBytes > 0) return WritePendingIndexEntries(s);
    return DosStatus::Ok();
}

// A staged file that cannot be flushed is a write failure of that file, said as such;
// anything later is a failed replace. Once the commit has counted, a failure leaves the
// journal, and recovery puts the whole new unit in place.
DosStatus CommitUnit(RegistrationState& s) {
    const DosStatus status = s.unit.Commit();
    if (status.ok()) return status;
    return CommitFailure(
        status,
        {{kIndexTempName, kIndexWriteFailure},
         {kTempName, kTempWriteFailure},
         {kArchiveTempName, kArchiveWriteFailure}},
        status.SayingAll(platform::Format(
            s.cleanUp ? "Unable to replace REGISTER.DAT with REGISTER.$$$ (%s)\n\r"
                      : "Unable to replace REGISTER.IDX with REGISTER.I$$ (%s)\n\r",
            status.Describe().c_str())));
}

void ShowTheEnd(RegistrationState& s) {
    Print(s.run, "\n\r");
    if (s.carried > 0) {
        Print(s.run, "Kept %llu bytes found after the end-of-file mark of REGISTER.DAT\n\r",
              static_cast<unsigned long long>(s.carried));
    }
}

}  // namespace

DosStatus ComputeRegistrationIndex(DosFile& data, std::span<std::uint8_t> buffer,
                                   const std::function<void(std::uint32_t lineOffset)>& entry) {
    TextReader reader(data, buffer);
    char scratch[kRegistrationPieceLength + 1];
    for (;;) {
        // The rebuild takes the pieces as ProcessLines does and indexes those that head a
        // kept record, at their place in the unchanged file.
        const std::uint64_t position = reader.Position();
        platform::TextPiece piece;
        if (const DosStatus status = reader.NextPiece(scratch, piece); !status.ok()) return status;
        if (piece.empty()) return DosStatus::Ok();
        if (KindOfRegistrationLine(piece.first()) == RegistrationLine::kKeptHead)
            entry(static_cast<std::uint32_t>(position));
    }
}

DosStatus RegistrationPass(RunState& run, bool cleanUp) {
    RegistrationState s(run, cleanUp);
    // The outputs are finished before the index so that the index is never older than the
    // data file it describes: a later /Z then sees nothing to rebuild.
    return InOrder(s, ShowCaption, OpenData, StageIndex, StageCleanUpOutputs, StartReading,
                   ProcessLines, CarryTextAfterEndMark, CloseData, FinishTemporaryFile,
                   FinishArchive, FinishIndex, CommitUnit, ShowTheEnd);
}

}  // namespace pellmere::maint
