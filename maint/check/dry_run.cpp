// SPDX-License-Identifier: MIT
// The dry run: one real run of the driver over the overlay, then the figures, each read
// from the board (before) and the overlay (after) with the functions the passes decide by.
#include "maint/check/dry_run.h"

#include <errno.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "common/bytes.h"
#include "common/user_record.h"
#include "maint/board/switches.h"
#include "maint/board/timestamp.h"
#include "maint/check/board_files.h"
#include "maint/check/report.h"
#include "maint/check/tees.h"
#include "maint/filelist/file_index.h"
#include "maint/filelist/file_list_line.h"
#include "maint/messages/message_files.h"
#include "maint/registration/registration_pass.h"
#include "maint/users/user_purge.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/format.h"
#include "platform/streams.h"
#include "platform/vfs_overlay.h"
#include "platform/vfs_proxy.h"

namespace pellmere::maint {

namespace {

using platform::DosFile;
using platform::DosStatus;
using platform::OpenMode;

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
// not keep: a file is created only in a directory that exists (a message path to a missing
// directory then fails the dry run as it fails the real one). It also hands the bytes of
// the inputs the figures need to their tees as the passes read them, so that each input
// is read once, by its pass.
class DryRunFileSystem final : public platform::FileSystemProxy {
  public:
    // Gives the tee for a file the run opens for reading for the first time, or nullptr.
    using TeeFor = std::function<Tee*(const std::string& path)>;

    DryRunFileSystem(platform::FileSystem& inner, TeeFor teeFor)
        : FileSystemProxy(inner), inner_(inner), teeFor_(std::move(teeFor)) {}

    int Open(const std::string& path, platform::RawOpen how, int& handle) override {
        return OpenThrough(path, how, handle, false);
    }
    // The passes open a judged name without following a link at its end: so does the run
    // this one stands for.
    int OpenNoFollow(const std::string& path, platform::RawOpen how, int& handle) override {
        return OpenThrough(path, how, handle, true);
    }

    int Read(int h, void* b, std::size_t n, std::size_t& got) override {
        if (int error = inner_.Read(h, b, n, got)) return error;
        auto f = followed_.find(h);
        if (f == followed_.end()) return 0;
        Followed& w = f->second;
        // Bytes read again are not handed on twice; a read past a gap loses the thread.
        if (w.position > w.consumed) w.lost = true;
        if (!w.lost && w.position + got > w.consumed) {
            const std::size_t skip = static_cast<std::size_t>(w.consumed - w.position);
            w.tee->Bytes(static_cast<const std::uint8_t*>(b) + skip, got - skip);
            w.consumed = w.position + got;
        }
        w.position += got;
        return 0;
    }
    int Seek(int h, std::uint64_t offset) override {
        if (auto f = followed_.find(h); f != followed_.end()) f->second.position = offset;
        return inner_.Seek(h, offset);
    }
    int SeekEnd(int h, std::uint64_t& offset) override {
        const int error = inner_.SeekEnd(h, offset);
        if (auto f = followed_.find(h); f != followed_.end() && error == 0)
            f->second.position = offset;
        return error;
    }
    int Close(int h) override {
        if (auto f = followed_.find(h); f != followed_.end()) {
            platform::RawStat st;
            const Followed w = f->second;
            followed_.erase(f);
            if (!w.lost && inner_.StatHandle(h, st) == 0 && w.consumed == st.size) {
                w.tee->End();
                w.tee->complete = true;
            }
        }
        return inner_.Close(h);
    }

  private:
    int OpenThrough(const std::string& path, platform::RawOpen how, int& handle, bool noFollow) {
        if (int error =
                noFollow ? inner_.OpenNoFollow(path, how, handle) : inner_.Open(path, how, handle))
            return error;
        if (how == platform::RawOpen::kRead && opened_.insert(path).second) {
            if (Tee* tee = teeFor_(path)) followed_[handle] = Followed{tee};
        }
        return 0;
    }

    struct Followed {
        Tee* tee = nullptr;
        std::uint64_t position = 0;  // of the handle
        std::uint64_t consumed = 0;  // bytes handed to the tee
        bool lost = false;
    };

