// The check, in the order a sysop reads its findings: the setup file and its paths, what
// an interrupted run left, the message areas, the users, the two indexes, the counters.
#include "maint/check/board_check.h"

#include <errno.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <optional>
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
#include "platform/vfs_overlay.h"

namespace pellmere::maint {

namespace {

using platform::DosFile;
using platform::DosStatus;
using platform::Format;
using platform::OpenMode;

// Files are read this much at a time: a whole number of user records and of units.
constexpr std::size_t kUserBlock = user::kRecordSize * 2048;
// A block has to hold whole units. If one were split across two blocks, ReadDataUnits would take
// the bytes at the start of the next block for the head of a unit that really begins earlier.
constexpr std::size_t kBlock = 1 << 20;
static_assert(kBlock % kUnitSize == 0);
constexpr std::uint32_t kLastPointer = 32768;  // higher last-read words mean "none"

// State that the steps of one check pass to each other. CheckSetupFile fills setup and setupRead,
// and nearly every later step reads them. CheckMessageAreas fills lastMessage and activeCount,
// which CheckUsers and CheckMessageCounters compare with the users' pointers and the setup's
// counters, so it has to run before both.
struct Check {
    Check(RunState& r, ProblemSink& s) : run(r), sink(s) {}

    // Findings go through here so that result.problems stays equal to the number handed to the
    // sink. The texts are taken by value and moved on, so callers can pass temporaries.
    void Add(std::string file, std::string where, const char* kind, std::string detail) {
        ++result.problems;
        sink.Add({std::move(file), std::move(where), kind, std::move(detail)});
    }

    // Both references are borrowed from the caller of CheckBoard and must outlive this object.
    RunState& run;
    ProblemSink& sink;
    CheckSummary result;
    SetupRecord setup;  // as on disk, zeros past what the file holds
    // While this is false, setup holds no data from disk. The steps that judge its paths, flags or
    // counters test it first, as they would otherwise report differences against a file that was
    // not read.
    bool setupRead = false;
    // Per flagged message area: the whole records of its index (its last message number)
    // and the active records as the recount counts them.
    std::array<std::optional<std::uint32_t>, SetupRecord::kAreas> lastMessage;
    // Means something only where lastMessage of the same area holds a value. A plain 0 here can
    // also stand for an area that was not read.
    std::array<std::uint16_t, SetupRecord::kAreas> activeCount{};
};

std::string Offset(std::uint64_t offset) {
    return Format("offset %llu", static_cast<unsigned long long>(offset));
}

// --- SETUP.DAT ---------------------------------------------------------------------------

void CheckSetupFile(Check& c) {
    DosFile file;
    if (!OpenIfPresent(c.run, "SETUP.DAT", file)) {
        // Returning here leaves setupRead false, so the missing file gives this one finding and no
        // string of follow-up findings about paths and counters.
        c.Add("SETUP.DAT", "file", "missing-file", "there is no setup file; swabdeck cannot run");
        return;
    }
    // The size is asked for separately because the read below takes at most kSize bytes and so
    // cannot show that the file is longer.
    const std::uint64_t size = SizeOf(c.run, file);
    std::size_t got = 0;
    if (const DosStatus s = file.Read(c.setup.bytes(), SetupRecord::kSize, got); !s.ok())
        ReadFailure(c.run, s);
    // Set before the size is judged: a file of an odd length is reported, yet its contents are
    // still used by the later steps.
    c.setupRead = true;
    if (size != SetupRecord::kHalfSize && size != SetupRecord::kSize) {
        c.Add("SETUP.DAT", "file", "size",
              Format("%llu bytes; a setup file has 8192 or 16384",
                     static_cast<unsigned long long>(size)));
    }
}

// The host directory a DOS path leads to; empty when it leads to none (nothing there, a
// file, an unmapped drive). A look-up that fails is an error, never taken for absence.
std::string DirectoryOf(Check& c, const std::string& dosPath) {
    std::string host;
    bool exists = false;
    if (const DosStatus s = platform::DirectoryListing::ResolveDirectory(dosPath, host, exists);
        !s.ok())
        ReadFailure(c.run, s);
    if (!exists) return std::string();
    // The resolver's answer that something exists is not enough, as the callers go on to list the
    // directory or put file names behind the path. The host is asked whether it really is a
    // directory.
    platform::RawStat st;
    if (int error = platform::CurrentFileSystem().Stat(host, st))
        ReadFailure(c.run, DosStatus::Failure(error, dosPath));
    if (!st.exists || !st.isDirectory) host.clear();
    return host;
}

// A path is put in front of a file name as it is, so it must end in a separator and name
// a directory that exists.
void CheckDirectoryPath(Check& c, std::size_t offset, const std::string& what,
                        const std::string& path) {
    if (path.empty()) return;  // the home directory
    const std::string where = Format("offset 0x%04zX", offset);
    const char last = path.back();
    // The separator matters because names are simply appended: "C:\MSG" and "A.IDX" would give
    // "C:\MSGA.IDX", a file in the root. A colon passes too, since "C:A.IDX" is a valid DOS name
    // in the current directory of that drive.
    if (last != '\\' && last != '/' && last != ':') {
        c.Add("SETUP.DAT", where, "path",
              Format("%s \"%s\" does not end in a backslash", what.c_str(), path.c_str()));
        // One finding for each path is enough. Looking up the directory could only add a second
        // one about the same field.
        return;
    }
    if (DirectoryOf(c, path).empty()) {
        c.Add("SETUP.DAT", where, "path",
              Format("%s \"%s\" does not lead to a directory", what.c_str(), path.c_str()));
    }
}

void CheckPaths(Check& c) {
    if (!c.setupRead) return;
    CheckDirectoryPath(c, SetupRecord::kMessagePath, "the message path", c.setup.messagePath());
    for (unsigned area = 0; area < SetupRecord::kAreas; ++area) {
        // The offset shown is that of the area's own slot in the path table, so the finding points
        // at the bytes to correct: area 2 lies two slot sizes behind the start.
        CheckDirectoryPath(c, SetupRecord::kFileAreaPaths + SetupRecord::kFileAreaPathSize * area,
                           Format("the download path of file area %u", area),
                           c.setup.fileAreaPath(area));
    }
}

// --- What an interrupted run leaves behind -------------------------------------------------

bool EndsInDollars(const std::string& name) {
    // Only the part behind the last dot counts, and it must end in two dollar signs. "USER.$$$"
    // and "USER.A$$" match; "USER.$" is too short, and "USER$$" has no extension.
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos) return false;
    const std::string extension = name.substr(dot + 1);
    return extension.size() >= 2 && extension.compare(extension.size() - 2, 2, "$$") == 0;
}

// Compares without regard to case, since a host directory may list the name in lower case. The
// length is tested first, with sizeof less one for the terminator, so the loop never reads past
// either text.
bool IsJournalName(const std::string& name) {
    static constexpr char kJournal[] = "SWABDECK.JNL";
    if (name.size() != sizeof kJournal - 1) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        // Only the letters a to z are folded, by the distance of 32 between the cases in ASCII:
        // 'j' is 106 and becomes 'J', 74. Digits and the dot stay as they are, whatever the
        // locale.
        const char u = name[i] >= 'a' && name[i] <= 'z' ? static_cast<char>(name[i] - 32) : name[i];
        if (u != kJournal[i]) return false;
    }
    return true;
}

