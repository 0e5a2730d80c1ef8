// SPDX-License-Identifier: MIT
// One unit of replacement: the files a pass rewrites are staged under temporary names,
// flushed, and put in place together through a journal in the board's home directory, so
// that after a crash, a power cut or a failed call each of them is the whole old file or
// the whole new one, and a unit of several files is never torn.
//
// The life of a unit:
//   FileSet unit;                                           // nothing on disk yet
//   DosFile* file = nullptr;
//   unit.Stage("REGISTER.DAT", "REGISTER.$$$", file);       // a new file, the pass writes it
//   unit.StageAppend("APPROVED.DAT", "APPROVED.A$$", false, file)  // bytes to append, once
//   unit.StagePatch("MSG3.DAT", 0, header);                 // bytes to write in place
//   unit.Commit();                                          // flush, journal, put in place
// A unit destroyed (or Discard()ed) before Commit leaves nothing behind but the old files.
// After a crash, RecoverPendingUnit finishes a unit whose journal was committed, or removes
// the staged files of one that was not. Nothing outside this layer knows how the journal
// looks (platform/journal.h). The journal names files only by the DOS names the passes give
// (relative to the board's home or on a mapped drive) and their temporary partners, which
// are the final name's stem with the extension "$$$", "I$$", "D$$" or "A$$", in the same
// directory; Stage refuses any other partner.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.h"
#include "platform/journal.h"
#include "platform/status.h"

namespace pellmere::platform {

class FileSet {
  public:
    FileSet();
    ~FileSet();  // an uncommitted unit: its staged files are closed and removed
    FileSet(const FileSet&) = delete;
    FileSet& operator=(const FileSet&) = delete;

    // Creates `tempName` (a stale file of that name goes first), which takes the place of
    // `finalName` at Commit; the pass writes it through `out`, which stays valid until
    // Commit or Discard (its write-out to the disk starts while it is written, so the
    // commit's flush waits less). `tempName`
    // stands beside the file `finalName` finally leads to (through a symbolic link, the
    // file it points at). Refused, with the old file untouched: a `finalName` that is
    // read-only or not a regular file, and any stat, listing or open that fails for a
    // reason other than "does not exist"; a `tempName` that is not the final name's stem
    // with a temporary extension in the same directory (EINVAL), and a name that recovery
    // would refuse (a rooted name where drive C is not mapped: kOutsideBoard). A ".." in
    // `finalName` is taken away as DOS does, at the root of its drive or of the home.
    [[nodiscard]] DosStatus Stage(std::string_view finalName, std::string_view tempName,
                                  DosFile*& out);

    // Bytes to append to `finalName` (created when missing) at Commit, exactly once
    // whatever happens: they are collected in `tempName` through `out`. With
    // `dropTrailingEndMark`, a last byte 0x1A of a file of at least two bytes is cut
    // off before the bytes are appended.
    [[nodiscard]] DosStatus StageAppend(std::string_view finalName, std::string_view tempName,
                                        bool dropTrailingEndMark, DosFile*& out);

    // `bytes` written over `finalName` at `offset` at Commit; the file is not replaced. The
    // bytes start within the file and are at most a header long (EINVAL otherwise), as
    // recovery requires of a patch.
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

  private:
    struct State;
    std::unique_ptr<State> state_;
};

// What recovery found and did, for the console.
struct RecoveryReport {
    bool journalFound = false;          // a committed unit was finished
    std::vector<std::string> finished;  // the DOS names put in place, appended or patched
    std::vector<std::string> removed;   // DOS names: an uncommitted unit's staged files, journal
    std::vector<PendingTask> pendingTasks;  // left for the caller to finish
};

// Finishes the unit that the journal in the current directory names, or removes the
// staged files of one that was not committed. Never applies a step twice; may itself be
// interrupted at any point and run again. The tasks the journal still holds are handed
// back in `report.pendingTasks`: the caller finishes them with a new FileSet that
// resolves them and commits.
// Nothing in the journals is trusted: each name is checked and resolved as the passes
// resolve it, and an append or patch must lie within its file. Before anything changes it
// fails, leaving every file as it is, on a journal larger than any unit writes or a
// SWABDECK.JNL that does not read whole to its end (kBadJournal, named SWABDECK.JNL), and
// on a step that does not fit (the step's name, with kOutsideBoard, kDriveNotMapped,
// kBadJournal or the resolution's own error), or on a task that appears twice.
[[nodiscard]] DosStatus RecoverPendingUnit(RecoveryReport& report);

// Removes those of `tempNames` (DOS names of temporary files the passes stage) that are
// there, after RecoverPendingUnit has dealt with every file a journal names: what a power
// cut may leave when the journal that named them was lost. A name that would lead off the
// board, or that is no temporary name, is not looked at; only a regular file (or a link,
// never what it leads to) is removed. `removed` gets the names removed.
[[nodiscard]] DosStatus RemoveLeftovers(const std::vector<std::string>& tempNames,
                                        std::vector<std::string>& removed);

// The file in the board's home directory that the board lock is taken on. It is created
// by the first run and never removed (a removal would race with a run opening it).
inline constexpr char kLockName[] = "SWABDECK.LCK";

// One maintenance run at a time per board: a record lock on SWABDECK.LCK that dies with its
// process (a crash leaves no stale lock). Only a user who may write the board's directory
// can create the file, and only one who may write the file can take the lock for writing,
// so no other user can stop a run.
class BoardLock {
  public:
    BoardLock() = default;
    ~BoardLock();
    BoardLock(const BoardLock&) = delete;
    BoardLock& operator=(const BoardLock&) = delete;
    // The lock of a run that changes the board: SWABDECK.LCK is created when missing and
    // locked for writing. Fails with EWOULDBLOCK when another run holds the lock (`holder()`
    // then gives its process id where the system can tell, else 0).
    [[nodiscard]] DosStatus Acquire();
    // The lock of a look that writes nothing: SWABDECK.LCK, opened for reading, locked for
    // reading, so that it waits for no other look but fails (EWOULDBLOCK) while a run that
    // changes the board holds it. No SWABDECK.LCK means no run has ever locked this board,
    // and none holds it: nothing is taken and nothing created.
    [[nodiscard]] DosStatus AcquireForReading();
    long holder() const { return holder_; }

  private:
    DosStatus Take(bool forWriting);
    int handle_ = -1;
    long holder_ = 0;
    FileSystem* fs_ = nullptr;
};

}  // namespace pellmere::platform
