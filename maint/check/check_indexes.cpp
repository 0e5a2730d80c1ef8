// SPDX-License-Identifier: MIT
// The check of REGISTER.IDX and BBSFILES.IDX against a rebuild, and of the file counters.
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "maint/check/check_state.h"
#include "maint/filelist/file_index.h"
#include "maint/filelist/file_list_pass.h"
#include "maint/registration/registration_pass.h"
#include "platform/vfs.h"

namespace pellmere::maint::checker {

namespace {

// The remedy of a stale index: /Z rebuilds only an index older than its data file.
DosStatus IndexRemedy(DosFile& index, const char* dataName, std::string& remedy) {
    DosFile data;
    platform::RawStat indexStat, dataStat;
    bool present = false;
    // IndexRemedy goes by the two files' modification times. With no data file there is nothing to
    // compare the index's age with, so the plain /X remedy set before the presence test stands.
    if (auto s = OpenIfPresent(dataName, data, present); !s.ok()) return s;
    remedy = "/X rebuilds it";
    if (!present) return DosStatus::Ok();
    if (const DosStatus s = index.Stat(indexStat); !s.ok()) return ReadFailure(s);
    if (const DosStatus s = data.Stat(dataStat); !s.ok()) return ReadFailure(s);
    // The comparison is strict and in whole seconds: data stamped 1001 against an index stamped
    // 1000 offers /Z or /X, while 1000 against 1000 counts as not newer and leaves /X alone.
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
    // The block holds 8192 whole entries, so no entry straddles two reads and NextOfBoard can hand
    // out pointers straight into it. A null `board` stands for an index that is not there:
    // NextOfBoard then yields nothing.
    EntryComparison(DosFile* board, std::size_t entry)
        : board_(board), entry_(entry), block_(entry * 8192) {}

    // Takes one or several entries per call and pairs them with the board's by position. `index_`
    // carries over between calls, so the rebuild may cut its output anywhere between entries, but
    // not inside one: bytes short of a whole entry at the end are dropped.
    void Rebuilt(const std::uint8_t* bytes, std::size_t size) {
        for (std::size_t at = 0; at + entry_ <= size; at += entry_, ++index_) {
            ++rebuilt_;
            const std::uint8_t* theirs = NextOfBoard();
            // A null `theirs` means the board's index has run out, or failed to read, and the
            // rebuilt entry counts as differing. After a failure the counts therefore mean
            // nothing, and callers look at failure() before using them.
            if (theirs != nullptr && std::memcmp(theirs, bytes + at, entry_) == 0) continue;
            Differs(theirs, bytes + at);
        }
    }

    // Every entry the board holds past those a rebuild makes.
    void Finish() {
        // Goes on from where Rebuilt stopped. If the board holds 5 entries and a rebuild makes 3
        // that match, this counts entries 3 and 4, so `differing` is 2 and `first` is 3. It also
        // drives the reading to the end of the file, which boardEntries and trailing() depend on.
        while (const std::uint8_t* theirs = NextOfBoard()) {
            Differs(theirs, nullptr);
            ++index_;
        }
    }

    // `boardEntries` grows as entries are read, so it is the index's full count only after Finish.
    std::uint64_t boardEntries = 0, differing = 0;
    std::optional<std::uint64_t> first;
    // An empty vector, once `first` is set, means that side had no entry at that position; the
    // reports print it as "nothing".
    std::vector<std::uint8_t> boardFirst, rebuiltFirst;  // the first differing entries
    std::uint64_t rebuiltEntries() const { return rebuilt_; }
    const DosStatus& failure() const { return failure_; }
    // After Finish: the bytes the board's index holds beyond its last whole entry.
    std::size_t trailing() const { return ended_ && at_ < got_ ? got_ - at_ : 0; }

  private:
    // Returns the next whole entry, or null at the end or after a failure. The pointer leads into
    // `block_` and holds until the next refill, so a caller must be done with it before asking for
    // another.
    const std::uint8_t* NextOfBoard() {
        if (board_ == nullptr || !failure_.ok()) return nullptr;
        // True at the start too, with both counts 0, which is how the first block gets loaded.
        if (at_ + entry_ > got_) {
            // Tested before `at_` is reset: at the end, `at_` and `got_` must go on marking the
            // leftover piece for trailing().
            if (ended_) return nullptr;
            at_ = 0;
            failure_ = ReadBlock(*board_, block_, got_);
            if (!failure_.ok()) return nullptr;
            // A short read marks the end of the file. With 10000 entries the first read is full
            // and the second brings 1808 and ends it; with exactly 8192, the second read brings 0
            // bytes and ends it with no leftover.
            ended_ = got_ < block_.size();
            // What is left is less than one entry; it stays between `at_` (0) and `got_` as the
            // trailing piece.
            if (got_ < entry_) return nullptr;
        }
        const std::uint8_t* entry = &block_[at_];
        at_ += entry_;
        ++boardEntries;
        return entry;
    }

    void Differs(const std::uint8_t* theirs, const std::uint8_t* ours) {
        ++differing;
        // Later differences are counted but not kept. The first pair is copied because both
        // pointers lead into buffers that are reused.
        if (first) return;
        first = index_;
        if (theirs != nullptr) boardFirst.assign(theirs, theirs + entry_);
        if (ours != nullptr) rebuiltFirst.assign(ours, ours + entry_);
    }

    // Borrowed from the caller, which must keep the file open, and leave its position alone, while
    // the comparison runs.
    DosFile* board_;
    std::size_t entry_;
    std::vector<std::uint8_t> block_;
    // `block_` holds `got_` valid bytes, and `at_` is where the next entry to hand out starts.
    std::size_t got_ = 0, at_ = 0;
    bool ended_ = false;
    std::uint64_t index_ = 0, rebuilt_ = 0;
    DosStatus failure_;
};

}  // namespace

// Bytes after an index's last whole entry, which no rebuild writes: the index is damaged
// even where every whole entry is as a rebuild writes it.
void ReportTrailingPiece(Check& c, const char* name, std::uint64_t entriesStart,
                         std::size_t entrySize, const EntryComparison& compare) {
    // Needs compare.Finish() first, since before that the end of the file may not have been
    // reached and the piece would read as 0.
    const std::size_t piece = compare.trailing();
    if (piece == 0) return;
    // The piece starts right after the last whole entry: with 4-byte entries from offset 0, 10
    // whole ones and 3 more bytes give offset 40 and a piece of 3.
    c.Add(Kind::kSize, name, OffsetAt(entriesStart + compare.boardEntries * entrySize),
          Format("%llu whole entries and a piece of %zu bytes after them",
                 static_cast<unsigned long long>(compare.boardEntries), piece),
          "/X writes it anew");
}

// Recomputes the offsets from REGISTER.DAT and streams them into the comparison one by one, so the
// rebuilt index is not held in memory here. Failures are told before any finding on differences,
// as a broken read would show up as false ones.
DosStatus CheckRegistrationIndex(Check& c) {
    Print(c.run, "Checking registration index (REGISTER.IDX)\n\r");
    DosFile data, index;
    bool haveIndex = false, haveData = false;
    if (auto s = OpenBoardFile(c, "REGISTER.IDX", index, haveIndex, "/A or /X"); !s.ok()) return s;
    EntryComparison compare(haveIndex ? &index : nullptr, kRegistrationIndexEntrySize);
    if (auto s = OpenBoardFile(c, "REGISTER.DAT", data, haveData, "/A"); !s.ok()) return s;
    // Without REGISTER.DAT a rebuild makes no entries, and Finish below counts whatever the index
    // holds as surplus.
    if (haveData) {
        std::uint8_t entry[kRegistrationIndexEntrySize];
        const DosStatus s = ComputeRegistrationIndex(
            data, std::span<std::uint8_t>(SharedStreamBuffers().first), [&](std::uint32_t offset) {
                PutU32(entry, offset);
                compare.Rebuilt(entry, sizeof entry);
            });
        // The index's read failed first: the rebuild went on without it.
        if (!compare.failure().ok()) return compare.failure();
        // Reached only when the index itself read well, so this failure belongs to the rebuild's
        // own work on the data.
        if (!s.ok()) return ReadFailure(s);
    }
    compare.Finish();
    if (!compare.failure().ok()) return compare.failure();
    ReportTrailingPiece(c, "REGISTER.IDX", 0, kRegistrationIndexEntrySize, compare);
    // The comparison ran with no board file here, so its differences are meaningless; the count of
    // rebuilt entries alone decides. With no index and no records there is nothing to report.
    if (!haveIndex) {
        if (compare.rebuiltEntries() > 0)
            c.Add(Kind::kIndex, "REGISTER.IDX", WholeFile(),
                  "there is no REGISTER.IDX; a rebuild writes one for the records of REGISTER.DAT",
                  "/X writes it");
        return DosStatus::Ok();
    }
    // An index whose whole entries match ends here, even if a trailing piece was reported above.
    if (!compare.first) return DosStatus::Ok();
    std::string remedy;
    if (auto s = IndexRemedy(index, "REGISTER.DAT", remedy); !s.ok()) return s;
    const std::string holds =
        compare.boardFirst.empty() ? "nothing" : Format("%u", GetU32(compare.boardFirst.data()));
    const std::string writes = compare.rebuiltFirst.empty()
                                   ? "nothing"
                                   : Format("%u", GetU32(compare.rebuiltFirst.data()));
    const std::uint64_t first = *compare.first;
    // REGISTER.IDX has no header, so an entry's offset is its number times the entry size.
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

namespace {

// Gives the text for one side of a difference; the entry is viewed through a copy, so the kept
// bytes stay untouched.
std::string DescribeFileEntry(const std::vector<std::uint8_t>& bytes) {
    if (bytes.empty()) return "nothing";
    std::vector<std::uint8_t> copy = bytes;
    FileIndexEntry e(copy.data());
    // One zeroed byte more than the name field, so a name that fills the field still ends in a
    // NUL.
    char name[kEntryNameSize + 1] = {};
    std::memcpy(name, e.name(), kEntryNameSize);
    return Format("area %u \"%s\" (flags 0x%02X, date 0x%04X, size %u, line at offset %u)",
                  e.area(), name, e.flags(), e.date(), e.size(), e.lineOffset());
}

// Relies on the parts lying in this order in the header, the table of first entries at offset 0.
// The caller passes offsets below kFileIndexHeaderUsed.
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
    // The order of calls is Begin, then the rebuild with this as its sink, then failure(), then
    // Report. `compare_` reads from wherever the file stands, so Begin has to consume the header
    // before the first entry arrives.
    FileIndexCheck(Check& c, DosFile* board)
        : c_(c), board_(board), compare_(board, kFileIndexEntrySize) {}

    // Reads the board's index header, before the rebuild hands its entries on.
    DosStatus Begin() {
        if (board_ == nullptr) return DosStatus::Ok();
        std::size_t got = 0;
        if (const DosStatus s = board_->Read(boardHeader_, sizeof boardHeader_, got); !s.ok())
            return ReadFailure(s);
        // A short header is a finding and not a failure: the rebuild still runs, for the missing
        // files and the counters, and Report tells of the header.
        boardHeaderWhole_ = got == sizeof boardHeader_;
        return DosStatus::Ok();
    }
    // A failure to read the board's index while the rebuild ran.
    const DosStatus& failure() const { return compare_.failure(); }

    void Entries(const std::uint8_t* bytes, std::size_t size) override {
        // The comparison is skipped when there is no index or its header is cut short, but the
        // search for missing files goes on, as it depends on the rebuilt entries alone.
        if (board_ != nullptr && boardHeaderWhole_) compare_.Rebuilt(bytes, size);
        for (std::size_t at = 0; at + kFileIndexEntrySize <= size; at += kFileIndexEntrySize)
            MaybeMissing(bytes + at);
    }

    void Header(const std::uint8_t* bytes) override {
        std::memcpy(rebuiltHeader_, bytes, kFileIndexHeaderUsed);
    }

    DosStatus Report() {
        // Reported even if the rebuild handed on no entries, unlike a missing REGISTER.IDX.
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
        ReportTrailingPiece(c_, "BBSFILES.IDX", kFileIndexHeaderSize, kFileIndexEntrySize,
                            compare_);
        // The reserved bytes behind the lists mean nothing to readers.
        std::size_t differs = 0;
        // Finds the first differing byte; reaching kFileIndexHeaderUsed means the headers agree.
        // One finding is made for the header, naming the part that byte falls in.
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
        // Entries start behind the full header, reserved bytes included: entry 2 lies at
        // kFileIndexHeaderSize plus two entry sizes.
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
        // The rebuild has already looked for the file on disk; this reads its verdict from the
        // flags and makes no search of its own.
        if ((e.flags() & kFileMissing) == 0) return;
        char name[kEntryNameSize + 1] = {};
        std::memcpy(name, e.name(), kEntryNameSize);
        const std::string lookedUp = (e.flags() & kPathGiven) != 0
                                         ? std::string("at the path its line gives")
                                         : "in \"" + c_.setup.fileAreaPath(e.area()) + "\"";
        // The place given is the listing line in BBSFILES.DAT, where a sysop would edit, and not
        // the entry in the index.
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

// `rebuilt` is the setup record the rebuild counted into, and `c.setup` the board's own, so this
// is called after ComputeFileIndex has succeeded.
void CompareFileCounters(Check& c, const SetupRecord& rebuilt) {
    for (unsigned area = 0; area < SetupRecord::kAreas; ++area) {
        if (c.setup.fileCount(area) == rebuilt.fileCount(area)) continue;
        // The counts are two bytes apart, so area 5's lies 10 bytes into the table.
        c.Add(Kind::kCounter, "SETUP.DAT", SetupFieldAt(SetupRecord::kFileCounts + 2 * area),
              Format("the file count of area %u is %u; BBSFILES.DAT lists %u files there", area,
                     c.setup.fileCount(area), rebuilt.fileCount(area)),
              "/F or /X counts them");
    }
    // Compared apart from the areas, so a wrong total is told even when the count of each area
    // agrees.
    if (c.setup.totalFiles() != rebuilt.totalFiles())
        c.Add(Kind::kCounter, "SETUP.DAT", SetupFieldAt(SetupRecord::kTotalFiles),
              Format("the file total is %u; BBSFILES.DAT lists %u files in areas 0-62",
                     c.setup.totalFiles(), rebuilt.totalFiles()),
              "/F or /X counts them");
}

}  // namespace

// The file-list index as a rebuild makes it, entry by entry against the board's, with
// the files it finds missing and the counts it makes; nothing is written.
DosStatus CheckFileIndex(Check& c) {
    // The line is left open here and ended once the rebuild has succeeded.
    Print(c.run, "Checking files index (BBSFILES.IDX) :     0");
    DosFile index;
    bool haveIndex = false;
    if (auto s = OpenBoardFile(c, "BBSFILES.IDX", index, haveIndex, "/F or /X"); !s.ok()) return s;
    // The rebuild counts into the run's setup record, which the check never writes.
    c.run.setup = c.setup;
    FileIndexCheck sink(c, haveIndex ? &index : nullptr);
    if (auto s = sink.Begin(); !s.ok()) return s;
    {
        // Opened just to have a failure end the check before the rebuild starts; the file is not
        // passed on, as ComputeFileIndex takes the run and the sink.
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
    // Runs whatever Report found, even with no index on the board, since the counts come from the
    // rebuild.
    CompareFileCounters(c, c.run.setup);
    return DosStatus::Ok();
}

}  // namespace pellmere::maint::checker
