// SPDX-License-Identifier: MIT
// The check of one message area: its index, its data file's header and length, its chains.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "maint/check/check_state.h"
#include "maint/messages/message_files.h"

namespace pellmere::maint::checker {

namespace {

// Files are read this much at a time: a whole number of units.
constexpr std::size_t kBlock = 1 << 18;
// CheckDataHeader and CheckChains see a unit only through its head, so a unit must not straddle
// two reads: ReadDataUnits takes heads from offsets 0, kUnitSize, 2 * kUnitSize and so on within
// each block. ReadIndex steps through the same block size by index records, so it needs the record
// size to divide kBlock as well.
static_assert(kBlock % kUnitSize == 0);

// A message's finding in its area's data file: the unit where the fault is.
At MessageAt(std::uint32_t message, std::uint64_t unit) {
    // The record field stays empty, since the place is in the data file and not in the index. The
    // offset is counted from the start of the file: unit 3 gives 3 * kUnitSize.
    return {Format("message %u", message), {}, unit * kUnitSize, message};
}

// One index record, cut down to what the checks use. `textPointer` is the number of the unit where
// the message's chain starts, with 0 for no chain; `reference` counts records from 0, while
// message numbers count from 1.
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

// What is held in memory for one area. ReadIndex fills `records` and `recount`, ReadDataUnits
// fills the data file's fields, and the checks after them take it as const and read no file again.
struct Area {
    unsigned number = 0;
    std::string indexName, dataName;
    std::vector<IndexRecord> records;  // the whole records
    IndexTally recount;                // the index as the header recount counts it
    // Kept beside `heads` because the number of units is rounded up: only the size in bytes shows
    // whether the last unit is whole.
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
    // The size is used for the finding about a partial record and to reserve room; the records
    // themselves come from the bytes really read. A partial record is reported and the whole ones
    // before it are still checked.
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
        // The tally gets every byte read, a trailing piece included, while `records` takes whole
        // records only. The header and the message counts are judged by the tally, the chains and
        // references by `records`.
        a.recount.Add(block.data(), got);
        for (std::size_t at = 0; at < got; at += message_index::kRecordSize) {
            const std::uint8_t* r = &block[at];
            if (at + message_index::kRecordSize > got) break;  // the trailing piece
            a.records.push_back({r[message_index::kActiveFlag] != 0,
                                 GetU16(r + message_index::kRecordReference),
                                 GetU32(r + message_index::kTextPointer)});
        }
        // A block that is not full marks the end of the file. A file that ends exactly on a block
        // boundary takes one more read, which gets 0 bytes and adds no records.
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
    // Rounded up, so a partial last unit has a head too: a file of two units and 3 bytes gets
    // three heads. The last has 3 bytes available, so its marker and unit count are taken and its
    // link stays 0.
    a.heads.resize((a.dataSize + kUnitSize - 1) / kUnitSize);
    std::vector<std::uint8_t> block(kBlock);
    for (std::uint64_t start = 0;; start += block.size()) {
        std::size_t got = 0;
        if (auto s = c.ReadInto(file, block, got); !s.ok()) return s;
        // Only the first block holds the header. When the file is shorter than a header, the rest
        // of `header` keeps its zeros, and CheckDataHeader goes by `dataSize` to tell that case.
        if (start == 0) std::memcpy(a.header, block.data(), std::min(got, kDataHeaderSize));
        // The number of heads was fixed from the size taken earlier, so the second condition keeps
        // the index in range if the reads give more bytes than that. If they give fewer, the heads
        // not reached keep `available` at 0, which RecountUnits and CheckChains both treat as past
        // the end.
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
    // CountRecountUnits does the counting and asks for one unit head at a time through the
    // callback. The callback plays the part of a file read: it gives at most the marker and the
    // unit count, fewer at a partial last unit, and 0 bytes past the end.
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

// The fields lie at fixed places: 0xFF at 0, ten digits at 1-10, a semicolon at 11, ten digits at
// 12-21, a semicolon at 22, five digits at 23-27 and 0xFF at 28. The size is tested first, so that
// a header the file only partly holds is called short and not malformed.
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

// Builds the header that the index tally and the unit recount call for and compares it byte for
// byte with the one on disk, so a difference in layout counts as much as a wrong number. The
// record and active counts are cut to 16 bits before they are formatted: 65537 records would be
// expected as 1.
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
    // With 10 units in the file and active messages starting at blocks 4, 12 and 40, `past`
    // becomes 2 and `furthest` 40. A start in a partial last unit is not counted here, because
    // that unit has a head; CheckChains reports it when its block header is incomplete.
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
    // `owner` marks every unit a block covers, `seen` only the unit where a block starts. Both are
    // needed: a chain that enters the middle of another chain's block shares units with it but has
    // not joined its links. Message numbers start at 1, so 0 can stand for a free unit.
    std::vector<std::uint32_t> owner(units, 0);  // message number whose chain takes the unit
    std::vector<std::uint32_t> seen(units, 0);   // message number whose chain started a block here
    for (std::size_t r = 0; r < a.records.size(); ++r) {
        const IndexRecord& record = a.records[r];
        if (!record.active || record.textPointer == 0) continue;
        const auto message = static_cast<std::uint32_t>(r + 1);
        bool sharedReported = false;
        // The walk ends at link 0 or at a break. Each pass that goes on marks a block start not
        // seen before, so a chain takes at most as many steps as there are units, whatever its
        // links say. The range test must come first, as the link is used as an index into `heads`.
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
            // A block another chain started has been walked on from, and its faults
            // reported: walking it again for every chain that joins it would take as long
            // as the shared tail for each of them.
            if (seen[block] != 0 && seen[block] != message) {
                if (!sharedReported)
                    c.Add(Kind::kChainShared, a.dataName, MessageAt(message, block),
                          Format("its block %u uses unit %u, which the chain of message %u "
                                 "takes too",
                                 block, block, owner[block]),
                          restore);
                break;
            }
            if (seen[block] == message) {
                c.Add(Kind::kChainLoop, a.dataName, MessageAt(message, block),
                      Format("its chain comes back to its own block %u", block), restore);
                break;
            }
            seen[block] = message;
            // Widened to 64 bits so that neither the sum nor the product with the unit size wraps
            // for a high block number. The walk goes on after this finding, since the block's own
            // header is whole and its link can still be followed.
            const std::uint64_t end = std::uint64_t{block} + head.units;
            if (end * kUnitSize > a.dataSize) {
                c.Add(
                    Kind::kChainPastEnd, a.dataName, MessageAt(message, block),
                    Format("block %u of %u units runs past the end of the file", block, head.units),
                    restore);
            }
            // Say block 5 of message 1 covers units 5-7 and message 2 has a block at 6. That start
            // is unseen but unit 6 has an owner, so the sharing is reported once for message 2 and
            // its walk goes on. The first owner is kept, and the bound on `units` keeps a block
            // that runs past the end inside the vector.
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

    // Unit 0 holds the header and is left out. If units 3, 4 and 7 are free, this gives 3 units in
    // 2 places, the first at 3-4. Units behind a break in a chain count as unreached too, unless
    // another chain takes them, so one broken link can cause this finding as well.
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

// A reference counts records from 0, and 0 itself means none. With 10 records the highest that
// passes is 9; a reference of 10 is reported as message 11.
void CheckReferences(Check& c, const Area& a) {
    for (std::size_t r = 0; r < a.records.size(); ++r) {
        const IndexRecord& record = a.records[r];
        if (!record.active || record.reference == 0 || record.reference < a.records.size())
            continue;
        // RecordAt supplies the record number and byte offset, then its wording is replaced by the
        // message number: record 0 becomes "message 1".
        At at = RecordAt(r, message_index::kRecordSize);
        at.where = Format("message %zu", r + 1);
        at.message = static_cast<std::uint32_t>(r + 1);
        c.Add(Kind::kReference, a.indexName, at,
              Format("it refers to record %u (message %u), past the last message (%zu)",
                     record.reference, record.reference + 1u, a.records.size()));
    }
}

}  // namespace

// Reads the index first, since every later step depends on its records. An area without an index
// leaves `lastMessage` empty, and the user and counter checks then skip it.
DosStatus CheckMessageArea(Check& c, unsigned number) {
    Area a;
    a.number = number;
    a.indexName = AreaFileName(c.setup, number, "IDX");
    a.dataName = AreaFileName(c.setup, number, "DAT");
    bool present = false;
    if (auto s = ReadIndex(c, a, present); !s.ok() || !present) return s;
    // Set before the data file is opened, so that last-read pointers and message counts are still
    // judged when that file is missing.
    c.lastMessage[number] = static_cast<std::uint32_t>(a.records.size());
    c.activeCount[number] = static_cast<std::uint16_t>(a.recount.active);
    CheckReferences(c, a);
    if (auto s = ReadDataUnits(c, a, present); !s.ok() || !present) return s;
    CheckDataHeader(c, a);
    CheckDataLength(c, a);
    CheckChains(c, a);
    return DosStatus::Ok();
}

}  // namespace pellmere::maint::checker
