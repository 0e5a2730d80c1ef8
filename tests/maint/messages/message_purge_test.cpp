// SPDX-License-Identifier: MIT
// The /M purge in-process: re-blocking, chain gathering, renumbering of references and
// last-read pointers, the area's counts and the console line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "maint/messages/message_files.h"
#include "maint/messages/message_passes.h"
#include "tests/maint/messages/message_fixture.h"
#include "tests/support/snapshot.h"

namespace pellmere::maint {
namespace {

// Most tests here build index, data and user files in memory, write them to the fixture's
// directory, flag the area, run MessagePurge once and compare what they read back with files
// worked out by hand. The area counts, total and stamp are checked in run_.setup, which the purge
// updates in memory. ReblockChain and the pointer renumbering are also called directly, without
// any files. Tables of cases call StartOver before each run, so that files, counts and console
// text of one case do not reach the next.
class MessagePurgeTest : public testing::MessagePassTest {
  protected:
    // Runs /M over area 0 with the given files and two users.
    void PurgeOneArea(const std::string& index, const std::string& data) {
        Write("MSG0.IDX", index);
        Write("MSG0.DAT", data);
        // The flag selects the area for the purge; without it the files would be left out of the
        // run.
        SetFlag(0, 0x80);
        WriteUsers(0, {0, 1});
        // A failed ASSERT returns from this helper only, so the calling test still goes on to its
        // own checks.
        ASSERT_TRUE(testing::Succeeded(MessagePurge(run_)));
    }
};
class ReblockChainTest : public testing::MessagePassTest {};

using testing::Block;
using testing::ChainText;
using testing::DataFile;
using testing::ExpectedHeader;
using testing::IndexRecord;
using testing::KeepUntil;
using testing::SampleText;

// The two header fields that vary from block to block. The defaulted comparison lets a whole
// vector of them be checked with one EXPECT_EQ.
struct UnitsAndLink {
    unsigned units;
    std::uint32_t link;
    bool operator==(const UnitsAndLink&) const = default;
};

TEST_F(ReblockChainTest, CutsTextIntoTheFixedForm) {
    struct Case {
        const char* name;
        std::size_t size;
        std::uint32_t firstBlock;
        std::vector<UnitsAndLink> blocks;
    };
    // A block of n units carries 128 * n - 6 bytes, since its header takes 6: 122 for one unit,
    // 250 for two, 890 for seven, the largest block. So 891 bytes make a 7-unit block and a 1-unit
    // block, and from block 40 the first links to 40 + 7 = 47.
    const Case cases[] = {
        {"122 bytes fill one unit", 122, 1, {{1, 0}}},
        {"123 bytes need two units", 123, 1, {{2, 0}}},
        {"244 bytes", 244, 1, {{2, 0}}},
        {"250 bytes fill two units", 250, 1, {{2, 0}}},
        {"890 bytes fill seven units", 890, 1, {{7, 0}}},
        {"891 bytes spill one byte", 891, 1, {{7, 8}, {1, 0}}},
        {"links count from where the chain starts", 891, 40, {{7, 47}, {1, 0}}},
        {"two full blocks and a rest", 1781, 1, {{7, 8}, {7, 15}, {1, 0}}},
        {"exactly two full blocks", 1780, 1, {{7, 8}, {7, 0}}},
    };
    for (const Case& c : cases) {
        StartOver();
        AreaPurge purge(run_, 0);
        // The text buffer must have its size before the copy below, which writes through an
        // iterator and does not grow it.
        purge.text.assign(c.size, 0);
        const std::string text = SampleText(c.size);
        std::copy(text.begin(), text.end(), purge.text.begin());
        purge.nextBlock = c.firstBlock;
        ASSERT_TRUE(testing::Succeeded(ReblockChain(purge, c.size))) << c.name;

        std::vector<UnitsAndLink> blocks;
        std::string carried;
        std::size_t at = 0;
        unsigned units = 0;
        // Walks the finished blocks in WorkBuffer B by their own unit counts. The longest case,
        // 1781 bytes, makes 15 units or 1920 bytes, and the walk expects to find all of them still
        // in the buffer.
        while (at < purge.fillB) {
            const std::uint8_t* b = run_.workBufferB + at;
            EXPECT_EQ(b[0], 0xFF) << c.name;
            blocks.push_back({b[1], GetU32(b + 2)});
            carried.append(reinterpret_cast<const char*>(b + 6), 128u * b[1] - 6);
            units += b[1];
            at += 128u * b[1];
        }
        EXPECT_EQ(blocks, c.blocks) << c.name;
        // The next chain must start right behind this one: 891 bytes from block 40 take 8 units
        // and leave nextBlock at 48.
        EXPECT_EQ(purge.nextBlock, c.firstBlock + units) << c.name;
        EXPECT_EQ(carried.substr(0, c.size), text) << c.name;
        // The unused end of the last block must be zeros, not bytes left over in the buffer. For
        // 891 bytes the blocks carry 890 + 122 = 1012, so 121 zeros follow the text.
        EXPECT_EQ(carried.substr(c.size), std::string(carried.size() - c.size, '\0')) << c.name;
    }
}

// A block whose unit count byte says `units`, whatever it really holds.
std::string Units(std::string block, std::uint8_t units) {
    // Only the count byte changes; the string keeps its length, so the block can disagree with its
    // own header.
    block[1] = static_cast<char>(units);
    return block;
}

TEST_F(MessagePurgeTest, GathersWhatTheOldChainHolds) {
    const std::string a = SampleText(122, 1), b = SampleText(122, 2);
    const std::string seven = SampleText(890, 3);
    struct Case {
        const char* name;
        std::uint32_t first;
        std::string data;
        std::string text;  // what the new chain carries; empty: no text at all
    };
    // A chain ends before a block that was already taken, lies outside the file, lacks the 0xFF
    // marker or has a unit count outside 1 to 7; the text gathered up to there is kept. In the
    // cut-short case the 7-unit block ends the file at 1024 bytes, so the 7 appended bytes are
    // block 8: a 6-byte header and the single text byte Z.
    const Case cases[] = {
        {"1-unit blocks in scattered order", 5,
         DataFile().At(5, Block(1, 2, a)).At(2, Block(1, 0, b)).bytes(), a + b},
        {"a chain that loops back ends there", 1,
         DataFile().At(1, Block(1, 3, a)).At(3, Block(1, 1, b)).bytes(), a + b},
        {"a block that links to itself", 1, DataFile().At(1, Block(1, 1, a)).bytes(), a},
        {"a link past the end of the file", 1, DataFile().At(1, Block(1, 999, a)).bytes(), a},
        {"a block with another marker", 1,
         DataFile().At(1, Block(1, 2, a)).At(2, Block(1, 0, b, 0xFE)).bytes(), a},
        {"a block of 0 units", 1,
         DataFile().At(1, Block(1, 2, a)).At(2, Units(Block(1, 0, b), 0)).bytes(), a},
        {"a block of 8 units", 1, DataFile().At(1, Block(1, 2, a)).At(2, Block(8, 0, b)).bytes(),
         a},
        {"a last block cut short by the end of the file", 1,
         DataFile().At(1, Block(7, 8, seven)).bytes() + Block(1, 0, "Z").substr(0, 7), seven + "Z"},
        {"a first block that is no block", 1, DataFile().At(1, Block(1, 0, a, 0)).bytes(), ""},
    };
    for (const Case& c : cases) {
        StartOver();
        PurgeOneArea(IndexRecord(1, 0, c.first), c.data);
        const std::string index = Read("MSG0.IDX"), data = Read("MSG0.DAT");
        ASSERT_EQ(index.size(), 128u) << c.name;
        testing::ExpectFixedForm(index, data);
        if (c.text.empty()) {
            // Pointing at the next free block would hand this record the next chain.
            EXPECT_EQ(GetU32(reinterpret_cast<const std::uint8_t*>(index.data()) + 124), 0u)
                << c.name;
            // The record itself is kept and counted although it has no text. The unit count is 1
            // because the header is the only unit in the file.
            EXPECT_EQ(data, ExpectedHeader(1, 1, 1)) << c.name;
            continue;
        }
        EXPECT_EQ(testing::GetU32At(index, 124), 1u) << c.name;
        // The new chain holds the text and, in its last block, nothing but zeros after it.
        const std::string carried = ChainText(data, 1);
        EXPECT_EQ(carried.substr(0, c.text.size()), c.text) << c.name;
        // The minimum keeps substr from throwing when the new chain is shorter than the expected
        // text; the check above has then already reported it.
        const std::string rest = carried.substr(std::min(carried.size(), c.text.size()));
        // Fewer than 128 spare bytes means that no unit more than needed was used: 244 bytes in a
        // 2-unit block leave 6. SampleText never yields a zero byte, so the zeros cannot be
        // mistaken for text.
        EXPECT_LT(rest.size(), 128u) << c.name;
        EXPECT_EQ(rest, std::string(rest.size(), '\0')) << c.name;
    }
}

TEST_F(MessagePurgeTest, CarriesLongTextsWholeAndKeepsWorkBufferBInBounds) {
    // Texts beyond 10240 bytes, one behind the other, so that blocks must be written out
    // in the middle of a chain.
    std::vector<std::string> texts;
    DataFile data;
    std::string index;
    std::uint32_t unit = 1;
    for (unsigned m = 0; m < 6; ++m) {
        texts.push_back(SampleText(9000 + 3000 * m, m));
        index += IndexRecord(1, 0, unit, static_cast<std::uint8_t>(m));
        // Lays the old chain out in 7-unit blocks of 890 text bytes. The last block is 7 units
        // long too, however little it holds: 9000 bytes take 11 blocks, so the next message starts
        // at unit 1 + 77 = 78.
        for (std::size_t at = 0; at < texts[m].size(); at += 890) {
            const bool last = at + 890 >= texts[m].size();
            data.At(unit, Block(7, last ? 0 : unit + 7, texts[m].substr(at, 890)));
            unit += 7;
        }
    }
    PurgeOneArea(index, data.bytes());
    const std::string newIndex = Read("MSG0.IDX"), newData = Read("MSG0.DAT");
    testing::ExpectFixedForm(newIndex, newData);
    for (unsigned m = 0; m < texts.size(); ++m) {
        const std::string text = ChainText(newData, testing::GetU32At(newIndex, 128 * m + 124));
        // Only the front is compared, because ChainText returns whole text areas and so includes
        // the zeros that pad the last block.
        EXPECT_EQ(text.substr(0, texts[m].size()), texts[m]) << "message " << m;
    }
}

TEST_F(MessagePurgeTest, DropsDeletedAndExpiredRecordsAndRenumbersReferences) {
    // The first moment of the run day is still kept, while the last second of the day before has
    // expired: the day decides, not the time.
    const KeepUntil today{testing::kRunYear, testing::kRunMonth, testing::kRunDay, 0, 0, 0};
    const KeepUntil yesterday{
        testing::kRunYear, testing::kRunMonth, testing::kRunDay - 1, 23, 59, 59};
    // December 31 has a higher month and day than a run date of December 22, so this record
    // expires only if the year is compared first.
    const KeepUntil lastYear{testing::kRunYear - 1, 12, 31, 0, 0, 0};
    const std::string text = SampleText(122);
    // Old 0-based positions: 0 kept, 1 deleted, 2 kept today, 3 expired yesterday,
    // 4 kept -> 2, 5 kept -> 1 (dropped), 6 kept -> 6 (itself), 7 kept -> 9 (later),
    // 8 expired last year, 9 kept -> 4.
    const std::string index = IndexRecord(1, 0, 1, 0) + IndexRecord(0, 0, 2, 1) +
                              IndexRecord(7, 0, 3, 2, today) + IndexRecord(1, 0, 4, 3, yesterday) +
                              IndexRecord(1, 2, 0, 4) + IndexRecord(1, 1, 5, 5) +
                              IndexRecord(1, 6, 0, 6) + IndexRecord(1, 9, 0, 7) +
                              IndexRecord(1, 0, 0, 8, lastYear) + IndexRecord(1, 4, 6, 9);
    DataFile data;
    for (std::uint32_t unit = 1; unit <= 6; ++unit)
        data.At(unit, Block(1, 0, SampleText(122, unit)));

    run_.setup.setMessageCount(5, 77);  // an area the purge does not take
    PurgeOneArea(index, data.bytes());
    const std::string newIndex = Read("MSG0.IDX"), newData = Read("MSG0.DAT");

    // What a new record must look like. The tag is the old position, which picks the byte pattern,
    // and oldChain is both the old unit of the chain and the seed of its text; 0 means a record
    // without text.
    struct Kept {
        std::uint8_t active, tag;
        std::uint16_t reference;
        std::uint32_t oldChain;
        KeepUntil keep = {};
    };
    // The kept old positions 0, 2, 4, 5, 6, 7 and 9 become 0 to 6. A reference survives only if it
    // names an earlier kept record: old 4 pointed to 2, now 1, and old 9 pointed to 4, now 2.
    // References to a dropped record, to the record itself or to a later one become 0.
    const Kept kept[] = {{1, 0, 0, 1}, {7, 2, 0, 3, today}, {1, 4, 1, 0}, {1, 5, 0, 5},
                         {1, 6, 0, 0}, {1, 7, 0, 0},        {1, 9, 2, 6}};
    ASSERT_EQ(newIndex.size(), 128 * std::size(kept));
    std::uint32_t nextChain = 1;
    for (std::size_t i = 0; i < std::size(kept); ++i) {
        std::string expected =
            IndexRecord(kept[i].active, kept[i].reference, 0, kept[i].tag, kept[i].keep);
        const std::string actual = newIndex.substr(128 * i, 128);
        // Each chain here is one unit long, so the new start blocks simply count 1, 2, 3, 4 over
        // the records with text; a record without text keeps 0 and uses up no number.
        if (kept[i].oldChain != 0) testing::PutU32At(expected, 124, nextChain++);
        EXPECT_EQ(actual, expected) << "new record " << i;
        if (kept[i].oldChain != 0) {
            EXPECT_EQ(ChainText(newData, testing::GetU32At(actual, 124)),
                      SampleText(122, kept[i].oldChain))
                << "new record " << i;
        }
    }
    // Five units are the header and the four chains that were kept.
    EXPECT_EQ(newData.substr(0, 128), ExpectedHeader(7, 5, 7));
    testing::ExpectFixedForm(newIndex, newData);
    EXPECT_EQ(run_.setup.messageCount(0), 7);
    EXPECT_EQ(run_.setup.messageCount(5), 77);
    // The total is the sum over the purged areas alone; the 77 messages of area 5 are left out of
    // it.
    EXPECT_EQ(run_.setup.totalMessages(), 7);
    EXPECT_FALSE(Exists("MSG0.I$$"));
    EXPECT_FALSE(Exists("MSG0.D$$"));
}

TEST(RenumberPointer, NamesTheNearestKeptMessageAtOrBefore) {
    // Old messages 1-5, of which 2 and 4 were dropped.
    const std::vector<std::uint32_t> map = {0, 1, 0, 2, 0, 3};
    // The map is indexed by the old 1-based number and holds the new one, 0 for a dropped message.
    // The table fills the gaps from below, so old 2 gives 1 and old 4 gives 2.
    const std::vector<std::uint16_t> nearest = NearestKeptTable(map);
    // Old pointers past the last message stay on the last kept one, 3, up to and including 32768;
    // from 32769 on the result is 0.
    const std::pair<std::uint16_t, std::uint16_t> cases[] = {
        {0, 0}, {1, 1},    {2, 1},     {3, 2},     {4, 2},    {5, 3},
        {7, 3}, {5120, 3}, {32768, 3}, {32769, 0}, {65535, 0}};
    for (const auto& [old, renumbered] : cases)
        EXPECT_EQ(RenumberPointer(nearest, old), renumbered) << "old pointer " << old;

    // With message 1 dropped there is no kept message at or before it, so a pointer to it becomes
    // 0 and does not move forward to the new message 1.
    const std::vector<std::uint16_t> firstDropped = NearestKeptTable({0, 0, 1});
    EXPECT_EQ(RenumberPointer(firstDropped, 1), 0);
    EXPECT_EQ(RenumberPointer(firstDropped, 2), 1);
}

TEST_F(MessagePurgeTest, RenumbersEveryUsersPointerAndNothingElse) {
    // Messages 2 and 4 of 5 deleted; 161 users so the user file takes three chunks.
    const std::string index = IndexRecord(1, 0, 0, 1) + IndexRecord(0, 0, 0, 2) +
                              IndexRecord(1, 0, 0, 3) + IndexRecord(0, 0, 0, 4) +
                              IndexRecord(1, 0, 0, 5);
    // The two lists run in parallel, old pointer above its new value, and repeat over the users.
    // Messages 1, 3 and 5 are kept and become 1, 2 and 3.
    const std::vector<std::uint16_t> pattern = {0, 1, 2, 3, 4, 5, 7, 32768, 32769, 65535};
    const std::vector<std::uint16_t> renumbered = {0, 1, 1, 2, 2, 3, 3, 3, 0, 0};
    std::vector<std::uint16_t> pointers, expected;
    for (unsigned u = 0; u < 161; ++u) {
        pointers.push_back(pattern[u % pattern.size()]);
        expected.push_back(renumbered[u % pattern.size()]);
    }
    Write("MSG3.IDX", index);
    Write("MSG3.DAT", DataFile().bytes());
    // The flag value 1 selects an area just as 0x80 does in the other tests.
    SetFlag(3, 1);
    WriteUsers(3, pointers);
    std::string before = Read("USER.DAT");
    ASSERT_TRUE(testing::Succeeded(MessagePurge(run_)));

    EXPECT_EQ(LastRead(3), expected);
    std::string after = Read("USER.DAT");
    ASSERT_EQ(after.size(), before.size());
    for (std::size_t u = 0; u < 161; ++u) {
        // Blanks the one word that may change in both copies, so that the comparison after the
        // loop covers every other byte of each user record.
        after.replace(u * 400 + user::LastReadOffset(3), 2, "..");
        before.replace(u * 400 + user::LastReadOffset(3), 2, "..");
    }
    EXPECT_EQ(after, before);
}

TEST_F(MessagePurgeTest, AnAreaWhereEverythingGoes) {
    // Day 28 of the month before the run month: the day number alone may be higher than the run
    // day, so the month has to be compared before it.
    const KeepUntil expired{testing::kRunYear, testing::kRunMonth - 1, 28, 0, 0, 0};
    const std::string index = IndexRecord(0, 0, 1) + IndexRecord(1, 0, 2, 1, expired);
    // A count left from earlier, so that the 0 expected below can only come from the purge.
    run_.setup.setMessageCount(0, 9);
    PurgeOneArea(index, DataFile().At(1, Block(1, 0, "a")).At(2, Block(1, 0, "b")).bytes());
    EXPECT_EQ(Read("MSG0.IDX"), "");
    EXPECT_EQ(Read("MSG0.DAT"), ExpectedHeader(0, 1, 0));
    EXPECT_EQ(run_.setup.messageCount(0), 0);
    EXPECT_EQ(LastRead(0), (std::vector<std::uint16_t>{0, 0}));
}

TEST_F(MessagePurgeTest, WritesIndexRecordsThroughAFullWorkBuffer) {
    // 256 kept records fill WorkBuffer A exactly once; the others leave a rest behind a
    // full buffer, and a trailing piece of a record is no record.
    struct Case {
        unsigned records;
        unsigned deletedEvery;  // 0: none deleted
        std::size_t trailing;
        unsigned kept;
    };
    // 256 records of 128 bytes are 32768 bytes, the size of the buffer. Of 600 records those at 0,
    // 3, 6 and so on are deleted, 200 in all, which leaves 400: one full buffer and a rest of 144.
    const Case cases[] = {{256, 0, 0, 256}, {257, 0, 0, 257}, {600, 3, 0, 400}, {1, 0, 2, 1}};
    for (const Case& c : cases) {
        std::string index;
        for (unsigned r = 0; r < c.records; ++r) {
            const bool deleted = c.deletedEvery != 0 && r % c.deletedEvery == 0;
            index += IndexRecord(deleted ? 0 : 1, 0, 0, static_cast<std::uint8_t>(r));
        }
        // Two stray bytes with a non-zero first byte, which would look like the start of an active
        // record if the piece were not ignored.
        index += std::string(c.trailing, '\x01');
        StartOver();
        PurgeOneArea(index, DataFile().bytes());
        const std::string newIndex = Read("MSG0.IDX");
        ASSERT_EQ(newIndex.size(), 128u * c.kept) << c.records;
        unsigned out = 0;
        for (unsigned r = 0; r < c.records; ++r) {
            // Skips the same records that were deleted above, so that out counts only the kept
            // ones and gives the new position.
            if (c.deletedEvery != 0 && r % c.deletedEvery == 0) continue;
            EXPECT_EQ(newIndex.substr(128 * out++, 128),
                      IndexRecord(1, 0, 0, static_cast<std::uint8_t>(r)))
                << c.records << " records, old record " << r;
        }
        EXPECT_EQ(Read("MSG0.DAT"), ExpectedHeader(c.kept, 1, c.kept % 65536));
        EXPECT_EQ(run_.setup.messageCount(0), c.kept);
    }
}

TEST_F(MessagePurgeTest, AreasBeyondTheOldLimitsAreRenumberedWhole) {
    // 6000 records, every other one deleted: references and pointers past message 5120
    // still find their messages.
    std::string index;
    // Odd positions are kept, so old 0-based r becomes (r - 1) / 2.
    for (unsigned r = 0; r < 6000; ++r) {
        const std::uint16_t reference = r == 5501 ? 5401 : 0;
        index += IndexRecord(r % 2 == 0 ? 0 : 1, reference, 0, static_cast<std::uint8_t>(r));
    }
    Write("MSG0.IDX", index);
    Write("MSG0.DAT", DataFile().bytes());
    SetFlag(0, 0x80);
    WriteUsers(0, {5600, 6000, 6001, 5121});
    ASSERT_TRUE(testing::Succeeded(MessagePurge(run_)));
    const std::string newIndex = Read("MSG0.IDX");
    ASSERT_EQ(newIndex.size(), 128u * 3000);
    // Old 0-based 5501 is new 0-based 2750, and old 5401 is new 2700.
    EXPECT_EQ(testing::GetU16At(newIndex, 128 * 2750 + 108), 2700);
    // Pointers count from 1, so old 5600 is position 5599 and becomes 2800. Old 6001 is past the
    // end and falls back to the last message, 3000; old 5121 was deleted and gives way to 5120,
    // now 2560.
    EXPECT_EQ(LastRead(0), (std::vector<std::uint16_t>{2800, 3000, 3000, 2560}));

    // The second run deletes nothing, so a reference beyond 5120 must come through unchanged. Its
    // user file is empty, which the purge must accept.
    StartOver();
    std::string referencing;
    for (unsigned r = 0; r < 6000; ++r)
        referencing += IndexRecord(1, r == 5999 ? 5401 : 0, 0, static_cast<std::uint8_t>(r));
    Write("MSG0.IDX", referencing);
    Write("MSG0.DAT", DataFile().bytes());
    SetFlag(0, 0x80);
    WriteUsers(0, {});
    ASSERT_TRUE(testing::Succeeded(MessagePurge(run_)));
    EXPECT_EQ(testing::GetU16At(Read("MSG0.IDX"), 128 * 5999 + 108), 5401);
}

TEST_F(MessagePurgeTest, ShowsEachAreaOnOneLineAndStampsTheBase) {
    for (unsigned area : {3u, 21u}) {
        Write("MSG" + std::to_string(area) + ".IDX", IndexRecord(1, 0, 0));
        Write("MSG" + std::to_string(area) + ".DAT", DataFile().bytes());
        // One area is flagged with the lowest bit and the other with the highest; the purge must
        // take both.
        SetFlag(area, area == 3 ? 0x01 : 0x80);
        run_.setup.setMessageCount(area, 50);
    }
    WriteUsers(0, {0});
    run_.setup.setTotalMessages(999);
    ASSERT_TRUE(testing::Succeeded(MessagePurge(run_)));
    // The line ends up showing the last area only, as area 21 takes the place of area 3 on it.
    EXPECT_EQ(ConsoleLines(), "Processing msg area : 21*\n");
    EXPECT_EQ(run_.setup.messageCount(3), 1);
    EXPECT_EQ(run_.setup.messageCount(21), 1);
    // One message from each area; the 999 set before must be replaced, not added to.
    EXPECT_EQ(run_.setup.totalMessages(), 2);
    EXPECT_EQ(run_.setup.messageStamp().date, MakePackedDate(126, 12, 22));
    EXPECT_EQ(run_.setup.messageStamp().time, MakePackedTime(10, 0, 0));
}

TEST_F(MessagePurgeTest, WithNoFlaggedAreaStillStampsTheBase) {
    WriteUsers(0, {4});
    run_.setup.setTotalMessages(5);
    ASSERT_TRUE(testing::Succeeded(MessagePurge(run_)));
    EXPECT_EQ(ConsoleLines(), "Processing msg area :  0 \n");
    // With no area taken the sum is 0, so the total is overwritten even though no message file was
    // read.
    EXPECT_EQ(run_.setup.totalMessages(), 0);
    EXPECT_EQ(run_.setup.messageStamp().date, MakePackedDate(126, 12, 22));
    EXPECT_EQ(LastRead(0), std::vector<std::uint16_t>{4});
}

TEST_F(MessagePurgeTest, BatchesOfAnySizeLeaveTheSameFiles) {
    // Four areas, each losing a different message, and users pointing into all of them.
    auto prepare = [this] {
        std::vector<std::uint16_t> pointers;
        for (unsigned area : {1u, 2u, 6u, 40u}) {
            std::string index;
            DataFile data;
            for (unsigned r = 0; r < 5; ++r) {
                // Record area % 5 is deleted: position 1 in areas 1 and 6, position 2 in area 2
                // and position 0 in area 40.
                index += IndexRecord(r == area % 5 ? 0 : 1, 0, 1 + r,
                                     static_cast<std::uint8_t>(area + r));
                data.At(1 + r, Block(1, 0, SampleText(100, area + r)));
            }
            Write("MSG" + std::to_string(area) + ".IDX", index);
            Write("MSG" + std::to_string(area) + ".DAT", data.bytes());
            SetFlag(area, 0x80);
        }
        // The records are built here because WriteUsers writes the whole file for a single area,
        // so a second call would wipe out the pointers of the first.
        std::string users(7 * 400, '\0');
        for (unsigned u = 0; u < 7; ++u)
            for (unsigned area : {1u, 2u, 6u, 40u})
                testing::PutU16At(users, u * 400 + user::LastReadOffset(area),
                                  static_cast<std::uint16_t>(u));
        Write("USER.DAT", users);
    };
    // The run with the default limits gives the files and console text that the runs with other
    // limits are held against.
    prepare();
    ASSERT_TRUE(testing::Succeeded(MessagePurge(run_)));
    // Area 1 lost its second message.
    EXPECT_EQ(LastRead(1), (std::vector<std::uint16_t>{0, 1, 1, 2, 3, 4, 4}));
    const testing::Snapshot reference = testing::TakeSnapshot(dir_.path());
    const std::string referenceLines = ConsoleLines();

    struct Case {
        const char* name;
        PurgeBatchLimits limits;
    };
    // The first limit is in bytes and the second in areas. With three areas to a batch the four
    // areas split into three and one, so the last batch is not full.
    const Case cases[] = {
        {"one area to a batch", {std::uint64_t{1} << 30, 1}},
        {"three areas to a batch", {std::uint64_t{1} << 30, 3}},
        {"a byte limit smaller than any area", {1, 64}},
    };
    for (const Case& c : cases) {
        StartOver();
        prepare();
        ASSERT_TRUE(testing::Succeeded(MessagePurge(run_, c.limits))) << c.name;
        EXPECT_TRUE(testing::SameSnapshot(reference, testing::TakeSnapshot(dir_.path()))) << c.name;
        EXPECT_EQ(ConsoleLines(), referenceLines) << c.name;
        // Four areas of five messages, each losing one, leave 4 * 4 = 16, however the batches were
        // cut.
        EXPECT_EQ(run_.setup.totalMessages(), 16) << c.name;
    }
}

}  // namespace
}  // namespace pellmere::maint
