// SPDX-License-Identifier: MIT
// The check, in the order a sysop reads its findings: the setup file and its paths, what
// an interrupted run left, the message areas, the users, the two indexes, the counters.
#include "maint/check/board_check.h"

#include <errno.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "common/bytes.h"
#include "common/user_record.h"
#include "maint/check/board_files.h"
#include "maint/filelist/file_index.h"
#include "maint/filelist/file_list_pass.h"
#include "maint/messages/message_files.h"
#include "maint/registration/registration_pass.h"
#include "maint/users/user_purge.h"
#include "platform/dirsearch.h"
#include "platform/format.h"
#include "platform/parallel.h"
#include "platform/vfs_overlay.h"

namespace pellmere::maint {

namespace {

using platform::DosFile;
using platform::DosStatus;
using platform::Format;

// Files are read this much at a time: a whole number of user records and of units.
constexpr std::size_t kUserBlock = user::kRecordSize * 2048;
constexpr std::size_t kBlock = 1 << 18;
static_assert(kBlock % kUnitSize == 0);
constexpr std::uint32_t kLastPointer = 32768;  // higher last-read words mean "none"

// Where in a file a finding lies: words for the text report, numbers for programs.
struct At {
    std::string where;
    std::optional<std::uint64_t> record, offset;
    std::optional<std::uint32_t> message;
};

At WholeFile() {
    return {"file", {}, {}, {}};
}
At RecordAt(std::uint64_t record, std::size_t size) {
    return {
        Format("record %llu", static_cast<unsigned long long>(record)), record, record * size, {}};
}
At OffsetAt(std::uint64_t offset) {
    return {Format("offset %llu", static_cast<unsigned long long>(offset)), {}, offset, {}};
}
At SetupFieldAt(std::size_t offset) {
    return {Format("offset 0x%04zX", offset), {}, offset, {}};
}
// A message's finding in its area's data file: the unit where the fault is.
At MessageAt(std::uint32_t message, std::uint64_t unit) {
    return {Format("message %u", message), {}, unit * kUnitSize, message};
}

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

std::string Restore(const std::string& file) {
    return "restore " + file + " from a backup";
}

// Opens a board file for reading, as OpenIfPresent, and says when maintenance could not
// replace it: the check itself only reads.
DosStatus OpenBoardFile(Check& c, const std::string& dosName, DosFile& file, bool& present,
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

// --- SETUP.DAT ---------------------------------------------------------------------------

// Without its setup file no run can work on the board, and the check has nothing to go by.
DosStatus CheckSetupFile(Check& c) {
    DosFile file;
    bool present = false;
    if (auto s = OpenBoardFile(c, "SETUP.DAT", file, present, "every run"); !s.ok()) return s;
    if (!present) {
        return DosStatus::Failure(ENOENT, "SETUP.DAT")
            .SayingAll(
                "Unable to open SETUP.DAT\n\rThere is no setup file here: the current "
                "directory is not a board's home directory\n\r");
    }
    std::uint64_t size = 0;
    if (auto s = SizeOf(file, size); !s.ok()) return s;
    std::size_t got = 0;
    if (const DosStatus s = file.Read(c.setup.bytes(), SetupRecord::kSize, got); !s.ok())
        return ReadFailure(s);
    if (size != SetupRecord::kHalfSize && size != SetupRecord::kSize) {
        c.Add(Kind::kSize, "SETUP.DAT", WholeFile(),
              Format("%llu bytes; a setup file has 8192 or 16384",
                     static_cast<unsigned long long>(size)),
              Restore("SETUP.DAT"));
    }
    return DosStatus::Ok();
}

// A name that leads nowhere the board may go, rather than a failure to look.
bool IsNameFailure(int error) {
    return error == ENOENT || error == ENOTDIR || error == platform::kDriveNotMapped ||
           error == platform::kOutsideBoard || error == platform::kLinkOutsideBoard;
}

// The host directory a DOS path leads to in `host`; empty when it leads to none (nothing
// there, a file, an unmapped drive, a place outside the board), with the reason in `why`.
// A look-up that fails is an error, never taken for absence.
DosStatus DirectoryOf(const std::string& dosPath, std::string& host, std::string* why = nullptr) {
    host.clear();
    bool exists = false;
    if (const DosStatus s = platform::DirectoryListing::ResolveDirectory(dosPath, host, exists);
        !s.ok()) {
        host.clear();
        if (!IsNameFailure(s.error())) return ReadFailure(s);
        if (why != nullptr) *why = s.Describe();
        return DosStatus::Ok();
    }
    if (!exists) {
        host.clear();
        // The search takes an unmapped drive or a place outside the board for nothing
        // there; the name's own resolution says which, for the sysop to mend.
        platform::HostPath resolved;
        if (const DosStatus s = platform::ResolveDosName(dosPath, resolved);
            !s.ok() && why != nullptr)
            *why = s.Describe();
        return DosStatus::Ok();
    }
    platform::RawStat st;
    if (int error = platform::CurrentFileSystem().Stat(host, st))
        return ReadFailure(DosStatus::Failure(error, dosPath));
    if (!st.exists || !st.isDirectory) host.clear();
    return DosStatus::Ok();
}

// A path is put in front of a file name as it is, so it must end in a separator and name
// a directory that exists.
DosStatus CheckDirectoryPath(Check& c, std::size_t offset, const std::string& what,
                             const std::string& path) {
    if (path.empty()) return DosStatus::Ok();  // the home directory
    const char last = path.back();
    if (last != '\\' && last != '/' && last != ':') {
        c.Add(Kind::kPath, "SETUP.DAT", SetupFieldAt(offset),
              Format("%s \"%s\" does not end in a backslash", what.c_str(), path.c_str()));
        return DosStatus::Ok();
    }
    std::string host, why;
    if (auto s = DirectoryOf(path, host, &why); !s.ok()) return s;
    if (host.empty()) {
        c.Add(Kind::kPath, "SETUP.DAT", SetupFieldAt(offset),
              Format("%s \"%s\" does not lead to a directory%s%s", what.c_str(), path.c_str(),
                     why.empty() ? "" : " (", why.empty() ? "" : (why + ")").c_str()));
    }
    return DosStatus::Ok();
}

DosStatus CheckPaths(Check& c) {
    if (auto s = CheckDirectoryPath(c, SetupRecord::kMessagePath, "the message path",
                                    c.setup.messagePath());
        !s.ok())
        return s;
    for (unsigned area = 0; area < SetupRecord::kAreas; ++area) {
        if (auto s = CheckDirectoryPath(
                c, SetupRecord::kFileAreaPaths + SetupRecord::kFileAreaPathSize * area,
                Format("the download path of file area %u", area), c.setup.fileAreaPath(area));
            !s.ok())
            return s;
    }
    return DosStatus::Ok();
}

// --- What an interrupted run leaves behind -------------------------------------------------

bool EndsInDollars(const std::string& name) {
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos) return false;
    const std::string extension = name.substr(dot + 1);
    return extension.size() >= 2 && extension.compare(extension.size() - 2, 2, "$$") == 0;
}

bool SameName(const std::string& name, const char* upper) {
    if (name.size() != std::strlen(upper)) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char u = name[i] >= 'a' && name[i] <= 'z' ? static_cast<char>(name[i] - 32) : name[i];
        if (u != upper[i]) return false;
    }
    return true;
}

// A killed run leaves its journal (SWABDECK.JNL once it committed, SWABDECK.J$$ while it
// was writing it) and the temporary files of its unit; recovery sorts out both.
DosStatus ScanForLeftovers(Check& c, const std::string& dosPrefix, const std::string& hostDirectory,
                           bool home) {
    std::vector<std::string> names;
    if (int error = platform::CurrentFileSystem().ListDirectory(hostDirectory, names))
        return ReadFailure(DosStatus::Failure(error, dosPrefix.empty() ? "." : dosPrefix));
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        if (home && SameName(name, "SWABDECK.JNL")) {
            c.result.pendingJournal = true;
            c.Add(Kind::kJournal, dosPrefix + name, WholeFile(),
                  "the journal of an interrupted run; its unit of files is half in place until "
                  "recovery finishes or undoes it");
        } else if (home && SameName(name, "SWABDECK.J$$")) {
            c.result.pendingJournal = true;
            c.Add(Kind::kJournal, dosPrefix + name, WholeFile(),
                  "the half-written journal of a run that was interrupted while it committed; "
                  "recovery rolls it back");
        } else if (EndsInDollars(name)) {
            c.Add(Kind::kTemporary, dosPrefix + name, WholeFile(),
                  "a temporary file left behind by an interrupted run");
        }
    }
    return DosStatus::Ok();
}

