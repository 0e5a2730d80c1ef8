// SPDX-License-Identifier: MIT
// Saving the setup record: SETUP.DAT is replaced whole, never written in place.
#include "maint/board/setup_file.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>

#include "platform/console.h"
#include "tests/support/board.h"
#include "tests/support/fault_loop.h"
#include "tests/support/faulty_file_system.h"
#include "tests/support/pass_fixture.h"

namespace pellmere::maint {
namespace {

using SetupFileTest = pellmere::testing::PassTest;

// Whatever call fails while the record is loaded and saved, SETUP.DAT is afterwards (and
// after recovery) the whole old file or the whole new one, its bytes beyond the record
// kept; a run that met a fault ends with 0 only when the new file is in place.
TEST_F(SetupFileTest, EveryFaultLeavesTheOldOrTheNewSetupFile) {
    std::string setup(20000, '\0');
    for (std::size_t i = 0; i < setup.size(); ++i) setup[i] = static_cast<char>(i * 7 + i / 251);
    std::string saved = setup;
    pellmere::testing::PutU16At(saved, 0x33E1, 1234);  // keptUserCount
    ASSERT_NE(saved, setup);
    pellmere::testing::ExpectAllOrNothing(
        dir_.path(), {{"SETUP.DAT", setup}}, {{"SETUP.DAT", saved}}, [this] {
            platform::CapturedConsole quiet;
            run_.console = &quiet;
            const platform::DosStatus loaded = LoadSetupRecord(run_);
            if (!loaded.ok()) return loaded;
            run_.setup.setKeptUserCount(1234);
            return SaveSetupRecord(run_);
        });
}

// A setup file that cannot be read or saved fails with the board's message and, on the line
// after it, the file and the reason; one of the wrong size with the message alone.
TEST_F(SetupFileTest, ReadAndSaveFailuresSayWhy) {
    struct Case {
        const char* name;
        std::function<void(pellmere::testing::FaultyFileSystem&)> fault;
        const char* message;  // a regular expression for what the run shows
        std::size_t size = 16384;
    };
    const Case cases[] = {
        {"a read error", [](auto& fs) { fs.FailReadsFrom("SETUP.DAT", 0); },
         "Invalid setup file \\(SETUP\\.DAT\\)\nSETUP\\.DAT: Input/output error\n"},
        {"a full disk", [](auto& fs) { fs.FailWritesTo("SETUP.$$$", 100); },
         "Error saving setup file \\(SETUP\\.DAT\\)\nSETUP\\.\\$\\$\\$: No space left on device\n"},
        {"a refused rename", [](auto& fs) { fs.FailRenameTo("SETUP.DAT", EACCES); },
         "Error saving setup file \\(SETUP\\.DAT\\)\n[^\n]*SETUP\\.[^\n]*: Permission denied\n"},
        {"the wrong size", [](auto&) {}, "^\nInvalid setup file \\(SETUP\\.DAT\\)\n$", 10000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string old(c.size, '\x11');
        pellmere::testing::WriteFile(dir_.File("SETUP.DAT"), old);
        platform::DosStatus status;
        {
            pellmere::testing::FaultyFileSystem fs;
            c.fault(fs);
            status = LoadSetupRecord(run_);
            if (status.ok()) status = SaveSetupRecord(run_);
            (void)run_.setupFile.Close();
        }
        ASSERT_FALSE(status.ok());
        const std::string shown = pellmere::testing::ShownForFailure(status);
        EXPECT_TRUE(pellmere::testing::HasMatch(shown, c.message)) << shown;
        EXPECT_EQ(pellmere::testing::ReadFile(dir_.File("SETUP.DAT")), old);
    }
}

}  // namespace
}  // namespace pellmere::maint
