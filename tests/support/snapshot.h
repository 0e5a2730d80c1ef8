// SPDX-License-Identifier: MIT
// A picture of a board directory for tests: every file (and, recursively, every
// subdirectory) by its path relative to the directory, with its bytes and, on request, its
// last-write time, mode and owner; and one comparison that names the entries that differ.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <ostream>
#include <string>

namespace pellmere::testing {

// The regular files of a board alone, by name with their bytes: the short form in which a
// test writes down the board it makes or expects.
using BoardFiles = std::map<std::string, std::string>;

struct SnapshotOptions {
    bool recursive = true;    // also what lies in subdirectories ("MSGS/MSG0.IDX")
    bool withLock = false;    // SWABDECK.LCK, which every run creates and leaves by design
    bool withTimes = false;   // last-write times, to the nanosecond
    bool withModes = false;   // permission bits
    bool withOwners = false;  // owner and group
};

struct SnapshotEntry {
    // A link is not followed: its bytes are its target. Anything else (a FIFO, a device)
    // is only named, never opened.
    enum class Kind { kFile, kDirectory, kLink, kOther };
    Kind kind = Kind::kFile;
    std::string bytes;                  // a file's bytes, a link's target
    std::int64_t mtimeNanoseconds = 0;  // 0 unless taken with times
    unsigned mode = 0;                  // 0 unless taken with modes
    unsigned owner = 0, group = 0;      // 0 unless taken with owners
    bool operator==(const SnapshotEntry&) const = default;
};

// Names relative to the directory, '/' between components. Directories are entries of
// their own only in a recursive snapshot, so that an empty one left behind shows too.
struct Snapshot {
    std::map<std::string, SnapshotEntry> entries;

    bool operator==(const Snapshot&) const = default;
    bool Has(const std::string& name) const { return entries.count(name) != 0; }
    // The bytes of a file; a failure of the test when there is no such file.
    const std::string& Bytes(const std::string& name) const;
    // The regular files alone, by name with their bytes.
    BoardFiles Files() const;
    // The picture of a board that holds `files` and the directories they lie in.
    static Snapshot OfFiles(const BoardFiles& files);
};

// Entries that cannot be read fail the test (a read error is never taken for absence).
Snapshot TakeSnapshot(const std::string& directory, const SnapshotOptions& options = {});

// Makes the files of `directory` (and of its subdirectories) the files of `wanted`: files
// it lacks are removed, files that differ are written, files that match are left alone, so
// that they keep their dates; directories and links are made as `wanted` has them. Entries
// outside a snapshot's reach (the lock, subdirectories of a flat one) are left alone. With
// `now`, the picture the caller has just taken of the directory with `options`, the
// directory is not read again.
void RestoreSnapshot(const std::string& directory, const Snapshot& wanted,
                     const SnapshotOptions& options = {}, const Snapshot* now = nullptr);
// The same for a board of `files` and the directories they lie in, nothing else
// (Snapshot::OfFiles): TakeSnapshot(directory).Files() gives them back.
void RestoreSnapshot(const std::string& directory, const BoardFiles& files);

// Success when both are equal; else a failure that names each entry that differs and how
// ("only in ...", "bytes", "time", "mode", "owner", "kind"), never the bytes themselves.
::testing::AssertionResult SameSnapshot(const Snapshot& expected, const Snapshot& actual);
// The same for plain files.
::testing::AssertionResult SameSnapshot(const BoardFiles& expected, const BoardFiles& actual);

// GoogleTest prints a snapshot through this in any failed comparison: names and sizes.
void PrintTo(const Snapshot& snapshot, std::ostream* out);

}  // namespace pellmere::testing