DosStatus CheckLeftovers(Check& c) {
    if (auto s = ScanForLeftovers(c, "", ".", true); !s.ok()) return s;
    const std::string messagePath = c.setup.messagePath();
    if (messagePath.empty()) return DosStatus::Ok();
    std::string host, here, there;
    if (auto s = DirectoryOf(messagePath, host); !s.ok() || host.empty()) return s;
    // The message path may lead back home, whose leftovers are already listed.
    if (int error = platform::CurrentFileSystem().RealPath(".", here))
        return ReadFailure(DosStatus::Failure(error, "."));
    if (int error = platform::CurrentFileSystem().RealPath(host, there))
        return ReadFailure(DosStatus::Failure(error, messagePath));
    if (here != there) return ScanForLeftovers(c, messagePath, host, false);
    return DosStatus::Ok();
}

// --- Message areas ---------------------------------------------------------------------------

struct IndexRecord {
    bool active = false;
    std::uint16_t reference = 0;
    std::uint32_t textPointer = 0;
};

// The first six bytes of one unit of a data file, where a block header would stand.
struct UnitHead {
    std::uint32_t link = 0;
    std::uint8_t marker = 0;
    std::uint8_t units = 0;
    std::uint8_t available = 0;  // header bytes the file holds there (0-6)
};

struct Area {
    unsigned number = 0;
    std::string indexName, dataName;
    std::vector<IndexRecord> records;  // the whole records
    IndexTally recount;                // the index as the header recount counts it
    std::uint64_t dataSize = 0;
    std::uint8_t header[kDataHeaderSize] = {};
    std::vector<UnitHead> heads;  // one per unit of the data file, unit 0 included
};

// The area's index; `present` false when it has none.
DosStatus ReadIndex(Check& c, Area& a, bool& present) {
    DosFile file;
    if (auto s = OpenBoardFile(c, a.indexName, file, present, "/M"); !s.ok()) return s;
    if (!present) {
        c.Add(Kind::kMissingData, a.indexName, WholeFile(),
              Format("message area %u is flagged but has no index file", a.number),
              Restore(a.indexName));
        return DosStatus::Ok();
    }
    std::uint64_t size = 0;
    if (auto s = SizeOf(file, size); !s.ok()) return s;
    const std::uint64_t whole = size / message_index::kRecordSize;
    if (size % message_index::kRecordSize != 0) {
        c.Add(Kind::kSize, a.indexName,
              {Format("offset %llu",
                      static_cast<unsigned long long>(whole * message_index::kRecordSize)),
               whole,
               whole * message_index::kRecordSize,
               {}},
              Format("%llu bytes: %llu records and a piece of %llu bytes",
                     static_cast<unsigned long long>(size), static_cast<unsigned long long>(whole),
                     static_cast<unsigned long long>(size % message_index::kRecordSize)),
              Restore(a.indexName));
    }
    a.records.reserve(whole);
    std::vector<std::uint8_t> block(kBlock);
    for (;;) {
        std::size_t got = 0;
        if (auto s = c.ReadInto(file, block, got); !s.ok()) return s;
        a.recount.Add(block.data(), got);
        for (std::size_t at = 0; at < got; at += message_index::kRecordSize) {
            const std::uint8_t* r = &block[at];
            if (at + message_index::kRecordSize > got) break;  // the trailing piece
            a.records.push_back({r[message_index::kActiveFlag] != 0,
                                 GetU16(r + message_index::kRecordReference),
                                 GetU32(r + message_index::kTextPointer)});
        }
        if (got < block.size()) break;
    }
    return DosStatus::Ok();
}

