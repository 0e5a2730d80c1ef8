// SPDX-License-Identifier: MIT
// The message purge on the index and data images of two areas (parts 0-1 and 3-4) and
// USER.DAT (part 2) with its last-read words. Control byte 0: bit 0 flags area 1 as well,
// bit 1 puts the areas under a message path, bit 7 leaves area 1's files out.
#include <algorithm>

#include "common/bytes.h"
#include "common/user_record.h"
#include "maint/messages/message_files.h"
#include "maint/messages/message_passes.h"
#include "tests/fuzz/harness.h"

using namespace pellmere;
using namespace pellmere::maint;

namespace {

// Purges a generated board, then checks that the message files, the setup counts and the users'
// last-read words agree with each other. After a run with code 0, CheckArea takes each flagged
// area and follows the text chains through the new data file, reading links and pointers with U32.
// The last-read words are then held against the counts that CheckArea has matched to the index. If
// the input holds a fault plan, the same board is purged again with faults, and USER.DAT is
// compared byte by byte with its old image.
std::uint32_t U32(const std::string& bytes, std::size_t at) {
    return GetU32(reinterpret_cast<const std::uint8_t*>(bytes.data()) + at);
}

// Walks every kept record's new chain: sound blocks only, and no text longer than the
// area's old data file (a chain is gathered from distinct blocks of that file).
void CheckArea(const fuzz::Outcome& clean, const std::string& dir, unsigned area,
               const std::string& oldData) {
    const std::string index =
        fuzz::FileOr(clean.files, dir + "MSG" + std::to_string(area) + ".IDX");
    const std::string data = fuzz::FileOr(clean.files, dir + "MSG" + std::to_string(area) + ".DAT");
    // The division drops a partial record at the end; the next check rejects an index that has
    // one.
    const std::size_t kept = index.size() / message_index::kRecordSize;
    FUZZ_CHECK(index.size() % message_index::kRecordSize == 0, "index of %zu bytes", index.size());
    FUZZ_CHECK(clean.setup.messageCount(area) == kept, "count %u for %zu records",
               clean.setup.messageCount(area), kept);
    FUZZ_CHECK(data.size() >= kDataHeaderSize && data.size() % kUnitSize == 0,
               "data file of %zu bytes", data.size());
    const std::uint32_t units = static_cast<std::uint32_t>(data.size() / kUnitSize);
    // The kept count goes in twice, as the number of records and as the number of active messages,
    // because no deleted record may survive the purge.
    const maint::MessageDataHeader header = maint::FormatDataHeader(
        static_cast<std::uint32_t>(kept), units, static_cast<std::uint16_t>(kept));
    FUZZ_CHECK(std::equal(header.begin(), header.end(),
                          reinterpret_cast<const std::uint8_t*>(data.data())),
               "header does not describe the area");
    // One map serves the whole area rather than one message, so a unit claimed by two different
    // messages is caught as well as one claimed twice in a chain.
    std::vector<bool> used(units, false);
    for (std::size_t r = 0; r < kept; ++r) {
        const std::size_t at = r * message_index::kRecordSize;
        FUZZ_CHECK(index[at + message_index::kActiveFlag] != 0, "kept a deleted message");
        // References count from 0, so with 3 kept records the values 0 to 2 pass.
        FUZZ_CHECK(GetU16(reinterpret_cast<const std::uint8_t*>(index.data()) + at +
                          message_index::kRecordReference) < std::max<std::size_t>(kept, 1),
                   "reference past the new index");
        std::size_t text = 0;
        // Block number 0 ends a chain, and a text pointer of 0 means a message without text, for
        // which the loop body does not run.
        for (std::uint32_t block = U32(index, at + message_index::kTextPointer); block != 0;) {
            // This has to come before the block's bytes are read, since the number comes straight
            // from the file and may point past its end.
            FUZZ_CHECK(block < units, "block %u outside a data file of %u units", block, units);
            const std::size_t offset = std::size_t{block} * kUnitSize;
            const unsigned k = static_cast<unsigned char>(data[offset + message_block::kUnitCount]);
            // The whole block must lie inside the file: with 10 units, a block at 8 may span 2
            // units, but 3 would end at 11.
            FUZZ_CHECK(static_cast<unsigned char>(data[offset]) == message_block::kMarkerByte &&
                           k >= 1 && k <= message_block::kMaxUnits && block + k <= units,
                       "unsound block %u", block);
            // Marking each unit, not just the first, also finds blocks that start apart but
            // overlap.
            for (unsigned u = 0; u < k; ++u) {
                FUZZ_CHECK(!used[block + u], "two chains share unit %u", block + u);
                used[block + u] = true;
            }
            text += message_block::TextSize(k);
            const std::uint32_t next = U32(data, offset + message_block::kLink);
            // Links must lead strictly forward, which also makes the walk end: a chain cannot loop
            // and has fewer steps than the file has units.
            FUZZ_CHECK(next == 0 || next > block, "chain goes back from %u to %u", block, next);
            block = next;
        }
        // The last block's room beyond the text is at most one block's slack.
        FUZZ_CHECK(text <= oldData.size() + message_block::TextSize(message_block::kMaxUnits),
                   "message %zu carries %zu text bytes from a %zu-byte data file", r + 1, text,
                   oldData.size());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fuzz::FuzzInput input(data, size);
    const std::uint8_t options = input.Control(0);
    const std::string dir = (options & 0x02) ? "MSGS/" : "";
    maint::SetupRecord setup;
    if (options & 0x02) {
        const char path[] = "MSGS\\";
        // The size of the array includes the closing zero, so 6 bytes are copied and the path in
        // the record is terminated.
        std::copy(path, path + sizeof path, setup.bytes() + maint::SetupRecord::kMessagePath);
    }
    setup.bytes()[maint::SetupRecord::kMessageAreaFlags + 0] = 1;
    // Area 1 gets another non-zero value than area 0, so a pass that tested a single bit of the
    // flag byte would miss one of the two.
    if (options & 0x01) setup.bytes()[maint::SetupRecord::kMessageAreaFlags + 1] = 0x80;
    fuzz::Files before = {{dir + "MSG0.IDX", input.Part(0)},
                          {dir + "MSG0.DAT", input.Part(1)},
                          {"USER.DAT", input.Part(2)}};
    // This bit is independent of the flag for area 1, so a flagged area may start without files,
    // and files may lie there for an area that is not flagged.
    if (!(options & 0x80)) {
        before[dir + "MSG1.IDX"] = input.Part(3);
        before[dir + "MSG1.DAT"] = input.Part(4);
    }
    const std::vector<std::string> directories = {"MSGS"};
    auto pass = [](maint::RunState& run) { return maint::MessagePurge(run); };
    const fuzz::Outcome clean = fuzz::RunPass(before, directories, setup, {}, pass);
    fuzz::CheckEnded(clean);

    const std::string users = input.Part(2);
    const std::string usersAfter = fuzz::FileOr(clean.files, "USER.DAT");
    FUZZ_CHECK(usersAfter.size() == users.size(), "USER.DAT changed its size");
    if (clean.code == 0) {
        const unsigned areas = (options & 0x01) ? 2 : 1;
        for (unsigned area = 0; area < areas; ++area)
            CheckArea(clean, dir, area, input.Part(area == 0 ? 1 : 4));
        // Only whole records are visited; a shorter piece at the end of USER.DAT holds no complete
        // set of words to check.
        for (std::size_t at = 0; at + user::kRecordSize <= users.size(); at += user::kRecordSize) {
            for (unsigned area = 0; area < areas; ++area) {
                const std::uint16_t pointer =
                    GetU16(reinterpret_cast<const std::uint8_t*>(usersAfter.data()) + at +
                           user::LastReadOffset(area));
                // A pointer equal to the count is valid and means that the last message has been
                // read; in an emptied area only 0 passes.
                FUZZ_CHECK(pointer <= clean.setup.messageCount(area),
                           "last-read %u past the %u messages of area %u", pointer,
                           clean.setup.messageCount(area), area);
            }
        }
        for (const auto& [name, bytes] : clean.files)
            FUZZ_CHECK(name.find('$') == std::string::npos, "%s left behind", name.c_str());
    }

    const fuzz::FaultPlan fault = fuzz::FaultPlan::FromInput(input);
    if (fault.any()) {
        const fuzz::Outcome faulty = fuzz::RunPass(before, directories, setup, fault, pass);
        fuzz::CheckFaultyRun(
            before, clean, faulty,
            {dir + "MSG0.IDX", dir + "MSG0.DAT", dir + "MSG1.IDX", dir + "MSG1.DAT"}, {});
        // Only the last-read words of the users may have changed.
        const std::string now = fuzz::FileOr(faulty.files, "USER.DAT");
        // Equal sizes are needed before the loop, which uses one index for both images.
        FUZZ_CHECK(now.size() == users.size(), "USER.DAT changed its size");
        for (std::size_t i = 0; i < now.size(); ++i) {
            const std::size_t inRecord = i % user::kRecordSize;
            // The first condition asks whether the record around byte i is complete. With records
            // of R bytes and a file of 2R + 5, the last 5 bytes belong to no whole record and must
            // stay as they were.
            const bool lastRead = i + (user::kRecordSize - inRecord) <= users.size() &&
                                  inRecord >= user::kLastRead &&
                                  inRecord < user::LastReadOffset(user::kLastReadAreas);
            FUZZ_CHECK(lastRead || now[i] == users[i], "USER.DAT byte %zu changed", i);
        }
    }
    return 0;
}