// Lists one directory and reports what an interrupted run left there. The prefix is the DOS path
// as the setup gives it and only dresses the names in the findings; the listing itself uses the
// host directory.
void ScanForLeftovers(Check& c, const std::string& dosPrefix, const std::string& hostDirectory,
                      bool home) {
    std::vector<std::string> names;
    if (int error = platform::CurrentFileSystem().ListDirectory(hostDirectory, names))
        ReadFailure(c.run, DosStatus::Failure(error, dosPrefix.empty() ? "." : dosPrefix));
    // Sorting makes the findings come out in the same order on each run, whatever order the host
    // lists the names in.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        // The journal counts only in the home directory. The same name in the message directory
        // falls through to the test for dollar signs, which it does not meet, and goes unreported.
        if (home && IsJournalName(name)) {
            c.result.pendingJournal = true;
            c.Add(dosPrefix + name, "file", "journal",
                  "the journal of an interrupted run; swabdeck --recover finishes or undoes it");
        } else if (EndsInDollars(name)) {
            c.Add(dosPrefix + name, "file", "temporary",
                  "a temporary file left behind by an interrupted run");
        }
    }
}

// Scans the home directory, then the message directory if that is a different place. Without a
// setup file the message path is unknown and only home is scanned.
void CheckLeftovers(Check& c) {
    ScanForLeftovers(c, "", ".", true);
    const std::string messagePath = c.setupRead ? c.setup.messagePath() : std::string();
    if (messagePath.empty()) return;
    const std::string host = DirectoryOf(c, messagePath);
    std::string here, there;
    // A path that leads nowhere has already been reported by CheckPaths, so it is passed over
    // quietly here.
    if (host.empty()) return;
    // The message path may lead back home, whose leftovers are already listed.
    if (int error = platform::CurrentFileSystem().RealPath(".", here))
        ReadFailure(c.run, DosStatus::Failure(error, "."));
    if (int error = platform::CurrentFileSystem().RealPath(host, there))
        ReadFailure(c.run, DosStatus::Failure(error, messagePath));
    // The resolved paths are compared, not the texts, because one directory can be spelled in
    // several ways. Without this test each leftover at home would be listed twice.
    if (here != there) ScanForLeftovers(c, messagePath, host, false);
}

// --- Message areas ---------------------------------------------------------------------------

struct IndexRecord {
    bool active = false;
    // The number of another record, counted from 0, where the value 0 itself is taken as no
    // reference. See CheckReferences.
    std::uint16_t reference = 0;
    // The unit in the data file where the message's first block starts; 0 means that the message
    // has no text to follow.
    std::uint32_t textPointer = 0;
};

// The first six bytes of one unit of a data file, where a block header would stand.
struct UnitHead {
    // The unit where the next block of the chain starts, or 0 at the end of the chain. It stays 0
    // when the file ends inside the header.
    std::uint32_t link = 0;
    std::uint8_t marker = 0;
    std::uint8_t units = 0;
    std::uint8_t available = 0;  // header bytes the file holds there (0-6)
};