// The heads of the area's data file; `present` false when it has none.
DosStatus ReadDataUnits(Check& c, Area& a, bool& present) {
    DosFile file;
    if (auto s = OpenBoardFile(c, a.dataName, file, present, "/M"); !s.ok()) return s;
    if (!present) {
        c.Add(Kind::kMissingData, a.dataName, WholeFile(),
              Format("message area %u is flagged but has no data file", a.number),
              Restore(a.dataName));
        return DosStatus::Ok();
    }
    if (auto s = SizeOf(file, a.dataSize); !s.ok()) return s;
    a.heads.resize((a.dataSize + kUnitSize - 1) / kUnitSize);
    std::vector<std::uint8_t> block(kBlock);
    for (std::uint64_t start = 0;; start += block.size()) {
        std::size_t got = 0;
        if (auto s = c.ReadInto(file, block, got); !s.ok()) return s;
        if (start == 0) std::memcpy(a.header, block.data(), std::min(got, kDataHeaderSize));
        for (std::size_t at = 0; at < got && (start + at) / kUnitSize < a.heads.size();
             at += kUnitSize) {
            UnitHead& head = a.heads[(start + at) / kUnitSize];
            head.available = static_cast<std::uint8_t>(
                std::min<std::size_t>(got - at, message_block::kHeaderSize));
            head.marker = block[at];
            if (head.available >= 2) head.units = block[at + 1];
            if (head.available == message_block::kHeaderSize)
                head.link = GetU32(&block[at + message_block::kLink]);
        }
        if (got < block.size()) break;
    }
    return DosStatus::Ok();
}

// The units the recount finds, from the unit heads already read.
std::uint32_t RecountUnits(const Area& a) {
    std::uint32_t units = 1;
    const DosStatus read = CountRecountUnits(
        [&a](std::uint64_t unit, std::uint8_t* head, std::size_t& got) {
            got = 0;
            if (unit < a.heads.size()) {
                const UnitHead& h = a.heads[unit];
                got = std::min<std::size_t>(h.available, 2);
                head[0] = h.marker;
                head[1] = h.units;
            }
            return DosStatus::Ok();
        },
        units);
    (void)read;  // the heads are in memory: nothing to fail
    return units;
}

std::string DescribeHeader(const std::uint8_t* h, std::size_t size) {
    if (size < kDataHeaderSize)
        return Format("the file is too short for a header (%zu bytes)", size);
    auto digits = [&](std::size_t from, std::size_t count) {
        for (std::size_t i = from; i < from + count; ++i)
            if (h[i] < '0' || h[i] > '9') return false;
        return true;
    };
    if (h[0] != 0xFF || h[28] != 0xFF || !digits(1, 10) || !digits(12, 10) || !digits(23, 5) ||
        h[11] != ';' || h[22] != ';')
        return "the header is not in the header format";
    const std::string text(reinterpret_cast<const char*>(h), kDataHeaderSize);
    return Format("the header says %s records, %s units, %s active", text.substr(1, 10).c_str(),
                  text.substr(12, 10).c_str(), text.substr(23, 5).c_str());
}

void CheckDataHeader(Check& c, const Area& a) {
    const std::uint32_t units = RecountUnits(a);
    const auto records = static_cast<std::uint16_t>(a.recount.records);
    const auto active = static_cast<std::uint16_t>(a.recount.active);
    const MessageDataHeader expected = FormatDataHeader(records, units, active);
    const std::size_t present =
        static_cast<std::size_t>(std::min<std::uint64_t>(a.dataSize, kDataHeaderSize));
    if (present == kDataHeaderSize && std::memcmp(a.header, expected.data(), kDataHeaderSize) == 0)
        return;
    // The recount takes only the areas with bit 7 in their flags; the purge writes the
    // header of every area it takes.
    const bool recounted = (c.setup.messageAreaFlags(a.number) & SetupRecord::kRecountFlag) != 0;
    c.Add(Kind::kHeader, a.dataName, {"unit 0", {}, 0, {}},
          Format("%s; the files hold %u records, %u units, %u active",
                 DescribeHeader(a.header, present).c_str(), records, units, active),
          recounted ? "/X recounts it" : "/M rewrites it");
}

// A data file cut short (a full disk, a copy that stopped) leaves chains that start past
// its end: one line says so before the chain findings it causes.
void CheckDataLength(Check& c, const Area& a) {
    std::uint64_t past = 0, furthest = 0;
    for (const IndexRecord& record : a.records) {
        if (!record.active || record.textPointer == 0) continue;
        if (record.textPointer < a.heads.size()) continue;
        ++past;
        furthest = std::max<std::uint64_t>(furthest, record.textPointer);
    }
    if (past == 0) return;
    c.Add(Kind::kShortFile, a.dataName, {"file", {}, a.dataSize, {}},
          Format("the file is shorter than its index says: it holds %zu units (%llu bytes), and "
                 "the chains of %llu active messages start past its end (the furthest at block "
                 "%llu)",
                 a.heads.size(), static_cast<unsigned long long>(a.dataSize),
                 static_cast<unsigned long long>(past), static_cast<unsigned long long>(furthest)),
          Restore(a.dataName));
}

