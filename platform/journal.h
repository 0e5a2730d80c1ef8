// SPDX-License-Identifier: MIT
// The journal of a unit of replacement on disk: its records, their CRC, the reading of a
// journal file and the rules every name in it must keep. Only the unit of replacement and
// its recovery use it; nothing above the platform layer knows how a journal looks.
//
// The journal is a sequence of records, each framed as
//   OFFSET SIZE FIELD    MEANING
//        0    1 tag      what the record says (see Tag)
//        1    4 length   bytes of payload, little-endian
//        5    n payload  fields: strings as a 4-byte length and the bytes, numbers as 8 bytes
//      5+n    4 crc      CRC-32 of tag, length and payload
// A journal names files only by the DOS names the passes gave (relative to the board's home,
// or on a mapped drive) and their temporary partners by the last component alone, which lies
// in the directory of the file it stands in for. Recovery resolves every name itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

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
// The first byte of `data` says what the task works on (the message purge: the area): a
// journal with two tasks of one kind for the same thing was not written by a run, and
// recovery refuses it rather than do the work twice.
struct PendingTask {
    std::string kind;
    std::vector<std::uint8_t> data;
};

}  // namespace pellmere::platform

namespace pellmere::platform::journal {

enum class Tag : std::uint8_t {
    kStaged = 'S',   // a temporary file that may exist: final name, partner
    kReplace = 'R',  // final name, partner
    kAppend = 'A',   // final name, partner, length the file keeps
    kPatch = 'P',    // final name, offset, bytes
    kTask = 'T',     // kind, data
    kCommit = 'C',   // bytes before this record, CRC-32 of them
};

// The largest journal a unit can write: every message area's two files and its header patch,
// USER.DAT, SETUP.DAT and the registration and file-list files, with names of the longest
// message path, and the last-read renumbering of 64 areas (about 4 KB each). A file larger
// than this was not written by a run and is not read.
inline constexpr std::uint64_t kMaxJournalBytes = 4u << 20;
// The largest patch a unit writes in place (the passes patch a 128-byte header).
inline constexpr std::size_t kMaxPatchBytes = 4096;
// The longest name a step may hold: the message path and the area file's name.
inline constexpr std::size_t kMaxNameBytes = 1024;

// One change of a unit, or (kStaged) a temporary file that may exist.
struct Step {
    Tag tag = Tag::kReplace;
    std::string finalName;     // the DOS name as the pass gave it
    std::string partner;       // kStaged, kReplace, kAppend: the temporary file's last component
    std::uint64_t number = 0;  // kAppend: length kept; kPatch: offset
    std::vector<std::uint8_t> bytes;  // kPatch
};

// What a journal file says.
struct Journal {
    std::vector<Step> staged;  // every temporary file it names (kStaged, and each step's)
    std::vector<Step> steps;
    std::vector<PendingTask> tasks;
    bool committed = false;  // it ends with a kCommit record that covers it whole
};

// CRC-32 (the polynomial of zip and PNG, zlib's crc32), enough to tell a torn or garbled
// journal; `crc` is the CRC of the bytes before, 0 for none.
std::uint32_t Crc32(std::uint32_t crc, const std::uint8_t* bytes, std::size_t size);

void AddStagedRecord(std::vector<std::uint8_t>& out, std::string_view finalName,
                     std::string_view partner);
void AddStepRecord(std::vector<std::uint8_t>& out, const Step& step);
void AddTaskRecord(std::vector<std::uint8_t>& out, const PendingTask& task);
// `bytesBefore`, `crcBefore`: the bytes of the file ahead of this record and their CRC.
void AddCommitRecord(std::vector<std::uint8_t>& out, std::uint64_t bytesBefore,
                     std::uint32_t crcBefore);

// Reads records up to the first one that is torn or garbled. `committed` says whether the
// records reach the end of the file, the last one a kCommit that covers them all (only then
// are `steps` and `tasks` filled).
Journal ParseJournal(const std::vector<std::uint8_t>& file);

// Reads the journal file `name` (one of kJournalName, kJournalTempName) whole. A file larger
// than kMaxJournalBytes is refused (kBadJournal) before a byte of it is read.
[[nodiscard]] DosStatus ReadJournalFile(const char* name, std::vector<std::uint8_t>& out);

// The rules a name in a journal keeps before it is resolved: not empty, no NUL, at most
// kMaxNameBytes, no "." or ".." component, a drive letter only of a mapped drive
// (kDriveNotMapped), and a name from the root only where drive C is mapped (otherwise it is
// a path of the host, kOutsideBoard). Fails with the name and the reason.
[[nodiscard]] DosStatus CheckBoardName(std::string_view dosName);

// `dosName` as the journal holds it: "." components dropped and each ".." taking away the
// component before it, stopping at the root of its drive or of the board's home, as DOS
// resolves them.
std::string JournalName(std::string_view dosName);

// Whether `partner` is a temporary name a pass stages for `finalName`: the final name's
// stem with one of the extensions "$$$", "I$$", "D$$", "A$$", in any case.
bool IsPartnerName(std::string_view finalName, std::string_view partner);

// The last component of a DOS name, and the part before it (with its separator).
std::string_view LastComponent(std::string_view dosName);
std::string_view DirectoryPart(std::string_view dosName);

}  // namespace pellmere::platform::journal
