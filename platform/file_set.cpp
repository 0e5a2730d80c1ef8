// The unit of replacement: staged files, the journal that makes a set of them one change, and
// its recovery after a crash.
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
//
// The journal lies in a directory that others may write, so recovery trusts nothing in it:
// every name is checked and resolved again as the passes resolve it, every offset and length
// measured against the file it concerns, and all of it before the first change. A journal
// that does not hold what a run writes changes nothing and is reported.
#include "platform/file_set.h"

#include <errno.h>

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "platform/journal.h"
#include "platform/vfs.h"

namespace pellmere::platform {
namespace {

using journal::Journal;
using journal::Step;
using journal::Tag;

constexpr std::size_t kCopyBlock = 1 << 16;
// A staged file is flushed at the commit: while the pass still writes it, every this many
// bytes, its write-out is started and a flush on the helper thread asked for, so that the
// flush at the commit has little left to wait for.
constexpr std::uint64_t kWriteBackStep = 1 << 20;
constexpr std::uint8_t kEndOfFileMark = 0x1A;

std::string ParentOf(const std::string& path) {
    std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// A commit that failed after its journal counted: nothing may stage until recovery has
// finished that unit, or a new temporary file could be taken for one of its steps.
bool unfinishedUnit = false;

DosStatus Unfinished() {
    return DosStatus::Failure(EEXIST, kJournalName);
}

// Where the file a DOS name finally leads to lies, and what it is.
struct Target {
    std::string path;  // host path of the file itself (through any link)
    bool exists = false;
    RawStat stat;
};

DosStatus LocateTarget(std::string_view dosName, Target& out) {
    out = Target{};
    HostPath host;
    DosStatus status = ResolveDosName(dosName, host);
    if (!status.ok()) return status;
    FileSystem& fs = CurrentFileSystem();
    out.path = host.path;
    if (!host.exists) return DosStatus::Ok();
    if (int error = fs.Stat(host.path, out.stat)) return DosStatus::Failure(error, dosName);
    // A link that leads nowhere: there is no file to replace, and replacing the link would
    // lose it.
    if (!out.stat.exists) return DosStatus::Failure(ENOENT, dosName);
    if (out.stat.isDirectory) return DosStatus::Failure(EISDIR, dosName);
    if (!out.stat.isRegular) return DosStatus::Failure(kNotRegularFile, dosName);
    if (IsReadOnlyMode(out.stat.mode)) return DosStatus::Failure(EACCES, dosName);
    // A link the resolution judged has given the real path of its file; it is not looked
    // up again, or a link changed since would be followed unjudged. Any other name is made
    // absolute through its directory, so that two names of one file are one path.
    if (!host.followedLink) {
        const std::string leaf = host.path.substr(host.path.find_last_of('/') + 1);
        std::string directory;
        if (int error = fs.RealPath(ParentOf(host.path), directory))
            return DosStatus::Failure(error, dosName);
        out.path = directory.empty() || directory.back() == '/' ? directory + leaf
                                                                : directory + "/" + leaf;
    }
    out.exists = true;
    return DosStatus::Ok();
}

DosStatus RemoveIfPresent(const std::string& hostPath, std::string_view name, bool& removed) {
    removed = false;
    int error = CurrentFileSystem().Unlink(hostPath);
    if (error == ENOENT) return DosStatus::Ok();
    if (error != 0) return DosStatus::Failure(error, name);
    removed = true;
    return DosStatus::Ok();
}

DosStatus Exists(const std::string& hostPath, std::string_view name, bool& exists) {
    RawStat st;
    if (int error = CurrentFileSystem().Stat(hostPath, st)) return DosStatus::Failure(error, name);
    exists = st.exists;
    return DosStatus::Ok();
}

// A step with the host paths its names lead to, found as the passes find them.
struct Placed {
    const Step* step = nullptr;
    std::string finalPath;  // the file itself (through a link, the file it points at)
    std::string tempPath;   // its temporary partner, beside it (none for a patch)
};

// The host path of `leaf` in the directory of `finalPath`.
std::string Beside(const std::string& finalPath, std::string_view leaf) {
    std::string directory = ParentOf(finalPath);
    if (directory == ".") return std::string(leaf);
    if (directory == "/") return "/" + std::string(leaf);
    return directory + "/" + std::string(leaf);
}

// The DOS name of a step's temporary partner, for messages.
std::string PartnerDosName(const Step& step) {
    return std::string(journal::DirectoryPart(step.finalName)) + step.partner;
}

// Checks one step (or staged file) of a journal found on disk and finds its files; nothing
// is changed. Refused: a name outside the board or not of the forms a pass writes, and an
// append or a patch that reaches past what its file holds.
DosStatus PlaceFoundStep(const Step& step, Placed& out) {
    out = Placed{};
    out.step = &step;
    DosStatus status = journal::CheckBoardName(step.finalName);
    if (!status.ok()) return status;
    if (step.tag != Tag::kPatch && !journal::IsPartnerName(step.finalName, step.partner))
        return DosStatus::Failure(kBadJournal, PartnerDosName(step));
    Target target;
    status = LocateTarget(step.finalName, target);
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

// Creates SWABDECK.J$$ for the journal of a unit. One that exists already was left by a
// crash and stays for recovery; one this call created but could not open to the end (the
// look at what was opened failed) is removed again, since nothing names it.
DosStatus CreateJournalTemp(DosFile& out) {
    DosStatus status =
        DosFile::OpenHost(kJournalTempName, kJournalTempName, RawOpen::kCreateNew, out);
    if (!status.ok() && status.error() != EEXIST)
        (void)CurrentFileSystem().Unlink(kJournalTempName);
    return status;
}

// Writes `bytes` as the whole of a new SWABDECK.J$$, flushes it and renames it to
// SWABDECK.JNL, then flushes the board's directory.
DosStatus WriteJournalFile(const std::vector<std::uint8_t>& bytes) {
    FileSystem& fs = CurrentFileSystem();
    if (int error = fs.Unlink(kJournalTempName); error != 0 && error != ENOENT)
        return DosStatus::Failure(error, kJournalTempName);
    DosFile file;
    DosStatus status =
        DosFile::OpenHost(kJournalTempName, kJournalTempName, RawOpen::kCreateNew, file);
    if (status.ok()) status = file.WriteAll(bytes.data(), bytes.size());
    if (status.ok()) status = file.Sync();
    if (status.ok()) status = file.Close();
    if (!status.ok()) {
        file = DosFile();
        (void)fs.Unlink(kJournalTempName);
        return status;
    }
    if (int error = fs.Rename(kJournalTempName, kJournalName)) {
        (void)fs.Unlink(kJournalTempName);
        return DosStatus::Failure(error, kJournalName);
    }
    if (int error = fs.SyncDirectory(".")) return DosStatus::Failure(error, kJournalName);
    return DosStatus::Ok();
}

// A committed journal that holds nothing but `tasks`.
DosStatus WriteTasksJournal(const std::vector<PendingTask>& tasks) {
    std::vector<std::uint8_t> bytes;
    for (const PendingTask& task : tasks) journal::AddTaskRecord(bytes, task);
    journal::AddCommitRecord(bytes, bytes.size(), journal::Crc32(0, bytes.data(), bytes.size()));
    return WriteJournalFile(bytes);
}

// Ends a journal whose steps are all done: it goes, or keeps only the pending tasks.
DosStatus CloseJournal(const Journal& j) {
    if (j.tasks.empty()) {
        if (int error = CurrentFileSystem().Unlink(kJournalName); error != 0 && error != ENOENT)
            return DosStatus::Failure(error, kJournalName);
        return DosStatus::Ok();
    }
    if (j.steps.empty()) return DosStatus::Ok();  // it holds the tasks already
    return WriteTasksJournal(j.tasks);
}

// Appends the collected bytes of `p` to its file, which keeps its first `number` bytes.
DosStatus ApplyAppend(const Placed& p) {
    const Step& step = *p.step;
    DosFile from;
    DosStatus status = DosFile::OpenHost(p.tempPath, PartnerDosName(step), RawOpen::kRead, from);
    if (!status.ok()) return status;
    DosFile to;
    status = DosFile::OpenHost(p.finalPath, step.finalName, RawOpen::kReadWriteCreate, to);
    if (status.ok()) status = to.Truncate(step.number);
    if (status.ok()) status = to.Seek(step.number);
    std::vector<std::uint8_t> block(kCopyBlock);
    while (status.ok()) {
        std::size_t got = 0;
        status = from.Read(block.data(), block.size(), got);
        if (status.ok() && got > 0) status = to.WriteAll(block.data(), got);
        if (got < block.size()) break;
    }
    if (status.ok()) status = to.Sync();
    if (status.ok()) status = to.Close();
    if (status.ok()) status = from.Close();
    return status;
}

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

DosStatus ApplyPatch(const Placed& p) {
    const Step& step = *p.step;
    DosFile file;
    DosStatus status = DosFile::OpenHost(p.finalPath, step.finalName, RawOpen::kReadWrite, file);
    if (status.ok()) status = file.Seek(step.number);
    if (status.ok()) status = file.WriteAll(step.bytes.data(), step.bytes.size());
    if (status.ok()) status = file.Sync();
    if (status.ok()) status = file.Close();
    return status;
}

// Flushes each of `directories` once. One directory may come under two spellings (the
// board's files that exist have their real, absolute path; a new one keeps the relative name
// it was given), so when there are several they are told apart by what they are.
DosStatus SyncDirectories(const std::set<std::string>& directories) {
    FileSystem& fs = CurrentFileSystem();
    std::set<std::pair<std::uint64_t, std::uint64_t>> synced;
    for (const std::string& directory : directories) {
        if (directories.size() > 1) {
            RawStat st;
            if (int error = fs.Stat(directory, st)) return DosStatus::Failure(error, directory);
            if (st.exists && !synced.insert({st.device, st.inode}).second) continue;
        }
        if (int error = fs.SyncDirectory(directory)) return DosStatus::Failure(error, directory);
    }
    return DosStatus::Ok();
}

// Flushes the directories of the staged files but the journal's own. Their names must be
// on disk before the journal that names them counts: recovery takes a staged file that is
// gone for one already put in place. Those beside the journal are flushed with its rename.
DosStatus SyncStagedDirectories(const std::vector<Placed>& placed) {
    FileSystem& fs = CurrentFileSystem();
    std::set<std::string> directories;
    for (const Placed& p : placed)
        if (!p.tempPath.empty()) directories.insert(ParentOf(p.tempPath));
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
    return SyncDirectories(others);
}

// Does every step of a committed journal that is not done yet, flushes what it changed, and
// ends the journal. `placed` holds the steps of `j` with their files. `finished` gets the
// DOS names of the steps done now. `fresh`: the commit that wrote the journal does its
// steps, so every staged file is still there to be put in place and there is nothing to
// look for.
DosStatus FinishUnit(const Journal& j, const std::vector<Placed>& placed,
                     std::vector<std::string>& finished, bool fresh) {
    FileSystem& fs = CurrentFileSystem();
    std::set<std::string> directories;
    for (const Placed& p : placed) {
        const Step& step = *p.step;
        if (step.tag == Tag::kPatch) {
            DosStatus status = ApplyPatch(p);
            if (!status.ok()) return status;
            finished.push_back(step.finalName);
            continue;
        }
        bool pending = fresh;
        if (!fresh) {
            DosStatus status = Exists(p.tempPath, PartnerDosName(step), pending);
            if (!status.ok()) return status;
        }
        directories.insert(ParentOf(p.finalPath));
        if (!pending) continue;  // done before: the temporary file goes only once it is
        if (step.tag == Tag::kReplace) {
            if (int error = fs.Rename(p.tempPath, p.finalPath))
                return DosStatus::Failure(error, step.finalName);
        } else {
            DosStatus status = ApplyAppend(p);
            if (!status.ok()) return status;
        }
        finished.push_back(step.finalName);
    }
    if (DosStatus status = SyncDirectories(directories); !status.ok()) return status;
    // The collected bytes are kept until every step is on disk: their absence says the
    // append is done.
    for (const Placed& p : placed) {
        if (p.step->tag != Tag::kAppend) continue;
        bool removed = false;
        DosStatus status = RemoveIfPresent(p.tempPath, PartnerDosName(*p.step), removed);
        if (!status.ok()) return status;
    }
    return CloseJournal(j);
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
    for (const Step& step : out.j.staged) {
        Placed p;
        status = PlaceFoundStep(step, p);
        if (!status.ok()) return status;
        out.staged.push_back(std::move(p));
    }
    if (!mustCommit) return DosStatus::Ok();  // never committed: its steps will not be done
    for (const Step& step : out.j.steps) {
        Placed p;
        status = PlaceFoundStep(step, p);
        if (!status.ok()) return status;
        out.steps.push_back(std::move(p));
    }
    status = CheckDistinct(out.steps);
    if (status.ok()) status = CheckTasks(out.j.tasks);
    return status;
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

    bool dryRun = false;
    std::vector<Staged> staged;
    std::vector<Patch> patches;
    std::vector<PendingTask> tasks;
    // SWABDECK.J$$ while files are staged, and what was written to it.
    DosFile intent;
    std::uint64_t intentBytes = 0;
    std::uint32_t intentCrc = 0;
    std::uint64_t stagedBytes = 0;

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
        if (unfinishedUnit && !dryRun) return Unfinished();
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
        if (dryRun) {
            status = DosFile::OpenHost("/dev/null", tempName, RawOpen::kReadWrite, *s.file, true);
            if (!status.ok()) return status;
        } else {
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
                status =
                    DosFile::OpenHost(added.tempPath, tempName, RawOpen::kCreateNew, *added.file);
            }
            if (!status.ok()) return status;
            added.file->StartWriteBackEvery(kWriteBackStep);
            out = added.file.get();
            return DosStatus::Ok();
        }
        out = s.file.get();
        staged.push_back(std::move(s));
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
        std::uint64_t size = 0;
        if (status.ok()) status = file.Size(size);
        if (status.ok()) status = file.Sync();
        if (status.ok()) status = file.Close();
        stagedBytes += size;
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
        if (int error = fs.SyncDirectory(ParentOf(placed.finalPath)))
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
            if (dryRun) continue;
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

FileSet::FileSet(bool dryRun) : state_(std::make_unique<State>()) {
    state_->dryRun = dryRun;
}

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
    if (unfinishedUnit && !st.dryRun) return Unfinished();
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
    if (!st.dryRun) {
        status = HoldsAlready(target.path, finalName, offset, bytes, unchanged);
        if (!status.ok()) return status;
    }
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
    st.stagedBytes = 0;
    if (st.dryRun) {
        for (State::Staged& s : st.staged) st.stagedBytes += s.file->Tell();
        for (const State::Patch& p : st.patches) st.stagedBytes += p.bytes.size();
        st.DiscardFiles();
        return DosStatus::Ok();
    }
    if (unfinishedUnit) return Unfinished();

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
        st.stagedBytes += step.bytes.size();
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
    if (!status.ok()) unfinishedUnit = true;
    return status;
}

void FileSet::Discard() {
    state_->DiscardFiles();
}

std::uint64_t FileSet::stagedBytes() const {
    return state_->stagedBytes;
}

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
    unfinishedUnit = false;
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
                for (char& c : entry)
                    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
                listing->second.insert(std::move(entry));
            }
        }
        std::string leaf(journal::LastComponent(name));
        for (char& c : leaf)
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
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
        directories.insert(ParentOf(host.path));
    }
    return SyncDirectories(directories);
}

}  // namespace pellmere::platform
