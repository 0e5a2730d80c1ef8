// SPDX-License-Identifier: MIT
// The unit of replacement: files staged under temporary names, and the commit that puts them
// in place together through a journal (its recovery after a crash is recovery.cpp).
//
// While a unit is staged, SWABDECK.J$$ holds one kStaged record per temporary file, written
// before that file is created, so that recovery can remove the staged files of a unit that
// never committed. Commit adds the steps and a kCommit record (which covers every byte before
// it), flushes the file and renames it to SWABDECK.JNL: from then on the unit counts, and
// recovery finishes it. Every step can be done again without harm: a replace is done when its
// temporary file is gone, an append truncates the file back to its old length before it
// writes, a patch writes the same bytes again. A unit of one replaced file needs no kCommit:
// its rename is the one change, and SWABDECK.J$$ (removed only after the rename is flushed)
// still names the temporary file for recovery should the rename not have happened.
#include "platform/file_set.h"

#include <errno.h>

#include <algorithm>
#include <set>
#include <utility>

#include "platform/journal.h"
#include "platform/unit_steps.h"
#include "platform/vfs.h"

namespace pellmere::platform {
namespace {

using journal::Journal;
using journal::Step;
using journal::Tag;
using unit::Beside;
using unit::CloseJournal;
using unit::CreateJournalTemp;
using unit::Exists;
using unit::FinishUnit;
using unit::LocateTarget;
using unit::Placed;
using unit::RemoveIfPresent;
using unit::Target;
using unit::WriteTasksJournal;

// A staged file is flushed at the commit: while the pass still writes it, every this many
// bytes, its write-out is started and a flush on the helper thread asked for, so that the
// flush at the commit has little left to wait for.
constexpr std::uint64_t kWriteBackStep = 1 << 20;
constexpr std::uint8_t kEndOfFileMark = 0x1A;

// Whether the file already holds `bytes` at `offset`.
DosStatus HoldsAlready(const std::string& hostPath, std::string_view name, std::uint64_t offset,
                       std::span<const std::uint8_t> bytes, bool& holds) {
    holds = false;
    DosFile file;
    DosStatus status = DosFile::OpenHost(hostPath, name, RawOpen::kRead, file);
    if (!status.ok()) return status;
    std::vector<std::uint8_t> now(bytes.size());
    std::size_t got = 0;
    status = file.Seek(offset);
    if (status.ok()) status = file.Read(now.data(), now.size(), got);
    if (!status.ok()) return status;
    holds = got == bytes.size() && std::equal(bytes.begin(), bytes.end(), now.begin());
    return file.Close();
}

// The date of a file whose patch changes nothing moves on, as the write would move it.
DosStatus MarkRewritten(const std::string& hostPath, std::string_view name) {
    DosFile file;
    DosStatus status = DosFile::OpenHost(hostPath, name, RawOpen::kReadWrite, file);
    if (status.ok()) status = file.SetModifiedNow();
    if (status.ok()) status = file.Close();
    return status;
}

// Flushes the directories of the staged files but the journal's own. Their names must be
// on disk before the journal that names them counts: recovery takes a staged file that is
// gone for one already put in place. Those beside the journal are flushed with its rename.
DosStatus SyncStagedDirectories(const std::vector<Placed>& placed) {
    FileSystem& fs = CurrentFileSystem();
    std::set<std::string> directories;
    for (const Placed& p : placed)
        if (!p.tempPath.empty()) directories.insert(HostDirectoryOf(p.tempPath));
    if (directories.empty()) return DosStatus::Ok();
    RawStat journalDirectory;
    if (int error = fs.Stat(".", journalDirectory)) return DosStatus::Failure(error, ".");
    std::set<std::string> others;
    for (const std::string& directory : directories) {
        RawStat st;
        if (int error = fs.Stat(directory, st)) return DosStatus::Failure(error, directory);
        if (st.device != journalDirectory.device || st.inode != journalDirectory.inode)
            others.insert(directory);
    }
    return unit::SyncDirectories(others);
}

}  // namespace

struct FileSet::State {
    struct Staged {
        Tag tag = Tag::kReplace;
        std::string finalDos;  // as the journal names it
        std::string partner;   // the temporary file's last component
        Target target;
        std::string tempPath;
        bool dropTrailingEndMark = false;
        std::unique_ptr<DosFile> file;
    };
    struct Patch {
        std::string finalDos;
        std::string finalPath;
        std::uint64_t offset = 0;
        std::vector<std::uint8_t> bytes;
        // The file holds these bytes already: only its date moves on, as the write would
        // move it, and there is nothing to journal or flush.
        bool unchanged = false;
    };

