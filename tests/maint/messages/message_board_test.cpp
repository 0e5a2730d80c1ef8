// SPDX-License-Identifier: MIT
// /M and the /X recount on boards from the sample-board generator, against a plain
// in-memory model of what they must leave: every area file, every user's last-read
// pointers and the setup fields, byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/dates.h"
#include "common/user_record.h"
#include "maint/board/setup_record.h"
#include "tests/maint/messages/message_fixture.h"
#include "tests/support/board.h"

namespace pellmere::testing {
namespace {

using maint::SetupRecord;

// Each test builds a board with the generator, keeps its files in memory as they were, runs
// swabdeck on it and compares the result with what the model functions compute from the kept
// copies. The purge model also yields a table from old to new message numbers, which the pointer
// model then uses to work out the users' last-read words. The per-area counts gathered on the way
// go to one shared check of SETUP.DAT. The clock is frozen because the run date decides which
// messages stay and is stamped into the setup record; the packed dates and times below must match
// this string.
constexpr const char* kFrozenTime = "2026-12-22 10:00:00";

// Plain char may be signed, in which case 0xFF would read as -1 and fail the comparisons below.
std::uint8_t Byte(const std::string& s, std::size_t at) {
    return static_cast<std::uint8_t>(s[at]);
}

std::string AreaPath(const std::string& dir, unsigned area, const char* extension) {
    return dir + "/MSGS/MSG" + std::to_string(area) + "." + extension;
}

// The table has one slot more than there are records, because message numbers start at 1 and slot
// 0 stays unused.
struct ModelArea {
    std::string index, data;
    std::uint32_t kept = 0;
    std::vector<std::uint32_t> renumbered;  // old message number -> new, 0 = dropped
};

// The text areas of a chain, each block read once, until a block that is not whole or
// not valid.
std::string GatherModel(const std::string& data, std::uint32_t block) {
    std::string text;
    std::set<std::uint32_t> seen;
    // Block 0 ends a chain, and a block met a second time ends it too, so a chain that loops back
    // cannot run forever.
    while (block != 0 && seen.insert(block).second) {
        // The product is taken in 64 bits, since a 32-bit block number times 128 can exceed 32
        // bits.
        const std::uint64_t at = std::uint64_t{128} * block;
        if (at + 6 > data.size()) break;
        const unsigned units = Byte(data, at + 1);
        if (Byte(data, at) != 0xFF || units < 1 || units > 7) break;
        // A block holds 128 bytes per unit less its 6-byte head, at most 890. One cut short by the
        // end of the file still gives the bytes that are there.
        text += data.substr(at + 6, std::min<std::uint64_t>(128 * units - 6, data.size() - at - 6));
        block = GetU32At(data, at + 2);
    }
    return text;
}

// Keeps the records that are neither deleted nor past their date, in their old order, and writes
// their chains anew without gaps from block 1. Block 0 is only a placeholder until the end, when
// the totals for the header are known.
ModelArea PurgeModel(const std::string& index, const std::string& data, PackedDate runDate) {
    ModelArea out;
    out.data = std::string(128, ' ');
    out.renumbered.assign(index.size() / 128 + 1, 0);
    std::uint32_t next = 1;
    for (std::size_t r = 0; r < index.size() / 128; ++r) {
        std::string record = index.substr(128 * r, 128);
        if (record[0] == 0) continue;
        const PackedDate keep =
            MakePackedDate(Byte(record, 101), Byte(record, 102), Byte(record, 103));
        // A message whose date equals the run date is kept.
        if (keep < runDate) continue;
        const std::uint16_t reference = GetU16At(record, 108);
        if (reference != 0) {
            // A stored reference is one less than the message number, and 0 means none. If message
            // 2 was dropped, reference 3 means old message 4, now 3, and is stored as 2. A
            // reference to a dropped message, to the record itself or to a later one becomes 0.
            const std::size_t old = std::size_t{reference} + 1;
            const std::uint32_t now = old < r + 1 ? out.renumbered[old] : 0;
            PutU16At(record, 108, static_cast<std::uint16_t>(now == 0 ? 0 : now - 1));
        }
        out.renumbered[r + 1] = ++out.kept;
        if (const std::uint32_t chain = GetU32At(record, 124); chain != 0) {
            const std::string text = GatherModel(data, chain);
            // A chain that yields no text loses its pointer, and the loop below then writes no
            // block for it.
            PutU32At(record, 124, text.empty() ? 0 : next);
            for (std::size_t taken = 0; taken < text.size();) {
                const std::size_t rest = text.size() - taken;
                // Rounds up with the 6-byte head included: 122 bytes fit one unit, 123 need two.
                const unsigned units =
                    static_cast<unsigned>(std::min<std::size_t>(7, (rest + 6 + 127) / 128));
                std::string block(128 * units, '\0');
                block[0] = '\xFF';
                block[1] = static_cast<char>(units);
                // Text beyond 890 bytes goes on in another block, which starts right after this
                // one's seven units. For 1000 bytes, a full block links to a one-unit block
                // holding the last 110.
                PutU32At(block, 2, rest > 890 ? next + 7 : 0);
                block.replace(6, std::min(rest, block.size() - 6),
                              text.substr(taken, block.size() - 6));
                out.data += block;
                next += units;
                taken += block.size() - 6;
            }
        }
        out.index += record;
    }
    out.data.replace(0, 128, ExpectedHeader(out.kept, next, out.kept % 65536));
    return out;
}

// Moves a pointer to the nearest surviving message at or below it, and to 0 if there is none. With
// messages 2 and 5 of six dropped, pointer 5 falls back to old message 4, which is now 3. Pointers
// past the last message start from the last one, but those above 32768 are reset to 0.
std::uint16_t PointerModel(const std::vector<std::uint32_t>& renumbered, std::uint16_t pointer) {
    if (pointer == 0 || pointer > 32768) return 0;
    for (std::size_t m = std::min<std::size_t>(pointer, renumbered.size() - 1); m >= 1; --m)
        if (renumbered[m] != 0) return static_cast<std::uint16_t>(renumbered[m]);
    return 0;
}

// Only the header block changes. Deleted records count towards the records but not the active
// ones, and the units start at 1 for the header itself.
std::string RecountModel(const std::string& index, const std::string& data) {
    std::uint16_t records = 0, active = 0;
    for (std::size_t at = 0; at < index.size(); at += 128) {
        ++records;
        if (index[at] != 0) ++active;
    }
    std::uint32_t units = 1;
    // Unlike the chain reader, this walk accepts any nonzero marker and length. A zero length has
    // to stop it, as it would never advance.
    for (std::uint64_t at = 128; at + 2 <= data.size() && data[at] != 0 && data[at + 1] != 0;) {
        units += Byte(data, at + 1);
        at += 128u * Byte(data, at + 1);
    }
    std::string out = data.size() < 128 ? std::string(128, '\0') : data;
    return out.replace(0, 128, ExpectedHeader(records, units, active));
}

class GeneratedBoard : public ::testing::TestWithParam<std::vector<std::string>> {
  protected:
    void SetUp() override {
        std::vector<std::string> argv = {SampleBoardPath(), dir_.path()};
        for (const std::string& option : GetParam()) argv.push_back(option);
        const RunResult made = RunProgram(argv, dir_.path());
        ASSERT_EQ(made.exitCode, 0) << made.err;
        setup_ = ReadFile(dir_.File("SETUP.DAT"));
        users_ = ReadFile(dir_.File("USER.DAT"));
        for (unsigned area = 0; area < 64; ++area) {
            if (!FileExists(AreaPath(dir_.path(), area, "IDX"))) continue;
            index_[area] = ReadFile(AreaPath(dir_.path(), area, "IDX"));
            data_[area] = ReadFile(AreaPath(dir_.path(), area, "DAT"));
        }
        // Without any area the loops in the tests would compare nothing.
        ASSERT_FALSE(index_.empty());
    }
    std::uint8_t Flag(unsigned area) const {
        return Byte(setup_, SetupRecord::kMessageAreaFlags + area);
    }
    // Starts from the setup record as it was before the run, so a change outside the fields
    // written here fails the test. Areas missing from the counts keep their old counter but add
    // nothing to the total.
    void ExpectSetup(const std::string& setup, std::map<unsigned, std::uint16_t> counts) {
        std::string expected = setup_;
        if (expected.size() < SetupRecord::kSize) expected.resize(SetupRecord::kSize, '\0');
        std::uint16_t total = 0;
        for (const auto& [area, count] : counts) {
            PutU16At(expected, SetupRecord::kMessageCounts + 2 * area, count);
            total = static_cast<std::uint16_t>(total + count);
        }
        PutU16At(expected, SetupRecord::kTotalMessages, total);
        PutU16At(expected, SetupRecord::kMessageStamp, MakePackedTime(10, 0, 0));
        PutU16At(expected, SetupRecord::kMessageStamp + 2, MakePackedDate(126, 12, 22));
        EXPECT_EQ(setup, expected);
    }

