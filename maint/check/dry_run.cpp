// The dry run: one real run of the driver over the overlay, then the figures, each read
// from the board (before) and the overlay (after) with the functions the passes decide by.
#include "maint/check/dry_run.h"

#include <errno.h>

#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "common/user_record.h"
#include "maint/check/board_files.h"
#include "maint/check/report.h"
#include "maint/filelist/file_index.h"
#include "maint/messages/message_files.h"
#include "maint/registration/registration_pass.h"
#include "maint/run/driver.h"
#include "maint/run/timestamp.h"
#include "maint/users/user_purge.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/format.h"
#include "platform/streams.h"
#include "platform/vfs_overlay.h"

namespace pellmere::maint {

namespace {

using platform::DosFile;
using platform::DosStatus;
using platform::OpenMode;

constexpr std::size_t kBlock = user::kRecordSize * 320;
constexpr std::size_t kFileListPiece = 255;

// Passes the clock through and keeps its first reading: the run's timestamp.
class RecordingClock final : public platform::Clock {
  public:
    explicit RecordingClock(platform::Clock& inner) : inner_(inner) {}
    platform::DosDate Date() override {
        const platform::DosDate d = inner_.Date();
        if (!date_) date_ = d;
        return d;
    }
    platform::DosTime Time() override {
        const platform::DosTime t = inner_.Time();
        if (!time_) time_ = t;
        return t;
    }
    std::optional<platform::DosDate> date_;
    std::optional<platform::DosTime> time_;

  private:
    platform::Clock& inner_;
};

// Hands back one reading, so that TakeTimestamp makes the run's stamp again.
class ReplayClock final : public platform::Clock {
  public:
    ReplayClock(platform::DosDate d, platform::DosTime t) : date_(d), time_(t) {}
    platform::DosDate Date() override { return date_; }
    platform::DosTime Time() override { return time_; }

  private:
    platform::DosDate date_;
    platform::DosTime time_;
};

// The overlay as the run's file system, with one rule of the host's that the overlay does
// not keep: a file is created only in a directory that exists. A message path to a missing
// directory then fails the dry run as it fails the real one.
class ExistingDirectoriesOnly final : public platform::FileSystem {
  public:
    explicit ExistingDirectoriesOnly(platform::FileSystem& inner) : inner_(inner) {}

    int Open(const std::string& path, platform::RawOpen how, int& handle) override {
        if (how != platform::RawOpen::kRead && how != platform::RawOpen::kReadWrite) {
            if (int error = ParentMissing(path)) return error;
        }
        return inner_.Open(path, how, handle);
    }
    int Rename(const std::string& from, const std::string& to) override {
        if (int error = ParentMissing(to)) return error;
        return inner_.Rename(from, to);
    }
    int Read(int h, void* b, std::size_t n, std::size_t& got) override {
        return inner_.Read(h, b, n, got);
    }
    int Write(int h, const void* b, std::size_t n, std::size_t& put) override {
        return inner_.Write(h, b, n, put);
    }
    int Seek(int h, std::uint64_t offset) override { return inner_.Seek(h, offset); }
    int SeekEnd(int h, std::uint64_t& offset) override { return inner_.SeekEnd(h, offset); }
    int Truncate(int h, std::uint64_t length) override { return inner_.Truncate(h, length); }
    int Sync(int h) override { return inner_.Sync(h); }
    int SetMode(int h, unsigned mode) override { return inner_.SetMode(h, mode); }
    int Close(int h) override { return inner_.Close(h); }
    int Stat(const std::string& path, platform::RawStat& out) override {
        return inner_.Stat(path, out);
    }
    int Unlink(const std::string& path) override { return inner_.Unlink(path); }
    int SyncDirectory(const std::string& path) override { return inner_.SyncDirectory(path); }
    int ListDirectory(const std::string& path, std::vector<std::string>& names) override {
        return inner_.ListDirectory(path, names);
    }
    int StatHandle(int h, platform::RawStat& out) override { return inner_.StatHandle(h, out); }
    int RealPath(const std::string& path, std::string& out) override {
        return inner_.RealPath(path, out);
    }
    int SetOwner(int h, unsigned owner, unsigned group) override {
        return inner_.SetOwner(h, owner, group);
    }
    int SetModifiedNow(int h) override { return inner_.SetModifiedNow(h); }
    int LockDirectory(const std::string& path, int& handle) override {
        return inner_.LockDirectory(path, handle);
    }
    bool IsSuperuser() override { return inner_.IsSuperuser(); }
    int StartWriteBack(int h) override { return inner_.StartWriteBack(h); }
    void StartFlush(int h) override { inner_.StartFlush(h); }
    int ListDirectoryWithStats(const std::string& path,
                               std::vector<platform::RawDirectoryEntry>& entries) override {
        return inner_.ListDirectoryWithStats(path, entries);
    }
    bool ServesSeveralThreads() override { return inner_.ServesSeveralThreads(); }

