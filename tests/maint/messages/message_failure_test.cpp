// Failures of the /M purge: a failed write, read, flush or rename ends the run with
// code 1, leaves the area's files as they were and its temporary files removed.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

#include "maint/messages/message_passes.h"
#include "tests/maint/messages/message_fixture.h"
#include "tests/support/faulty_file_system.h"

namespace pellmere::maint {
namespace {

using testing::Block;
using testing::DataFile;
using testing::FaultyFileSystem;
using testing::IndexRecord;
using testing::InProcessBoard;
using testing::SampleText;

// An area of `records` records, each with a chain of two 1-unit blocks.
struct AreaFiles {
    std::string index, data;
};
AreaFiles MakeArea(unsigned records) {
    AreaFiles area;
    DataFile data;
    for (unsigned r = 0; r < records; ++r) {
        area.index += IndexRecord(1, r > 0 ? r - 1 : 0, 1 + 2 * r, static_cast<std::uint8_t>(r));
        data.At(1 + 2 * r, Block(1, 2 + 2 * r, SampleText(122, r)));
        data.At(2 + 2 * r, Block(1, 0, SampleText(122, r + 1)));
    }
    area.data = data.bytes();
    return area;
}

TEST(MessagePurgeFailure, LeavesTheAreaAsItWas) {
    const AreaFiles small = MakeArea(10), large = MakeArea(300);
    // The new data file of the small area: header and 10 chains of 2 units.
    const std::uint64_t smallBlocks = 10 * 256;
    struct Case {
        const char* name;
        const AreaFiles* area;
        std::function<void(FaultyFileSystem&)> fault;
        const char* message;  // a regular expression for standard error
    };
    const Case cases[] = {
        {"the placeholder header", &small, [](auto& fs) { fs.FailWritesTo("MSG0.D$$", 0); },
         R"(Write error on temporary file \(MSGxx\.D\$\$\))"},
        {"the blocks", &small, [](auto& fs) { fs.FailWritesTo("MSG0.D$$", 128); },
         R"(Write error on temporary file \(MSGxx\.D\$\$\))"},
        {"the blocks during the area", &large, [](auto& fs) { fs.FailWritesTo("MSG0.D$$", 128); },
         R"(Write error on temporary file \(MSGxx\.D\$\$\))"},
        {"a full buffer of index records", &large, [](auto& fs) { fs.FailWritesTo("MSG0.I$$", 0); },
         R"(Write error on temporary file \(MSGxx\.I\$\$\))"},
        {"the last index records", &small, [](auto& fs) { fs.FailWritesTo("MSG0.I$$", 0); },
         R"(Write error on temporary file \(MSGxx\.I\$\$\))"},
        {"the real header", &small,
         [&](auto& fs) { fs.FailWritesTo("MSG0.D$$", 128 + smallBlocks); },
         R"(Rewrite error on temporary file \(MSGxx\.D\$\$\))"},
        {"reading the data file", &small, [](auto& fs) { fs.FailReadsFrom("MSG0.DAT", 0); },
         R"(Read error on file MSG0\.DAT)"},
        {"reading the index file", &large, [](auto& fs) { fs.FailReadsFrom("MSG0.IDX", 32768); },
         R"(Read error on file MSG0\.IDX)"},
        {"putting the data file in place", &small, [](auto& fs) { fs.FailRenameTo("MSG0.DAT"); },
         R"(Unable to replace file MSG0\.DAT)"},
        {"flushing the new data file", &small, [](auto& fs) { fs.FailSyncOf("MSG0.D$$"); },
         R"(Unable to replace file MSG0\.DAT)"},
    };
    for (const Case& c : cases) {
        InProcessBoard board(/*consoleOnStandardError=*/true);
        board.Write("MSG0.IDX", c.area->index);
        board.Write("MSG0.DAT", c.area->data);
        board.SetFlag(0, 0x80);
        board.WriteUsers(0, {1, 2, 3});
        const std::string users = board.Read("USER.DAT");
        EXPECT_EXIT(
            {
                FaultyFileSystem fs;
                c.fault(fs);
                MessagePurge(board.run);
            },
            ::testing::ExitedWithCode(1), c.message)
            << c.name;
        EXPECT_EQ(board.Read("MSG0.IDX"), c.area->index) << c.name;
        EXPECT_EQ(board.Read("MSG0.DAT"), c.area->data) << c.name;
        EXPECT_FALSE(board.Exists("MSG0.I$$")) << c.name;
        EXPECT_FALSE(board.Exists("MSG0.D$$")) << c.name;
        EXPECT_EQ(board.Read("USER.DAT"), users) << c.name;
    }
}

TEST(MessagePurgeFailure, MissingFiles) {
    struct Case {
        const char* name;
        bool index, data, users;
        const char* message;
    };
    const Case cases[] = {
        {"no user file", true, true, false, "Unable to open USER.DAT file"},
        {"no index file", false, true, true, R"( Unable to open file MSG0\.IDX)"},
        {"no data file", true, false, true, R"( Unable to open file MSG0\.DAT)"},
    };
    for (const Case& c : cases) {
        InProcessBoard board(/*consoleOnStandardError=*/true);
        const AreaFiles area = MakeArea(3);
        if (c.index) board.Write("MSG0.IDX", area.index);
        if (c.data) board.Write("MSG0.DAT", area.data);
        if (c.users) board.WriteUsers(0, {1});
        board.SetFlag(0, 0x80);
        EXPECT_EXIT(MessagePurge(board.run), ::testing::ExitedWithCode(1), c.message) << c.name;
        if (c.index) {
            EXPECT_EQ(board.Read("MSG0.IDX"), area.index) << c.name;
        }
        if (c.data) {
            EXPECT_EQ(board.Read("MSG0.DAT"), area.data) << c.name;
        }
        EXPECT_FALSE(board.Exists("MSG0.I$$")) << c.name;
        EXPECT_FALSE(board.Exists("MSG0.D$$")) << c.name;
    }
}

TEST(MessagePurgeFailure, EarlierAreasKeepTheirNewFiles) {
    InProcessBoard board(/*consoleOnStandardError=*/true);
    const AreaFiles area = MakeArea(3);
    for (const char* stem : {"MSG0", "MSG1"}) {
        board.Write(std::string(stem) + ".IDX", area.index);
        board.Write(std::string(stem) + ".DAT", area.data);
    }
    board.SetFlag(0, 0x80);
    board.SetFlag(1, 0x80);
    board.WriteUsers(0, {3});
    EXPECT_EXIT(
        {
            FaultyFileSystem fs;
            fs.FailWritesTo("MSG1.D$$", 0);
            MessagePurge(board.run);
        },
        ::testing::ExitedWithCode(1), "MSGxx");
    // Area 0 was re-blocked into 2-unit blocks; area 1 is as it was.
    EXPECT_EQ(board.Read("MSG0.DAT").size(), 128u * 7);
    EXPECT_EQ(board.Read("MSG1.DAT"), area.data);
    EXPECT_EQ(board.Read("MSG1.IDX"), area.index);
    EXPECT_FALSE(board.Exists("MSG1.D$$"));
    EXPECT_FALSE(board.Exists("MSG1.I$$"));
}

// The message path comes from SETUP.DAT: a damaged one must not send an escape sequence
// to the terminal when the message quotes it.
TEST(MessagePurgeFailure, QuotesADamagedMessagePathPrintably) {
    InProcessBoard board(/*consoleOnStandardError=*/true);
    const char path[] = "\x1B[2J\\";  // clear screen, then a backslash
    std::copy(path, path + sizeof path, board.run.setup.bytes() + SetupRecord::kMessagePath);
    board.WriteUsers(0, {1});
    board.SetFlag(0, 0x80);
    // Shown as the four characters \x1B, never as the escape byte itself.
    EXPECT_EXIT(MessagePurge(board.run), ::testing::ExitedWithCode(1),
                R"( Unable to open file \\x1B\[2J\\MSG0\.)");
}

}  // namespace
}  // namespace pellmere::maint
