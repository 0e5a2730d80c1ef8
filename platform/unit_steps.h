// SPDX-License-Identifier: MIT
// The steps a unit of replacement shares between its commit and its recovery: finding the
// file a name leads to, doing a committed journal's steps and ending the journal. Internal
// to the unit of replacement (file_set.cpp, recovery.cpp); nothing else includes it.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.h"
#include "platform/journal.h"
#include "platform/status.h"
#include "platform/vfs.h"

namespace pellmere::platform::unit {

// The host path of `leaf` in the directory of `finalPath`.
std::string Beside(const std::string& finalPath, std::string_view leaf);

// A commit that failed after its journal counted: nothing may stage until recovery has
// finished that unit, or a new temporary file could be taken for one of its steps.
bool Unfinished();
void SetUnfinished(bool unfinished);
// The failure of a staging or commit refused while a unit is unfinished.
DosStatus UnfinishedFailure();

// Where the file a DOS name finally leads to lies, and what it is.
struct Target {
    std::string path;  // host path of the file itself (through any link)
    bool exists = false;
    RawStat stat;
};

// Finds the file `dosName` leads to. Refused: a link that leads nowhere, a directory, what is
// not a regular file, and a read-only file; a file that is not there is no failure.
// With `replaceable` false (a staged file to be removed, never put in place), what is there
// is only located, not judged.
DosStatus LocateTarget(std::string_view dosName, Target& out, bool replaceable = true);

// Unlinks `hostPath`; one that is not there is no failure (`removed` false).
DosStatus RemoveIfPresent(const std::string& hostPath, std::string_view name, bool& removed);
DosStatus Exists(const std::string& hostPath, std::string_view name, bool& exists);

// A step with the host paths its names lead to, found as the passes find them.
struct Placed {
    const journal::Step* step = nullptr;
    std::string finalPath;  // the file itself (through a link, the file it points at)
    std::string tempPath;   // its temporary partner, beside it (none for a patch)
};

// The DOS name of a step's temporary partner, for messages.
std::string PartnerDosName(const journal::Step& step);

// Creates SWABDECK.J$$ for the journal of a unit. One that exists already was left by a
// crash and stays for recovery; one this call created but could not open to the end (the
// look at what was opened failed) is removed again, since nothing names it.
DosStatus CreateJournalTemp(DosFile& out);

// A committed journal that holds nothing but `tasks`, written whole as a new SWABDECK.J$$,
// flushed, renamed to SWABDECK.JNL, and the board's directory flushed.
DosStatus WriteTasksJournal(const std::vector<PendingTask>& tasks);

// Ends a journal whose steps are all done: it goes, or keeps only the pending tasks.
DosStatus CloseJournal(const journal::Journal& j);

// Flushes each of `directories` once. One directory may come under two spellings (the
// board's files that exist have their real, absolute path; a new one keeps the relative name
// it was given), so when there are several they are told apart by what they are.
DosStatus SyncDirectories(const std::set<std::string>& directories);

// Does every step of a committed journal that is not done yet, flushes what it changed, and
// ends the journal. `placed` holds the steps of `j` with their files. `finished` gets the
// DOS names of the steps done now. `fresh`: the commit that wrote the journal does its
// steps, so every staged file is still there to be put in place and there is nothing to
// look for.
DosStatus FinishUnit(const journal::Journal& j, const std::vector<Placed>& placed,
                     std::vector<std::string>& finished, bool fresh);

}  // namespace pellmere::platform::unit