// One message area while it is being checked. ReadIndex and ReadDataUnits load it, and the checks
// after them work from memory alone. Two counts of the records are kept on purpose: records holds
// those that can be used, while the recount values also take in a trailing piece, for comparison
// with the data file's header.
struct Area {
    unsigned number = 0;
    std::string indexName, dataName;
    std::vector<IndexRecord> records;  // the whole records
    std::uint32_t recountRecords = 0;  // a trailing piece counts as one more
    // Counted by the same rule as recountRecords, so it can be one higher than the number of
    // active entries in records.
    std::uint32_t recountActive = 0;
    std::uint64_t dataSize = 0;
    std::uint8_t header[kDataHeaderSize] = {};
    std::vector<UnitHead> heads;  // one per unit of the data file, unit 0 included
};

// Loads the index and returns false only when there is none. A size that is not a whole number of
// records is reported, but the whole records in front of the piece are still loaded and checked.
bool ReadIndex(Check& c, Area& a) {
    DosFile file;
    if (!OpenIfPresent(c.run, a.indexName, file)) {
        c.Add(a.indexName, "file", "missing-file",
              Format("message area %u is flagged but has no index file", a.number));
        return false;
    }
    const std::uint64_t size = SizeOf(c.run, file);
    const std::uint64_t whole = size / message_index::kRecordSize;
    if (size % message_index::kRecordSize != 0) {
        c.Add(a.indexName, Offset(whole * message_index::kRecordSize), "size",
              Format("%llu bytes: %llu records and a piece of %llu bytes",
                     static_cast<unsigned long long>(size), static_cast<unsigned long long>(whole),
                     static_cast<unsigned long long>(size % message_index::kRecordSize)));
    }
    a.records.reserve(whole);
    std::vector<std::uint8_t> block(kBlock);
    for (;;) {
        const std::size_t got = ReadBlock(c.run, file, block);
        for (std::size_t at = 0; at < got; at += message_index::kRecordSize) {
            const std::uint8_t* r = &block[at];
            // Both recount values are raised before the test for a trailing piece, because the
            // piece belongs in them but not in records. Moving the break up would make the
            // expected header one record short.
            ++a.recountRecords;
            if (r[message_index::kActiveFlag] != 0) ++a.recountActive;
            if (at + message_index::kRecordSize > got) break;  // the trailing piece
            a.records.push_back({r[message_index::kActiveFlag] != 0,
                                 GetU16(r + message_index::kRecordReference),
                                 GetU32(r + message_index::kTextPointer)});
        }
        // A block that is not full marks the end of the file. When the size is an exact multiple
        // of the block, one more read returns nothing and ends the loop here.
        if (got < block.size()) break;
    }
    return true;
}

// Keeps only the head of each unit, so CheckChains can jump from block to block in memory, in any
// order, without reading the file again. Nothing is judged here; any unit may turn out to be the
// middle of a block, whose first bytes are then message text.
bool ReadDataUnits(Check& c, Area& a) {
    DosFile file;
    if (!OpenIfPresent(c.run, a.dataName, file)) {
        c.Add(a.dataName, "file", "missing-file",
              Format("message area %u is flagged but has no data file", a.number));
        return false;
    }
    a.dataSize = SizeOf(c.run, file);
    // Rounded up, so that a last incomplete unit gets a head too: a file of two units and a few
    // bytes has three heads.
    a.heads.resize((a.dataSize + kUnitSize - 1) / kUnitSize);
    std::vector<std::uint8_t> block(kBlock);
    for (std::uint64_t start = 0;; start += block.size()) {
        const std::size_t got = ReadBlock(c.run, file, block);
        // The file header lies at the very start, so only the first block supplies it. A file
        // shorter than the header leaves zeros behind what it holds.
        if (start == 0) std::memcpy(a.header, block.data(), std::min(got, kDataHeaderSize));
        for (std::size_t at = 0; at < got; at += kUnitSize) {
            UnitHead& head = a.heads[(start + at) / kUnitSize];
            // Says how much of the head can be believed. If the file ends 3 bytes into a unit,
            // available is 3: marker and unit count are real, but link keeps its 0 and must not be
            // taken for the end of a chain.
            head.available = static_cast<std::uint8_t>(
                std::min<std::size_t>(got - at, message_block::kHeaderSize));
            head.marker = block[at];
            if (head.available >= 2) head.units = block[at + 1];
            if (head.available == message_block::kHeaderSize)
                head.link = GetU32(&block[at + message_block::kLink]);
        }
        if (got < block.size()) break;
    }
    return true;
}

// The units the recount finds: blocks taken back to back from unit 1 up to a unit whose
// first byte is 0, whatever their markers.
std::uint32_t RecountUnits(const Area& a) {
    // Starts at 1 because unit 0, the file header, is counted as well. With a block of 3 units at
    // unit 1, one of 2 units at unit 4 and a zero byte at unit 6, the result is 1 + 3 + 2 = 6.
    std::uint32_t units = 1;
    for (std::uint64_t u = 1; u < a.heads.size();) {
        const UnitHead& head = a.heads[u];
        // A unit count of 0 has to stop the walk, as u would otherwise stand still for ever. With
        // fewer than 2 bytes available there is no unit count to step by.
        if (head.available < 2 || head.marker == 0 || head.units == 0) break;
        // The full count is added even when the last block claims more units than the file holds,
        // so the result can exceed the number of heads.
        units += head.units;
        u += head.units;
    }
    return units;
}

