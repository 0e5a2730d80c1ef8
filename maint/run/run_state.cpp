/*
 * Prints formatted text to a run's console and ends the process; a fatal error first flushes and
 * closes the append stream, then leaves through EndRun with code 1.
 */
#include "maint/run/run_state.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace pellmere::maint {

namespace {

std::string FormatV(const char* format, va_list args) {
    va_list again;
    // The first vsnprintf uses up args, so the second pass needs its own copy.
    va_copy(again, args);
    char small[512];
    const int n = std::vsnprintf(small, sizeof small, format, args);
    if (n < 0) {
        va_end(again);
        return {};
    }
    // n leaves out the terminator: 511 characters still fit, while 512 take the second pass into
    // 513 bytes, cut back to 512 afterwards.
    if (static_cast<std::size_t>(n) < sizeof small) {
        va_end(again);
        return std::string(small, static_cast<std::size_t>(n));
    }
    std::string large(static_cast<std::size_t>(n) + 1, '\0');
    std::vsnprintf(large.data(), large.size(), format, again);
    va_end(again);
    large.resize(static_cast<std::size_t>(n));
    return large;
}

}  // namespace

void FatalExit(RunState& run, std::string_view message) {
    if (run.console != nullptr) {
        run.console->Write("\n\r");
        run.console->Write(message);
    }
    if (run.appendStream != nullptr) {
        // The log keeps what was appended before the failure.
        platform::StreamWriter* stream = run.appendStream;
        // Cleared first, so that run no longer points to a stream whose file is being closed.
        run.appendStream = nullptr;
        (void)stream->Flush();
        (void)stream->file().Close();
    }
    EndRun(run, 1);
}

void FatalExitf(RunState& run, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const std::string message = FormatV(format, args);
    va_end(args);
    FatalExit(run, message);
}

void EndRun(RunState& run, int code) {
    // std::exit skips the destructors of locals, so text the console still holds has to go out
    // here.
    if (run.console != nullptr) run.console->Finish();
    std::exit(code);
}

void Print(RunState& run, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const std::string text = FormatV(format, args);
    va_end(args);
    if (run.console != nullptr) run.console->Write(text);
}

}  // namespace pellmere::maint
