// SPDX-License-Identifier: MIT
// Formatting helpers: bytes from the board's files quoted safely in messages.
#include "platform/format.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "platform/status.h"

namespace pellmere::platform {
namespace {

// Byte strings go through PrintableBytes directly and then inside a failed status, whose Describe
// must quote the name the same way; the last test follows such statuses on to Shown, the text a
// failed run ends with.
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
    // Error 2 is ENOENT, which supplies the words after the colon; only the name holds bytes to
    // quote.
    const DosStatus status = DosStatus::Failure(2, "C:\\\x1b]0;owned\x07MSGS\\MSG1.IDX");
    EXPECT_EQ(status.Describe(), "C:\\\\x1B]0;owned\\x07MSGS\\MSG1.IDX: No such file or directory");
}

// What a failed run shows: the pass's words, then the reason on a line of its own where the
// words do not give it already.
TEST(FailureText, TheReasonFollowsTheMessageUnlessItIsToldOrPlain) {
    struct Case {
        const char* name;
        DosStatus failure;
        std::string shown;
    };
    // Saying and SayingAll must return a new status and leave this one alone, since the last row
    // expects it still without a message.
    const DosStatus denied = DosStatus::Failure(EACCES, "USER.DAT");
    // Line ends here are \n\r, in that order. In the REGISTER.IDX row the missing one is added
    // first, and the reason still names USER.DAT, the file the failure was made with.
    const Case cases[] = {
        {"the reason on the next line", denied.Saying("Unable to open file (USER.DAT)\n\r"),
         "Unable to open file (USER.DAT)\n\rUSER.DAT: Permission denied\n\r"},
        {"a message without a line end gets one",
         denied.Saying("Unable to open/create REGISTER.IDX"),
         "Unable to open/create REGISTER.IDX\n\rUSER.DAT: Permission denied\n\r"},
        {"a missing file: the message says it",
         DosStatus::Failure(ENOENT, "USER.DAT").Saying("Unable to open file (USER.DAT)\n\r"),
         "Unable to open file (USER.DAT)\n\r"},
        {"a message that tells the reason itself",
         denied.SayingAll("Unable to replace USER.DAT: USER.DAT: Permission denied\n\r"),
         "Unable to replace USER.DAT: USER.DAT: Permission denied\n\r"},
        {"a stop that no system call gave", DosStatus::Stop("Invalid setup file (SETUP.DAT)\n\r"),
         "Invalid setup file (SETUP.DAT)\n\r"},
        {"no message: the description alone", denied, "USER.DAT: Permission denied\n\r"},
    };
    for (const Case& c : cases) {
        // A Stop carries no system error, yet it must count as a failure too.
        EXPECT_FALSE(c.failure.ok()) << c.name;
        EXPECT_EQ(c.failure.Shown(), c.shown) << c.name;
    }
}

}  // namespace
}  // namespace pellmere::platform