  private:
    int ParentMissing(const std::string& path) {
        const std::size_t slash = path.rfind('/');
        if (slash == std::string::npos || slash == 0) return 0;
        platform::RawStat st;
        if (int error = inner_.Stat(path.substr(0, slash), st)) return error;
        if (!st.exists) return ENOENT;
        return st.isDirectory ? 0 : ENOTDIR;
    }

    platform::FileSystem& inner_;
};

// Which side a read goes to: the board as it is, or the overlay holding the run's result.
class Sides {
  public:
    explicit Sides(platform::ScopedOverlay& scoped) : scoped_(scoped) {}
    void Board() { platform::SetFileSystem(&scoped_.base()); }
    void Overlay() { platform::SetFileSystem(&scoped_.overlay()); }

  private:
    platform::ScopedOverlay& scoped_;
};

std::uint64_t SizeOf(RunState& run, const std::string& name) {
    DosFile file;
    return OpenIfPresent(run, name, file) ? SizeOf(run, file) : 0;
}

SetupRecord ReadSetup(RunState& run) {
    SetupRecord setup;
    DosFile file;
    std::size_t got = 0;
    if (OpenIfPresent(run, "SETUP.DAT", file)) {
        if (const DosStatus s = file.Read(setup.bytes(), SetupRecord::kSize, got); !s.ok())
            ReadFailure(run, s);
    }
    return setup;
}

// /U: the purge's own verdict on each record.
void FigureUsers(RunState& run, const Timestamp& runDate, DryRunReportWriter& report) {
    std::uint32_t number = 0, kept = 0, going = 0;
    report.BeginUsers();
    ForEachBlock(run, "USER.DAT", kBlock, [&](const std::uint8_t* bytes, std::size_t got) {
        for (std::size_t at = 0; at + user::kRecordSize <= got; at += user::kRecordSize) {
            const std::uint8_t* record = bytes + at;
            const UserVerdict verdict = JudgeUser(record, runDate);
            if (verdict == UserVerdict::kKept) {
                ++kept;
            } else {
                char name[user::kUserNameSize + 1] = {};
                std::memcpy(name, record + user::kUserName, user::kUserNameSize);
                const char* reason = verdict == UserVerdict::kEmpty         ? "empty"
                                     : verdict == UserVerdict::kInvalidName ? "invalid"
                                                                            : "expired";
                report.GoingUser({number, name, reason});
                ++going;
            }
            ++number;
        }
    });
    report.EndUsers(kept, going);
}

// /M: what each flagged area held and what the purge left of it.
void FigureMessages(RunState& run, Sides& sides, const SetupRecord& before,
                    DryRunReportWriter& report) {
    report.BeginMessages();
    for (unsigned area = 0; area < SetupRecord::kAreas; ++area) {
        if (before.messageAreaFlags(area) == 0) continue;
        AreaFigures a;
        a.area = area;
        const std::string index = AreaFileName(before, area, "IDX");
        const std::string data = AreaFileName(before, area, "DAT");
        sides.Board();
        std::uint32_t records = 0;
        ForEachBlock(run, index, message_index::kRecordSize * 1024,
                     [&](const std::uint8_t* bytes, std::size_t got) {
                         for (std::size_t at = 0; at + message_index::kRecordSize <= got;
                              at += message_index::kRecordSize) {
                             ++records;
                             if (bytes[at + message_index::kActiveFlag] == 0) ++a.deleted;
                         }
                     });
        a.bytesBefore = SizeOf(run, data);
        sides.Overlay();
        a.kept = static_cast<std::uint32_t>(SizeOf(run, index) / message_index::kRecordSize);
        a.bytesAfter = SizeOf(run, data);
        a.expired = records - a.deleted - a.kept;
        report.MessageArea(a);
    }
    report.EndMessages();
}

// Calls `each` with every piece of a text file as the passes read it, and its offset.
template <typename Each>
void ForEachPiece(RunState& run, const char* name, std::size_t longest, Each each) {
    DosFile file;
    if (!OpenIfPresent(run, name, file)) return;
    std::vector<std::uint8_t> buffer(16384);
    platform::TextReader reader(file, std::span(buffer));
    std::vector<char> piece(longest + 1);
    for (;;) {
        const std::uint64_t offset = reader.Position();
        std::size_t length = 0;
        if (const DosStatus s = reader.ReadLine(piece.data(), piece.size(), length); !s.ok())
            ReadFailure(run, s);
        if (length == 0) break;
        each(std::string_view(piece.data(), length), offset);
    }
}

// /A: every piece is judged by its first character, as the clean-up judges it.
RegistrationFigures FigureRegistration(RunState& run) {
    RegistrationFigures a;
    ForEachPiece(run, "REGISTER.DAT", kRegistrationPieceLength,
                 [&](std::string_view piece, std::uint64_t) {
                     if (piece[0] == '@') ++a.kept;
                     if (piece[0] == 'A') ++a.archived;
                     if (piece[0] == '+' || piece[0] == '-') ++a.removed;
                 });
    return a;
}

std::uint64_t FigureRemovedLines(RunState& run, DryRunReportWriter& report) {
    std::uint64_t removed = 0;
    ForEachPiece(run, "BBSFILES.DAT", kFileListPiece,
                 [&](std::string_view piece, std::uint64_t offset) {
                     if (static_cast<unsigned char>(piece[0]) != 0x7F) return;
                     if (!piece.empty() && piece.back() == '\n') piece.remove_suffix(1);
                     report.RemovedFileLine({offset, std::string(piece)});
                     ++removed;
                 });
    return removed;
}

// The files the new index marks as missing.
std::uint64_t FigureMissingFiles(RunState& run, DryRunReportWriter& report) {
    std::uint64_t missing = 0;
    DosFile file;
    if (!OpenIfPresent(run, "BBSFILES.IDX", file)) return missing;
    std::vector<std::uint8_t> block(kEntryBlockSize);
    std::size_t got = 0;
    if (const DosStatus s = file.Read(block.data(), kFileIndexHeaderSize, got); !s.ok())
        ReadFailure(run, s);
    do {
        if (const DosStatus s = file.Read(block.data(), block.size(), got); !s.ok())
            ReadFailure(run, s);
        for (std::size_t at = 0; at + kFileIndexEntrySize <= got; at += kFileIndexEntrySize) {
            FileIndexEntry e(&block[at]);
            if ((e.flags() & kFileMissing) == 0) continue;
            char name[kEntryNameSize + 1] = {};
            std::memcpy(name, e.name(), kEntryNameSize);
            report.MissingListedFile({e.lineOffset(), e.area(), name});
            ++missing;
        }
    } while (got == block.size());
    return missing;
}

// Which rebuilds ran, from how often the overlay gave each index new contents: once more
// than the clean-up pass of the same run accounts for.
RebuildFigures FigureRebuilds(RunState& run, platform::OverlayFileSystem& overlay,
                              const RunOptions& options, const SetupRecord& before) {
    RebuildFigures x;
    x.switchName = options.forceIndexRebuild ? "/X" : "/Z";
    auto rewrites = [&](const std::string& name) {
        platform::HostPath host;
        if (const DosStatus s = platform::ResolveDosName(name, host); !s.ok()) ReadFailure(run, s);
        return overlay.Rewrites(host.path);
    };
    x.registrationIndex = rewrites("REGISTER.IDX") > (options.cleanRegistration ? 1u : 0u);
    x.fileIndex = rewrites("BBSFILES.IDX") > (options.cleanFileList ? 1u : 0u);
    for (unsigned area = 0; area < SetupRecord::kAreas; ++area) {
        if ((before.messageAreaFlags(area) & 0x80) == 0) continue;
        const bool purged = options.maintainMessages;  // bit 7 set: the flag is non-zero
        if (rewrites(AreaFileName(before, area, "DAT")) > (purged ? 1u : 0u))
            x.messageAreas.push_back(area);
    }
    return x;
}

}  // namespace

int RunDryRun(int argc, const char* const* argv, bool json, platform::Console& console) {
    RunOptions options;
    for (int i = 1; i < argc; ++i) ParseSwitches(argv[i], options);

    platform::Clock& previousClock = platform::CurrentClock();
    RecordingClock clock(previousClock);
    platform::SetClock(&clock);
    platform::ScopedOverlay scoped;
    if (!scoped.status().ok()) {
        console.Printf("\n\rUnable to make a scratch directory: %s\n\r", scoped.Failure().c_str());
        platform::SetClock(&previousClock);
        return 1;
    }
    ExistingDirectoriesOnly guard(scoped.overlay());
    platform::SetFileSystem(&guard);
    const int code = RunSwabdeck(argc, argv, false, console);
    platform::SetFileSystem(&scoped.overlay());
    platform::SetClock(&previousClock);
    if (code != 0 || !clock.date_ || !clock.time_) return code;

    Timestamp runDate;
    ReplayClock replay(*clock.date_, *clock.time_);
    platform::SetClock(&replay);
    TakeTimestamp(runDate);
    platform::SetClock(&previousClock);

    // The figures, pass by pass in the order the passes ran. A file that cannot be read
    // now ends the dry run as a failed run ends.
    auto look = std::make_unique<RunState>();
    look->console = &console;
    RunState& run = *look;
    DryRunReportWriter report(stdout, json);
    const std::string runDateText = platform::Format(
        "%04u-%02u-%02u %02u:%02u:%02u", clock.date_->year, clock.date_->month, clock.date_->day,
        clock.time_->hour, clock.time_->minute, clock.time_->second);
    if (std::string why; !report.Begin(platform::CurrentDirectoryPath(), runDateText, why))
        FatalExitf(run, "Unable to make a temporary file for the report: %s\n\r", why.c_str());
    Sides sides(scoped);
    sides.Board();
    const SetupRecord before = ReadSetup(run);
    if (options.cleanRegistration) report.Registration(FigureRegistration(run));
    if (options.purgeUsers) FigureUsers(run, runDate, report);
    if (options.maintainMessages) FigureMessages(run, sides, before, report);
    if (options.cleanFileList) {
        report.BeginFileList();
        sides.Board();
        const std::uint64_t removed = FigureRemovedLines(run, report);
        report.BeginMissingFiles();
        sides.Overlay();
        const std::uint64_t missing = FigureMissingFiles(run, report);
        report.EndFileList(removed, missing);
    }
    if (options.forceIndexRebuild || options.rebuildIndexesAsNeeded)
        report.Rebuilds(FigureRebuilds(run, scoped.overlay(), options, before));
    if (!report.Finish()) {
        console.Printf("\n\rUnable to write the report to standard output\n\r");
        return 1;
    }
    return 0;
}

}  // namespace pellmere::maint
