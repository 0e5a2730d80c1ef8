// SPDX-License-Identifier: MIT
// The dry run's figures: what the tees gather from the inputs while the passes read them,
// and what is read off the board and the overlay for the report once the run is over.
// Only the dry run's own files include it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "maint/board/run_state.h"
#include "maint/board/setup_record.h"
#include "maint/board/timestamp.h"
#include "maint/check/dry_run_guard.h"
#include "maint/check/report.h"
#include "maint/check/tees.h"
#include "platform/status.h"
#include "platform/vfs_overlay.h"

namespace pellmere::maint::dry_run {

using platform::DosStatus;

// Entries kept in an unnamed temporary file outside the board while the run goes on, and
// read back for the report once it is over: memory stays flat however many there are.
class Spool {
  public:
    Spool() : file_(std::tmpfile()) {}
    ~Spool() {
        if (file_ != nullptr) std::fclose(file_);
    }
    Spool(const Spool&) = delete;
    Spool& operator=(const Spool&) = delete;
    bool ok() const { return file_ != nullptr && !failed_; }
    void Put(const void* bytes, std::size_t size) {
        if (file_ == nullptr || std::fwrite(bytes, 1, size, file_) != size) failed_ = true;
    }
    void Rewind() {
        if (file_ == nullptr || std::fflush(file_) != 0 || std::fseek(file_, 0, SEEK_SET) != 0)
            failed_ = true;
    }
    // False at the end (or on a failure, which ok() then says).
    bool Get(void* bytes, std::size_t size) {
        if (!ok()) return false;
        const std::size_t got = std::fread(bytes, 1, size, file_);
        if (got != size && std::ferror(file_)) failed_ = true;
        return got == size;
    }

  private:
    std::FILE* file_;
    bool failed_ = false;
};

// What the figures gather from the inputs while the passes read them.
struct Gathered {
    // /U: the purge's own verdict on each record, the users that go kept in `going`.
    std::uint32_t users = 0, kept = 0;
    Spool going;  // per user: record (4 bytes), reason (1), name (25)
    // /A: every piece is judged by its first character, as the clean-up judges it.
    RegistrationFigures registration;
    // /F: the deleted lines, each as offset (8), length (2) and its bytes.
    std::uint64_t removedLines = 0;
    Spool removed;
    // /M: per flagged area, the records of its old index and the deleted ones among them.
    struct Area {
        std::uint32_t records = 0, deleted = 0;
    };
    std::map<unsigned, Area> areas;
};

// The tees for the inputs whose figures the report gives; each is handed the bytes of its
// file at the first time the run opens it for reading, which is its pass reading it.
class Tees {
  public:
    Tees(const RunOptions& options, const RecordingClock& clock, Gathered& g)
        : options_(options), clock_(clock), g_(g) {}

    Tee* For(const std::string& path);

    // Whether every tee made saw its whole file, and which inputs got none.
    bool Complete() const;

  private:
    static bool IsAreaIndex(const std::string& name, unsigned& area);

    Tee* Users();
    Tee* Registration();
    // The clean-up's figures, each line judged as the pass judges it.
    void CountRegistrationLine(std::string_view piece);
    Tee* FileList();
    Tee* AreaIndex(unsigned area);
    Tee* Keep(std::unique_ptr<Tee> tee);

    const RunOptions& options_;
    const RecordingClock& clock_;
    Gathered& g_;
    std::optional<Timestamp> runDate_;
    std::vector<std::unique_ptr<Tee>> tees_;
};

// The setup record as the file holds it, zeros past its end (all of it when there is none).
DosStatus ReadSetup(SetupRecord& setup);

// /U: the users that go, and how many are kept.
DosStatus ReportUsers(Gathered& g, DryRunReportWriter& report);
// /M: what each flagged area held and what the purge left of it (on the overlay's side).
DosStatus ReportMessages(Sides& sides, const Gathered& g, const SetupRecord& setup,
                         DryRunReportWriter& report);
// /F: the deleted lines.
DosStatus ReportRemovedLines(Gathered& g, DryRunReportWriter& report);
// The files the new index marks as missing, counted in `missing`.
DosStatus FigureMissingFiles(DryRunReportWriter& report, std::uint64_t& missing);
// Which rebuilds ran, from how often the overlay gave each index new contents: once more
// than the clean-up pass of the same run accounts for.
DosStatus FigureRebuilds(platform::OverlayFileSystem& overlay, const RunOptions& options,
                         const SetupRecord& before, RebuildFigures& x);

}  // namespace pellmere::maint::dry_run