// Words the header found for a finding; whether it is right is decided by CheckDataHeader. The
// layout is 0xFF, ten digits, a semicolon, ten digits, a semicolon, five digits and 0xFF, which
// puts the fixed bytes at 0, 11, 22 and 28.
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
    // The length is given because the header is raw bytes without a terminator.
    const std::string text(reinterpret_cast<const char*>(h), kDataHeaderSize);
    return Format("the header says %s records, %s units, %s active", text.substr(1, 10).c_str(),
                  text.substr(12, 10).c_str(), text.substr(23, 5).c_str());
}

void CheckDataHeader(Check& c, const Area& a) {
    const std::uint32_t units = RecountUnits(a);
    // The record and active counts are cut to 16 bits before they are formatted, so 65537 records
    // are expected to appear as 1. The unit count keeps its 32 bits.
    const auto records = static_cast<std::uint16_t>(a.recountRecords);
    const auto active = static_cast<std::uint16_t>(a.recountActive);
    const MessageDataHeader expected = FormatDataHeader(records, units, active);
    const std::size_t present =
        static_cast<std::size_t>(std::min<std::uint64_t>(a.dataSize, kDataHeaderSize));
    // The whole header is compared byte for byte with what FormatDataHeader gives. Correct numbers
    // in a different layout therefore count as a difference too.
    if (present == kDataHeaderSize && std::memcmp(a.header, expected.data(), kDataHeaderSize) == 0)
        return;
    c.Add(a.dataName, "unit 0", "header",
          Format("%s; the files hold %u records, %u units, %u active",
                 DescribeHeader(a.header, present).c_str(), records, units, active));
}

// Follows every active message's chain, marking the units it takes; reports the first
// fault of each chain, and the units that no chain reaches.
void CheckChains(Check& c, const Area& a) {
    const std::size_t units = a.heads.size();
    // Message numbers start at 1, which leaves 0 free to mean that no chain has taken the unit.
    std::vector<std::uint32_t> owner(units, 0);  // message number whose chain takes the unit
    // Holding the message number instead of a flag saves clearing the table for each message: a
    // mark left by an earlier message never equals the current number.
    std::vector<std::uint32_t> seen(units, 0);   // message number whose chain started a block here
    for (std::size_t r = 0; r < a.records.size(); ++r) {
        const IndexRecord& record = a.records[r];
        // Deleted messages are not followed. Units that only they use stay without an owner and
        // are counted as unreached below.
        if (!record.active || record.textPointer == 0) continue;
        const auto message = static_cast<std::uint32_t>(r + 1);
        const std::string where = Format("message %u", message);
        bool sharedReported = false;
        for (std::uint32_t block = record.textPointer; block != 0;) {
            // Must come before the head is used, since the number comes from the file and can be
            // anything. A unit at the very end with less than a whole header is refused as well,
            // because its link was never read.
            if (block >= units || a.heads[block].available < message_block::kHeaderSize) {
                c.Add(a.dataName, where, "chain-past-end",
                      Format("its chain names block %u, past the end of the file (%zu units)",
                             block, units));
                break;
            }
            const UnitHead& head = a.heads[block];
            if (head.marker != message_block::kMarkerByte || head.units < 1 ||
                head.units > message_block::kMaxUnits) {
                c.Add(a.dataName, where, "chain-bad-block",
                      Format("its chain reaches block %u, which has the marker 0x%02X and the "
                             "unit count %u",
                             block, head.marker, head.units));
                break;
            }
            // A chain that loops must return to a block it has started before. With links 5, 8, 5
            // the second visit finds the mark set on the first and stops; without this test the
            // loop would not end.
            if (seen[block] == message) {
                c.Add(a.dataName, where, "chain-loop",
                      Format("its chain comes back to its own block %u", block));
                break;
            }
            seen[block] = message;
            // Summed in 64 bits, so a block number near the top of 32 bits cannot wrap round to a
            // small end.
            const std::uint64_t end = std::uint64_t{block} + head.units;
            // The chain is not given up here: the block's header is whole, so its units that exist
            // are still marked and its link is followed.
            if (end * kUnitSize > a.dataSize) {
                c.Add(a.dataName, where, "chain-past-end",
                      Format("block %u of %u units runs past the end of the file", block,
                             head.units));
            }
            for (std::uint64_t u = block; u < end && u < units; ++u) {
                // The first message to reach a unit keeps it, and later ones are reported against
                // that message. If message 3 takes units 10 to 12 and message 7 has a block at 11,
                // the finding is for message 7 and names message 3. One such finding is made for
                // each chain, however many units overlap.
                if (owner[u] == 0) {
                    owner[u] = message;
                } else if (owner[u] != message && !sharedReported) {
                    sharedReported = true;
                    c.Add(a.dataName, where, "chain-shared",
                          Format("its block %u uses unit %llu, which the chain of message %u "
                                 "takes too",
                                 block, static_cast<unsigned long long>(u), owner[u]));
                }
            }
            block = head.link;
        }
    }

    std::uint64_t unreached = 0, runs = 0, firstStart = 0, firstEnd = 0;
    // Gathers units without an owner into runs, leaving out unit 0, the file header. In a file of
    // 10 units where chains take 1 to 3 and 6 to 7, the runs are 4-5 and 8-9: unreached is 4, runs
    // is 2, and the finding names units 4-5 as the first.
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
        c.Add(a.dataName,
              Format("units %llu-%llu", static_cast<unsigned long long>(firstStart),
                     static_cast<unsigned long long>(firstEnd)),
              "unreached",
              Format("%llu units in %llu place%s that no active message's chain reaches (the "
                     "first at units %llu-%llu); a purge reclaims them",
                     static_cast<unsigned long long>(unreached),
                     static_cast<unsigned long long>(runs), runs == 1 ? "" : "s",
                     static_cast<unsigned long long>(firstStart),
                     static_cast<unsigned long long>(firstEnd)));
    }
}