// Follows every active message's chain, marking the units it takes; reports the first
// fault of each chain, and the units that no chain reaches.
void CheckChains(Check& c, const Area& a) {
    const std::size_t units = a.heads.size();
    const std::string restore = Restore(a.dataName);
    std::vector<std::uint32_t> owner(units, 0);  // message number whose chain takes the unit
    std::vector<std::uint32_t> seen(units, 0);   // message number whose chain started a block here
    for (std::size_t r = 0; r < a.records.size(); ++r) {
        const IndexRecord& record = a.records[r];
        if (!record.active || record.textPointer == 0) continue;
        const auto message = static_cast<std::uint32_t>(r + 1);
        bool sharedReported = false;
        for (std::uint32_t block = record.textPointer; block != 0;) {
            if (block >= units || a.heads[block].available < message_block::kHeaderSize) {
                c.Add(Kind::kChainPastEnd, a.dataName, MessageAt(message, block),
                      Format("its chain names block %u, past the end of the file (%zu units)",
                             block, units),
                      restore);
                break;
            }
            const UnitHead& head = a.heads[block];
            if (head.marker != message_block::kMarkerByte || head.units < 1 ||
                head.units > message_block::kMaxUnits) {
                c.Add(Kind::kChainBadBlock, a.dataName, MessageAt(message, block),
                      Format("its chain reaches block %u, which has the marker 0x%02X and the "
                             "unit count %u",
                             block, head.marker, head.units),
                      restore);
                break;
            }
            if (seen[block] == message) {
                c.Add(Kind::kChainLoop, a.dataName, MessageAt(message, block),
                      Format("its chain comes back to its own block %u", block), restore);
                break;
            }
            seen[block] = message;
            const std::uint64_t end = std::uint64_t{block} + head.units;
            if (end * kUnitSize > a.dataSize) {
                c.Add(
                    Kind::kChainPastEnd, a.dataName, MessageAt(message, block),
                    Format("block %u of %u units runs past the end of the file", block, head.units),
                    restore);
            }
            for (std::uint64_t u = block; u < end && u < units; ++u) {
                if (owner[u] == 0) {
                    owner[u] = message;
                } else if (owner[u] != message && !sharedReported) {
                    sharedReported = true;
                    c.Add(Kind::kChainShared, a.dataName, MessageAt(message, block),
                          Format("its block %u uses unit %llu, which the chain of message %u "
                                 "takes too",
                                 block, static_cast<unsigned long long>(u), owner[u]),
                          restore);
                }
            }
            block = head.link;
        }
    }

    std::uint64_t unreached = 0, runs = 0, firstStart = 0, firstEnd = 0;
    for (std::size_t u = 1; u < units;) {
        if (owner[u] != 0) {
            ++u;
            continue;
        }
        const std::size_t start = u;
        while (u < units && owner[u] == 0) ++u;
        if (runs++ == 0) {
            firstStart = start;
            firstEnd = u - 1;
        }
        unreached += u - start;
    }
    if (unreached > 0) {
        c.Add(Kind::kUnreached, a.dataName,
              {Format("units %llu-%llu", static_cast<unsigned long long>(firstStart),
                      static_cast<unsigned long long>(firstEnd)),
               {},
               firstStart * kUnitSize,
               {}},
              Format("%llu units in %llu place%s that no active message's chain reaches (the "
                     "first at units %llu-%llu)",
                     static_cast<unsigned long long>(unreached),
                     static_cast<unsigned long long>(runs), runs == 1 ? "" : "s",
                     static_cast<unsigned long long>(firstStart),
                     static_cast<unsigned long long>(firstEnd)));
    }
}

void CheckReferences(Check& c, const Area& a) {
    for (std::size_t r = 0; r < a.records.size(); ++r) {
        const IndexRecord& record = a.records[r];
        if (!record.active || record.reference == 0 || record.reference < a.records.size())
            continue;
        At at = RecordAt(r, message_index::kRecordSize);
        at.where = Format("message %zu", r + 1);
        at.message = static_cast<std::uint32_t>(r + 1);
        c.Add(Kind::kReference, a.indexName, at,
              Format("it refers to record %u (message %u), past the last message (%zu)",
                     record.reference, record.reference + 1u, a.records.size()));
    }
}

DosStatus CheckMessageArea(Check& c, unsigned number) {
    Area a;
    a.number = number;
    a.indexName = AreaFileName(c.setup, number, "IDX");
    a.dataName = AreaFileName(c.setup, number, "DAT");
    bool present = false;
    if (auto s = ReadIndex(c, a, present); !s.ok() || !present) return s;
    c.lastMessage[number] = static_cast<std::uint32_t>(a.records.size());
    c.activeCount[number] = static_cast<std::uint16_t>(a.recount.active);
    CheckReferences(c, a);
    if (auto s = ReadDataUnits(c, a, present); !s.ok() || !present) return s;
    CheckDataHeader(c, a);
    CheckDataLength(c, a);
    CheckChains(c, a);
    return DosStatus::Ok();
}

// --- USER.DAT ----------------------------------------------------------------------------------