    platform::FileSystem& inner_;
    TeeFor teeFor_;
    std::set<std::string> opened_;
    std::map<int, Followed> followed_;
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

// The size of a board file; 0 when there is none.
DosStatus SizeOfFile(const std::string& name, std::uint64_t& size) {
    DosFile file;
    bool present = false;
    size = 0;
    if (auto s = OpenIfPresent(name, file, present); !s.ok() || !present) return s;
    return SizeOf(file, size);
}

// The setup record as the file holds it, zeros past its end (all of it when there is none).
DosStatus ReadSetup(SetupRecord& setup) {
    DosFile file;
    bool present = false;
    if (auto s = OpenIfPresent("SETUP.DAT", file, present); !s.ok() || !present) return s;
    std::size_t got = 0;
    if (const DosStatus s = file.Read(setup.bytes(), SetupRecord::kSize, got); !s.ok())
        return ReadFailure(s);
    return DosStatus::Ok();
}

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

constexpr std::size_t kGoingEntry = 4 + 1 + user::kUserNameSize;

const char* VerdictName(UserVerdict verdict) {
    return verdict == UserVerdict::kEmpty         ? "empty"
           : verdict == UserVerdict::kInvalidName ? "invalid"
                                                  : "expired";
}

// The run's date, made as the run made it from the clock's first reading.
Timestamp RunDateOf(const RecordingClock& clock) {
    Timestamp runDate;
    platform::Clock& current = platform::CurrentClock();
    ReplayClock replay(clock.date_.value_or(platform::DosDate{}),
                       clock.time_.value_or(platform::DosTime{}));
    platform::SetClock(&replay);
    TakeTimestamp(runDate);
    platform::SetClock(&current);
    return runDate;
}

// The tees for the inputs whose figures the report gives; each is handed the bytes of its
// file at the first time the run opens it for reading, which is its pass reading it.
class Tees {
  public:
    Tees(const RunOptions& options, const RecordingClock& clock, Gathered& g)
        : options_(options), clock_(clock), g_(g) {}

    Tee* For(const std::string& path) {
        const std::size_t slash = path.rfind('/');
        const std::string last = path.substr(slash == std::string::npos ? 0 : slash + 1);
        const bool home = slash == std::string::npos;
        if (home && options_.purgeUsers && SameName(last, "USER.DAT")) return Users();
        if (home && options_.cleanRegistration && SameName(last, "REGISTER.DAT"))
            return Registration();
        if (home && options_.cleanFileList && SameName(last, "BBSFILES.DAT")) return FileList();
        unsigned area = 0;
        if (options_.maintainMessages && IsAreaIndex(last, area)) return AreaIndex(area);
        return nullptr;
    }

    // Whether every tee made saw its whole file, and which inputs got none.
    bool Complete() const {
        for (const auto& tee : tees_)
            if (!tee->complete) return false;
        return true;
    }

  private:
    static bool SameName(const std::string& name, const char* upper) {
        return name.size() == std::strlen(upper) &&
               std::equal(name.begin(), name.end(), upper, [](char a, char b) {
                   return (a >= 'a' && a <= 'z' ? static_cast<char>(a - 32) : a) == b;
               });
    }
    static bool IsAreaIndex(const std::string& name, unsigned& area) {
        if (name.size() < 8 || name.size() > 9) return false;
        if (!SameName(name.substr(0, 3), "MSG") || !SameName(name.substr(name.size() - 4), ".IDX"))
            return false;
        area = 0;
        for (std::size_t i = 3; i + 4 < name.size(); ++i) {
            if (name[i] < '0' || name[i] > '9') return false;
            area = area * 10 + static_cast<unsigned>(name[i] - '0');
        }
        return area < SetupRecord::kAreas;
    }

