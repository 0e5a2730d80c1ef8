// SPDX-License-Identifier: MIT
// The steps of a unit of replacement that its commit and its recovery share: where a name
// leads, doing a committed journal's steps, and ending the journal.
#include "platform/unit_steps.h"

#include <errno.h>

#include <utility>

namespace pellmere::platform::unit {

using journal::Journal;
using journal::Step;
using journal::Tag;

namespace {

constexpr std::size_t kCopyBlock = 1 << 16;

bool unfinishedUnit = false;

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

// Appends the collected bytes of `p` to its file, which keeps the first bytes its step says.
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

}  // namespace

bool Unfinished() {
    return unfinishedUnit;
}

void SetUnfinished(bool unfinished) {
    unfinishedUnit = unfinished;
}

DosStatus UnfinishedFailure() {
    return DosStatus::Failure(EEXIST, kJournalName);
}

DosStatus LocateTarget(std::string_view dosName, Target& out, bool replaceable) {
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
    if (replaceable) {
        if (!out.stat.exists) return DosStatus::Failure(ENOENT, dosName);
        if (out.stat.isDirectory) return DosStatus::Failure(EISDIR, dosName);
        if (!out.stat.isRegular) return DosStatus::Failure(kNotRegularFile, dosName);
        if (IsReadOnlyMode(out.stat.mode)) return DosStatus::Failure(EACCES, dosName);
    }
    // A link the resolution judged has given the real path of its file; it is not looked
    // up again, or a link changed since would be followed unjudged. Any other name is made
    // absolute through its directory, so that two names of one file are one path.
    if (!host.followedLink) {
        const std::string leaf = host.path.substr(host.path.find_last_of('/') + 1);
        std::string directory;
        if (int error = fs.RealPath(HostDirectoryOf(host.path), directory))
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

std::string Beside(const std::string& finalPath, std::string_view leaf) {
    std::string directory = HostDirectoryOf(finalPath);
    if (directory == ".") return std::string(leaf);
    if (directory == "/") return "/" + std::string(leaf);
    return directory + "/" + std::string(leaf);
}

// The DOS name of a step's temporary partner, for messages.
std::string PartnerDosName(const Step& step) {
    return std::string(journal::DirectoryPart(step.finalName)) + step.partner;
}

DosStatus CreateJournalTemp(DosFile& out) {
    DosStatus status =
        DosFile::OpenHost(kJournalTempName, kJournalTempName, RawOpen::kCreateNew, out);
    if (!status.ok() && status.error() != EEXIST)
        (void)CurrentFileSystem().Unlink(kJournalTempName);
    return status;
}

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
        directories.insert(HostDirectoryOf(p.finalPath));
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

}  // namespace pellmere::platform::unit