    std::vector<Staged> staged;
    std::vector<Patch> patches;
    std::vector<PendingTask> tasks;
    // SWABDECK.J$$ while files are staged, and what was written to it.
    DosFile intent;
    std::uint64_t intentBytes = 0;
    std::uint32_t intentCrc = 0;

    DosStatus CheckNew(std::string_view finalName, const std::string& finalPath,
                       const std::string& tempPath) const {
        for (const Staged& s : staged)
            if (s.target.path == finalPath || s.tempPath == tempPath || s.tempPath == finalPath ||
                s.target.path == tempPath)
                return DosStatus::Failure(EINVAL, finalName);
        for (const Patch& p : patches)
            if (p.finalPath == finalPath || p.finalPath == tempPath)
                return DosStatus::Failure(EINVAL, finalName);
        if (finalPath == tempPath) return DosStatus::Failure(EINVAL, finalName);
        return DosStatus::Ok();
    }

    // Names the staged file in SWABDECK.J$$ before it is created, so that it cannot be left
    // behind.
    DosStatus RecordIntent(const Staged& s) {
        if (!intent.isOpen()) {
            // A journal left by a crash must be recovered first: its staged files are
            // named only there.
            DosStatus status = CreateJournalTemp(intent);
            if (!status.ok()) return status;
            intentBytes = 0;
            intentCrc = 0;
        }
        std::vector<std::uint8_t> record;
        journal::AddStagedRecord(record, s.finalDos, s.partner);
        return WriteIntent(record);
    }

    DosStatus WriteIntent(const std::vector<std::uint8_t>& bytes) {
        DosStatus status = intent.WriteAll(bytes.data(), bytes.size());
        if (!status.ok()) return status;
        intentCrc = journal::Crc32(intentCrc, bytes.data(), bytes.size());
        intentBytes += bytes.size();
        return DosStatus::Ok();
    }

    DosStatus StageFile(Tag tag, std::string_view finalName, std::string_view tempName,
                        bool dropEndMark, DosFile*& out) {
        out = nullptr;
        if (unit::Unfinished()) return unit::UnfinishedFailure();
        Staged s;
        s.tag = tag;
        // The name the journal will hold, and the one the file is found by, so that
        // recovery finds the very same file.
        s.finalDos = journal::JournalName(finalName);
        s.partner = std::string(journal::LastComponent(tempName));
        s.dropTrailingEndMark = dropEndMark;
        DosStatus status = LocateTarget(s.finalDos, s.target);
        if (!status.ok()) return DosStatus::Failure(status.error(), finalName);
        // Only what recovery would accept is staged: the partner beside the file, of the
        // forms the passes write, and a name that stays on the board.
        if (journal::JournalName(journal::DirectoryPart(tempName)) !=
                journal::JournalName(journal::DirectoryPart(finalName)) ||
            !journal::IsPartnerName(s.finalDos, s.partner))
            return DosStatus::Failure(EINVAL, tempName);
        status = journal::CheckBoardName(s.finalDos);
        if (!status.ok()) return DosStatus::Failure(status.error(), finalName);
        // Beside the file itself, so that the rename never crosses file systems.
        s.tempPath = Beside(s.target.path, s.partner);
        status = CheckNew(finalName, s.target.path, s.tempPath);
        if (!status.ok()) return status;
        s.file = std::make_unique<DosFile>();
        status = RecordIntent(s);
        if (!status.ok()) return status;
        // Named in the journal from here on: a failure below still removes the file.
        staged.push_back(std::move(s));
        Staged& added = staged.back();
        status = DosFile::OpenHost(added.tempPath, tempName, RawOpen::kCreateNew, *added.file);
        if (status.error() == EEXIST) {
            // A stale file of that name (even a link or a FIFO) goes; the new one is ours.
            bool removed = false;
            status = RemoveIfPresent(added.tempPath, tempName, removed);
            if (!status.ok()) return status;
            status = DosFile::OpenHost(added.tempPath, tempName, RawOpen::kCreateNew, *added.file);
        }
        // Bytes of the file it stands for are no more readable here than there (a copy of
        // a private USER.DAT stays private while it is written).
        if (status.ok() && added.target.exists)
            status = added.file->SetMode(added.target.stat.mode);
        if (!status.ok()) return status;
        added.file->StartWriteBackEvery(kWriteBackStep);
        out = added.file.get();
        return DosStatus::Ok();
    }

