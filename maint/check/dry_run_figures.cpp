// SPDX-License-Identifier: MIT
// The dry run's figures, gathered by the tees as the passes read and read off once they ran.
#include "maint/check/dry_run_figures.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "common/bytes.h"
#include "common/user_record.h"
#include "maint/check/board_files.h"
#include "maint/filelist/file_index.h"
#include "maint/filelist/file_list_line.h"
#include "maint/messages/message_files.h"
#include "maint/registration/registration_pass.h"
#include "maint/users/user_purge.h"
#include "platform/dos_names.h"
#include "platform/files.h"

namespace pellmere::maint::dry_run {

namespace {

using platform::DosFile;

// The size of a board file; 0 when there is none.
DosStatus SizeOfFile(const std::string& name, std::uint64_t& size) {
    DosFile file;
    bool present = false;
    // Cleared before the open, since the early return on an absent file comes back as success and
    // the caller then reads this 0 as the size.
    size = 0;
    if (auto s = OpenIfPresent(name, file, present); !s.ok() || !present) return s;
    return SizeOf(file, size);
}

// The layout is shared by Users(), which writes it, and ReportUsers(), which reads it back: number
// at 0, verdict at 4, name at 5. Change both together.
constexpr std::size_t kGoingEntry = 4 + 1 + user::kUserNameSize;

// Whatever is neither empty nor invalid is told as expired, so a new verdict would need its own
// branch here. A kept user never gets this far, because Users() returns before spooling one.
const char* VerdictName(UserVerdict verdict) {
    return verdict == UserVerdict::kEmpty         ? "empty"
           : verdict == UserVerdict::kInvalidName ? "invalid"
                                                  : "expired";
}

}  // namespace

// Chooses by the last component of the path, ignoring case, and only for the passes switched on.
// The three fixed names count only without a directory: "USER.DAT" gets a tee, "OLD/USER.DAT" gets
// none. A null result leaves the file unfollowed.
Tee* Tees::For(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    const std::string last = path.substr(slash == std::string::npos ? 0 : slash + 1);
    const bool home = slash == std::string::npos;
    if (home && options_.purgeUsers && platform::SameIgnoringCase(last, "USER.DAT")) return Users();
    if (home && options_.cleanRegistration && platform::SameIgnoringCase(last, "REGISTER.DAT"))
        return Registration();
    if (home && options_.cleanFileList && platform::SameIgnoringCase(last, "BBSFILES.DAT"))
        return FileList();
    unsigned area = 0;
    // There is no test of `home` here: a message index is recognised by its name in whatever
    // directory it lies.
    if (options_.maintainMessages && IsAreaIndex(last, area)) return AreaIndex(area);
    return nullptr;
}

// A tee is marked complete when its handle is closed, so this is asked after the run. An input
// that was never opened has no tee and does not make the answer false.
bool Tees::Complete() const {
    for (const auto& tee : tees_)
        if (!tee->complete) return false;
    return true;
}

// Accepts MSG, one or two digits and .IDX, hence a length of 8 or 9. `area` may have been changed
// even when the answer is false.
bool Tees::IsAreaIndex(const std::string& name, unsigned& area) {
    if (name.size() < 8 || name.size() > 9) return false;
    if (!platform::SameIgnoringCase(name.substr(0, 3), "MSG") ||
        !platform::SameIgnoringCase(name.substr(name.size() - 4), ".IDX"))
        return false;
    area = 0;
    // Stops ahead of the four characters of the extension. For "MSG12.IDX" i takes 3 and 4, and
    // area becomes 1, then 12.
    for (std::size_t i = 3; i + 4 < name.size(); ++i) {
        if (name[i] < '0' || name[i] > '9') return false;
        area = area * 10 + static_cast<unsigned>(name[i] - '0');
    }
    return area < SetupRecord::kAreas;
}

Tee* Tees::Users() {
    return Keep(std::make_unique<RecordTee>(user::kRecordSize, [this](const std::uint8_t* r) {
        // Made once, at the first record, and kept for the rest. The run must have read its clock
        // by then, as RunDateOf puts default values in place of a reading not yet taken.
        if (!runDate_) runDate_ = RunDateOf(clock_);
        const UserVerdict verdict = JudgeUser(r, *runDate_);
        // Counts kept records too, from 0, so the number is the record's place in the file: if the
        // first is kept and the second goes, the second is spooled as 1.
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
Tee* Tees::Registration() {
    return Keep(std::make_unique<PieceTee>(
        kRegistrationPieceLength,
        [this](std::string_view piece, std::uint64_t) { CountRegistrationLine(piece); }));
}
// Reads piece[0] unchecked, so a piece must hold at least one character.
void Tees::CountRegistrationLine(std::string_view piece) {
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
        // Lines that are no head add to no figure, so the totals count entries by their heads and
        // not lines.
        case RegistrationLine::kOther:
            break;
    }
}
Tee* Tees::FileList() {
    return Keep(std::make_unique<PieceTee>(
        kLongestFileListLine, [this](std::string_view piece, std::uint64_t offset) {
            // A first byte of 0x7F marks a deleted line. The mark stays in the spooled text; only
            // a closing newline is taken off.
            if (static_cast<unsigned char>(piece[0]) != 0x7F) return;
            if (piece.back() == '\n') piece.remove_suffix(1);
            std::uint8_t head[10];
            // The offset goes in as two 32-bit halves, the low one first: 0x100000005 is stored as
            // 5, then 1. ReportRemovedLines() joins them again.
            PutU32(head, static_cast<std::uint32_t>(offset));
            PutU32(head + 4, static_cast<std::uint32_t>(offset >> 32));
            // The length has to fit 16 bits, or reading back would lose its place in the entries
            // that follow.
            PutU16(head + 8, static_cast<std::uint16_t>(piece.size()));
            g_.removed.Put(head, sizeof head);
            g_.removed.Put(piece.data(), piece.size());
            ++g_.removedLines;
        }));
}
Tee* Tees::AreaIndex(unsigned area) {
    // The entry is made as soon as the index is opened, so an empty index counts as zeros. The
    // callback may hold the reference, because a map's elements stay put when other areas are
    // added.
    Gathered::Area& a = g_.areas[area];
    return Keep(
        std::make_unique<RecordTee>(message_index::kRecordSize, [&a](const std::uint8_t* r) {
            ++a.records;
            if (r[message_index::kActiveFlag] == 0) ++a.deleted;
        }));
}
// Owns the tee for as long as this object lives. The pointer given out stays good while the vector
// grows, since only the unique_ptr moves.
Tee* Tees::Keep(std::unique_ptr<Tee> tee) {
    tees_.push_back(std::move(tee));
    return tees_.back().get();
}

DosStatus ReadSetup(SetupRecord& setup) {
    DosFile file;
    bool present = false;
    // Without a file this is success and `setup` stays as the caller made it.
    if (auto s = OpenIfPresent("SETUP.DAT", file, present); !s.ok() || !present) return s;
    std::size_t got = 0;
    if (const DosStatus s = file.Read(setup.bytes(), SetupRecord::kSize, got); !s.ok())
        return ReadFailure(s);
    return DosStatus::Ok();
}

DosStatus ReportUsers(Gathered& g, DryRunReportWriter& report) {
    report.BeginUsers();
    g.going.Rewind();
    std::uint8_t entry[kGoingEntry];
    std::uint32_t going = 0;
    while (g.going.Get(entry, sizeof entry)) {
        // One byte longer than the field and zeroed, so that a name filling the whole field still
        // ends in a null.
        char name[user::kUserNameSize + 1] = {};
        std::memcpy(name, entry + 5, user::kUserNameSize);
        report.GoingUser({GetU32(entry), name, VerdictName(static_cast<UserVerdict>(entry[4]))});
        ++going;
    }
    // Get() returns false at the end and on a failure alike; only ok() tells a finished list from
    // one cut short.
    if (!g.going.ok())
        return DosStatus::Stop("Unable to read back the dry run's list of users\n\r");
    report.EndUsers(g.kept, going);
    return DosStatus::Ok();
}

DosStatus ReportMessages(Sides& sides, const Gathered& g, const SetupRecord& setup,
                         DryRunReportWriter& report) {
    report.BeginMessages();
    for (unsigned area = 0; area < SetupRecord::kAreas; ++area) {
        if (setup.messageAreaFlags(area) == 0) continue;
        const auto found = g.areas.find(area);
        // A flagged area whose index the run never opened for reading has no entry and counts as
        // zero records.
        const Gathered::Area held = found != g.areas.end() ? found->second : Gathered::Area{};
        AreaFigures a;
        a.area = area;
        a.deleted = held.deleted;
        sides.Board();  // the old data file's size, which no pass changed there
        if (auto s = SizeOfFile(AreaFileName(setup, area, "DAT"), a.bytesBefore); !s.ok()) return s;
        sides.Overlay();
        std::uint64_t indexSize = 0;
        if (auto s = SizeOfFile(AreaFileName(setup, area, "IDX"), indexSize); !s.ok()) return s;
        // What the purge left is taken from the size of the new index; the division drops any part
        // of a record at its end.
        a.kept = static_cast<std::uint32_t>(indexSize / message_index::kRecordSize);
        if (auto s = SizeOfFile(AreaFileName(setup, area, "DAT"), a.bytesAfter); !s.ok()) return s;
        // The expired are what remains: 100 old records, 10 of them deleted and 70 still in the
        // new index, leave 20. This needs the old index to have been seen whole, which the caller
        // checks with Complete() first.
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

// Reads whichever side is in force, so the caller has to select the overlay beforehand. No index
// means none missing.
DosStatus FigureMissingFiles(DryRunReportWriter& report, std::uint64_t& missing) {
    missing = 0;
    DosFile file;
    bool present = false;
    if (auto s = OpenIfPresent("BBSFILES.IDX", file, present); !s.ok() || !present) return s;
    std::vector<std::uint8_t> block(kEntryBlockSize);
    std::size_t got = 0;
    // The header is read only to move past it; the first block overwrites it.
    if (const DosStatus s = file.Read(block.data(), kFileIndexHeaderSize, got); !s.ok())
        return ReadFailure(s);
    do {
        if (const DosStatus s = file.Read(block.data(), block.size(), got); !s.ok())
            return ReadFailure(s);
        // Each block is taken on its own, so kEntryBlockSize has to be a multiple of the entry
        // size, or an entry lying across two blocks would be missed.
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

DosStatus FigureRebuilds(platform::OverlayFileSystem& overlay, const RunOptions& options,
                         const SetupRecord& before, RebuildFigures& x) {
    // Through a temporary: GCC 12 takes a literal assigned here for uninitialised bytes.
    x.switchName = std::string(options.forceIndexRebuild ? "/X" : "/Z");
    // Whether the overlay gave the file new contents more than `cleanUps` times.
    auto rebuilt = [&overlay](const std::string& name, unsigned cleanUps, bool& more) {
        platform::HostPath host;
        if (const DosStatus s = platform::ResolveDosName(name, host); !s.ok())
            return ReadFailure(s);
        // Rewrites are counted by host path, hence the name is resolved first. With a clean-up in
        // the same run, one rewrite is the clean-up's own and 2 > 1 shows a rebuild; without one,
        // 1 > 0 does.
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
        // An area is judged by its data file, not its index, and the purge accounts for one
        // rewrite of it.
        if (auto s = rebuilt(AreaFileName(before, area, "DAT"), purged ? 1u : 0u, recounted);
            !s.ok())
            return s;
        if (recounted) x.messageAreas.push_back(area);
    }
    return DosStatus::Ok();
}

}  // namespace pellmere::maint::dry_run
