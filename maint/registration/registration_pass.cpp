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
#include "platform/files.h"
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
constexpr char kArchiveName[] = "APPROVED.DAT";
// The head lines this run archives, appended to APPROVED.DAT when the unit commits.

// REGISTER.DAT and the new file go through two of the run's stream buffers; the archive,
// which gets only head lines, through a quarter of the third.
constexpr std::size_t kArchiveBufferSize = kStreamBufferSize / 4;

constexpr char kIndexWriteFailure[] = "Error writing REGISTER.IDX (disk full?)\n\r";
constexpr char kTempWriteFailure[] = "Error writing temporary file REGISTER.$$$ (disk full?)\n\r";
constexpr char kArchiveWriteFailure[] = "Error writing APPROVED.DAT (disk full?)\n\r";

class Registration {
  public:
    Registration(RunState& run, bool cleanUp) : run_(run), cleanUp_(cleanUp) {}

    // REGISTER.DAT, REGISTER.IDX and the archived lines are one unit: the index always
    // describes the data file beside it, and the lines are archived once, with the run
    // that removes them from REGISTER.DAT. Rebuilding, the unit is the index alone.
    void Run() {
        ShowCaption();
        OpenData();
        unitHeld_.emplace(run_, unit_);
        StageIndex();
        if (cleanUp_) StageCleanUpOutputs();
        reader_.emplace(data_, std::span<std::uint8_t>(SharedStreamBuffers().first));
        ProcessLines();
        if (cleanUp_) CarryTextAfterEndMark();
        (void)data_.Close();
        // The outputs are finished before the index so that the index is never older
        // than the data file it describes: a later /Z then sees nothing to rebuild.
        if (cleanUp_) {
            FinishTemporaryFile();
            FinishArchive();
        }
        FinishIndex();
        CommitUnit();
        Print(run_, "\n\r");
        if (carried_ > 0) {
            Print(run_, "Kept %llu bytes found after the end-of-file mark of REGISTER.DAT\n\r",
                  static_cast<unsigned long long>(carried_));
        }
    }

  private:
    void ShowCaption() {
        Print(run_, cleanUp_ ? "Processing user registration data (REGISTER.DAT) :     0"
                             : "Rebuilding registration index (REGISTER.IDX) :     0");
    }

    // A missing REGISTER.DAT is created empty, so that the board finds an empty list. A
    // file that exists but cannot be read is never created over: that would empty it.
    void OpenData() {
        DosStatus status = DosFile::Open(kDataName, OpenMode::kRead, data_);
        if (!status.ok() && status.error() == ENOENT) {
            status = DosFile::Open(kDataName, OpenMode::kReadWriteCreate, data_);
        }
        if (!status.ok()) FatalExit(run_, "Unable to open REGISTER.DAT\n\r", status);
    }

    // The new index is written beside the old one, which stays whole until the commit.
    void StageIndex() {
        const DosStatus status = unit_.Stage(kIndexName, kIndexTempName, index_);
        if (!status.ok()) {
            FatalExit(run_, "Unable to open/create REGISTER.IDX", status);
        }
    }

    void StageCleanUpOutputs() {
        DosStatus status = unit_.Stage(kDataName, kTempName, temp_);
        if (!status.ok()) {
            FatalExit(run_, "Unable to create temporary file (REGISTER.$$$)\n\r", status);
        }
        status = unit_.StageAppend(kArchiveName, kArchiveTempName, false, archive_);
        if (!status.ok()) FatalExit(run_, "Unable to open/create APPROVED.DAT\n\r", status);
        tempWriter_.emplace(*temp_, std::span<std::uint8_t>(SharedStreamBuffers().second), true);
        archiveWriter_.emplace(
            *archive_, std::span<std::uint8_t>(SharedStreamBuffers().third, kArchiveBufferSize),
            true);
        archiveHeld_.emplace(run_, *archiveWriter_);
    }

    void ProcessLines() {
        recordCount_ = 0;
        pendingIndexBytes_ = 0;
        copying_ = false;
        char scratch[kRegistrationPieceLength + 1];
        for (;;) {
            // Where the piece stands on disk: in the new file when cleaning up (where it
            // will be written if it is kept), in the unchanged file when rebuilding.
            const std::uint64_t position = cleanUp_ ? tempWriter_->Position() : reader_->Position();
            platform::TextPiece piece;
            const DosStatus status = reader_->NextPiece(scratch, piece);
            if (!status.ok()) Abandon("Error reading " + status.Describe() + "\n\r");
            if (piece.empty()) break;
            // Pieces are handled by their length, not as C strings, so that a NUL byte
            // inside a line cannot cut off the rest of it and its line end.
            const bool continuesArchivedLine = archivingLine_;
            archivingLine_ = false;
            const RegistrationLine kind = KindOfRegistrationLine(piece.first());
            switch (kind) {
                case RegistrationLine::kKeptHead:
                    CountRecord(position);
                    copying_ = cleanUp_;
                    break;
                case RegistrationLine::kArchivedHead:
                    Archive(piece);
                    copying_ = false;
                    break;
                case RegistrationLine::kRemovedHead:
                    copying_ = false;
                    break;
                case RegistrationLine::kOther:
                    break;
            }
            if (continuesArchivedLine && kind != RegistrationLine::kArchivedHead) Archive(piece);
            if (!copying_) continue;
            if (const DosStatus written = tempWriter_->WritePiece(piece); !written.ok())
                Abandon(kTempWriteFailure, written);
        }
    }