    // Flushes a staged file and closes it; a replacement takes the old file's mode, owner and
    // group first. An append learns how much of its file stays.
    DosStatus Seal(Staged& s, Step& step, Placed& placed) {
        FileSystem& fs = CurrentFileSystem();
        DosFile& file = *s.file;
        DosStatus status;
        step.tag = s.tag;
        // Bytes for a file that is not there are the whole new file: put in place by a rename,
        // as a replacement is, with no copy and no second flush. (It is created with the same
        // mode and owner either way.)
        if (s.tag == Tag::kAppend && !s.target.exists) step.tag = Tag::kReplace;
        step.finalName = s.finalDos;
        step.partner = s.partner;
        placed.finalPath = s.target.path;
        placed.tempPath = s.tempPath;
        if (s.tag == Tag::kReplace && s.target.exists) {
            // The owner first: a change of owner may clear the set-id bits of the mode.
            if (fs.IsSuperuser()) status = file.SetOwner(s.target.stat.owner, s.target.stat.group);
            if (status.ok()) status = file.SetMode(s.target.stat.mode);
        }
        if (s.tag == Tag::kAppend && s.target.exists) {
            status = KeptLength(s, step.number);
        }
        if (status.ok()) status = file.Sync();
        if (status.ok()) status = file.Close();
        return status;
    }

    DosStatus KeptLength(const Staged& s, std::uint64_t& kept) {
        DosFile file;
        DosStatus status = DosFile::OpenHost(s.target.path, s.finalDos, RawOpen::kRead, file);
        if (status.ok()) status = file.Size(kept);
        if (status.ok() && s.dropTrailingEndMark && kept >= 2) {
            std::uint8_t last = 0;
            std::size_t got = 0;
            status = file.Seek(kept - 1);
            if (status.ok()) status = file.Read(&last, 1, got);
            if (status.ok() && got == 1 && last == kEndOfFileMark) --kept;
        }
        if (status.ok()) status = file.Close();
        return status;
    }

    // Commits a unit of one replaced file without a committed journal. SWABDECK.J$$ names
    // the staged file until the rename is on disk: a crash before the rename leaves it for
    // recovery to remove, and after the rename that name is gone, so whatever a crash leaves
    // is the whole old file or the whole new one, and recovery removes the rest.
    DosStatus PutInPlace(const Step& step, const Placed& placed) {
        FileSystem& fs = CurrentFileSystem();
        DosStatus status = intent.Close();
        if (!status.ok()) {
            DiscardFiles();
            return status;
        }
        if (int error = fs.Rename(placed.tempPath, placed.finalPath)) {
            DiscardFiles();
            return DosStatus::Failure(error, step.finalName);
        }
        // Nothing staged is left to remove.
        staged.clear();
        patches.clear();
        intentBytes = 0;
        intentCrc = 0;
        // SWABDECK.J$$ goes only after the flush: should the rename not reach the disk, the
        // staged file that would come back is still named there. A flush that fails leaves
        // it so, for recovery (and no unit can stage before that).
        if (int error = fs.SyncDirectory(HostDirectoryOf(placed.finalPath)))
            return DosStatus::Failure(error, step.finalName);
        if (int error = fs.Unlink(kJournalTempName); error != 0 && error != ENOENT)
            return DosStatus::Failure(error, kJournalTempName);
        return DosStatus::Ok();
    }

