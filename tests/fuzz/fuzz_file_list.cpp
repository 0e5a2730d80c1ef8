// SPDX-License-Identifier: MIT
// The file-list pass on a BBSFILES.DAT image (part 0) with small download directories.
// Control byte 0, bit 0: clean-up mode, else rebuild.
#include <algorithm>

#include "common/bytes.h"
#include "maint/filelist/file_index.h"
#include "maint/filelist/file_list_pass.h"
#include "tests/fuzz/download_area.h"
#include "tests/fuzz/harness.h"

using namespace pellmere;
using namespace pellmere::maint;

namespace {

// Puts one generated board through the pass, checks what it left and, when the input holds a fault
// plan, runs the same board again with faults and compares the two outcomes. The content checks
// apply to a run that ended with code 0. They take the index from the outside in: its size, the
// number of stored entries, the range of each area, then the entries against the list text. Each
// step leans on the one before, since the size bounds the table reads and the stored count bounds
// the entry numbers.
std::int32_t I32(const std::string& bytes, std::size_t at) {
    return static_cast<std::int32_t>(
        GetU32(reinterpret_cast<const std::uint8_t*>(bytes.data()) + at));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fuzz::FuzzInput input(data, size);
    const bool cleanUp = (input.Control(0) & 0x01) != 0;
    maint::SetupRecord setup;
    fuzz::SetDownloadPaths(setup);
    // Counters of an earlier pass, which this one must clear first.
    setup.setFileCount(5, 99);
    setup.setTotalFiles(99);
    fuzz::Files before = {{"BBSFILES.DAT", input.Part(0)}};
    for (const fuzz::DownloadFile& file : fuzz::DownloadFiles())
        before[file.path] = std::string(file.size, 'x');
    auto pass = [cleanUp](maint::RunState& run) { return maint::FileListPass(run, cleanUp); };
    const fuzz::Outcome clean = fuzz::RunPass(before, {}, setup, {}, pass);
    fuzz::CheckEnded(clean);

    if (clean.code == 0) {
        const std::string list = fuzz::FileOr(clean.files, "BBSFILES.DAT");
        const std::string index = fuzz::FileOr(clean.files, "BBSFILES.IDX");
        FUZZ_CHECK(index.size() >= maint::kFileIndexHeaderSize &&
                       (index.size() - maint::kFileIndexHeaderSize) % maint::kEntryBlockSize == 0,
                   "index of %zu bytes", index.size());
        // The size check above keeps this unsigned subtraction from wrapping on an index shorter
        // than its header.
        const std::size_t slots =
            (index.size() - maint::kFileIndexHeaderSize) / maint::kFileIndexEntrySize;
        // Entries before the zero fill. A listed name may come out empty ("01 DIR/"), so an
        // entry is told from the fill by any non-zero byte, not by its name alone.
        std::size_t stored = 0;
        while (stored < slots) {
            const std::size_t at =
                maint::kFileIndexHeaderSize + stored * maint::kFileIndexEntrySize;
            // A search that finds nothing returns npos, which is above the limit, so a zero tail
            // ends the count just as a non-zero byte in a later entry does.
            if (index.find_first_not_of('\0', at) >= at + maint::kFileIndexEntrySize) break;
            ++stored;
        }
        // Fill may only round up the last block: with N entries to a block, N + 1 stored entries
        // take 2N slots and leave N - 1 of fill. One whole block of fill passes when the index has
        // no entries.
        FUZZ_CHECK(slots - stored < maint::kEntriesPerBlock ||
                       (slots == maint::kEntriesPerBlock && stored == 0),
                   "%zu fill entries", slots - stored);
        unsigned total = 0;
        for (unsigned area = 0; area < 64; ++area) {
            const std::int32_t first = I32(index, maint::kFirstEntryTable + 4 * area);
            const std::int32_t last = I32(index, maint::kLastEntryTable + 4 * area);
            // An area without entries has -1 in both tables. The count is cast to signed because
            // -1 compared with an unsigned value would turn into a huge one.
            FUZZ_CHECK((first == -1) == (last == -1) && first <= last &&
                           last < static_cast<std::int32_t>(stored),
                       "area %u runs from %d to %d of %zu entries", area, first, last, stored);
            if (area < 63) total += clean.setup.fileCount(area);
        }
        // The total is a 16-bit value, so the sum is cut the same way: 65540 files have to show as
        // 4.
        FUZZ_CHECK(clean.setup.totalFiles() == static_cast<std::uint16_t>(total),
                   "totalFiles %u, areas %u", clean.setup.totalFiles(), total);
        for (std::size_t k = 0; k < stored; ++k) {
            maint::FileIndexEntry entry(
                reinterpret_cast<std::uint8_t*>(const_cast<char*>(index.data())) +
                maint::kFileIndexHeaderSize + k * maint::kFileIndexEntrySize);
            FUZZ_CHECK(entry.lineOffset() < list.size(), "entry %zu at %u of a %zu-byte list", k,
                       entry.lineOffset(), list.size());
            if (cleanUp)
                FUZZ_CHECK((entry.flags() & maint::kDeletedLine) == 0, "deleted line kept");
        }
        if (cleanUp) {
            const std::string_view text = fuzz::CleanedListText(input.Part(0), list);
            // A 0x7F byte counts as a deletion mark at the start of the text or right after a line
            // feed; further along a line it is ordinary text.
            for (std::size_t i = 0; i < text.size(); ++i)
                FUZZ_CHECK(text[i] != '\x7F' || (i > 0 && text[i - 1] != '\n'),
                           "deleted line kept at %zu", i);
            FUZZ_CHECK(!clean.files.count("BBSFILES.$$$"), "BBSFILES.$$$ left behind");
        } else {
            FUZZ_CHECK(list == input.Part(0), "rebuild changed BBSFILES.DAT");
        }
    }

    const fuzz::FaultPlan fault = fuzz::FaultPlan::FromInput(input);
    if (fault.any()) {
        const fuzz::Outcome faulty = fuzz::RunPass(before, {}, setup, fault, pass);
        fuzz::CheckFaultyRun(before, clean, faulty, {"BBSFILES.DAT"}, {});
    }
    return 0;
}