void CheckReferences(Check& c, const Area& a) {
    for (std::size_t r = 0; r < a.records.size(); ++r) {
        const IndexRecord& record = a.records[r];
        // References count from 0 and messages from 1. With 10 records, reference 9 is the last
        // good one and means message 10; reference 10 would be message 11 and is reported.
        if (!record.active || record.reference == 0 || record.reference < a.records.size())
            continue;
        c.Add(a.indexName, Format("message %zu", r + 1), "reference",
              Format("it refers to record %u (message %u), past the last message (%zu)",
                     record.reference, record.reference + 1u, a.records.size()));
    }
}

void CheckMessageAreas(Check& c) {
    if (!c.setupRead) return;
    for (unsigned number = 0; number < SetupRecord::kAreas; ++number) {
        // An area whose flags are all 0 is not in use, so its files are not expected to exist.
        if (c.setup.messageAreaFlags(number) == 0) continue;
        // Made afresh for each area, so no counts carry over and the table of heads is freed
        // before the next area is loaded.
        Area a;
        a.number = number;
        a.indexName = AreaFileName(c.setup, number, "IDX");
        a.dataName = AreaFileName(c.setup, number, "DAT");
        // Without an index lastMessage stays empty for the area, which makes the user and counter
        // checks leave it out instead of measuring against 0 messages.
        if (!ReadIndex(c, a)) continue;
        // Stored before the data file is opened: the last-read pointers and message counts depend
        // on the index alone and are still checked when the data file is missing.
        c.lastMessage[number] = static_cast<std::uint32_t>(a.records.size());
        c.activeCount[number] = static_cast<std::uint16_t>(a.recountActive);
        CheckReferences(c, a);
        if (!ReadDataUnits(c, a)) continue;
        CheckDataHeader(c, a);
        CheckChains(c, a);
    }
}

// --- USER.DAT ----------------------------------------------------------------------------------

void CheckUserRecord(Check& c, const std::uint8_t* record, std::uint64_t number) {
    const std::string where = Format("record %llu", static_cast<unsigned long long>(number));
    // Nothing else in an empty slot is looked at, so old pointers left in it give no findings.
    if (record[user::kUserName] == 0) {
        c.Add("USER.DAT", where, "empty-slot", "an empty slot; /U removes it");
        return;
    }
    // One byte longer than the field and filled with zeros, so a name that uses the whole field
    // still ends in a terminator.
    char name[user::kUserNameSize + 1] = {};
    std::memcpy(name, record + user::kUserName, user::kUserNameSize);
    if (!IsValidUserName(name))
        c.Add("USER.DAT", where, "invalid-name",
              Format("\"%s\" is not a valid user name; /U removes it", name));
    // Runs for records with an invalid name too, so one record can give several findings.
    for (unsigned area = 0; area < SetupRecord::kAreas; ++area) {
        if (!c.lastMessage[area]) continue;
        const std::uint16_t pointer = GetU16(record + user::LastReadOffset(area));
        // With 120 messages in the area, pointers up to 120 pass, 121 to 32768 are reported, and
        // 32769 and above pass as "none".
        if (pointer == 0 || pointer > kLastPointer || pointer <= *c.lastMessage[area]) continue;
        c.Add("USER.DAT", where, "last-read",
              Format("\"%s\" has the last-read pointer %u in message area %u, past its last "
                     "message (%u)",
                     name, pointer, area, *c.lastMessage[area]));
    }
}

void CheckUsers(Check& c) {
    DosFile file;
    if (!OpenIfPresent(c.run, "USER.DAT", file)) {
        c.Add("USER.DAT", "file", "missing-file", "there is no user file");
        return;
    }
    const std::uint64_t size = SizeOf(c.run, file);
    const std::uint64_t whole = size / user::kRecordSize;
    if (size % user::kRecordSize != 0) {
        c.Add("USER.DAT", Offset(whole * user::kRecordSize), "size",
              Format("%llu bytes: %llu records and a piece of %llu bytes",
                     static_cast<unsigned long long>(size), static_cast<unsigned long long>(whole),
                     static_cast<unsigned long long>(size % user::kRecordSize)));
    }
    std::vector<std::uint8_t> block(kUserBlock);
    std::uint64_t number = 0;
    for (;;) {
        const std::size_t got = ReadBlock(c.run, file, block);
        // A trailing piece of a record is left out here, as its size has been reported above.
        // Numbers start at 0, so the first user is record 0.
        for (std::size_t at = 0; at + user::kRecordSize <= got; at += user::kRecordSize)
            CheckUserRecord(c, &block[at], number++);
        if (got < block.size()) break;
    }
    // The setup keeps this count in 16 bits, so the real number is cut the same way before
    // comparing: 65537 users match a stored 1.
    if (c.setupRead && c.setup.keptUserCount() != static_cast<std::uint16_t>(whole)) {
        c.Add("SETUP.DAT", Format("offset 0x%04zX", SetupRecord::kKeptUserCount), "counter",
              Format("the user count is %u; USER.DAT holds %llu users", c.setup.keptUserCount(),
                     static_cast<unsigned long long>(whole)));
    }
}

