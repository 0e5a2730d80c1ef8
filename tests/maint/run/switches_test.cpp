// SPDX-License-Identifier: MIT
// The board's switches on the command line: cases, chains and what ends a parse.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "maint/run/driver.h"

namespace pellmere::maint {
namespace {

// The selected flags as letters, in the order A F M U X Z.
std::string Selected(const std::vector<const char*>& arguments) {
    RunOptions options;
    for (const char* argument : arguments) ParseSwitches(argument, options);
    std::string letters;
    if (options.cleanRegistration) letters += 'A';
    if (options.cleanFileList) letters += 'F';
    if (options.maintainMessages) letters += 'M';
    if (options.purgeUsers) letters += 'U';
    if (options.forceIndexRebuild) letters += 'X';
    if (options.rebuildIndexesAsNeeded) letters += 'Z';
    return letters;
}

TEST(ParseSwitches, ReadsSwitchesAsTheBoardsBatchFilesWriteThem) {
    struct Case {
        std::vector<const char*> arguments;
        std::string expected;
    };
    const Case cases[] = {
        {{"/a"}, "A"},
        {{"/A/F"}, "AF"},
        {{"/AF"}, "A"},  // a letter must be followed by "/" or the end
        {{"/Q/A"}, ""},  // an unknown letter ends the argument
        {{"//A"}, "A"},
        {{"A"}, ""},
        {{"USER.DAT"}, ""},
        {{"/"}, ""},
        {{""}, ""},
        {{"/A/U", "/M"}, "AMU"},
        {{"/Z", "/M", "/A"}, "AMZ"},
        {{"/X", "/Z"}, "XZ"},
        {{"/x/z/f/m/u/a"}, "AFMUXZ"},
        {{"/U/"}, "U"},
        {{"/U//M"}, "MU"},
        {{"-A", "/M"}, "M"},
    };
    for (const Case& c : cases) {
        std::string shown;
        for (const char* a : c.arguments) shown += std::string("[") + a + "]";
        EXPECT_EQ(Selected(c.arguments), c.expected) << shown;
    }
}

}  // namespace
}  // namespace pellmere::maint
