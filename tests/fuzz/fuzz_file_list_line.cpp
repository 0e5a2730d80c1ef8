// SPDX-License-Identifier: MIT
// One line of BBSFILES.DAT (part 0, cut to 255 characters) read into its index entry,
// looked up in the download directories, and ranked. Control byte 0 is the area of the
// line before (above 63: none).
#include <cstring>

#include "maint/filelist/file_list_line.h"
#include "platform/dirsearch.h"
#include "platform/listing_cache.h"
#include "tests/fuzz/download_area.h"
#include "tests/fuzz/harness.h"

using namespace pellmere;
using namespace pellmere::maint;

namespace {

// Reads one list line into an index entry and checks it by kind: no entry, deleted line, area
// comment or file. The first three return once their fields are checked, so the second reading and
// the ranking are reached by file entries alone. The count that the line yields then feeds two
// rank lists, and CheckRankList walks each for order and for empty slots that lie only at the end.
// Equal neighbours pass, so in a falling list 9, 9, 4 is in order and 4, 9 is not.
void CheckRankList(const maint::RankList& list, int direction) {
    bool empty = false;
    for (unsigned slot = 0; slot < maint::kRankSlots; ++slot) {
        // A slot is empty when both values say so; a match in one alone leaves it occupied and
        // subject to the order check.
        const bool slotEmpty =
            list.count(slot) == maint::kEmptyRankCount && list.lineOffset(slot) == 0xFFFFFFFFu;
        FUZZ_CHECK(!empty || slotEmpty, "occupied slot %u behind an empty one", slot);
        empty = empty || slotEmpty;
        if (slot > 0 && !slotEmpty) {
            const int before = list.count(slot - 1), now = list.count(slot);
            FUZZ_CHECK(direction > 0 ? before >= now : before <= now, "slot %u out of order", slot);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fuzz::FuzzInput input(data, size);
    std::string line = input.Part(0).substr(0, maint::kLongestFileListLine);
    testing::MemoryFileSystem fs;
    fuzz::PutDownloadFiles(fs);
    maint::SetupRecord setup;
    fuzz::SetDownloadPaths(setup);
    platform::DirectorySearchCache directories;
    maint::FileListContext context(setup, directories);
    context.lastArea = input.Control(0) < 64 ? input.Control(0) : maint::kNoArea;
    const std::uint8_t lastArea = context.lastArea;

    // Eight spare bytes behind the entry keep the fill pattern, so a write past the entry's end
    // shows up.
    std::uint8_t bytes[maint::kFileIndexEntrySize + 8];
    std::memset(bytes, 0xA5, sizeof bytes);
    maint::FileIndexEntry entry(bytes);
    std::uint16_t count = 7;
    const std::uint32_t offset = 1234;
    const std::int16_t result = maint::ParseFileListLine(context, line, offset, entry, count);

    // The download directories are all there and readable: every look-up is answered.
    FUZZ_CHECK(context.failure.ok(), "look-up failed: %s", context.failure.Describe().c_str());
    FUZZ_CHECK(result >= maint::kNoEntry && result < 64, "result %d", result);
    for (std::size_t i = maint::kFileIndexEntrySize; i < sizeof bytes; ++i)
        FUZZ_CHECK(bytes[i] == 0xA5, "wrote past the entry");
    if (result == maint::kNoEntry) {
        FUZZ_CHECK(context.lastArea == lastArea, "a line without entry moved lastArea");
        return 0;
    }
    const std::uint8_t* name = entry.nameBytes();
    // An 8.3 name such as ABCDEFGH.EXT takes 12 bytes, and strnlen stops at the end of the field
    // if it meets no zero.
    const std::size_t length = strnlen(reinterpret_cast<const char*>(name), maint::kEntryNameSize);
    FUZZ_CHECK(length <= 12, "name without terminator");
    for (std::size_t i = length; i < maint::kEntryNameSize; ++i)
        FUZZ_CHECK(name[i] == 0, "bytes behind the name's terminator");
    FUZZ_CHECK((entry.flags() & ~0x0F) == 0, "flags %02x", entry.flags());
    FUZZ_CHECK(entry.lineOffset() == offset, "line offset %u", entry.lineOffset());
    FUZZ_CHECK(entry.area() < 64, "area %u", entry.area());
    // This case has to come before the lastArea comparison: a deleted entry carries area 0
    // whatever area the line before had, so the two need not agree.
    if (result == maint::kDeletedLineEntry) {
        FUZZ_CHECK(entry.flags() == maint::kDeletedLine && entry.area() == 0 && length == 2 &&
                       entry.size() == maint::kNoSize,
                   "deleted entry");
        return 0;
    }
    FUZZ_CHECK(context.lastArea == entry.area(), "lastArea %u for area %u", context.lastArea,
               entry.area());
    if (result >= 0) {
        FUZZ_CHECK(result == entry.area() && entry.flags() == maint::kAreaComment &&
                       std::strcmp(entry.name(), "*") == 0 && entry.size() == maint::kNoSize,
                   "comment entry");
        return 0;
    }
    FUZZ_CHECK((entry.flags() & (maint::kAreaComment | maint::kDeletedLine)) == 0,
               "file entry flagged as comment or deleted");
    for (std::size_t i = 0; i < length; ++i)
        FUZZ_CHECK(!(name[i] >= 'a' && name[i] <= 'z'), "lower-case name");
    const bool missing = (entry.flags() & maint::kFileMissing) != 0;
    // A missing file and an entry without a size go together, except in area 63, whose entries
    // have no size and yet no flag, as checked further down.
    FUZZ_CHECK(missing == (entry.size() == maint::kNoSize) || entry.area() == 63,
               "size %u with FileMissing %d", entry.size(), missing);
    // The size is compared with those of the whole table, not with that of the named file, so a
    // match shows that it came from some real file.
    if (!missing && entry.area() != 63) {
        bool known = false;
        for (const fuzz::DownloadFile& file : fuzz::DownloadFiles())
            known |= file.size == entry.size();
        FUZZ_CHECK(known, "size %u of no file there is", entry.size());
    }
    if (entry.area() == 63)
        FUZZ_CHECK(entry.flags() == 0 && entry.date() == 0 && entry.size() == maint::kNoSize,
                   "area 63 entry looked up");

    // The same line again gives the same entry (the listing cache answers as the disk did).
    std::uint8_t again[maint::kFileIndexEntrySize];
    maint::FileIndexEntry second(again);
    std::uint16_t secondCount = 0;
    // The first reading may have moved lastArea. Without this reset the second one would start
    // from another area and could rightly give another entry.
    context.lastArea = lastArea;
    // The two counts start apart, at 7 and 0, so they can agree only if the parser sets the count
    // rather than leaving it or adding to it.
    FUZZ_CHECK(maint::ParseFileListLine(context, line, offset, second, secondCount) == result &&
                   std::memcmp(again, bytes, sizeof again) == 0 && secondCount == count,
               "second reading differs");

    // Ranking keeps its order whatever the count.
    maint::RankList high, low;
    high.Clear();
    low.Clear();
    // Rounds 23 and 24 come back to the keys 0 and 1 with new counts, so the lists also meet
    // repeated keys.
    for (std::uint32_t i = 0; i < 25; ++i) {
        // The cut to 16 bits makes large values wrap, so the counts need not rise from round to
        // round. A count of 7 starts with 7, 991 and 1975.
        const auto c = static_cast<std::uint16_t>(count * (i + 1) + i * 977);
        maint::RankInsert(high, i % 23, c, maint::kRankFalling);
        maint::RankInsert(low, i % 23, c, maint::kRankRising);
    }
    CheckRankList(high, maint::kRankFalling);
    CheckRankList(low, maint::kRankRising);
    return 0;
}