void CheckMessageCounters(Check& c) {
    if (!c.setupRead) return;
    unsigned purged = 0, recounted = 0;
    for (unsigned area = 0; area < SetupRecord::kAreas; ++area) {
        if (!c.lastMessage[area]) continue;
        // Both sums are taken before the comparison below can skip the rest of the loop, so areas
        // whose own count is right are included in the totals.
        purged += c.activeCount[area];
        if (c.setup.messageAreaFlags(area) & 0x80) recounted += c.activeCount[area];
        if (c.setup.messageCount(area) == c.activeCount[area]) continue;
        c.Add("SETUP.DAT", Format("offset 0x%04zX", SetupRecord::kMessageCounts + 2 * area),
              "counter",
              Format("the message count of area %u is %u; its index holds %u active messages", area,
                     c.setup.messageCount(area), c.activeCount[area]));
    }
    // The purge sums every flagged area, the recount only those with bit 7: either is right.
    const std::uint16_t total = c.setup.totalMessages();
    // The sums are cut to the 16 bits of the stored total: 70000 active messages match a stored
    // 4464.
    if (total != static_cast<std::uint16_t>(purged) &&
        total != static_cast<std::uint16_t>(recounted))
        c.Add("SETUP.DAT", Format("offset 0x%04zX", SetupRecord::kTotalMessages), "counter",
              Format("the message total is %u; the areas hold %u active messages (%u in the "
                     "areas the recount takes)",
                     total, purged, recounted));
}

// --- The indexes, against what a rebuild writes ----------------------------------------------

// Reads a scratch file of the overlay, which lies on the host outside the board.
class ScratchReader {
  public:
    // The caller passes the file system to read from, because the scratch file has a plain host
    // path and is not to be looked up through the overlay.
    ScratchReader(Check& c, platform::FileSystem& fs, const std::string& path) : c_(c), fs_(fs) {
        if (int error = fs_.Open(path, platform::RawOpen::kRead, handle_))
            ReadFailure(c_.run, DosStatus::Failure(error, path));
    }
    // Nothing was written through this handle, so the result of closing it has no bearing on the
    // check.
    ~ScratchReader() { (void)fs_.Close(handle_); }
    // Repeats short reads until the buffer is full or the file ends. A result below size thus
    // means the end of the file, which is what CompareEntries and ReportMissingFiles take it for.
    std::size_t Read(std::uint8_t* out, std::size_t size) {
        std::size_t done = 0;
        while (done < size) {
            std::size_t got = 0;
            if (int error = fs_.Read(handle_, out + done, size - done, got))
                ReadFailure(c_.run, DosStatus::Failure(error, "scratch file"));
            if (got == 0) break;
            done += got;
        }
        return done;
    }

  private:
    Check& c_;
    platform::FileSystem& fs_;
    int handle_ = -1;
};

struct Difference {
    // An entry that only one of the files has counts as differing too, so differing can be larger
    // than the shorter file's entry count.
    std::uint64_t boardEntries = 0, rebuiltEntries = 0, differing = 0;
    std::optional<std::uint64_t> first;
    // Left empty when the file has no whole entry at that position; the callers then write
    // "nothing".
    std::vector<std::uint8_t> boardFirst, rebuiltFirst;  // the first differing entries
};