    Tee* Users() {
        return Keep(std::make_unique<RecordTee>(user::kRecordSize, [this](const std::uint8_t* r) {
            if (!runDate_) runDate_ = RunDateOf(clock_);
            const UserVerdict verdict = JudgeUser(r, *runDate_);
            const std::uint32_t number = g_.users++;
            if (verdict == UserVerdict::kKept) {
                ++g_.kept;
                return;
            }
            std::uint8_t entry[kGoingEntry];
            PutU32(entry, number);
            entry[4] = static_cast<std::uint8_t>(verdict);
            std::memcpy(entry + 5, r + user::kUserName, user::kUserNameSize);
            g_.going.Put(entry, sizeof entry);
        }));
    }
    Tee* Registration() {
        return Keep(std::make_unique<PieceTee>(
            kRegistrationPieceLength,
            [this](std::string_view piece, std::uint64_t) { CountRegistrationLine(piece); }));
    }
    // The clean-up's figures, each line judged as the pass judges it.
    void CountRegistrationLine(std::string_view piece) {
        RegistrationFigures& a = g_.registration;
        switch (KindOfRegistrationLine(piece[0])) {
            case RegistrationLine::kKeptHead:
                ++a.kept;
                break;
            case RegistrationLine::kArchivedHead:
                ++a.archived;
                break;
            case RegistrationLine::kRemovedHead:
                ++a.removed;
                break;
            case RegistrationLine::kOther:
                break;
        }
    }
    Tee* FileList() {
        return Keep(std::make_unique<PieceTee>(
            kLongestFileListLine, [this](std::string_view piece, std::uint64_t offset) {
                if (static_cast<unsigned char>(piece[0]) != 0x7F) return;
                if (piece.back() == '\n') piece.remove_suffix(1);
                std::uint8_t head[10];
                PutU32(head, static_cast<std::uint32_t>(offset));
                PutU32(head + 4, static_cast<std::uint32_t>(offset >> 32));
                PutU16(head + 8, static_cast<std::uint16_t>(piece.size()));
                g_.removed.Put(head, sizeof head);
                g_.removed.Put(piece.data(), piece.size());
                ++g_.removedLines;
            }));
    }
    Tee* AreaIndex(unsigned area) {
        Gathered::Area& a = g_.areas[area];
        return Keep(
            std::make_unique<RecordTee>(message_index::kRecordSize, [&a](const std::uint8_t* r) {
                ++a.records;
                if (r[message_index::kActiveFlag] == 0) ++a.deleted;
            }));
    }
    Tee* Keep(std::unique_ptr<Tee> tee) {
        tees_.push_back(std::move(tee));
        return tees_.back().get();
    }

