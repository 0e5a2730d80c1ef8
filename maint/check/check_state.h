// SPDX-License-Identifier: MIT
// What every part of the check shares: its state, where a finding lies, opening a file.
// Only the check's own files include it.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "maint/board/run_state.h"
#include "maint/board/setup_record.h"
#include "maint/check/board_files.h"
#include "maint/check/report.h"
#include "platform/files.h"
#include "platform/format.h"
#include "platform/status.h"
#include "platform/vfs.h"
#include "platform/vfs_overlay.h"

namespace pellmere::maint::checker {

using platform::DosFile;
using platform::DosStatus;
using platform::Format;

// Where in a file a finding lies: words for the text report, numbers for programs.
struct At {
    std::string where;
    std::optional<std::uint64_t> record, offset;
    std::optional<std::uint32_t> message;
};

inline At WholeFile() {
    return {"file", {}, {}, {}};
}
inline At RecordAt(std::uint64_t record, std::size_t size) {
    return {
        Format("record %llu", static_cast<unsigned long long>(record)), record, record * size, {}};
}
inline At OffsetAt(std::uint64_t offset) {
    return {Format("offset %llu", static_cast<unsigned long long>(offset)), {}, offset, {}};
}
inline At SetupFieldAt(std::size_t offset) {
    return {Format("offset 0x%04zX", offset), {}, offset, {}};
}

// What one reader of the board holds while it checks: where its findings go, what it has
// counted, and what later parts judge by (the setup record, each area's last message and
// active count).
struct Check {
    Check(RunState& r, ProblemSink& s, const std::atomic<bool>* stop = nullptr)
        : run(r), sink(s), stopAsked(stop) {}

    // The reading thread stops at its next read once the main thread has failed: what it
    // would find is moot then.
    DosStatus Stopped() const {
        if (stopAsked != nullptr && stopAsked->load())
            return DosStatus::Stop("The check stopped\n\r");
        return DosStatus::Ok();
    }

    DosStatus OpenIfThere(const std::string& dosName, DosFile& file, bool& present) {
        present = false;
        if (auto s = Stopped(); !s.ok()) return s;
        return OpenIfPresent(dosName, file, present);
    }
    // Fills `block`; `got` is the bytes read.
    DosStatus ReadInto(DosFile& file, std::vector<std::uint8_t>& block, std::size_t& got) {
        got = 0;
        if (auto s = Stopped(); !s.ok()) return s;
        return ReadBlock(file, block, got);
    }

    void Add(Kind kind, const std::string& file, At at, std::string detail,
             std::string remedy = std::string()) {
        ++result.count[static_cast<unsigned>(kind)];
        Problem p;
        p.file = file;
        p.path = HostPathOf(file);
        p.where = std::move(at.where);
        p.record = at.record;
        p.offset = at.offset;
        p.message = at.message;
        p.kind = kind;
        p.detail = std::move(detail);
        p.remedy = std::move(remedy);
        sink.Add(p);
    }

    // The host path a board name leads to, looked up once per name; empty when it leads
    // nowhere (an unmapped drive, a name outside the board).
    const std::string& HostPathOf(const std::string& dosName) {
        auto found = hostPaths.find(dosName);
        if (found != hostPaths.end()) return found->second;
        platform::HostPath host;
        std::string path;
        if (platform::ResolveDosName(dosName, host).ok()) path = host.path;
        if (!path.empty() && path[0] != '/') path = home + "/" + path;
        return hostPaths.emplace(dosName, std::move(path)).first->second;
    }

    RunState& run;
    ProblemSink& sink;
    const std::atomic<bool>* stopAsked;
    CheckSummary result;
    SetupRecord setup;  // as on disk, zeros past what the file holds
    std::map<std::string, std::string> hostPaths;
    const std::string home = platform::CurrentDirectoryPath();
    // Per flagged message area: the whole records of its index (its last message number)
    // and the active records as the recount counts them.
    std::array<std::optional<std::uint32_t>, SetupRecord::kAreas> lastMessage;
    std::array<std::uint16_t, SetupRecord::kAreas> activeCount{};
};

inline std::string Restore(const std::string& file) {
    return "restore " + file + " from a backup";
}

// Opens a board file for reading, as OpenIfPresent, and says when maintenance could not
// replace it: the check itself only reads.
inline DosStatus OpenBoardFile(Check& c, const std::string& dosName, DosFile& file, bool& present,
                               const char* replacedBy = nullptr) {
    if (auto s = c.OpenIfThere(dosName, file, present); !s.ok() || !present) return s;
    platform::RawStat st;
    if (const DosStatus s = file.Stat(st); !s.ok()) return ReadFailure(s);
    if (platform::IsReadOnlyMode(st.mode)) {
        c.Add(Kind::kReadOnly, dosName, WholeFile(),
              Format("the file is read-only; %s cannot replace it",
                     replacedBy ? replacedBy : "a run"));
    }
    return DosStatus::Ok();
}

// The parts of the check, each a step of CheckBoard; a failure to read ends the check.
// SETUP.DAT, its paths and what an interrupted run left (check_setup.cpp).
DosStatus CheckSetupFile(Check& c);
DosStatus CheckPaths(Check& c);
DosStatus CheckLeftovers(Check& c);
// One flagged message area: its index, and its data file's header, units and chains
// (check_messages.cpp).
DosStatus CheckMessageArea(Check& c, unsigned number);
// USER.DAT, and the message counters once every area is read (check_users.cpp).
DosStatus CheckUsers(Check& c);
void CheckMessageCounters(Check& c);
// The two indexes against what a rebuild writes (check_indexes.cpp).
DosStatus CheckRegistrationIndex(Check& c);
DosStatus CheckFileIndex(Check& c);

}  // namespace pellmere::maint::checker