// Compares two streams of fixed-size entries block by block.
Difference CompareEntries(Check& c, DosFile& board, ScratchReader& rebuilt, std::size_t entry) {
    Difference d;
    // A whole number of entries, so none is split between two blocks and both files stay in step.
    const std::size_t blockSize = entry * 8192;
    std::vector<std::uint8_t> a(blockSize), b(blockSize);
    for (std::uint64_t index = 0;;) {
        const std::size_t gotA = ReadBlock(c.run, board, a);
        const std::size_t gotB = rebuilt.Read(b.data(), blockSize);
        const std::size_t n = std::max(gotA, gotB);
        // Runs over the longer of the two blocks. If the board holds 3 entries and the rebuild 5,
        // entries 3 and 4 are missing on the board side: differing is 2, first is 3 and boardFirst
        // stays empty. An incomplete entry at the end differs as well but is added to neither
        // entry count.
        for (std::size_t at = 0; at < n; at += entry, ++index) {
            const bool inA = at + entry <= gotA, inB = at + entry <= gotB;
            if (inA) ++d.boardEntries;
            if (inB) ++d.rebuiltEntries;
            if (inA && inB && std::memcmp(&a[at], &b[at], entry) == 0) continue;
            ++d.differing;
            if (!d.first) {
                d.first = index;
                if (inA) d.boardFirst.assign(&a[at], &a[at] + entry);
                if (inB) d.rebuiltFirst.assign(&b[at], &b[at] + entry);
            }
        }
        // Both files must have ended. Stopping at the first end would miss the extra entries of
        // the longer one.
        if (gotA < blockSize && gotB < blockSize) break;
    }
    return d;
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

void CompareRegistrationIndex(Check& c, DosFile* board, ScratchReader& rebuilt) {
    if (board == nullptr) {
        // Only whether the rebuild wrote anything matters here. With no entries to index, a
        // missing REGISTER.IDX is not a problem.
        std::uint8_t probe[4];
        const std::size_t got = rebuilt.Read(probe, sizeof probe);
        if (got > 0)
            c.Add("REGISTER.IDX", "file", "index",
                  "there is no REGISTER.IDX; a rebuild writes one for the records of REGISTER.DAT");
        return;
    }
    const Difference d = CompareEntries(c, *board, rebuilt, kRegistrationIndexEntrySize);
    if (!d.first) return;
    const std::string holds =
        d.boardFirst.empty() ? "nothing" : Format("%u", GetU32(d.boardFirst.data()));
    const std::string writes =
        d.rebuiltFirst.empty() ? "nothing" : Format("%u", GetU32(d.rebuiltFirst.data()));
    c.Add("REGISTER.IDX",
          Format("entry %llu (offset %llu)", static_cast<unsigned long long>(*d.first),
                 static_cast<unsigned long long>(*d.first * kRegistrationIndexEntrySize)),
          "index",
          Format("%llu entries differ from what a rebuild writes (it holds %llu entries, a rebuild "
                 "%llu); the first holds %s, a rebuild writes %s",
                 static_cast<unsigned long long>(d.differing),
                 static_cast<unsigned long long>(d.boardEntries),
                 static_cast<unsigned long long>(d.rebuiltEntries), holds.c_str(), writes.c_str()));
}

const char* HeaderPart(std::size_t offset) {
    // The parts lie one behind another, so the first limit above the offset names the part. The
    // order of these tests must follow the order of the offsets.
    if (offset < kLastEntryTable) return "table of each area's first entry";
    if (offset < kHighCountList) return "table of each area's last entry";
    if (offset < kLowCountList) return "list of the highest counts";
    return "list of the lowest counts";
}

void CompareFileIndex(Check& c, DosFile* board, ScratchReader& rebuilt) {
    std::uint8_t rebuiltHeader[kFileIndexHeaderSize] = {};
    // Read even when the board has no index, to see whether a rebuild writes one. Otherwise it
    // also moves the reader behind the header, where the entries start.
    const std::size_t rebuiltGot = rebuilt.Read(rebuiltHeader, sizeof rebuiltHeader);
    if (board == nullptr) {
        if (rebuiltGot > 0)
            c.Add("BBSFILES.IDX", "file", "index",
                  "there is no BBSFILES.IDX; a rebuild writes one for the lines of BBSFILES.DAT");
        return;
    }
    std::uint8_t boardHeader[kFileIndexHeaderSize] = {};
    std::size_t boardGot = 0;
    if (const DosStatus s = board->Read(boardHeader, sizeof boardHeader, boardGot); !s.ok())
        ReadFailure(c.run, s);
    if (boardGot < kFileIndexHeaderSize) {
        c.Add("BBSFILES.IDX", "file", "index",
              Format("%zu bytes, too short for the header of a rebuilt index", boardGot));
        // With a header this short there are no entries behind it to compare.
        return;
    }
    // The reserved bytes behind the lists mean nothing to readers.
    for (std::size_t at = 0; at < kFileIndexHeaderUsed; ++at) {
        if (boardHeader[at] == rebuiltHeader[at]) continue;
        c.Add("BBSFILES.IDX", Format("offset %zu", at), "index",
              Format("the header's %s differs from what a rebuild writes", HeaderPart(at)));
        // The first differing byte stands for the whole header; one shifted table would otherwise
        // give a finding for each of its bytes. The entries are compared all the same.
        break;
    }
    // Both files now stand just behind their headers, so entry 0 lies at offset
    // kFileIndexHeaderSize, which the finding adds back in.
    const Difference d = CompareEntries(c, *board, rebuilt, kFileIndexEntrySize);
    if (!d.first) return;
    c.Add(
        "BBSFILES.IDX",
        Format(
            "entry %llu (offset %llu)", static_cast<unsigned long long>(*d.first),
            static_cast<unsigned long long>(kFileIndexHeaderSize + *d.first * kFileIndexEntrySize)),
        "index",
        Format("%llu entries differ from what a rebuild writes (it holds %llu, a rebuild %llu); "
               "the first holds %s, a rebuild writes %s",
               static_cast<unsigned long long>(d.differing),
               static_cast<unsigned long long>(d.boardEntries),
               static_cast<unsigned long long>(d.rebuiltEntries),
               DescribeFileEntry(d.boardFirst).c_str(), DescribeFileEntry(d.rebuiltFirst).c_str()));
}

void ReportMissingFiles(Check& c, ScratchReader& rebuilt, const SetupRecord& setup) {
    // Moves past the header, since this reader starts at the top of the file.
    std::vector<std::uint8_t> skip(kFileIndexHeaderSize);
    (void)rebuilt.Read(skip.data(), skip.size());
    std::vector<std::uint8_t> block(kEntryBlockSize);
    for (;;) {
        const std::size_t got = rebuilt.Read(block.data(), block.size());
        for (std::size_t at = 0; at + kFileIndexEntrySize <= got; at += kFileIndexEntrySize) {
            FileIndexEntry e(&block[at]);
            // The flag comes from the rebuilt index, so files are reported missing even when the
            // board's own index is absent or out of date.
            if ((e.flags() & kFileMissing) == 0) continue;
            char name[kEntryNameSize + 1] = {};
            std::memcpy(name, e.name(), kEntryNameSize);
            const std::string lookedUp = (e.flags() & kPathGiven) != 0
                                             ? std::string("at the path its line gives")
                                             : "in \"" + setup.fileAreaPath(e.area()) + "\"";
            c.Add("BBSFILES.DAT", Offset(e.lineOffset()), "missing-file",
                  Format("file area %u lists %s, which is not on disk (looked up %s)", e.area(),
                         name, lookedUp.c_str()));
        }
        if (got < block.size()) break;
    }
}

// The second argument is the setup as the file list pass left it, with its counters recounted;
// c.setup still holds the counters from disk.
void CompareFileCounters(Check& c, const SetupRecord& rebuilt) {
    if (!c.setupRead) return;
    for (unsigned area = 0; area < SetupRecord::kAreas; ++area) {
        if (c.setup.fileCount(area) == rebuilt.fileCount(area)) continue;
        c.Add("SETUP.DAT", Format("offset 0x%04zX", SetupRecord::kFileCounts + 2 * area), "counter",
              Format("the file count of area %u is %u; BBSFILES.DAT lists %u files there", area,
                     c.setup.fileCount(area), rebuilt.fileCount(area)));
    }
    if (c.setup.totalFiles() != rebuilt.totalFiles())
        c.Add("SETUP.DAT", Format("offset 0x%04zX", SetupRecord::kTotalFiles), "counter",
              Format("the file total is %u; BBSFILES.DAT lists %u files in areas 0-62",
                     c.setup.totalFiles(), rebuilt.totalFiles()));
}

// Runs the two index rebuilds over a scratch overlay, so that what they would write is
// exactly what the passes write, and compares it with the board's indexes.
void CheckIndexes(Check& c) {
    // Opened before the overlay is in place, so these handles read the board's own indexes and not
    // the rebuilt ones of the same names.
    DosFile registerIndex, fileIndex;
    const bool haveRegisterIndex = OpenIfPresent(c.run, "REGISTER.IDX", registerIndex);
    const bool haveFileIndex = OpenIfPresent(c.run, "BBSFILES.IDX", fileIndex);

    platform::ScopedOverlay scoped;
    if (!scoped.status().ok())
        FatalExitf(c.run, "Unable to make a scratch directory: %s\n\r", scoped.Failure().c_str());
    // The passes work on a state of their own. They change the counters in its setup, and the
    // values read from disk must survive in c.setup for CompareFileCounters.
    auto pass = std::make_unique<RunState>();
    pass->setup = c.setup;
    pass->runTimestamp = c.run.runTimestamp;
    pass->workBufferA = c.run.workBufferA;
    pass->workBufferB = c.run.workBufferB;
    pass->blockBuffer = c.run.blockBuffer;
    pass->console = c.run.console;
    RegistrationPass(*pass, false);
    FileListPass(*pass, false);

    // Turns a board file name into the host path it has on the board, and that into the path where
    // the overlay keeps its rewritten copy.
    auto scratchOf = [&](const char* name) {
        platform::HostPath host;
        if (const DosStatus s = platform::ResolveDosName(name, host); !s.ok())
            ReadFailure(c.run, s);
        return scoped.overlay().ScratchPath(host.path);
    };
    const std::string rebuiltRegister = scratchOf("REGISTER.IDX");
    const std::string rebuiltFiles = scratchOf("BBSFILES.IDX");
    {
        ScratchReader reader(c, scoped.base(), rebuiltRegister);
        CompareRegistrationIndex(c, haveRegisterIndex ? &registerIndex : nullptr, reader);
    }
    {
        ScratchReader reader(c, scoped.base(), rebuiltFiles);
        CompareFileIndex(c, haveFileIndex ? &fileIndex : nullptr, reader);
    }
    {
        // A new reader on the same file, because CompareFileIndex has used up the one before and a
        // reader cannot go back to the start.
        ScratchReader reader(c, scoped.base(), rebuiltFiles);
        ReportMissingFiles(c, reader, c.setup);
    }
    CompareFileCounters(c, pass->setup);
}

}  // namespace

// Runs the steps in an order they depend on: the setup file comes first because the others take
// paths, flags and counters from it, and the message areas come before the users and message
// counters, which are measured against them. The index rebuilds come last. Findings reach the sink
// as they are made; the summary returned holds their number and whether a journal is waiting.
CheckSummary CheckBoard(RunState& run, ProblemSink& sink) {
    Check c(run, sink);
    CheckSetupFile(c);
    CheckPaths(c);
    CheckLeftovers(c);
    CheckMessageAreas(c);
    CheckUsers(c);
    CheckMessageCounters(c);
    CheckIndexes(c);
    return c.result;
}

}  // namespace pellmere::maint
