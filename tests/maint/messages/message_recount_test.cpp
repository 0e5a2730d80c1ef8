// SPDX-License-Identifier: MIT
// The header recount: the sequential walk over the data file's blocks and the headers
// and counts it leaves.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "maint/messages/message_passes.h"
#include "tests/maint/messages/message_fixture.h"
#include "tests/support/faulty_file_system.h"

namespace pellmere::maint {
namespace {

// Builds small index and data files in a test directory, runs the counting code over them and
// compares the bytes, setup counts and console text that result. The first fixture drives
// CountDataUnits directly on an open data file; the second runs MessageRecount, which gets its
// areas and old counts from run_.setup, so flags and files must be in place before the call. The
// failure tests install a faulty file system around that call, or put directories where files
// belong, and then check that the old headers are still there.
class CountDataUnitsTest : public testing::MessagePassTest {};
class MessageRecountTest : public testing::MessagePassTest {};

using testing::Block;
using testing::DataFile;
using testing::ExpectedHeader;
using testing::IndexRecord;

// Makes one raw 128-byte unit with a chosen first byte and unit count, for the odd starts of
// blocks that the walk has to judge. The filler is not zero, so a walk that landed inside it would
// not mistake it for an end.
std::string Unit(std::uint8_t first, std::uint8_t units) {
    std::string u(128, 'x');
    u[0] = static_cast<char>(first);
    u[1] = static_cast<char>(units);
    return u;
}

TEST_F(CountDataUnitsTest, WalksBlocksBackToBack) {
    struct Case {
        const char* name;
        std::string data;
        std::uint32_t units;
    };
    // The count starts at 1 for the header unit, and each block adds the unit count in its second
    // byte, which also tells where the next block starts: 1 + 9 + 2 = 12 for the block of 9.
    // Nothing is cut to the file's length, so a count of 7 gives 8 although the file holds just
    // the first unit of that block. A unit count of 0 has to stop the walk, since it would not
    // move it forward.
    const Case cases[] = {
        {"blocks of 7, 7 and 2 units",
         DataFile().At(1, Block(7, 0, "")).At(8, Block(7, 0, "")).At(15, Block(2, 0, "")).bytes(),
         17},
        {"a first byte 0 ends the walk",
         DataFile().At(1, Unit(0, 3)).At(2, Block(2, 0, "")).bytes(), 1},
        {"any first byte but 0 starts a block", DataFile().At(1, Unit('A', 2)).bytes(), 3},
        {"a unit count of 9 jumps 9 units",
         DataFile().At(1, Unit(0xFF, 9)).At(10, Block(2, 0, "")).bytes(), 12},
        {"a block past the end still counts whole", DataFile().At(1, Unit(0xFF, 7)).bytes(), 8},
        {"a unit count of 0 ends the walk",
         DataFile().At(1, Unit(0xFF, 0)).At(2, Block(1, 0, "")).bytes(), 1},
        {"a header alone", DataFile().bytes(), 1},
        {"an empty file", "", 1},
    };
    for (const Case& c : cases) {
        StartOver();
        Write("MSG0.DAT", c.data);
        platform::DosFile file;
        ASSERT_TRUE(platform::DosFile::Open("MSG0.DAT", platform::OpenMode::kRead, file).ok());
        // Every expected count is at least 1, even for the empty file, so a walk that left this
        // zero standing would fail.
        std::uint32_t units = 0;
        ASSERT_TRUE(CountDataUnits(file, units).ok()) << c.name;
        EXPECT_EQ(units, c.units) << c.name;
    }
}

TEST_F(MessageRecountTest, RewritesHeadersOfTheAreasWithBit7) {
    run_.setup.bytes()[SetupRecord::kMessagePath] = 0;
    // Area 0: three records, the second deleted, and a trailing piece that counts as an
    // active fourth record.
    const std::string index0 = IndexRecord(1, 0, 1) + IndexRecord(0, 0, 8) + IndexRecord(3, 0, 15) +
                               std::string(40, '\x5A');
    const std::string data0 =
        DataFile().At(1, Block(7, 0, "a")).At(8, Block(7, 0, "b")).At(15, Block(2, 0, "c")).bytes();
    Write("MSG0.IDX", index0);
    Write("MSG0.DAT", data0);
    // The three flag values single out bit 7: it is set here together with bit 0, 0x7F is every
    // bit but 7, and 0x80 is bit 7 alone.
    SetFlag(0, 0x81);
    // Area 1 lacks bit 7: neither counted nor touched.
    Write("MSG1.IDX", IndexRecord(1, 0, 0));
    Write("MSG1.DAT", "old");
    SetFlag(1, 0x7F);
    run_.setup.setMessageCount(1, 44);
    // Area 2 has no files yet.
    SetFlag(2, 0x80);
    run_.setup.setMessageCount(2, 9);
    // A wrong total to start from: the recount has to replace it, not adjust it.
    run_.setup.setTotalMessages(1000);

    ASSERT_TRUE(testing::Succeeded(MessageRecount(run_)));

    EXPECT_EQ(Read("MSG0.IDX"), index0);
    // Four records are the three whole ones and the trailing piece, 17 units are 1 + 7 + 7 + 2,
    // and three are active because the second record is deleted. Past the 128-byte header the file
    // keeps its old bytes.
    EXPECT_EQ(Read("MSG0.DAT"), ExpectedHeader(4, 17, 3) + data0.substr(128));
    EXPECT_EQ(Read("MSG1.DAT"), "old");
    EXPECT_EQ(Read("MSG2.IDX"), "");
    EXPECT_EQ(Read("MSG2.DAT"), ExpectedHeader(0, 1, 0));
    EXPECT_EQ(run_.setup.messageCount(0), 3);
    EXPECT_EQ(run_.setup.messageCount(1), 44);
    EXPECT_EQ(run_.setup.messageCount(2), 0);
    // The total is 3 + 0 from areas 0 and 2. The 44 of area 1 stays in its own count but is not
    // added.
    EXPECT_EQ(run_.setup.totalMessages(), 3);
    EXPECT_EQ(run_.setup.messageStamp().date, MakePackedDate(126, 12, 22));
    // One dot for each area with bit 7, so area 1 shows none.
    EXPECT_EQ(ConsoleLines(), "Processing Message areas ..\n");
}

TEST_F(MessageRecountTest, AReadErrorIsNotTakenForTheEnd) {
    std::string index;
    // The index must reach past byte 32768, or the fault set below would not be met and the run
    // would succeed.
    for (int r = 0; r < 400; ++r) index += IndexRecord(1, 0, 0);
    Write("MSG0.IDX", index);
    Write("MSG0.DAT", DataFile().bytes());
    SetFlag(0, 0x80);
    platform::DosStatus failure;
    {
        testing::FaultyFileSystem fs;
        fs.FailReadsFrom("MSG0.IDX", 32768);
        failure = MessageRecount(run_);
    }
    EXPECT_TRUE(FailedShowing(failure, R"(Read error on file MSG0\.IDX)"));
    // Taking the failed read for the end of the index would have put a header with too few records
    // here.
    EXPECT_EQ(Read("MSG0.DAT"), DataFile().bytes());
}

TEST_F(MessageRecountTest, AFileThatCannotBeOpenedEndsTheRunWithNothingChanged) {
    struct Case {
        const char* name;
        const char* file;
        int error;
        const char* message;
    };
    const Case cases[] = {
        {"an index file", "MSG3.IDX", EIO, R"(Unable to open file MSG3\.IDX: Input/output error)"},
        {"a data file", "MSG3.DAT", EACCES, R"(Unable to open file MSG3\.DAT: Permission denied)"},
    };
    for (const Case& c : cases) {
        StartOver();
        // Areas 0 (a stale header) and 2 (no files yet) come before area 3, which cannot be
        // opened: neither gets its new header or its new files.
        const std::string data = DataFile().At(1, Block(2, 0, "a")).bytes();
        for (const char* stem : {"MSG0", "MSG3"}) {
            Write(std::string(stem) + ".IDX", IndexRecord(1, 0, 1));
            Write(std::string(stem) + ".DAT", data);
        }
        for (unsigned area : {0u, 2u, 3u}) SetFlag(area, 0x80);
        platform::DosStatus failure;
        {
            testing::FaultyFileSystem fs;
            fs.FailOpenOf(c.file, c.error);
            failure = MessageRecount(run_);
        }
        EXPECT_TRUE(FailedShowing(failure, c.message)) << c.name;
        EXPECT_EQ(Read("MSG0.DAT"), data) << c.name;
        EXPECT_EQ(Read("MSG3.DAT"), data) << c.name;
        // Both the final names and the temporary ones are checked, so that files begun for area 2
        // and then abandoned would show up too.
        for (const char* name : {"MSG2.IDX", "MSG2.DAT", "MSG2.I$$", "MSG2.D$$"})
            EXPECT_FALSE(Exists(name)) << c.name << ": " << name;
    }
}

// Every area counted on its own, side by side where the file system allows it: each gets
// the header of its own files, and the totals are those of counting one after another.
TEST_F(MessageRecountTest, ManyAreasEachGetTheHeaderOfTheirOwnFiles) {
    run_.setup.bytes()[SetupRecord::kMessagePath] = 0;
    unsigned expectedTotal = 0;
    std::string expectedDots;
    for (unsigned area = 0; area < SetupRecord::kAreas; ++area) {
        SetFlag(area, 0x80);
        expectedDots += '.';
        // The flag and the dot come before this skip, because an area without files is still
        // processed.
        if (area == 17) continue;  // no files: both are created
        const std::string stem = "MSG" + std::to_string(area);
        std::string index;
        const unsigned records = area % 5 + 1;
        // In odd areas the first record is a deleted one. Area 5 has 5 % 5 + 1 = 1 record, so it
        // ends with no active message at all.
        for (unsigned r = 0; r < records; ++r)
            index += IndexRecord(r == 0 && area % 2 == 1 ? 0 : 1, 0, 0);
        Write(stem + ".IDX", index);
        const unsigned first = area % 7 + 1;
        Write(stem + ".DAT",
              DataFile().At(1, Block(first, 0, "a")).At(1 + first, Block(2, 0, "b")).bytes());
        expectedTotal += records - (area % 2);
    }

    ASSERT_TRUE(testing::Succeeded(MessageRecount(run_)));

    for (unsigned area = 0; area < SetupRecord::kAreas; ++area) {
        SCOPED_TRACE(area);
        const std::string stem = "MSG" + std::to_string(area);
        if (area == 17) {
            EXPECT_EQ(Read(stem + ".IDX"), "");
            EXPECT_EQ(Read(stem + ".DAT"), ExpectedHeader(0, 1, 0));
            EXPECT_EQ(run_.setup.messageCount(area), 0);
            continue;
        }
        // The same formulas as in the setup: area 9 has 5 records, 4 of them active, and 1 + 3 + 2
        // = 6 units. The remainders by 5, 7 and 2 together repeat only after 70 areas, so areas
        // closer than that differ in their headers and a header written to the wrong one is
        // noticed.
        const unsigned records = area % 5 + 1, active = records - area % 2;
        const unsigned units = 1 + (area % 7 + 1) + 2;
        EXPECT_EQ(Read(stem + ".DAT").substr(0, 128), ExpectedHeader(records, units, active));
        EXPECT_EQ(run_.setup.messageCount(area), active);
    }
    EXPECT_EQ(run_.setup.totalMessages(), expectedTotal);
    EXPECT_EQ(ConsoleLines(), "Processing Message areas " + expectedDots + "\n");
}

// Counted side by side or not, the run ends at the first area, in rising order, whose
// files cannot be counted, and with nothing written.
TEST_F(MessageRecountTest, TheFirstAreaThatCannotBeCountedEndsTheRun) {
    const std::string data = DataFile().At(1, Block(2, 0, "a")).bytes();
    for (unsigned area = 0; area < SetupRecord::kAreas; ++area) {
        SetFlag(area, 0x80);
        const std::string stem = "MSG" + std::to_string(area);
        Write(stem + ".IDX", IndexRecord(1, 0, 1));
        Write(stem + ".DAT", data);
    }
    // A directory where a file belongs cannot be counted; area 30's comes after area 20's.
    for (const char* name : {"MSG20.IDX", "MSG30.DAT"}) {
        ASSERT_EQ(std::remove(dir_.File(name).c_str()), 0);
        testing::MakeDirectory(dir_.File(name));
    }
    // The 21 dots are those of areas 0 to 20: the area that fails has already shown its dot when
    // the message comes.
    EXPECT_TRUE(
        FailedShowing(MessageRecount(run_),
                      R"(Processing Message areas \.{21}\s+Unable to open file MSG20\.IDX)"));
    for (unsigned area = 0; area < SetupRecord::kAreas; ++area) {
        SCOPED_TRACE(area);
        const std::string stem = "MSG" + std::to_string(area);
        // The data file of area 30 is now a directory, so there are no bytes to compare.
        if (area != 30) {
            EXPECT_EQ(Read(stem + ".DAT"), data);
        }
        EXPECT_FALSE(Exists(stem + ".I$$"));
        EXPECT_FALSE(Exists(stem + ".D$$"));
    }
}

}  // namespace
}  // namespace pellmere::maint