    const RunOptions& options_;
    const RecordingClock& clock_;
    Gathered& g_;
    std::optional<Timestamp> runDate_;
    std::vector<std::unique_ptr<Tee>> tees_;
};

DosStatus ReportUsers(Gathered& g, DryRunReportWriter& report) {
    report.BeginUsers();
    g.going.Rewind();
    std::uint8_t entry[kGoingEntry];
    std::uint32_t going = 0;
    while (g.going.Get(entry, sizeof entry)) {
        char name[user::kUserNameSize + 1] = {};
        std::memcpy(name, entry + 5, user::kUserNameSize);
        report.GoingUser({GetU32(entry), name, VerdictName(static_cast<UserVerdict>(entry[4]))});
        ++going;
    }
    if (!g.going.ok())
        return DosStatus::Stop("Unable to read back the dry run's list of users\n\r");
    report.EndUsers(g.kept, going);
    return DosStatus::Ok();
}

// /M: what each flagged area held and what the purge left of it (on the overlay's side).
DosStatus ReportMessages(Sides& sides, const Gathered& g, const SetupRecord& setup,
                         DryRunReportWriter& report) {
    report.BeginMessages();
    for (unsigned area = 0; area < SetupRecord::kAreas; ++area) {
        if (setup.messageAreaFlags(area) == 0) continue;
        const auto found = g.areas.find(area);
        const Gathered::Area held = found != g.areas.end() ? found->second : Gathered::Area{};
        AreaFigures a;
        a.area = area;
        a.deleted = held.deleted;
        sides.Board();  // the old data file's size, which no pass changed there
        if (auto s = SizeOfFile(AreaFileName(setup, area, "DAT"), a.bytesBefore); !s.ok()) return s;
        sides.Overlay();
        std::uint64_t indexSize = 0;
        if (auto s = SizeOfFile(AreaFileName(setup, area, "IDX"), indexSize); !s.ok()) return s;
        a.kept = static_cast<std::uint32_t>(indexSize / message_index::kRecordSize);
        if (auto s = SizeOfFile(AreaFileName(setup, area, "DAT"), a.bytesAfter); !s.ok()) return s;
        a.expired = held.records - a.deleted - a.kept;
        report.MessageArea(a);
    }
    report.EndMessages();
    return DosStatus::Ok();
}

DosStatus ReportRemovedLines(Gathered& g, DryRunReportWriter& report) {
    g.removed.Rewind();
    std::uint8_t head[10];
    std::string text;
    while (g.removed.Get(head, sizeof head)) {
        const std::uint64_t offset = GetU32(head) | (std::uint64_t{GetU32(head + 4)} << 32);
        text.resize(GetU16(head + 8));
        if (!g.removed.Get(text.data(), text.size())) break;
        report.RemovedFileLine({offset, text});
    }
    if (!g.removed.ok())
        return DosStatus::Stop("Unable to read back the dry run's list of lines\n\r");
    return DosStatus::Ok();
}

// The files the new index marks as missing, counted in `missing`.
DosStatus FigureMissingFiles(DryRunReportWriter& report, std::uint64_t& missing) {
    missing = 0;
    DosFile file;
    bool present = false;
    if (auto s = OpenIfPresent("BBSFILES.IDX", file, present); !s.ok() || !present) return s;
    std::vector<std::uint8_t> block(kEntryBlockSize);
    std::size_t got = 0;
    if (const DosStatus s = file.Read(block.data(), kFileIndexHeaderSize, got); !s.ok())
        return ReadFailure(s);
    do {
        if (const DosStatus s = file.Read(block.data(), block.size(), got); !s.ok())
            return ReadFailure(s);
        for (std::size_t at = 0; at + kFileIndexEntrySize <= got; at += kFileIndexEntrySize) {
            FileIndexEntry e(&block[at]);
            if ((e.flags() & kFileMissing) == 0) continue;
            char name[kEntryNameSize + 1] = {};
            std::memcpy(name, e.name(), kEntryNameSize);
            report.MissingListedFile({e.lineOffset(), e.area(), name});
            ++missing;
        }
    } while (got == block.size());
    return DosStatus::Ok();
}

// Which rebuilds ran, from how often the overlay gave each index new contents: once more
// than the clean-up pass of the same run accounts for.
DosStatus FigureRebuilds(platform::OverlayFileSystem& overlay, const RunOptions& options,
                         const SetupRecord& before, RebuildFigures& x) {
    // Through a temporary: GCC 12 takes a literal assigned here for uninitialised bytes.
    x.switchName = std::string(options.forceIndexRebuild ? "/X" : "/Z");
    // Whether the overlay gave the file new contents more than `cleanUps` times.
    auto rebuilt = [&overlay](const std::string& name, unsigned cleanUps, bool& more) {
        platform::HostPath host;
        if (const DosStatus s = platform::ResolveDosName(name, host); !s.ok())
            return ReadFailure(s);
        more = overlay.Rewrites(host.path) > cleanUps;
        return DosStatus::Ok();
    };
    if (auto s = rebuilt("REGISTER.IDX", options.cleanRegistration ? 1u : 0u, x.registrationIndex);
        !s.ok())
        return s;
    if (auto s = rebuilt("BBSFILES.IDX", options.cleanFileList ? 1u : 0u, x.fileIndex); !s.ok())
        return s;
    for (unsigned area = 0; area < SetupRecord::kAreas; ++area) {
        if ((before.messageAreaFlags(area) & SetupRecord::kRecountFlag) == 0) continue;
        const bool purged = options.maintainMessages;  // bit 7 set: the flag is non-zero
        bool recounted = false;
        if (auto s = rebuilt(AreaFileName(before, area, "DAT"), purged ? 1u : 0u, recounted);
            !s.ok())
            return s;
        if (recounted) x.messageAreas.push_back(area);
    }
    return DosStatus::Ok();
}

// The dry run up to its report, which `report` then holds whole (`figured`); the first
// failure, the run's own or one in reading off its figures, comes back untold, once the
// overlay and its scratch files are gone.
DosStatus DryRunAndFigure(int argc, const char* const* argv, platform::Console& console,
                          MaintenanceRun maintenanceRun, DryRunReportWriter& report,
                          bool& figured) {
    RunOptions options;
    for (int i = 1; i < argc; ++i) ParseSwitches(argv[i], options);

    platform::Clock& previousClock = platform::CurrentClock();
    RecordingClock clock(previousClock);
    platform::SetClock(&clock);
    platform::ScopedOverlay scoped;
    if (!scoped.status().ok()) {
        platform::SetClock(&previousClock);
        // The name the failure gives is a host directory, no board file to blame.
        return DosStatus::Stop(platform::Format("Unable to make a scratch directory: %s\n\r",
                                                scoped.Failure().c_str()));
    }
    Gathered gathered;
    Tees tees(options, clock, gathered);
    DryRunFileSystem guard(scoped.overlay(),
                           [&tees](const std::string& path) { return tees.For(path); });
    platform::SetFileSystem(&guard);
    const DosStatus failure = maintenanceRun(argc, argv, false, console);
    platform::SetFileSystem(&scoped.overlay());
    platform::SetClock(&previousClock);
    if (!failure.ok() || !clock.date_ || !clock.time_) return failure;

    // The figures, pass by pass in the order the passes ran, from what the tees gathered and
    // what the run left in the overlay. A file that cannot be read now fails the dry run as
    // a failed run fails it.
    // Every input the figures need went through its tee whole, or the figures would be
    // wrong: the passes read each of them from start to end.
    if (!tees.Complete() || !gathered.going.ok() || !gathered.removed.ok())
        return DosStatus::Stop(
            "The dry run could not follow what its passes read; nothing to report\n\r");
    const std::string runDateText = platform::Format(
        "%04u-%02u-%02u %02u:%02u:%02u", clock.date_->year, clock.date_->month, clock.date_->day,
        clock.time_->hour, clock.time_->minute, clock.time_->second);
    if (std::string why; !report.Begin(platform::CurrentDirectoryPath(), runDateText, why))
        return DosStatus::Stop(platform::Format(
            "Unable to make a temporary file for the report: %s\n\r", why.c_str()));
    Sides sides(scoped);
    // The run changes no flag and no path of the setup record: the overlay's copy tells
    // them as well as the board's.
    sides.Overlay();
    SetupRecord before;
    if (auto s = ReadSetup(before); !s.ok()) return s;
    if (options.cleanRegistration) report.Registration(gathered.registration);
    if (options.purgeUsers) {
        if (auto s = ReportUsers(gathered, report); !s.ok()) return s;
    }
    if (options.maintainMessages) {
        if (auto s = ReportMessages(sides, gathered, before, report); !s.ok()) return s;
    }
    if (options.cleanFileList) {
        report.BeginFileList();
        if (auto s = ReportRemovedLines(gathered, report); !s.ok()) return s;
        report.BeginMissingFiles();
        sides.Overlay();
        std::uint64_t missing = 0;
        if (auto s = FigureMissingFiles(report, missing); !s.ok()) return s;
        report.EndFileList(gathered.removedLines, missing);
    }
    if (options.forceIndexRebuild || options.rebuildIndexesAsNeeded) {
        RebuildFigures x;
        if (auto s = FigureRebuilds(scoped.overlay(), options, before, x); !s.ok()) return s;
        report.Rebuilds(x);
    }
    figured = true;
    return DosStatus::Ok();
}

}  // namespace

int RunDryRun(int argc, const char* const* argv, bool json, platform::Console& console,
              MaintenanceRun maintenanceRun) {
    DryRunReportWriter report(stdout, json);
    bool figured = false;
    if (auto s = DryRunAndFigure(argc, argv, console, maintenanceRun, report, figured); !s.ok())
        return TellLookFailure(console, stdout, json, s);
    // Standard output itself failed: no document can reach it, so the console alone says so.
    if (figured && !report.Finish())
        return FatalExit(console,
                         DosStatus::Stop("Unable to write the report to standard output\n\r"));
    return 0;
}

}  // namespace pellmere::maint
