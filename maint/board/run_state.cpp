// SPDX-License-Identifier: MIT
// The run state's two ways to end a run early (FatalExit, EndRun) and its console output.
#include "maint/board/run_state.h"

#include <errno.h>

#include <cstdarg>
#include <cstdlib>
#include <string>

#include "platform/format.h"

namespace pellmere::maint {

int ReportFailure(platform::Console& console, const platform::DosStatus& failure) {
    if (!failure.continuesLine()) console.Write("\n\r");
    console.Write(failure.Shown());
    return 1;
}

void EndRunIfFailed(RunState& run, const platform::DosStatus& failure) {
    if (failure.ok()) return;
    if (run.console != nullptr) (void)ReportFailure(*run.console, failure);
    EndRun(run, 1);
}

void FatalExit(RunState& run, std::string_view message) {
    if (run.console != nullptr) {
        run.console->Write("\n\r");
        run.console->Write(message);
    }
    if (run.appendStream != nullptr) {
        // The log keeps what was appended before the failure.
        platform::StreamWriter* stream = run.appendStream;
        run.appendStream = nullptr;
        (void)stream->Flush();
        (void)stream->file().Close();
    }
    if (run.unit != nullptr) {
        platform::FileSet* unit = run.unit;
        run.unit = nullptr;
        unit->Discard();
    }
    EndRun(run, 1);
}

void FatalExit(RunState& run, std::string_view message, const platform::DosStatus& cause) {
    if (cause.ok() || cause.error() == ENOENT) FatalExit(run, message);
    std::string text(message);
    if (text.size() < 2 || text.compare(text.size() - 2, 2, "\n\r") != 0) text += "\n\r";
    text += cause.Describe() + "\n\r";
    FatalExit(run, text);
}

void FatalExitf(RunState& run, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const std::string message = platform::FormatV(format, args);
    va_end(args);
    FatalExit(run, message);
}

namespace {
EndRunHook endRunHook = nullptr;
}  // namespace

void SetEndRunHook(EndRunHook hook) {
    endRunHook = hook;
}

void EndRun(RunState& run, int code) {
    if (run.console != nullptr) run.console->Finish();
    if (endRunHook != nullptr) {
        endRunHook(code);
        std::abort();  // a hook that returns would let a failed pass carry on
    }
    std::exit(code);
}

void Print(RunState& run, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const std::string text = platform::FormatV(format, args);
    va_end(args);
    if (run.console != nullptr) run.console->Write(text);
}

void ShowCount(RunState& run, unsigned value) {
    if (run.console != nullptr) run.console->ShowCounter(value);
}

StreamBuffers& SharedStreamBuffers() {
    static StreamBuffers buffers;
    return buffers;
}

}  // namespace pellmere::maint
