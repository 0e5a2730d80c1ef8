// SPDX-License-Identifier: MIT
// The console on a terminal and elsewhere: the text stream, colours, TERM and NO_COLOR.
#include "platform/console.h"

#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "tests/support/board.h"

namespace pellmere::platform {
namespace {

TEST(ScreenLineRenderer, ShowsEachLineAsTheScreenEndsUp) {
    struct Case {
        std::string stream;
        std::string lines;
    };
    const Case cases[] = {
        {"Banner\n\r", "Banner\n"},
        {"Processing Users :     0\b\b\b\b\b    1\b\b\b\b\b  312\n\r",
         "Processing Users :   312\n"},
        {"one\n\rtwo\n\r\n\r", "one\ntwo\n\n"},
        {"abc\rX\n\r", "Xbc\n"},       // a carriage return goes back to the start
        {"\b\bab\n\r", "ab\n"},        // backspace stops at the left edge
        {"ab\ncd\n\r", "ab\n  cd\n"},  // a bare line feed keeps the column
        {"no end", "no end\n"},        // the last line is written at the end
        {"", ""},
    };
    for (const Case& c : cases) {
        std::string lines;
        ScreenLineRenderer renderer;
        // Fed in two halves, as the program writes in pieces.
        const std::size_t half = c.stream.size() / 2;
        renderer.Write(std::string_view(c.stream).substr(0, half), lines);
        renderer.Write(std::string_view(c.stream).substr(half), lines);
        renderer.Finish(lines);
        EXPECT_EQ(lines, c.lines) << c.stream;
    }
}

// Counters held back until other text comes leave every line as the whole stream of
// counters would have left it, also where a counter of six digits or more is not covered
// by the next one, or the caption is shorter than the counter.
TEST(ScreenLineRenderer, CountersHeldBackLeaveTheLinesOfTheWholeStream) {
    struct Case {
        const char* name;
        std::string caption;
        std::vector<unsigned> counts;
        std::string after;  // what follows the counters
    };
    const Case cases[] = {
        {"a counting pass", "Processing Users :     0", {1, 2, 312}, "\n\r"},
        {"no counter at all", "Processing Users :     0", {}, "\n\r"},
        {"counts of six digits", "Lines :     0", {99999, 123456, 7, 1000000, 12}, "\n\r"},
        {"the last is long", "Lines :     0", {5, 4294967295u}, "\n\r"},
        {"a short caption", "ab", {3, 44}, "\n\r"},
        {"text goes on in the line", "Files :     0", {10, 20}, " done\rX\n\r"},
        {"the run ends on a counter", "Files :     0", {10, 20}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string whole = c.caption;
        for (unsigned count : c.counts) {
            char text[32];
            std::snprintf(text, sizeof text, "\b\b\b\b\b%5u", count);
            whole += text;
        }
        whole += c.after;
        std::string expected;
        ScreenLineRenderer direct;
        direct.Write(whole, expected);
        direct.Finish(expected);

        std::string lines;
        ScreenLineRenderer held;
        held.Write(c.caption, lines);
        for (unsigned count : c.counts) held.Counter(count, lines);
        held.Write(c.after, lines);
        held.Finish(lines);
        EXPECT_EQ(lines, expected);
    }
}

constexpr const char* kNoTerminal = "no pseudo-terminal";

// Runs swabdeck with standard error on a pseudo-terminal and returns all it wrote there.
// `term` is the TERM it sees (nullptr: unset), so that the test does not depend on the
// terminal it was started from.
std::string RunOnTerminal(const std::string& directory, bool noColor, const char* switches = "/U",
                          const char* term = "xterm") {
    struct termios raw {};
    cfmakeraw(&raw);  // no line-end translation: the exact bytes reach the test
    int master = -1;
    const pid_t child = forkpty(&master, nullptr, &raw, nullptr);
    if (child < 0) return kNoTerminal;
    if (child == 0) {
        if (chdir(directory.c_str()) != 0) _exit(126);
        if (noColor) setenv("NO_COLOR", "1", 1);
        if (term != nullptr) {
            setenv("TERM", term, 1);
        } else {
            unsetenv("TERM");
        }
        const std::string program = testing::SwabdeckPath();
        execl(program.c_str(), program.c_str(), switches, static_cast<char*>(nullptr));
        _exit(127);
    }
    std::string stream;
    char chunk[4096];
    for (;;) {
        const ssize_t n = read(master, chunk, sizeof chunk);
        if (n > 0) {
            stream.append(chunk, static_cast<std::size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            break;  // EIO once the child has closed the terminal
        }
    }
    close(master);
    int status = 0;
    waitpid(child, &status, 0);
    return stream;
}

TEST(TerminalConsole, GetsTheExactStreamWithColours) {
    testing::ScratchDir dir;
    std::string setup(16384, '\0');
    setup[0x12] = static_cast<char>(0x9E);  // blinking yellow on blue
    testing::WriteFile(dir.File("SETUP.DAT"), setup);
    // The run uses the real clock: the users expire a year after it, whenever it runs.
    const std::time_t nextYear = std::time(nullptr) + 366 * 24 * 60 * 60;
    std::tm expiry{};
    localtime_r(&nextYear, &expiry);
    const auto expiryDate = static_cast<std::uint16_t>((expiry.tm_year % 128) << 9 |
                                                       (expiry.tm_mon + 1) << 5 | expiry.tm_mday);
    std::string users;
    for (int i = 0; i < 2; ++i) {
        std::string user(400, '\0');
        user.replace(0, 5, "ALICE");
        testing::PutU16At(user, 256, expiryDate);
        users += user;
    }
    testing::WriteFile(dir.File("USER.DAT"), users);

    const std::string stream = RunOnTerminal(dir.path(), false);
    if (stream == kNoTerminal) GTEST_SKIP() << "this machine offers no pseudo-terminals";
    EXPECT_EQ(stream.rfind("\x1b[0m\x1b[2J\x1b[H", 0), 0u) << stream;  // cleared first
    EXPECT_NE(stream.find("Pellmere Maintenance Utility - Version 1.9p Beta - 01/21/91\n\r"),
              std::string::npos);
    // Colours are set after the banner: bright yellow on blue, blinking.
    const std::size_t colour = stream.find("\x1b[0;93;44;5m");
    ASSERT_NE(colour, std::string::npos) << stream;
    EXPECT_GT(colour, stream.find("\n\r\n\r"));
    EXPECT_NE(stream.find("Processing Users :     0\b\b\b\b\b    1\b\b\b\b\b    2\n\r"),
              std::string::npos)
        << stream;
    // Reset at exit, right after the last line end: no empty line is added.
    EXPECT_EQ(stream.substr(stream.size() - 6), "\n\r\x1b[0m");

    const std::string plain = RunOnTerminal(dir.path(), true);
    EXPECT_EQ(plain.find("\x1b[0;"), std::string::npos) << plain;
    EXPECT_NE(plain.find("Processing Users :     0\b\b\b\b\b    1\b\b\b\b\b    2\n\r"),
              std::string::npos);
}

// A run that ends with the cursor inside a line gets one line end before the colours are
// reset, so the shell's prompt starts on a line of its own.
TEST(TerminalConsole, EndsAnUnfinishedLineAtExit) {
    testing::ScratchDir dir;
    std::string setup(16384, '\0');
    setup[0x12] = 0x1E;                                // yellow on blue
    testing::WriteFile(dir.File("SETUP.DAT"), setup);  // no message area flagged

    struct Case {
        bool noColor;
        std::string end;
    };
    const Case cases[] = {
        {false, "Processing Message areas \n\x1b[0m"},
        {true, "Processing Message areas \n"},
    };
    for (const Case& c : cases) {
        const std::string stream = RunOnTerminal(dir.path(), c.noColor, "/X");
        if (stream == kNoTerminal) GTEST_SKIP() << "this machine offers no pseudo-terminals";
        ASSERT_GE(stream.size(), c.end.size()) << stream;
        EXPECT_EQ(stream.substr(stream.size() - c.end.size()), c.end) << stream;
    }
}

// The escapes a terminal is sent depend on what it says it is: one that names no type or
// calls itself dumb gets none at all, not even the clear, whatever NO_COLOR says; the
// text stream itself is the same for all.
TEST(TerminalConsole, SendsEscapesOnlyToATerminalThatCanShowThem) {
    testing::ScratchDir dir;
    std::string setup(16384, '\0');
    setup[0x12] = 0x1E;                                // yellow on blue
    testing::WriteFile(dir.File("SETUP.DAT"), setup);  // no message area flagged
    const std::string text = "Pellmere Maintenance Utility - Version 1.9p Beta - 01/21/91\n\r";
    const std::string end = "Processing Message areas \n";

    struct Case {
        const char* term;  // nullptr: unset
        bool noColor;
        bool cleared, coloured;
    };
    const Case cases[] = {
        {"xterm", false, true, true},    {"xterm", true, true, false},
        {"linux", false, true, true},    {"dumb", false, false, false},
        {"dumb", true, false, false},    {"", false, false, false},
        {nullptr, false, false, false},  {nullptr, true, false, false},
        {"dumb-ish", false, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("TERM=") + (c.term == nullptr ? "(unset)" : c.term) +
                     (c.noColor ? " NO_COLOR=1" : ""));
        const std::string stream = RunOnTerminal(dir.path(), c.noColor, "/X", c.term);
        if (stream == kNoTerminal) GTEST_SKIP() << "this machine offers no pseudo-terminals";
        EXPECT_EQ(stream.find("\x1b[2J") != std::string::npos, c.cleared) << stream;
        EXPECT_EQ(stream.find("\x1b[0;93;44m") != std::string::npos, c.coloured) << stream;
        if (!c.cleared && !c.coloured) {
            EXPECT_EQ(stream.find('\x1b'), std::string::npos) << stream;
            // Nothing but the text stream: it starts with the banner.
            EXPECT_EQ(stream.rfind(text, 0), 0u) << stream;
        }
        EXPECT_NE(stream.find(text), std::string::npos) << stream;
        ASSERT_GE(stream.size(), end.size()) << stream;
        EXPECT_EQ(stream.substr(stream.size() - end.size() - (c.coloured ? 4 : 0), end.size()), end)
            << stream;
    }
}

}  // namespace
}  // namespace pellmere::platform