void CheckUserRecord(Check& c, const std::uint8_t* record, std::uint64_t number) {
    const At at = RecordAt(number, user::kRecordSize);
    if (record[user::kUserName] == 0) {
        c.Add(Kind::kEmptySlot, "USER.DAT", at, "an empty slot");
        return;
    }
    char name[user::kUserNameSize + 1] = {};
    std::memcpy(name, record + user::kUserName, user::kUserNameSize);
    if (!IsValidUserName(name))
        c.Add(Kind::kInvalidName, "USER.DAT", at, Format("\"%s\" is not a valid user name", name));
    for (unsigned area = 0; area < SetupRecord::kAreas; ++area) {
        if (!c.lastMessage[area]) continue;
        const std::uint16_t pointer = GetU16(record + user::LastReadOffset(area));
        if (pointer == 0 || pointer > kLastPointer || pointer <= *c.lastMessage[area]) continue;
        At field = at;
        *field.offset += user::LastReadOffset(area);
        c.Add(Kind::kLastRead, "USER.DAT", field,
              Format("\"%s\" has the last-read pointer %u in message area %u, past its last "
                     "message (%u)",
                     name, pointer, area, *c.lastMessage[area]));
    }
}

DosStatus CheckUsers(Check& c) {
    DosFile file;
    bool present = false;
    if (auto s = OpenBoardFile(c, "USER.DAT", file, present, "/U"); !s.ok()) return s;
    if (!present) {
        c.Add(Kind::kMissingData, "USER.DAT", WholeFile(), "there is no user file",
              Restore("USER.DAT"));
        return DosStatus::Ok();
    }
    std::uint64_t size = 0;
    if (auto s = SizeOf(file, size); !s.ok()) return s;
    const std::uint64_t whole = size / user::kRecordSize;
    if (size % user::kRecordSize != 0) {
        At at = RecordAt(whole, user::kRecordSize);
        at.where = Format("offset %llu", static_cast<unsigned long long>(*at.offset));
        c.Add(Kind::kSize, "USER.DAT", at,
              Format("%llu bytes: %llu records and a piece of %llu bytes",
                     static_cast<unsigned long long>(size), static_cast<unsigned long long>(whole),
                     static_cast<unsigned long long>(size % user::kRecordSize)),
              Restore("USER.DAT"));
    }
    std::vector<std::uint8_t> block(kUserBlock);
    std::uint64_t number = 0;
    for (;;) {
        std::size_t got = 0;
        if (auto s = c.ReadInto(file, block, got); !s.ok()) return s;
        for (std::size_t at = 0; at + user::kRecordSize <= got; at += user::kRecordSize)
            CheckUserRecord(c, &block[at], number++);
        if (got < block.size()) break;
    }
    if (c.setup.keptUserCount() != static_cast<std::uint16_t>(whole)) {
        c.Add(Kind::kCounter, "SETUP.DAT", SetupFieldAt(SetupRecord::kKeptUserCount),
              Format("the user count is %u; USER.DAT holds %llu users", c.setup.keptUserCount(),
                     static_cast<unsigned long long>(whole)),
              "/U counts the users");
    }
    return DosStatus::Ok();
}

void CheckMessageCounters(Check& c) {
    unsigned purged = 0, recounted = 0;
    for (unsigned area = 0; area < SetupRecord::kAreas; ++area) {
        if (!c.lastMessage[area]) continue;
        purged += c.activeCount[area];
        const bool takenByRecount =
            (c.setup.messageAreaFlags(area) & SetupRecord::kRecountFlag) != 0;
        if (takenByRecount) recounted += c.activeCount[area];
        if (c.setup.messageCount(area) == c.activeCount[area]) continue;
        c.Add(Kind::kCounter, "SETUP.DAT", SetupFieldAt(SetupRecord::kMessageCounts + 2 * area),
              Format("the message count of area %u is %u; its index holds %u active messages", area,
                     c.setup.messageCount(area), c.activeCount[area]),
              takenByRecount ? "/X counts them" : "/M counts them");
    }
    // The purge sums every flagged area, the recount only those with bit 7: either is right.
    const std::uint16_t total = c.setup.totalMessages();
    if (total != static_cast<std::uint16_t>(purged) &&
        total != static_cast<std::uint16_t>(recounted))
        c.Add(Kind::kCounter, "SETUP.DAT", SetupFieldAt(SetupRecord::kTotalMessages),
              Format("the message total is %u; the areas hold %u active messages (%u in the "
                     "areas the recount takes)",
                     total, purged, recounted),
              "/M or /X counts them");
}

// --- The indexes, against what a rebuild writes ----------------------------------------------

// The remedy of a stale index: /Z rebuilds only an index older than its data file.
DosStatus IndexRemedy(DosFile& index, const char* dataName, std::string& remedy) {
    DosFile data;
    platform::RawStat indexStat, dataStat;
    bool present = false;
    if (auto s = OpenIfPresent(dataName, data, present); !s.ok()) return s;
    remedy = "/X rebuilds it";
    if (!present) return DosStatus::Ok();
    if (const DosStatus s = index.Stat(indexStat); !s.ok()) return ReadFailure(s);
    if (const DosStatus s = data.Stat(dataStat); !s.ok()) return ReadFailure(s);
    remedy = dataStat.mtimeSeconds > indexStat.mtimeSeconds
                 ? "/Z or /X rebuilds it"
                 : Format("/X rebuilds it (/Z does not: %s is not newer than the index)", dataName);
    return DosStatus::Ok();
}

// Compares the entries a rebuild makes, as they come, with those the board's index holds
// from where its file stands, reading the board's index once. A failure to read it stops
// the comparison and is kept for the caller (the rebuild hands its entries on regardless).
class EntryComparison {
  public:
    EntryComparison(DosFile* board, std::size_t entry)
        : board_(board), entry_(entry), block_(entry * 8192) {}