    ScratchDir dir_;
    std::string setup_, users_;
    std::map<unsigned, std::string> index_, data_;
};

TEST_P(GeneratedBoard, PurgeLeavesWhatTheModelLeaves) {
    const RunResult run = RunProgram({SwabdeckPath(), "/M"}, dir_.path(), {}, kFrozenTime);
    ASSERT_EQ(run.exitCode, 0) << run.err;

    std::string users = users_;
    std::map<unsigned, std::uint16_t> counts;
    bool anyFlagged = false, anyLeftAlone = false;
    for (const auto& [area, index] : index_) {
        const std::string newIndex = ReadFile(AreaPath(dir_.path(), area, "IDX"));
        const std::string newData = ReadFile(AreaPath(dir_.path(), area, "DAT"));
        // Any nonzero flag selects an area for the purge, whereas the recount below asks for bit
        // 7.
        if (Flag(area) == 0) {
            anyLeftAlone = true;
            EXPECT_EQ(newIndex, index) << "area " << area;
            EXPECT_EQ(newData, data_[area]) << "area " << area;
            continue;
        }
        anyFlagged = true;
        const ModelArea model = PurgeModel(index, data_[area], MakePackedDate(126, 12, 22));
        EXPECT_EQ(newIndex, model.index) << "area " << area;
        EXPECT_EQ(newData, model.data) << "area " << area;
        // Together these two make sure the area had both messages to keep and messages to drop.
        EXPECT_GT(model.kept, 0u);
        EXPECT_LT(model.kept, index.size() / 128) << "area " << area << " dropped nothing";
        counts[area] = static_cast<std::uint16_t>(model.kept);
        // Only whole 400-byte records are changed, so a partial one at the end is expected back as
        // it was.
        for (std::size_t at = 0; at + 400 <= users.size(); at += 400) {
            const std::size_t word = at + user::LastReadOffset(area);
            PutU16At(users, word, PointerModel(model.renumbered, GetU16At(users, word)));
        }
    }
    EXPECT_TRUE(anyFlagged);
    EXPECT_TRUE(anyLeftAlone);
    EXPECT_EQ(ReadFile(dir_.File("USER.DAT")), users);
    ExpectSetup(ReadFile(dir_.File("SETUP.DAT")), counts);
    EXPECT_FALSE(FileExists(AreaPath(dir_.path(), index_.begin()->first, "I$$")));
}

TEST_P(GeneratedBoard, RecountLeavesWhatTheModelLeaves) {
    const RunResult run = RunProgram({SwabdeckPath(), "/X"}, dir_.path(), {}, kFrozenTime);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    std::map<unsigned, std::uint16_t> counts;
    bool anyWithoutBit7 = false;
    for (const auto& [area, index] : index_) {
        const std::string newData = ReadFile(AreaPath(dir_.path(), area, "DAT"));
        EXPECT_EQ(ReadFile(AreaPath(dir_.path(), area, "IDX")), index) << "area " << area;
        if ((Flag(area) & 0x80) == 0) {
            // Remembers that some area had flags but not bit 7, which shows that this bit decides
            // and not just a nonzero value.
            anyWithoutBit7 = anyWithoutBit7 || Flag(area) != 0;
            EXPECT_EQ(newData, data_[area]) << "area " << area;
            continue;
        }
        EXPECT_EQ(newData, RecountModel(index, data_[area])) << "area " << area;
        EXPECT_NE(newData, data_[area]) << "area " << area << ": the board's header was stale";
        std::uint16_t active = 0;
        for (std::size_t at = 0; at < index.size(); at += 128) active += index[at] != 0;
        counts[area] = active;
    }
    EXPECT_TRUE(anyWithoutBit7);
    std::string setup = ReadFile(dir_.File("SETUP.DAT"));
    // The recount's fields only; /X also stores the counts of the file-list pass.
    std::string expectedRest = setup_, actualRest = setup;
    // Both copies get the full length first, then the same 130 bytes are blanked; the 64 two-byte
    // area counts take 128 of them.
    for (std::string* s : {&expectedRest, &actualRest}) {
        s->resize(SetupRecord::kSize, '\0');
        s->replace(SetupRecord::kFileCounts, 130, 130, '\0');
    }
    // The shared check builds its expectation from this member, so the blanked copy must be in
    // place before the call.
    setup_ = expectedRest;
    ExpectSetup(actualRest, counts);
}

// The second board allows texts far beyond one block: 14000 bytes would take 16 blocks of at most
// 890.
INSTANTIATE_TEST_SUITE_P(
    Boards, GeneratedBoard,
    ::testing::Values(
        std::vector<std::string>{},
        std::vector<std::string>{"--seed", "7", "--users", "300", "--message-areas", "10",
                                 "--messages-per-area", "700", "--max-text", "14000"},
        std::vector<std::string>{"--seed", "3", "--message-areas", "3", "--small-setup"}));

}  // namespace
}  // namespace pellmere::testing
