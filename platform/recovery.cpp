// SPDX-License-Identifier: MIT
// Recovery of a unit of replacement after a crash: a committed journal is finished, the
// staged files of one that never committed are removed, and so are temporary files that a
// lost journal named.
//
// The journal lies in a directory that others may write, so recovery trusts nothing in it:
// every name is checked and resolved again as the passes resolve it, every offset and length
// measured against the file it concerns, and all of it before the first change. A journal
// that does not hold what a run writes changes nothing and is reported.
#include <errno.h>

#include <map>
#include <set>
#include <utility>

#include "platform/dos_names.h"
#include "platform/file_set.h"
#include "platform/journal.h"
#include "platform/unit_steps.h"
#include "platform/vfs.h"

namespace pellmere::platform {
namespace {

using journal::Journal;
using journal::Step;
using journal::Tag;
using unit::Beside;
using unit::Exists;
using unit::FinishUnit;
using unit::LocateTarget;
using unit::PartnerDosName;
using unit::Placed;
using unit::RemoveIfPresent;
using unit::SyncDirectories;
using unit::Target;

// Checks one step (or staged file) of a journal found on disk and finds its files; nothing
// is changed. Refused: a name outside the board or not of the forms a pass writes, and an
// append or a patch that reaches past what its file holds; for a step `toBeDone` (of a
// committed journal), a file that may not be replaced.
DosStatus PlaceFoundStep(const Step& step, Placed& out, bool toBeDone) {
    out = Placed{};
    out.step = &step;
    DosStatus status = journal::CheckBoardName(step.finalName);
    if (!status.ok()) return status;
    if (step.tag != Tag::kPatch && !journal::IsPartnerName(step.finalName, step.partner))
        return DosStatus::Failure(kBadJournal, PartnerDosName(step));
    Target target;
    status = LocateTarget(step.finalName, target, toBeDone);
    if (!status.ok()) return status;
    out.finalPath = target.path;
    if (step.tag != Tag::kPatch) out.tempPath = Beside(target.path, step.partner);
    const std::uint64_t size = target.exists ? target.stat.size : 0;
    // An append keeps the file's first bytes, which it had when the unit was committed;
    // a patch writes over bytes the file holds (at most its end moves on, by a header).
    if (step.tag == Tag::kAppend && step.number > size)
        return DosStatus::Failure(kBadJournal, step.finalName);
    if (step.tag == Tag::kPatch &&
        (!target.exists || step.number > size || step.bytes.size() > journal::kMaxPatchBytes))
        return DosStatus::Failure(kBadJournal, step.finalName);
    return DosStatus::Ok();
}

// A step's temporary file, which recovery reads or renames into place, is a plain file a
// run made: a link there (to a file outside the board) or anything else is no file of a
// unit. Gone already is fine: that step was done.
DosStatus CheckPartner(const Placed& p) {
    if (p.tempPath.empty()) return DosStatus::Ok();
    RawStat st;
    if (int error = CurrentFileSystem().StatEntry(p.tempPath, st))
        return DosStatus::Failure(error, PartnerDosName(*p.step));
    if (st.exists && (st.isLink || !st.isRegular))
        return DosStatus::Failure(kBadJournal, PartnerDosName(*p.step));
    return DosStatus::Ok();
}

// Two steps on one file, or a temporary file that is another step's file: no unit writes
// that, and doing it could undo one step by another.
DosStatus CheckDistinct(const std::vector<Placed>& placed) {
    std::set<std::string> paths;
    for (const Placed& p : placed) {
        if (!paths.insert(p.finalPath).second)
            return DosStatus::Failure(kBadJournal, p.step->finalName);
        if (!p.tempPath.empty() && !paths.insert(p.tempPath).second)
            return DosStatus::Failure(kBadJournal, PartnerDosName(*p.step));
    }
    return DosStatus::Ok();
}

// A task that appears twice would be done twice (a renumbering applied to numbers it has
// renumbered already).
DosStatus CheckTasks(const std::vector<PendingTask>& tasks) {
    std::set<std::pair<std::string, int>> seen;
    for (const PendingTask& task : tasks) {
        const int key = task.data.empty() ? -1 : task.data[0];
        if (!seen.insert({task.kind, key}).second)
            return DosStatus::Failure(kBadJournal, kJournalName);
    }
    return DosStatus::Ok();
}

// A journal file found on disk, read and checked whole, with every file it names found.
struct FoundJournal {
    bool exists = false;
    Journal j;
    std::vector<Placed> staged;  // j.staged with their files
    std::vector<Placed> steps;   // j.steps with their files
};

// Reads `name` and checks it, changing nothing. `mustCommit`: the journal counts only
// whole (SWABDECK.JNL); a torn one is damage. SWABDECK.J$$ is torn whenever a crash cut it
// while it was written: what it names up to the tear is what may have been staged.
DosStatus FindJournal(const char* name, bool mustCommit, FoundJournal& out) {
    out = FoundJournal{};
    DosStatus status = Exists(name, name, out.exists);
    if (!status.ok() || !out.exists) return status;
    std::vector<std::uint8_t> bytes;
    status = journal::ReadJournalFile(name, bytes);
    if (!status.ok()) return status;
    out.j = journal::ParseJournal(bytes);
    if (mustCommit && !out.j.committed) return DosStatus::Failure(kBadJournal, name);
    if (!mustCommit) {
        // Never committed: its steps will not be done, its staged files only removed, so
        // a file they stood for that may not be replaced (read-only, say) is no obstacle.
        for (const Step& step : out.j.staged) {
            Placed p;
            status = PlaceFoundStep(step, p, false);
            if (!status.ok()) return status;
            out.staged.push_back(std::move(p));
        }
        return DosStatus::Ok();
    }
    for (const Step& step : out.j.steps) {
        Placed p;
        status = PlaceFoundStep(step, p, true);
        if (status.ok()) status = CheckPartner(p);
        if (!status.ok()) return status;
        out.steps.push_back(std::move(p));
    }
    status = CheckDistinct(out.steps);
    if (status.ok()) status = CheckTasks(out.j.tasks);
    return status;
}

}  // namespace

DosStatus RecoverPendingUnit(RecoveryReport& report) {
    report = RecoveryReport{};
    FileSystem& fs = CurrentFileSystem();

    // Both journals are read and checked, and every file they name found, before anything
    // changes: a journal that does not fit leaves the board exactly as it is.
    FoundJournal uncommitted;
    DosStatus status = FindJournal(kJournalTempName, false, uncommitted);
    if (!status.ok()) return status;
    FoundJournal committed;
    status = FindJournal(kJournalName, true, committed);
    if (!status.ok()) return status;

    // A unit that never committed: its staged files go, and the journal it was writing.
    // (A staged file that the committed journal still needs is never one of them.)
    if (uncommitted.exists) {
        std::set<std::string> needed;
        for (const Placed& p : committed.steps)
            if (!p.tempPath.empty()) needed.insert(p.tempPath);
        for (const Placed& p : uncommitted.staged) {
            if (needed.count(p.tempPath) != 0) continue;
            bool removed = false;
            const std::string name = PartnerDosName(*p.step);
            status = RemoveIfPresent(p.tempPath, name, removed);
            if (!status.ok()) return status;
            if (removed) report.removed.push_back(name);
        }
        if (int error = fs.Unlink(kJournalTempName); error != 0 && error != ENOENT)
            return DosStatus::Failure(error, kJournalTempName);
        report.removed.push_back(kJournalTempName);
    }

    if (committed.exists) {
        report.journalFound = !committed.j.steps.empty();
        status = FinishUnit(committed.j, committed.steps, report.finished, false);
        if (!status.ok()) return status;
        report.pendingTasks = committed.j.tasks;
    }
    if (!report.removed.empty()) {
        if (int error = fs.SyncDirectory(".")) return DosStatus::Failure(error, ".");
    }
    unit::SetUnfinished(false);
    return DosStatus::Ok();
}

DosStatus RemoveLeftovers(const std::vector<std::string>& tempNames,
                          std::vector<std::string>& removed) {
    FileSystem& fs = CurrentFileSystem();
    // Most of the names are not there: each directory is listed once, and only a name found
    // in its listing is resolved (and judged) as the passes resolve it.
    std::map<std::string, std::set<std::string>> listings;  // by directory part: upper case
    std::set<std::string> directories;
    for (const std::string& written : tempNames) {
        const std::string name = journal::JournalName(written);
        // A name no pass could have staged (a message path off the board) is not looked at.
        // (A temporary name is the partner of itself: its stem with a temporary extension.)
        if (!journal::CheckBoardName(name).ok() ||
            !journal::IsPartnerName(name, journal::LastComponent(name)))
            continue;
        const std::string directoryPart(journal::DirectoryPart(name));
        auto listing = listings.find(directoryPart);
        if (listing == listings.end()) {
            listing = listings.emplace(directoryPart, std::set<std::string>()).first;
            HostPath directory;
            DosStatus status =
                ResolveDosName(directoryPart.empty() ? "." : directoryPart, directory);
            if (!status.ok() && status.error() != kOutsideBoard &&
                status.error() != kLinkOutsideBoard && status.error() != kDriveNotMapped)
                return status;
            std::vector<std::string> names;
            int error = status.ok() && directory.exists
                            ? fs.ListDirectory(directory.path.empty() ? "." : directory.path, names)
                            : 0;
            if (error != 0 && error != ENOENT && error != ENOTDIR)
                return DosStatus::Failure(error, directoryPart);
            for (std::string& entry : names) {
                MakeUpper(entry);
                listing->second.insert(std::move(entry));
            }
        }
        std::string leaf(journal::LastComponent(name));
        MakeUpper(leaf);
        if (listing->second.count(leaf) == 0) continue;
        // The entry itself: a link at the name is removed as the link it is, and what it
        // leads to (inside the board or not) is never looked through.
        HostPath host;
        bool isLink = false;
        DosStatus status = ResolveDosEntry(name, host, isLink);
        if (status.error() == kOutsideBoard || status.error() == kLinkOutsideBoard ||
            status.error() == kDriveNotMapped)
            continue;
        if (!status.ok()) return status;
        if (!host.exists) continue;
        if (!isLink) {
            RawStat st;
            if (int error = fs.StatEntry(host.path, st)) return DosStatus::Failure(error, name);
            // A directory or a device of that name is no file a run made.
            if (st.exists && !st.isRegular) continue;
        }
        bool gone = false;
        status = RemoveIfPresent(host.path, name, gone);
        if (!status.ok()) return status;
        if (!gone) continue;
        removed.push_back(name);
        directories.insert(HostDirectoryOf(host.path));
    }
    return SyncDirectories(directories);
}

}  // namespace pellmere::platform