    void Rebuilt(const std::uint8_t* bytes, std::size_t size) {
        for (std::size_t at = 0; at + entry_ <= size; at += entry_, ++index_) {
            ++rebuilt_;
            const std::uint8_t* theirs = NextOfBoard();
            if (theirs != nullptr && std::memcmp(theirs, bytes + at, entry_) == 0) continue;
            Differs(theirs, bytes + at);
        }
    }

    // Every entry the board holds past those a rebuild makes.
    void Finish() {
        while (const std::uint8_t* theirs = NextOfBoard()) {
            Differs(theirs, nullptr);
            ++index_;
        }
    }

    std::uint64_t boardEntries = 0, differing = 0;
    std::optional<std::uint64_t> first;
    std::vector<std::uint8_t> boardFirst, rebuiltFirst;  // the first differing entries
    std::uint64_t rebuiltEntries() const { return rebuilt_; }
    const DosStatus& failure() const { return failure_; }

  private:
    const std::uint8_t* NextOfBoard() {
        if (board_ == nullptr || !failure_.ok()) return nullptr;
        if (at_ + entry_ > got_) {
            if (ended_) return nullptr;
            at_ = 0;
            failure_ = ReadBlock(*board_, block_, got_);
            if (!failure_.ok()) return nullptr;
            ended_ = got_ < block_.size();
            if (got_ < entry_) return nullptr;
        }
        const std::uint8_t* entry = &block_[at_];
        at_ += entry_;
        ++boardEntries;
        return entry;
    }

    void Differs(const std::uint8_t* theirs, const std::uint8_t* ours) {
        ++differing;
        if (first) return;
        first = index_;
        if (theirs != nullptr) boardFirst.assign(theirs, theirs + entry_);
        if (ours != nullptr) rebuiltFirst.assign(ours, ours + entry_);
    }

    DosFile* board_;
    std::size_t entry_;
    std::vector<std::uint8_t> block_;
    std::size_t got_ = 0, at_ = 0;
    bool ended_ = false;
    std::uint64_t index_ = 0, rebuilt_ = 0;
    DosStatus failure_;
};

DosStatus CheckRegistrationIndex(Check& c) {
    Print(c.run, "Checking registration index (REGISTER.IDX)\n\r");
    DosFile data, index;
    bool haveIndex = false, haveData = false;
    if (auto s = OpenBoardFile(c, "REGISTER.IDX", index, haveIndex, "/A or /X"); !s.ok()) return s;
    EntryComparison compare(haveIndex ? &index : nullptr, kRegistrationIndexEntrySize);
    if (auto s = OpenBoardFile(c, "REGISTER.DAT", data, haveData, "/A"); !s.ok()) return s;
    if (haveData) {
        std::uint8_t entry[kRegistrationIndexEntrySize];
        const DosStatus s = ComputeRegistrationIndex(
            data, std::span<std::uint8_t>(SharedStreamBuffers().first), [&](std::uint32_t offset) {
                PutU32(entry, offset);
                compare.Rebuilt(entry, sizeof entry);
            });
        // The index's read failed first: the rebuild went on without it.
        if (!compare.failure().ok()) return compare.failure();
        if (!s.ok()) return ReadFailure(s);
    }
    compare.Finish();
    if (!compare.failure().ok()) return compare.failure();
    if (!haveIndex) {
        if (compare.rebuiltEntries() > 0)
            c.Add(Kind::kIndex, "REGISTER.IDX", WholeFile(),
                  "there is no REGISTER.IDX; a rebuild writes one for the records of REGISTER.DAT",
                  "/X writes it");
        return DosStatus::Ok();
    }
    if (!compare.first) return DosStatus::Ok();
    std::string remedy;
    if (auto s = IndexRemedy(index, "REGISTER.DAT", remedy); !s.ok()) return s;
    const std::string holds =
        compare.boardFirst.empty() ? "nothing" : Format("%u", GetU32(compare.boardFirst.data()));
    const std::string writes = compare.rebuiltFirst.empty()
                                   ? "nothing"
                                   : Format("%u", GetU32(compare.rebuiltFirst.data()));
    const std::uint64_t first = *compare.first;
    c.Add(Kind::kIndex, "REGISTER.IDX",
          {Format("entry %llu (offset %llu)", static_cast<unsigned long long>(first),
                  static_cast<unsigned long long>(first * kRegistrationIndexEntrySize)),
           first,
           first * kRegistrationIndexEntrySize,
           {}},
          Format("%llu entries differ from what a rebuild writes (it holds %llu entries, a rebuild "
                 "%llu); the first holds %s, a rebuild writes %s",
                 static_cast<unsigned long long>(compare.differing),
                 static_cast<unsigned long long>(compare.boardEntries),
                 static_cast<unsigned long long>(compare.rebuiltEntries()), holds.c_str(),
                 writes.c_str()),
          remedy);
    return DosStatus::Ok();
}

std::string DescribeFileEntry(const std::vector<std::uint8_t>& bytes) {
    if (bytes.empty()) return "nothing";
    std::vector<std::uint8_t> copy = bytes;
    FileIndexEntry e(copy.data());
    char name[kEntryNameSize + 1] = {};
    std::memcpy(name, e.name(), kEntryNameSize);
    return Format("area %u \"%s\" (flags 0x%02X, date 0x%04X, size %u, line at offset %u)",
                  e.area(), name, e.flags(), e.date(), e.size(), e.lineOffset());
}

const char* HeaderPart(std::size_t offset) {
    if (offset < kLastEntryTable) return "table of each area's first entry";
    if (offset < kHighCountList) return "table of each area's last entry";
    if (offset < kLowCountList) return "list of the highest counts";
    return "list of the lowest counts";
}

