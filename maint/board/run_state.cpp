// SPDX-License-Identifier: MIT
// The run's one end on a failure (FatalExit) and its console output.
#include "maint/board/run_state.h"

#include <cstdarg>
#include <string>

#include "platform/format.h"

namespace pellmere::maint {

int FatalExit(platform::Console& console, const platform::DosStatus& failure) {
    if (!failure.continuesLine()) console.Write("\n\r");
    console.Write(failure.Shown());
    return 1;
}

platform::DosStatus CommitFailure(const platform::DosStatus& failure,
                                  std::initializer_list<StagedWrite> writes,
                                  const platform::DosStatus& notReplaced) {
    for (const StagedWrite& write : writes)
        if (failure.name() == write.tempName) return failure.Saying(write.message);
    return notReplaced;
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
