// One unit of replacement: the files a pass rewrites are staged under temporary names,
// flushed, and put in place together through a journal in the board's home directory, so
// that after a crash, a power cut or a failed call each of them is the whole old file or
// the whole new one, and a unit of several files is never torn.
//
// The life of a unit:
//   FileSet unit;                                         // nothing on disk yet
//   unit.Stage("REGISTER.DAT", "REGISTER.$$$", data);    // new files, written by the pass
//   unit.StageAppend("APPROVED.DAT", "APPROVED.A$$", ...) // bytes to append, once
//   unit.StagePatch("MSG3.DAT", 0, header);               // bytes to write in place
//   unit.Commit();                                        // flush, journal, put in place
// A unit destroyed (or Discard()ed) before Commit leaves nothing behind but the old files.
// After a crash, RecoverPendingUnit finishes a unit whose journal was committed, or removes
// the staged files of one that was not. Nothing outside this layer knows how the journal
// looks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.h"
#include "platform/status.h"

namespace pellmere::platform {

// The journal of a unit being committed, in the board's home directory (the current
// directory of the run); while it exists a unit is unfinished.
inline constexpr char kJournalName[] = "SWABDECK.JNL";
// The journal while it is written, before it counts.
inline constexpr char kJournalTempName[] = "SWABDECK.J$$";

// Work a unit leaves for a later commit of the same run, or for recovery: a kind (which
// the code that finishes it recognises) and its data, kept in the journal from the first
// Commit after it was added until a Commit that resolves it. The message purge uses it
// for the last-read renumbering of the areas it has committed, done once for all areas.
struct PendingTask {
    std::string kind;
    std::vector<std::uint8_t> data;
};

class FileSet {
  public:
    // dryRun: every staged file discards what is written to it (it can still be sought and
    // its size is counted) and Commit changes nothing on disk.
    explicit FileSet(bool dryRun = false);
    ~FileSet();  // an uncommitted unit: its staged files are closed and removed
    FileSet(const FileSet&) = delete;
    FileSet& operator=(const FileSet&) = delete;

    // Creates (or empties) `tempName`, which takes the place of `finalName` at Commit; the
    // pass writes it through `out`, which stays valid until Commit or Discard (its write-out
    // to the disk starts while it is written, so the commit's flush waits less). `tempName`
    // stands beside the file `finalName` finally leads to (through a symbolic link, the
    // file it points at). Refused, with the old file untouched: a `finalName` that is
    // read-only or not a regular file, and any stat, listing or open that fails for a
    // reason other than "does not exist".
    [[nodiscard]] DosStatus Stage(std::string_view finalName, std::string_view tempName,
                                  DosFile*& out);

    // Bytes to append to `finalName` (created when missing) at Commit, exactly once
    // whatever happens: they are collected in `tempName` through `out`. With
    // `dropTrailingEndMark`, a last byte 0x1A of a file of at least two bytes is cut
    // off before the bytes are appended.
    [[nodiscard]] DosStatus StageAppend(std::string_view finalName, std::string_view tempName,
                                        bool dropTrailingEndMark, DosFile*& out);

    // `bytes` written over `finalName` at `offset` at Commit; the file is not replaced.
    // When the file holds these bytes already, Commit only moves its date on, as the write
    // would have moved it, and journals and flushes nothing for it.
    [[nodiscard]] DosStatus StagePatch(std::string_view finalName, std::uint64_t offset,
                                       std::span<const std::uint8_t> bytes);

    // Work kept in the journal from the next Commit on (see PendingTask).
    void AddPendingTask(PendingTask task);
    const std::vector<PendingTask>& pendingTasks() const;
    // The pending tasks are finished by what is staged now: the next Commit drops them.
    void ResolvePendingTasks();

    // Flushes every staged file, writes and flushes the journal naming every step, puts
    // the staged files in place (each keeps the old file's mode, and its owner and group
    // when run as root), appends and patches, flushes the directories, and then removes
    // the journal, or leaves it holding only the pending tasks. A failure before the
    // journal counts leaves every old file as it was and removes the staged files; a
    // failure after it leaves the journal for RecoverPendingUnit. A unit of one replaced
    // file and nothing else (no append, no patch that changes bytes, no pending tasks, no
    // journal left by an earlier commit) needs no journal: the file is flushed, renamed
    // into place and its directory flushed. The set can stage and commit again afterwards
    // (the pending tasks carry on).
    [[nodiscard]] DosStatus Commit();

    // Closes and removes what is staged and not committed.
    void Discard();

    // Bytes written to the staged files of the last Commit (what a dry run would write).
    std::uint64_t stagedBytes() const;

  private:
    struct State;
    std::unique_ptr<State> state_;
};

// What recovery found and did, for the console.
struct RecoveryReport {
    bool journalFound = false;              // a committed unit was finished
    std::vector<std::string> finished;      // the DOS names put in place, appended or patched
    std::vector<std::string> removed;       // an uncommitted unit's staged files and journal
    std::vector<PendingTask> pendingTasks;  // left for the caller to finish
};

// Finishes the unit that the journal in the current directory names, or removes the
// staged files of one that was not committed. Never applies a step twice; may itself be
// interrupted at any point and run again. The tasks the journal still holds are handed
// back in `report.pendingTasks`: the caller finishes them with a new FileSet that
// resolves them and commits.
[[nodiscard]] DosStatus RecoverPendingUnit(RecoveryReport& report);

// One maintenance run at a time per board: an advisory lock on the board's home
// directory that dies with its process (a crash leaves no stale lock).
class BoardLock {
  public:
    BoardLock() = default;
    ~BoardLock();
    BoardLock(const BoardLock&) = delete;
    BoardLock& operator=(const BoardLock&) = delete;
    // Fails with EWOULDBLOCK when another run holds the lock.
    [[nodiscard]] DosStatus Acquire();

  private:
    int handle_ = -1;
};

}  // namespace pellmere::platform