// Takes what the rebuild of BBSFILES.IDX makes: the entries against the board's index, and
// the listed files it finds missing.
class FileIndexCheck final : public FileIndexSink {
  public:
    FileIndexCheck(Check& c, DosFile* board)
        : c_(c), board_(board), compare_(board, kFileIndexEntrySize) {}

    // Reads the board's index header, before the rebuild hands its entries on.
    DosStatus Begin() {
        if (board_ == nullptr) return DosStatus::Ok();
        std::size_t got = 0;
        if (const DosStatus s = board_->Read(boardHeader_, sizeof boardHeader_, got); !s.ok())
            return ReadFailure(s);
        boardHeaderWhole_ = got == sizeof boardHeader_;
        return DosStatus::Ok();
    }
    // A failure to read the board's index while the rebuild ran.
    const DosStatus& failure() const { return compare_.failure(); }

    void Entries(const std::uint8_t* bytes, std::size_t size) override {
        if (board_ != nullptr && boardHeaderWhole_) compare_.Rebuilt(bytes, size);
        for (std::size_t at = 0; at + kFileIndexEntrySize <= size; at += kFileIndexEntrySize)
            MaybeMissing(bytes + at);
    }

    void Header(const std::uint8_t* bytes) override {
        std::memcpy(rebuiltHeader_, bytes, kFileIndexHeaderUsed);
    }

    DosStatus Report() {
        if (board_ == nullptr) {
            c_.Add(Kind::kIndex, "BBSFILES.IDX", WholeFile(),
                   "there is no BBSFILES.IDX; a rebuild writes one for the lines of BBSFILES.DAT",
                   "/X writes it");
            return DosStatus::Ok();
        }
        std::string remedy;
        if (!boardHeaderWhole_) {
            if (auto s = IndexRemedy(*board_, "BBSFILES.DAT", remedy); !s.ok()) return s;
            c_.Add(Kind::kIndex, "BBSFILES.IDX", WholeFile(),
                   "the file is too short for the header of an index", remedy);
            return DosStatus::Ok();
        }
        compare_.Finish();
        if (!compare_.failure().ok()) return compare_.failure();
        // The reserved bytes behind the lists mean nothing to readers.
        std::size_t differs = 0;
        while (differs < kFileIndexHeaderUsed && boardHeader_[differs] == rebuiltHeader_[differs])
            ++differs;
        if (differs == kFileIndexHeaderUsed && !compare_.first) return DosStatus::Ok();
        if (auto s = IndexRemedy(*board_, "BBSFILES.DAT", remedy); !s.ok()) return s;
        if (differs < kFileIndexHeaderUsed) {
            c_.Add(
                Kind::kIndex, "BBSFILES.IDX", OffsetAt(differs),
                Format("the header's %s differs from what a rebuild writes", HeaderPart(differs)),
                remedy);
        }
        if (!compare_.first) return DosStatus::Ok();
        const std::uint64_t first = *compare_.first;
        const std::uint64_t offset = kFileIndexHeaderSize + first * kFileIndexEntrySize;
        c_.Add(Kind::kIndex, "BBSFILES.IDX",
               {Format("entry %llu (offset %llu)", static_cast<unsigned long long>(first),
                       static_cast<unsigned long long>(offset)),
                first,
                offset,
                {}},
               Format("%llu entries differ from what a rebuild writes (it holds %llu, a rebuild "
                      "%llu); the first holds %s, a rebuild writes %s",
                      static_cast<unsigned long long>(compare_.differing),
                      static_cast<unsigned long long>(compare_.boardEntries),
                      static_cast<unsigned long long>(compare_.rebuiltEntries()),
                      DescribeFileEntry(compare_.boardFirst).c_str(),
                      DescribeFileEntry(compare_.rebuiltFirst).c_str()),
               remedy);
        return DosStatus::Ok();
    }

  private:
    void MaybeMissing(const std::uint8_t* bytes) {
        std::uint8_t copy[kFileIndexEntrySize];
        std::memcpy(copy, bytes, sizeof copy);
        FileIndexEntry e(copy);
        if ((e.flags() & kFileMissing) == 0) return;
        char name[kEntryNameSize + 1] = {};
        std::memcpy(name, e.name(), kEntryNameSize);
        const std::string lookedUp = (e.flags() & kPathGiven) != 0
                                         ? std::string("at the path its line gives")
                                         : "in \"" + c_.setup.fileAreaPath(e.area()) + "\"";
        c_.Add(Kind::kMissingFile, "BBSFILES.DAT", OffsetAt(e.lineOffset()),
               Format("file area %u lists %s, which is not on disk (looked up %s)", e.area(), name,
                      lookedUp.c_str()));
    }

    Check& c_;
    DosFile* board_;
    EntryComparison compare_;
    std::uint8_t boardHeader_[kFileIndexHeaderSize] = {};
    bool boardHeaderWhole_ = false;
    std::uint8_t rebuiltHeader_[kFileIndexHeaderUsed] = {};
};

void CompareFileCounters(Check& c, const SetupRecord& rebuilt) {
    for (unsigned area = 0; area < SetupRecord::kAreas; ++area) {
        if (c.setup.fileCount(area) == rebuilt.fileCount(area)) continue;
        c.Add(Kind::kCounter, "SETUP.DAT", SetupFieldAt(SetupRecord::kFileCounts + 2 * area),
              Format("the file count of area %u is %u; BBSFILES.DAT lists %u files there", area,
                     c.setup.fileCount(area), rebuilt.fileCount(area)),
              "/F or /X counts them");
    }
    if (c.setup.totalFiles() != rebuilt.totalFiles())
        c.Add(Kind::kCounter, "SETUP.DAT", SetupFieldAt(SetupRecord::kTotalFiles),
              Format("the file total is %u; BBSFILES.DAT lists %u files in areas 0-62",
                     c.setup.totalFiles(), rebuilt.totalFiles()),
              "/F or /X counts them");
}

