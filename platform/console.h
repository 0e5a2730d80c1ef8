// SPDX-License-Identifier: MIT
// swabdeck's text screen. On a terminal it gets the exact text stream with ANSI colours;
// anywhere else it gets the lines the screen would have shown, each once, when it ends.
// Both go to standard error; nothing is ever written to standard output.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace pellmere::platform {

class Console {
  public:
    virtual ~Console() = default;
    virtual void Clear() = 0;
    // A PC text attribute: foreground bits 0-3, background bits 4-6, blink bit 7.
    virtual void SetAttribute(std::uint8_t attribute) = 0;
    // The exact text stream: "\n" moves down a line, "\r" to its start, "\b" back.
    virtual void Write(std::string_view text) = 0;
    // At exit: on a terminal ends a line the cursor stands in and resets colours; elsewhere
    // writes out a last line that has no line end.
    virtual void Finish() = 0;
    // A pass's five-column counter: "\b\b\b\b\b%5u" in the text stream. A console that
    // shows only finished lines may keep just the last of a run of counters, which is all
    // that the line shows in the end.
    virtual void ShowCounter(unsigned value);

    void Printf(const char* format, ...) __attribute__((format(printf, 2, 3)));
};

// Turns the text stream into the lines the screen shows: a line is handed on when "\n"
// ends it, as its final visible text after "\b" and "\r" took effect.
class ScreenLineRenderer {
  public:
    void Write(std::string_view text, std::string& finishedLines);
    // The unfinished last line with its "\n", if anything stands on it.
    void Finish(std::string& finishedLines);
    // "\b\b\b\b\b%5u", held back until other text comes: a counter of at most five
    // digits is overwritten whole by the next one, so formatting it would change nothing.
    void Counter(unsigned value, std::string& finishedLines);

  private:
    void Apply(std::string_view text, std::string& finishedLines);
    void WriteHeldCounter(std::string& finishedLines);

    std::string line_;
    std::size_t column_ = 0;
    bool counterHeld_ = false;
    unsigned heldCounter_ = 0;
};

// The console on standard error: a terminal gets the text stream with the clear and colour
// escapes (no colours when NO_COLOR is set and not empty; no escape at all when TERM is
// unset, empty or "dumb"), anything else rendered lines.
std::unique_ptr<Console> MakeStandardErrorConsole();

// The rendered-lines console writing to file descriptor `fd`.
std::unique_ptr<Console> MakeRenderedConsole(int fd);

// A console that collects the rendered lines, for tests.
class CapturedConsole : public Console {
  public:
    void Clear() override {}
    void SetAttribute(std::uint8_t attribute) override { attribute_ = attribute; }
    void Write(std::string_view text) override { renderer_.Write(text, lines_); }
    void Finish() override { renderer_.Finish(lines_); }
    void ShowCounter(unsigned value) override { renderer_.Counter(value, lines_); }
    const std::string& lines() const { return lines_; }
    std::uint8_t attribute() const { return attribute_; }

  private:
    ScreenLineRenderer renderer_;
    std::string lines_;
    std::uint8_t attribute_ = 0;
};

}  // namespace pellmere::platform