    void DiscardFiles() {
        FileSystem& fs = CurrentFileSystem();
        bool allRemoved = true;
        for (Staged& s : staged) {
            *s.file = DosFile();
            int error = fs.Unlink(s.tempPath);
            if (error != 0 && error != ENOENT) allRemoved = false;
        }
        staged.clear();
        patches.clear();
        if (intent.isOpen() || intentBytes > 0) {
            intent = DosFile();
            // A staged file that would not go is still named there, for recovery.
            if (allRemoved) (void)fs.Unlink(kJournalTempName);
        }
        intentBytes = 0;
        intentCrc = 0;
    }
};

FileSet::FileSet() : state_(std::make_unique<State>()) {}

FileSet::~FileSet() {
    Discard();
}

DosStatus FileSet::Stage(std::string_view finalName, std::string_view tempName, DosFile*& out) {
    return state_->StageFile(Tag::kReplace, finalName, tempName, false, out);
}

DosStatus FileSet::StageAppend(std::string_view finalName, std::string_view tempName,
                               bool dropTrailingEndMark, DosFile*& out) {
    return state_->StageFile(Tag::kAppend, finalName, tempName, dropTrailingEndMark, out);
}

DosStatus FileSet::StagePatch(std::string_view finalName, std::uint64_t offset,
                              std::span<const std::uint8_t> bytes) {
    State& st = *state_;
    if (unit::Unfinished()) return unit::UnfinishedFailure();
    const std::string journalName = journal::JournalName(finalName);
    Target target;
    DosStatus status = LocateTarget(journalName, target);
    if (!status.ok()) return DosStatus::Failure(status.error(), finalName);
    if (!target.exists) return DosStatus::Failure(ENOENT, finalName);
    status = journal::CheckBoardName(journalName);
    if (!status.ok()) return DosStatus::Failure(status.error(), finalName);
    // What recovery accepts: bytes over what the file holds, its end moved on at most by
    // a header.
    if (offset > target.stat.size || bytes.size() > journal::kMaxPatchBytes)
        return DosStatus::Failure(EINVAL, finalName);
    status = st.CheckNew(finalName, target.path, std::string());
    if (!status.ok()) return status;
    bool unchanged = false;
    status = HoldsAlready(target.path, finalName, offset, bytes, unchanged);
    if (!status.ok()) return status;
    st.patches.push_back(
        {journalName, target.path, offset, {bytes.begin(), bytes.end()}, unchanged});
    return DosStatus::Ok();
}

void FileSet::AddPendingTask(PendingTask task) {
    state_->tasks.push_back(std::move(task));
}

const std::vector<PendingTask>& FileSet::pendingTasks() const {
    return state_->tasks;
}

void FileSet::ResolvePendingTasks() {
    state_->tasks.clear();
}

DosStatus FileSet::Commit() {
    State& st = *state_;
    if (unit::Unfinished()) return unit::UnfinishedFailure();

    // 1. Every staged file whole on disk, with the old file's mode and owner. The write-out of
    // all of them starts first, so that the flush of the first one takes the others' along
    // and theirs have little left to wait for.
    for (State::Staged& s : st.staged) {
        if (st.staged.size() < 2) break;
        if (DosStatus status = s.file->StartWriteBack(); !status.ok()) {
            st.DiscardFiles();
            return status;
        }
    }
    Journal j;
    std::vector<std::pair<std::string, std::string>> paths;  // of each step: final, temp
    for (State::Staged& s : st.staged) {
        Step step;
        Placed placed;
        DosStatus status = st.Seal(s, step, placed);
        if (!status.ok()) {
            st.DiscardFiles();
            return status;
        }
        j.steps.push_back(std::move(step));
        paths.emplace_back(std::move(placed.finalPath), std::move(placed.tempPath));
    }
    for (State::Patch& p : st.patches) {
        if (p.unchanged) {
            DosStatus status = MarkRewritten(p.finalPath, p.finalDos);
            if (!status.ok()) {
                st.DiscardFiles();
                return status;
            }
            continue;
        }
        Step step;
        step.tag = Tag::kPatch;
        step.finalName = p.finalDos;
        step.number = p.offset;
        step.bytes = std::move(p.bytes);
        j.steps.push_back(std::move(step));
        paths.emplace_back(p.finalPath, std::string());
    }
    j.tasks = st.tasks;
    // The steps are in place in `j` now, so that each Placed can point at its own.
    std::vector<Placed> placed(j.steps.size());
    for (std::size_t i = 0; i < j.steps.size(); ++i)
        placed[i] = {&j.steps[i], std::move(paths[i].first), std::move(paths[i].second)};

    if (j.steps.empty()) {
        st.DiscardFiles();
        // Nothing to put in place: the journal keeps the tasks, or goes with them.
        if (!j.tasks.empty()) return WriteTasksJournal(j.tasks);
        return CloseJournal(j);
    }

    // One replaced file and nothing else: its rename alone is the whole change.
    if (j.steps.size() == 1 && j.steps[0].tag == Tag::kReplace && j.tasks.empty()) {
        // A journal that is there holds work this unit may be the end of (tasks it
        // resolves): that unit goes through the journal.
        bool journaled = false;
        DosStatus status = Exists(kJournalName, kJournalName, journaled);
        if (!status.ok()) {
            st.DiscardFiles();
            return status;
        }
        if (!journaled) return st.PutInPlace(j.steps[0], placed[0]);
    }

    // 2. The journal, flushed and renamed: from here on the unit counts.
    std::vector<std::uint8_t> bytes;
    for (const Step& step : j.steps) journal::AddStepRecord(bytes, step);
    for (const PendingTask& task : j.tasks) journal::AddTaskRecord(bytes, task);
    DosStatus status;
    if (!st.intent.isOpen())  // only patches: nothing was staged under a temporary name
        status = CreateJournalTemp(st.intent);
    std::uint32_t crc = journal::Crc32(st.intentCrc, bytes.data(), bytes.size());
    journal::AddCommitRecord(bytes, st.intentBytes + bytes.size(), crc);
    if (status.ok() && st.intentBytes + bytes.size() > journal::kMaxJournalBytes)
        status = DosStatus::Failure(EFBIG, kJournalName);  // recovery would refuse it
    if (status.ok()) status = st.WriteIntent(bytes);
    if (status.ok()) status = st.intent.Sync();
    if (status.ok()) status = st.intent.Close();
    if (status.ok()) status = SyncStagedDirectories(placed);
    if (!status.ok()) {
        st.DiscardFiles();
        return status;
    }
    FileSystem& fs = CurrentFileSystem();
    if (int error = fs.Rename(kJournalTempName, kJournalName)) {
        st.DiscardFiles();
        return DosStatus::Failure(error, kJournalName);
    }
    // The staged files now belong to the journal.
    st.staged.clear();
    st.patches.clear();
    st.intentBytes = 0;
    st.intentCrc = 0;
    status = DosStatus::Ok();
    if (int error = fs.SyncDirectory(".")) status = DosStatus::Failure(error, kJournalName);

    // 3. The steps, the directory flushes, and the end of the journal.
    std::vector<std::string> finished;
    if (status.ok()) status = FinishUnit(j, placed, finished, true);
    if (!status.ok()) unit::SetUnfinished(true);
    return status;
}

void FileSet::Discard() {
    state_->DiscardFiles();
}

}  // namespace pellmere::platform