// The file-list index as a rebuild makes it, entry by entry against the board's, with
// the files it finds missing and the counts it makes; nothing is written.
DosStatus CheckFileIndex(Check& c) {
    Print(c.run, "Checking files index (BBSFILES.IDX) :     0");
    DosFile index;
    bool haveIndex = false;
    if (auto s = OpenBoardFile(c, "BBSFILES.IDX", index, haveIndex, "/F or /X"); !s.ok()) return s;
    // The rebuild counts into the run's setup record, which the check never writes.
    c.run.setup = c.setup;
    FileIndexCheck sink(c, haveIndex ? &index : nullptr);
    if (auto s = sink.Begin(); !s.ok()) return s;
    {
        DosFile list;
        bool haveList = false;
        if (auto s = OpenBoardFile(c, "BBSFILES.DAT", list, haveList, "/F"); !s.ok()) return s;
    }
    const DosStatus rebuilt = ComputeFileIndex(c.run, sink);
    // The board's index failed to read first: the rebuild went on without it.
    if (!sink.failure().ok()) return sink.failure();
    if (!rebuilt.ok()) return rebuilt;
    Print(c.run, "\n\r");
    if (auto s = sink.Report(); !s.ok()) return s;
    CompareFileCounters(c, c.run.setup);
    return DosStatus::Ok();
}

void Merge(CheckSummary& into, const CheckSummary& from) {
    for (std::size_t k = 0; k < kKindCount; ++k) into.count[k] += from.count[k];
    into.pendingJournal = into.pendingJournal || from.pendingJournal;
}

// Message areas checked at the same time; each holds a few bytes per unit of its data file.
constexpr unsigned kAreaThreads = 3;

// The flagged message areas, each into its own part of the report, a few side by side
// (`beside`); then the users, whose last-read pointers go by the areas, and the counters of
// both into `users`. The first failure of an area, in the areas' order, is the failure.
DosStatus CheckMessagesAndUsers(Check& users, const std::vector<unsigned>& areas,
                                const std::vector<ProblemSink*>& sections, bool beside) {
    std::vector<std::unique_ptr<Check>> checks;
    std::vector<DosStatus> failures(areas.size());
    for (std::size_t i = 0; i < areas.size(); ++i) {
        checks.push_back(std::make_unique<Check>(users.run, *sections[i], users.stopAsked));
        checks.back()->setup = users.setup;
    }
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        for (std::size_t i = next++; i < areas.size(); i = next++) {
            failures[i] = CheckMessageArea(*checks[i], areas[i]);
            // Once one area fails, the others need not be read.
            if (!failures[i].ok()) next = areas.size();
        }
    };
    std::vector<std::thread> helpers;
    const unsigned threads = beside ? std::min(kAreaThreads, platform::UsableThreads()) : 1;
    for (unsigned t = 1; t < threads && t < areas.size(); ++t) helpers.emplace_back(work);
    work();
    for (std::thread& helper : helpers) helper.join();
    for (std::size_t i = 0; i < areas.size(); ++i) {
        if (!failures[i].ok()) return failures[i];
        const Check& area = *checks[i];
        Merge(users.result, area.result);
        users.lastMessage[areas[i]] = area.lastMessage[areas[i]];
        users.activeCount[areas[i]] = area.activeCount[areas[i]];
    }
    if (auto s = CheckUsers(users); !s.ok()) return s;
    CheckMessageCounters(users);
    return DosStatus::Ok();
}

}  // namespace

DosStatus CheckBoard(RunState& run, CheckReportWriter& report, CheckSummary& summary) {
    Check c(run, report);
    if (auto s = InOrder(c, CheckSetupFile, CheckPaths, CheckLeftovers); !s.ok()) return s;
    // Reading the message files and searching the download directories each take a good
    // part of the check; side by side, the check takes about the time of the longer one.
    // The thread hands its failure back once it has been joined.
    const bool beside = platform::CurrentFileSystem().ServesSeveralThreads();
    std::vector<unsigned> areas;
    for (unsigned area = 0; area < SetupRecord::kAreas; ++area)
        if (c.setup.messageAreaFlags(area) != 0) areas.push_back(area);
    std::vector<ProblemSink*> sections;
    for (std::size_t i = 0; i < areas.size(); ++i)
        sections.push_back(beside ? &report.BeginSection() : &report);
    std::atomic<bool> stop{false};
    Check messages(run, beside ? report.BeginSection() : report, &stop);
    messages.setup = c.setup;
    Print(run, "Checking message areas and users (USER.DAT)\n\r");
    DosStatus messagesRead;
    std::thread reader;
    if (beside) {
        reader = std::thread(
            [&] { messagesRead = CheckMessagesAndUsers(messages, areas, sections, true); });
    } else {
        messagesRead = CheckMessagesAndUsers(messages, areas, sections, false);
        if (!messagesRead.ok()) return messagesRead;
    }
    const DosStatus indexes = InOrder(c, CheckRegistrationIndex, CheckFileIndex);
    if (beside) {
        // A failure here ends the check: the thread need not read on.
        if (!indexes.ok()) stop = true;
        reader.join();
        // The thread's failure is told as a failed read, whatever call it came from.
        if (indexes.ok() && !messagesRead.ok()) messagesRead = ReadFailure(messagesRead);
    }
    if (!indexes.ok()) return indexes;
    if (!messagesRead.ok()) return messagesRead;
    Merge(c.result, messages.result);
    summary = c.result;
    return DosStatus::Ok();
}

}  // namespace pellmere::maint
