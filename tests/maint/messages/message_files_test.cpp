// SPDX-License-Identifier: MIT
// Names and the data file header of the message areas.
#include "maint/messages/message_files.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/maint/messages/message_fixture.h"

namespace pellmere::maint {
namespace {

// Checks each function against a table of inputs: a built name against one written out in full, a
// built header against the text the fixture formats on its own. Neither test touches a file.
TEST(AreaFileName, PathIsPutInFrontVerbatim) {
    struct Case {
        const char* path;
        unsigned area;
        const char* extension;
        const char* name;
    };
    const Case cases[] = {
        {"", 0, "IDX", "MSG0.IDX"},
        {"", 7, "IDX", "MSG7.IDX"},
        {"C:\\MSGS\\", 63, "IDX", "C:\\MSGS\\MSG63.IDX"},
        {"MSGS\\", 12, "D$$", "MSGS\\MSG12.D$$"},
        {"X", 3, "DAT", "XMSG3.DAT"},  // no separator is added
    };
    for (const Case& c : cases)
        EXPECT_EQ(AreaFileName(c.path, c.area, c.extension), c.name) << c.path << c.area;
}

TEST(FormatDataHeader, FillsExactlyOneUnit) {
    struct Case {
        std::uint32_t records, units;
        std::uint16_t active;
    };
    // The last row holds the largest values the types allow, ten digits twice and then five, so
    // every field is full with no leading zeros.
    const Case cases[] = {{0, 1, 0}, {3, 17, 2}, {4294967295u, 4294967295u, 65535}};
    for (const Case& c : cases) {
        const MessageDataHeader header = FormatDataHeader(c.records, c.units, c.active);
        EXPECT_EQ(std::string(header.begin(), header.end()),
                  testing::ExpectedHeader(c.records, c.units, c.active))
            << c.records;
    }
    // 29 bytes are the whole filled part: two 0xFF marks, two semicolons and 10 + 10 + 5 digits.
    const MessageDataHeader empty = FormatDataHeader(0, 1, 0);
    EXPECT_EQ(std::string(empty.begin(), empty.begin() + 29),
              "\xFF"
              "0000000000;0000000001;00000\xFF");
}

}  // namespace
}  // namespace pellmere::maint
