// SPDX-License-Identifier: MIT
// swabdeck's text screen: the live text with its colours on a terminal, elsewhere the lines
// the screen would have shown, each once.
#include "platform/console.h"

#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/format.h"

namespace pellmere::platform {

void Console::Printf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    const std::string text = FormatV(format, args);
    va_end(args);
    Write(text);
}

void Console::ShowCounter(unsigned value) {
    Printf("\b\b\b\b\b%5u", value);
}

void ScreenLineRenderer::Write(std::string_view text, std::string& finishedLines) {
    WriteHeldCounter(finishedLines);
    Apply(text, finishedLines);
}

void ScreenLineRenderer::Counter(unsigned value, std::string& finishedLines) {
    // Six digits and more are not covered by the next counter's five backspaces.
    if (counterHeld_ && heldCounter_ > 99999) WriteHeldCounter(finishedLines);
    counterHeld_ = true;
    heldCounter_ = value;
}

void ScreenLineRenderer::WriteHeldCounter(std::string& finishedLines) {
    if (!counterHeld_) return;
    counterHeld_ = false;
    char text[32];
    const int n = std::snprintf(text, sizeof text, "\b\b\b\b\b%5u", heldCounter_);
    if (n > 0) Apply(std::string_view(text, static_cast<std::size_t>(n)), finishedLines);
}

void ScreenLineRenderer::Apply(std::string_view text, std::string& finishedLines) {
    for (const char c : text) {
        switch (c) {
            case '\n':
                // A line feed moves down and keeps the column; the line is done.
                finishedLines.append(line_);
                finishedLines.push_back('\n');
                line_.clear();
                break;
            case '\r':
                column_ = 0;
                break;
            case '\b':
                // The screen's backspace moves the cursor; the next character overwrites.
                if (column_ > 0) --column_;
                break;
            default:
                if (line_.size() < column_) line_.resize(column_, ' ');
                if (column_ < line_.size()) {
                    line_[column_] = c;
                } else {
                    line_.push_back(c);
                }
                ++column_;
                break;
        }
    }
}

void ScreenLineRenderer::Finish(std::string& finishedLines) {
    WriteHeldCounter(finishedLines);
    if (!line_.empty()) {
        finishedLines.append(line_);
        finishedLines.push_back('\n');
        line_.clear();
    }
    column_ = 0;
}

namespace {

void WriteAllTo(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // a console that cannot be written loses its text, nothing more
        done += static_cast<std::size_t>(n);
    }
}

// Standard error that is not a terminal: the lines the screen would have shown.
class RenderedConsole : public Console {
  public:
    explicit RenderedConsole(int fd) : fd_(fd) {}
    void Clear() override {}
    void SetAttribute(std::uint8_t) override {}
    void Write(std::string_view text) override {
        renderer_.Write(text, pending_);
        Flush();
    }
    void Finish() override {
        renderer_.Finish(pending_);
        Flush();
    }
    void ShowCounter(unsigned value) override {
        renderer_.Counter(value, pending_);
        Flush();
    }

  private:
    void Flush() {
        if (pending_.empty()) return;
        WriteAllTo(fd_, pending_);
        pending_.clear();
    }

    int fd_;
    ScreenLineRenderer renderer_;
    std::string pending_;
};

// What a terminal is sent besides the text stream.
enum class Escapes {
    kNone,       // a dumb terminal: not even the clear
    kClearOnly,  // NO_COLOR: the screen is cleared, the colours stay the terminal's
    kColours,
};

// A terminal: the exact text stream, with the PC attribute as ANSI colours. Output is
// gathered and written when a line ends or every few hundredths of a second, so a counter
// that changes per record does not cost a system call per record.
class TerminalConsole : public Console {
  public:
    TerminalConsole(int fd, Escapes escapes)
        : fd_(fd), clears_(escapes != Escapes::kNone), colours_(escapes == Escapes::kColours) {}
    ~TerminalConsole() override { Flush(); }

    void Clear() override {
        if (!clears_) return;
        pending_.append(colours_ ? "\x1b[0m\x1b[2J\x1b[H" : "\x1b[2J\x1b[H");
        column_ = 0;
        Flush();
    }

    void SetAttribute(std::uint8_t attribute) override {
        if (!colours_) return;
        // PC colour order: black, blue, green, cyan, red, magenta, brown, light grey.
        static constexpr int kAnsi[8] = {0, 4, 2, 6, 1, 5, 3, 7};
        const unsigned foreground = attribute & 0x0F;
        const unsigned background = (attribute >> 4) & 0x07;
        char sgr[32];
        std::snprintf(sgr, sizeof sgr, "\x1b[0;%d;%d%sm",
                      foreground < 8 ? 30 + kAnsi[foreground] : 90 + kAnsi[foreground - 8],
                      40 + kAnsi[background], (attribute & 0x80) != 0 ? ";5" : "");
        pending_.append(sgr);
        coloured_ = true;
    }

    void Write(std::string_view text) override {
        FollowCursor(text);
        pending_.append(text);
        if (text.find('\n') != std::string_view::npos || pending_.size() >= 4096 || Due()) {
            Flush();
        }
    }

    void Finish() override {
        // A run that ends in the middle of a line ("Processing Message areas ....") would
        // leave the shell's prompt glued to it.
        if (column_ != 0) pending_.push_back('\n');
        column_ = 0;
        if (coloured_) pending_.append("\x1b[0m");
        coloured_ = false;
        Flush();
    }

  private:
    // Where the cursor stands on its line: "\r" goes to the start, "\b" one back, a bare
    // "\n" moves down and keeps the column.
    void FollowCursor(std::string_view text) {
        for (const char c : text) {
            if (c == '\r') {
                column_ = 0;
            } else if (c == '\b') {
                if (column_ > 0) --column_;
            } else if (c != '\n') {
                ++column_;
            }
        }
    }

    static long long NowMilliseconds() {
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
    }

    bool Due() const { return NowMilliseconds() - lastFlush_ >= 50; }

    void Flush() {
        lastFlush_ = NowMilliseconds();
        if (pending_.empty()) return;
        WriteAllTo(fd_, pending_);
        pending_.clear();
    }

    int fd_;
    bool clears_;
    bool colours_;
    bool coloured_ = false;
    std::size_t column_ = 0;
    long long lastFlush_ = 0;
    std::string pending_;
};

bool IsSetAndNotEmpty(const char* variable) {
    const char* value = std::getenv(variable);
    return value != nullptr && *value != '\0';
}

}  // namespace

std::unique_ptr<Console> MakeStandardErrorConsole() {
    if (!::isatty(2)) return std::make_unique<RenderedConsole>(2);
    // A terminal that names no type, or calls itself dumb (an editor's shell buffer, a
    // serial line), would show escapes as litter: it gets the bare text stream, which
    // any terminal can show ("\r", "\b" and "\n" are all it needs).
    const char* term = std::getenv("TERM");
    if (term == nullptr || *term == '\0' || std::strcmp(term, "dumb") == 0)
        return std::make_unique<TerminalConsole>(2, Escapes::kNone);
    return std::make_unique<TerminalConsole>(
        2, IsSetAndNotEmpty("NO_COLOR") ? Escapes::kClearOnly : Escapes::kColours);
}

std::unique_ptr<Console> MakeRenderedConsole(int fd) {
    return std::make_unique<RenderedConsole>(fd);
}

}  // namespace pellmere::platform
