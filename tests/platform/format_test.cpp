// SPDX-License-Identifier: MIT
// Formatting helpers: bytes from the board's files quoted safely in messages.
#include "platform/format.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/status.h"

namespace pellmere::platform {
namespace {

TEST(PrintableBytes, ShowsEveryByteThatIsNotPrintableAsHex) {
    struct Case {
        const char* name;
        std::string bytes;
        std::string shown;
    };
    const Case cases[] = {
        {"a DOS path stays as written", "C:\\MSGS\\MSG63.IDX", "C:\\MSGS\\MSG63.IDX"},
        {"space and tilde are printable", " ~", " ~"},
        {"an escape sequence", "C:\\\x1b[2JMSGS\\", "C:\\\\x1B[2JMSGS\\"},
        {"control codes", "\r\n\t\b\x7f", "\\x0D\\x0A\\x09\\x08\\x7F"},
        {"a NUL inside", std::string("A\0B", 3), "A\\x00B"},
        {"the DOS character set above 127", "REN\x82 \xff", "REN\\x82 \\xFF"},
        {"nothing", "", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(PrintableBytes(c.bytes), c.shown) << c.name;
}

TEST(PrintableBytes, ProtectsTheNameInAFailedStatus) {
    const DosStatus status = DosStatus::Failure(2, "C:\\\x1b]0;owned\x07MSGS\\MSG1.IDX");
    EXPECT_EQ(status.Describe(), "C:\\\\x1B]0;owned\\x07MSGS\\MSG1.IDX: No such file or directory");
}

}  // namespace
}  // namespace pellmere::platform
