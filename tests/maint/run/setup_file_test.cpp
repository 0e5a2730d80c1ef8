// Saving the setup record: SETUP.DAT is replaced whole, never written in place.
#include "maint/run/setup_file.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/console.h"
#include "tests/support/board.h"
#include "tests/support/fault_loop.h"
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
    pellmere::testing::ExpectAllOrNothing(dir_.path(), {{"SETUP.DAT", setup}},
                                          {{"SETUP.DAT", saved}}, [this] {
                                              platform::CapturedConsole quiet;
                                              run_.console = &quiet;
                                              LoadSetupRecord(run_);
                                              run_.setup.setKeptUserCount(1234);
                                              SaveSetupRecord(run_);
                                          });
}

}  // namespace
}  // namespace pellmere::maint
