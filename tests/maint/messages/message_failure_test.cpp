// SPDX-License-Identifier: MIT
// Failures of the /M purge: a failed open, write, read, flush or rename is returned with
// the sysop's message and leaves no temporary file; the area's files are as they were, or,
// when the failure came after its batch was committed, both new once recovery has run.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

#include "maint/messages/message_passes.h"
#include "maint/messages/pending_tasks.h"
#include "maint/run/driver.h"
#include "platform/file_set.h"
#include "platform/file_view.h"
#include "tests/maint/messages/message_fixture.h"
#include "tests/support/faulty_file_system.h"
#include "tests/support/snapshot.h"

namespace pellmere::maint {
namespace {

class MessagePurgeFailure : public testing::MessagePassTest {
  protected:
    // What every run does first after a failure: finish or undo the unit left behind.
    void Recover() { EXPECT_TRUE(RecoverUnfinishedRun(run_, false).ok()); }

    void ExpectNothingTemporary(const std::string& name) const {
        for (const char* file : {"MSG0.I$$", "MSG0.D$$", "MSG1.I$$", "MSG1.D$$", "USER.$$$",
                                 platform::kJournalName, platform::kJournalTempName})
            EXPECT_FALSE(Exists(file)) << name << ": " << file;
    }
};

using testing::Block;
using testing::DataFile;
using testing::FaultyFileSystem;
using testing::IndexRecord;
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

// `area` with its first message deleted, so that the users' pointers change with it.
AreaFiles WithoutFirst(AreaFiles area) {
    area.index[0] = 0;
    return area;
}

TEST_F(MessagePurgeFailure, LeavesTheAreaWholeOldOrWholeNew) {
    const AreaFiles small = WithoutFirst(MakeArea(10)), large = WithoutFirst(MakeArea(300));
    // The new data file of the small area: header and 9 chains of 2 units.
    const std::uint64_t smallBlocks = 9 * 256;
    // The small area with its last text in a 7-unit block whose header ends the data file's
    // first read window: the text is read apart from it.
    const std::uint32_t farBlock = platform::FileView::kWindowSize / 128 - 1;
    AreaFiles farText = small;
    testing::PutU32At(farText.index, 128 * 9 + 124, farBlock);
    farText.data.resize(std::size_t{128} * farBlock, '\0');
    farText.data += Block(7, 0, SampleText(890, 9));
    // The fixed message names no area; the line after it names the file and the reason.
    const std::string dataFull =
        "\n"
        R"(MSG0\.D\$\$: No space left on device)";
    const std::string indexFull =
        "\n"
        R"(MSG0\.I\$\$: No space left on device)";
    struct Case {
        const char* name;
        const AreaFiles* area;
        std::function<void(FaultyFileSystem&)> fault;
        std::string message;    // a regular expression for the console
        bool newAfterRecovery;  // the batch was committed before the failure
    };
    const Case cases[] = {
        {"the placeholder header", &small, [](auto& fs) { fs.FailWritesTo("MSG0.D$$", 0); },
         std::string(R"(Write error on temporary file \(MSGxx\.D\$\$\))") + dataFull, false},
        {"the blocks", &small, [](auto& fs) { fs.FailWritesTo("MSG0.D$$", 128); },
         std::string(R"(Write error on temporary file \(MSGxx\.D\$\$\))") + dataFull, false},
        {"the blocks during the area", &large, [](auto& fs) { fs.FailWritesTo("MSG0.D$$", 128); },
         std::string(R"(Write error on temporary file \(MSGxx\.D\$\$\))") + dataFull, false},
        {"a full buffer of index records", &large, [](auto& fs) { fs.FailWritesTo("MSG0.I$$", 0); },
         std::string(R"(Write error on temporary file \(MSGxx\.I\$\$\))") + indexFull, false},
        {"the last index records", &small, [](auto& fs) { fs.FailWritesTo("MSG0.I$$", 0); },
         std::string(R"(Write error on temporary file \(MSGxx\.I\$\$\))") + indexFull, false},
        {"the real header", &small,
         [&](auto& fs) { fs.FailWritesTo("MSG0.D$$", 128 + smallBlocks); },
         std::string(R"(Rewrite error on temporary file \(MSGxx\.D\$\$\))") + dataFull, false},
        {"reading the data file", &small, [](auto& fs) { fs.FailReadsFrom("MSG0.DAT", 0); },
         R"(Read error on file MSG0\.DAT)", false},
        {"reading a text apart from its block's header", &farText,
         [](auto& fs) { fs.FailReadsFrom("MSG0.DAT", platform::FileView::kWindowSize); },
         R"(Read error on file MSG0\.DAT)", false},
        {"reading the index file", &large, [](auto& fs) { fs.FailReadsFrom("MSG0.IDX", 32768); },
         R"(Read error on file MSG0\.IDX)", false},
        {"opening the index file", &small, [](auto& fs) { fs.FailOpenOf("MSG0.IDX", EIO); },
         R"( Unable to open file MSG0\.IDX: Input/output error)", false},
        {"opening the data file", &small, [](auto& fs) { fs.FailOpenOf("MSG0.DAT", EACCES); },
         R"( Unable to open file MSG0\.DAT: Permission denied)", false},
        {"creating a temporary file", &small, [](auto& fs) { fs.FailOpenOf("MSG0.D$$", ENOSPC); },
         R"( Unable to open file MSG0\.D\$\$: No space left on device)", false},
        {"opening the user file", &small, [](auto& fs) { fs.FailOpenOf("USER.DAT", EIO); },
         R"(Unable to open USER.DAT file: Input/output error)", false},
        {"flushing the new data file", &small, [](auto& fs) { fs.FailSyncOf("MSG0.D$$"); },
         R"(Unable to replace file)", false},
        {"putting the data file in place", &small, [](auto& fs) { fs.FailRenameTo("MSG0.DAT"); },
         R"(Unable to replace file)", true},
        {"reading the user file", &small, [](auto& fs) { fs.FailReadsFrom("USER.DAT", 400); },
         R"(Unable to renumber the last-read pointers in USER\.DAT)", true},
        {"writing the new user file", &small, [](auto& fs) { fs.FailWritesTo("USER.$$$", 0); },
         R"(Unable to renumber the last-read pointers in USER\.DAT)", true},
    };
    for (const Case& c : cases) {
        auto prepare = [&] {
            Write("MSG0.IDX", c.area->index);
            Write("MSG0.DAT", c.area->data);
            SetFlag(0, 0x80);
            WriteUsers(0, {1, 2, 3});
        };
        StartOver();
        prepare();
        ASSERT_TRUE(testing::Succeeded(MessagePurge(run_))) << c.name;
        const testing::Snapshot clean = testing::TakeSnapshot(dir_.path());
        StartOver();
        prepare();
        const std::string users = Read("USER.DAT");
        ASSERT_NE(clean.Bytes("USER.DAT"), users);
        platform::DosStatus failure;
        {
            FaultyFileSystem fs;
            c.fault(fs);
            failure = MessagePurge(run_);
        }
        EXPECT_TRUE(FailedShowing(failure, c.message)) << c.name;
        Recover();
        if (c.newAfterRecovery) {
            for (const char* name : {"MSG0.IDX", "MSG0.DAT", "USER.DAT"})
                EXPECT_TRUE(Read(name) == clean.Bytes(name)) << c.name << ": " << name;
        } else {
            EXPECT_TRUE(Read("MSG0.IDX") == c.area->index) << c.name;
            EXPECT_TRUE(Read("MSG0.DAT") == c.area->data) << c.name;
            EXPECT_TRUE(Read("USER.DAT") == users) << c.name;
        }
        ExpectNothingTemporary(c.name);
    }
}

TEST_F(MessagePurgeFailure, MissingFiles) {
    struct Case {
        const char* name;
        bool index, data, users;
        const char* message;
    };
    const Case cases[] = {
        // A missing file is named alone, with no reason after it; an area's file on the
        // line of the area's progress.
        {"no user file", true, true, false, "Unable to open USER\\.DAT file\n$"},
        {"no index file", false, true, true, R"(msg area :  0 Unable to open file MSG0\.IDX\n$)"},
        {"no data file", true, false, true, R"(msg area :  0 Unable to open file MSG0\.DAT\n$)"},
    };
    for (const Case& c : cases) {
        StartOver();
        const AreaFiles area = MakeArea(3);
        if (c.index) Write("MSG0.IDX", area.index);
        if (c.data) Write("MSG0.DAT", area.data);
        if (c.users) WriteUsers(0, {1});
        SetFlag(0, 0x80);
        EXPECT_TRUE(FailedShowing(MessagePurge(run_), c.message)) << c.name;
        if (c.index) {
            EXPECT_EQ(Read("MSG0.IDX"), area.index) << c.name;
        }
        if (c.data) {
            EXPECT_EQ(Read("MSG0.DAT"), area.data) << c.name;
        }
        EXPECT_FALSE(Exists("MSG0.I$$")) << c.name;
        EXPECT_FALSE(Exists("MSG0.D$$")) << c.name;
    }
}

TEST_F(MessagePurgeFailure, AnAreaFileThatIsNoRegularFileIsRefused) {
    struct Case {
        const char* name;
        std::function<void(const std::string& path)> make;
        const char* message;
    };
    const Case cases[] = {
        {"a FIFO", [](const std::string& path) { ASSERT_EQ(mkfifo(path.c_str(), 0644), 0); },
         R"( Unable to open file MSG0\.DAT: Not a regular file)"},
        {"a directory", [](const std::string& path) { testing::MakeDirectory(path); },
         R"( Unable to open file MSG0\.DAT: Is a directory)"},
    };
    for (const Case& c : cases) {
        StartOver();
        const AreaFiles area = MakeArea(3);
        Write("MSG0.IDX", area.index);
        c.make(dir_.File("MSG0.DAT"));
        SetFlag(0, 0x80);
        WriteUsers(0, {1});
        // Refused at once: a FIFO must not make the run wait for a writer.
        EXPECT_TRUE(FailedShowing(MessagePurge(run_), c.message)) << c.name;
        EXPECT_EQ(Read("MSG0.IDX"), area.index) << c.name;
        ExpectNothingTemporary(c.name);
    }
}

// A failure in area 1 after area 0's batch was committed: the purge itself renumbers the
// users' pointers for area 0 on its way out, so recovery finds nothing left to do.
TEST_F(MessagePurgeFailure, AreasOfCommittedBatchesKeepTheirNewFiles) {
    // Area 0 drops its first message, so its users' pointers change with it.
    const AreaFiles area = MakeArea(3);
    std::string area0 = area.index;
    area0[0] = 0;
    const PurgeBatchLimits oneArea{std::uint64_t{1} << 30, 1}, fewBytes{1, 16};
    const auto failWrite = [](FaultyFileSystem& fs) { fs.FailWritesTo("MSG1.D$$", 0); };
    struct Case {
        const char* name;
        PurgeBatchLimits limits;
        std::function<void(FaultyFileSystem&)> fault;
        const char* message;
        bool area0New;
    };
    const Case cases[] = {
        {"one area to a batch: area 0 was committed", oneArea, failWrite, "MSGxx", true},
        {"few bytes to a batch: area 0 was committed", fewBytes, failWrite, "MSGxx", true},
        {"both areas in one batch: neither", {}, failWrite, "MSGxx", false},
        // The full batch is committed once the next area's files are open.
        {"area 1's index cannot be opened: area 0's batch is not committed yet", oneArea,
         [](FaultyFileSystem& fs) { fs.FailOpenOf("MSG1.IDX", EIO); },
         R"(Unable to open file MSG1\.IDX: Input/output error)", false},
        {"area 1's temporary data file cannot be created", oneArea,
         [](FaultyFileSystem& fs) { fs.FailOpenOf("MSG1.D$$", ENOSPC); },
         R"(Unable to open file MSG1\.D\$\$: No space left on device)", true},
        {"area 1's data file cannot be read", fewBytes,
         [](FaultyFileSystem& fs) { fs.FailReadsFrom("MSG1.DAT", 0); },
         R"(Read error on file MSG1\.DAT)", true},
    };
    for (const Case& c : cases) {
        StartOver();
        Write("MSG0.IDX", area0);
        Write("MSG0.DAT", area.data);
        Write("MSG1.IDX", area.index);
        Write("MSG1.DAT", area.data);
        SetFlag(0, 0x80);
        SetFlag(1, 0x80);
        WriteUsers(0, {3, 1});
        platform::DosStatus failure;
        {
            FaultyFileSystem fs;
            c.fault(fs);
            failure = MessagePurge(run_, c.limits);
        }
        EXPECT_TRUE(FailedShowing(failure, c.message)) << c.name;
        const testing::Snapshot left = testing::TakeSnapshot(dir_.path());
        Recover();
        EXPECT_TRUE(testing::SameSnapshot(left, testing::TakeSnapshot(dir_.path()))) << c.name;
        if (c.area0New) {
            // Re-blocked into 2-unit blocks, and the pointers follow: the first message is
            // gone, so old 3 is new 2 and old 1 names nothing.
            EXPECT_EQ(Read("MSG0.DAT").size(), 128u * 5) << c.name;
            EXPECT_EQ(LastRead(0), (std::vector<std::uint16_t>{2, 0})) << c.name;
        } else {
            EXPECT_EQ(Read("MSG0.IDX"), area0) << c.name;
            EXPECT_EQ(Read("MSG0.DAT"), area.data) << c.name;
            EXPECT_EQ(LastRead(0), (std::vector<std::uint16_t>{3, 1})) << c.name;
        }
        EXPECT_EQ(Read("MSG1.DAT"), area.data) << c.name;
        EXPECT_EQ(Read("MSG1.IDX"), area.index) << c.name;
        ExpectNothingTemporary(c.name);
    }
}

// The message path comes from SETUP.DAT: a damaged one must not send an escape sequence
// to the terminal when the message quotes it.
TEST_F(MessagePurgeFailure, QuotesADamagedMessagePathPrintably) {
    const char path[] = "\x1B[2J\\";  // clear screen, then a backslash
    std::copy(path, path + sizeof path, run_.setup.bytes() + SetupRecord::kMessagePath);
    WriteUsers(0, {1});
    SetFlag(0, 0x80);
    // Shown as the four characters \x1B, never as the escape byte itself.
    EXPECT_TRUE(FailedShowing(MessagePurge(run_), R"( Unable to open file \\x1B\[2J\\MSG0\.)"));
}

}  // namespace
}  // namespace pellmere::maint