    void CountRecord(std::uint64_t position) {
        ++recordCount_;
        ShowCount(run_, static_cast<unsigned>(recordCount_));
        PutU32(run_.blockBuffer + pendingIndexBytes_, static_cast<std::uint32_t>(position));
        pendingIndexBytes_ += kRegistrationIndexEntrySize;
        if (pendingIndexBytes_ == kBlockBufferSize) WritePendingIndexEntries();
    }

    // The head line goes to the archive exactly as it was read, line end included. A
    // head line longer than a piece is archived whole: the record leaves REGISTER.DAT,
    // so the rest of the line would otherwise be lost.
    void Archive(const platform::TextPiece& piece) {
        if (cleanUp_) {
            if (const DosStatus written = archiveWriter_->WritePiece(piece); !written.ok())
                Abandon(kArchiveWriteFailure, written);
        }
        archivingLine_ = cleanUp_ && !piece.endsLine;
    }

    void WritePendingIndexEntries() {
        if (const DosStatus written = index_->WriteAll(run_.blockBuffer, pendingIndexBytes_);
            !written.ok())
            Abandon(kIndexWriteFailure, written);
        pendingIndexBytes_ = 0;
    }

    // Records that a program appended behind an editor's end-of-file mark stay in the file.
    void CarryTextAfterEndMark() {
        const DosStatus status = platform::CarryPastEndMark(
            *reader_, data_, *tempWriter_, std::span<std::uint8_t>(SharedStreamBuffers().first),
            carried_);
        if (!status.ok()) {
            if (status.name() == kDataName) Abandon("Error reading " + status.Describe() + "\n\r");
            Abandon(kTempWriteFailure, status);
        }
    }

    void FinishTemporaryFile() {
        if (const DosStatus flushed = tempWriter_->Flush(); !flushed.ok())
            Abandon(kTempWriteFailure, flushed);
    }

    void FinishArchive() {
        if (const DosStatus flushed = archiveWriter_->Flush(); !flushed.ok())
            Abandon(kArchiveWriteFailure, flushed);
        archiveHeld_.reset();
    }

    void FinishIndex() {
        if (pendingIndexBytes_ > 0) WritePendingIndexEntries();
    }

    // A staged file that cannot be flushed is a write failure of that file, said as
    // such; anything later is a failed replace.
    void CommitUnit() {
        const DosStatus status = unit_.Commit();
        if (!status.ok()) {
            if (status.name() == kIndexTempName) FatalExit(run_, kIndexWriteFailure, status);
            if (status.name() == kTempName) FatalExit(run_, kTempWriteFailure, status);
            if (status.name() == kArchiveTempName) FatalExit(run_, kArchiveWriteFailure, status);
            Abandon(std::string(cleanUp_ ? "Unable to replace REGISTER.DAT with REGISTER.$$$ ("
                                         : "Unable to replace REGISTER.IDX with REGISTER.I$$ (") +
                    status.Describe() + ")\n\r");
        }
        unitHeld_.reset();
    }

    // Ends the run after a failure: FatalExit drops the staged unit, so REGISTER.DAT, its
    // index and APPROVED.DAT stay as they were (or, when the commit had begun, recovery
    // puts the whole new unit in place).
    // A failed write names the file and the reason on a line of its own.
    [[noreturn]] void Abandon(const std::string& message,
                              const DosStatus& cause = DosStatus::Ok()) {
        FatalExit(run_, message, cause);
    }

    RunState& run_;
    const bool cleanUp_;
    platform::FileSet unit_;
    DosFile data_;
    DosFile* index_ = nullptr;
    DosFile* temp_ = nullptr;
    DosFile* archive_ = nullptr;
    std::uint64_t carried_ = 0;
    std::optional<TextReader> reader_;
    std::optional<StreamWriter> tempWriter_;
    std::optional<StreamWriter> archiveWriter_;
    // Declared after what they hold, so they let go first.
    std::optional<UnitInRun> unitHeld_;
    std::optional<AppendStreamInRun> archiveHeld_;
    std::uint16_t recordCount_ = 0;  // 16 bits: the console counter wraps at 65536
    std::size_t pendingIndexBytes_ = 0;
    bool copying_ = false;
    bool archivingLine_ = false;  // the last piece archived did not end its line
};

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

void RegistrationPass(RunState& run, bool cleanUp) {
    Registration(run, cleanUp).Run();
}

}  // namespace pellmere::maint
