// SPDX-License-Identifier: MIT
// The state one run of swabdeck shares between its passes: the options, the setup record
// and its open file, the run timestamp, the work memory, the append stream and the
// console; and the two ways a run ends early.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <type_traits>

#include "common/dates.h"
#include "maint/board/setup_record.h"
#include "platform/console.h"
#include "platform/dirsearch.h"
#include "platform/file_set.h"
#include "platform/files.h"
#include "platform/listing_cache.h"
#include "platform/streams.h"

namespace pellmere::maint {

struct RunOptions {
    bool cleanRegistration = false;       // /A
    bool purgeUsers = false;              // /U
    bool maintainMessages = false;        // /M
    bool cleanFileList = false;           // /F
    bool forceIndexRebuild = false;       // /X
    bool rebuildIndexesAsNeeded = false;  // /Z

    bool Any() const {
        return cleanRegistration || purgeUsers || maintainMessages || cleanFileList ||
               forceIndexRebuild || rebuildIndexesAsNeeded;
    }
};

inline constexpr std::size_t kWorkBufferSize = 32768;
inline constexpr std::size_t kBlockBufferSize = 10240;

// The passes' large stream buffers, larger than the work buffers, so that the big files
// go in and out in a few calls per megabyte with memory that stays small and fixed. The
// passes run one after another and share the one set; a pass owns it while it runs, and
// only the pages it touches become resident.
inline constexpr std::size_t kStreamBufferSize = 256 * 1024;
struct StreamBuffers {
    alignas(64) std::uint8_t first[kStreamBufferSize];
    alignas(64) std::uint8_t second[kStreamBufferSize];
    alignas(64) std::uint8_t third[kStreamBufferSize];
};
StreamBuffers& SharedStreamBuffers();

struct RunState {
    RunOptions options;
    SetupRecord setup;
    platform::DosFile setupFile;  // open from LoadSetupRecord to SaveSetupRecord
    Timestamp runTimestamp;
    // Owned by the running pass; their contents are undefined when a pass begins.
    std::uint8_t* workBufferA = nullptr;
    std::uint8_t* workBufferB = nullptr;
    std::uint8_t* blockBuffer = nullptr;
    // The one append-mode text stream a pass holds open, closed by FatalExit; set only
    // through an AppendStreamInRun.
    platform::StreamWriter* appendStream = nullptr;
    // The unit of files the running pass is staging, discarded by FatalExit; set only
    // through a UnitInRun.
    platform::FileSet* unit = nullptr;
    platform::Console* console = nullptr;
    // The directories searched in this run, each listed once (again only after this run
    // changed it): the download directories of /F and of the index rebuild, and the
    // directories whose dates the rebuild decision compares.
    platform::DirectorySearchCache directories;
};

// While one lives, FatalExit discards `unit`, the unit of files the running pass stages,
// so that its temporary files go with a failed pass. It lets go when it goes out of
// scope, whatever way the pass ends: no pass sets or clears the run's pointer itself.
class UnitInRun {
  public:
    UnitInRun(RunState& run, platform::FileSet& unit) : run_(run) { run_.unit = &unit; }
    ~UnitInRun() { run_.unit = nullptr; }
    UnitInRun(const UnitInRun&) = delete;
    UnitInRun& operator=(const UnitInRun&) = delete;

  private:
    RunState& run_;
};

// While one lives, FatalExit flushes and closes `stream`, the pass's one append stream
// (the log keeps what was appended before the failure).
class AppendStreamInRun {
  public:
    AppendStreamInRun(RunState& run, platform::StreamWriter& stream) : run_(run) {
        run_.appendStream = &stream;
    }
    ~AppendStreamInRun() { run_.appendStream = nullptr; }
    AppendStreamInRun(const AppendStreamInRun&) = delete;
    AppendStreamInRun& operator=(const AppendStreamInRun&) = delete;

  private:
    RunState& run_;
};

// The one place a failed run is told: "\n\r" (unless the message continues the line the
// console is on), then the failure's message and reason (DosStatus::Shown) on `console`. Returns 1,
// the exit code of a failed run. The pass that failed has already let go of what it staged: its
// unit discarded itself on the way up, so the board holds the old files.
int ReportFailure(platform::Console& console, const platform::DosStatus& failure);

// For the passes not yet returning their failure: tells `failure` (ReportFailure) and
// ends the run with 1, or does nothing when there was none.
void EndRunIfFailed(RunState& run, const platform::DosStatus& failure);

// Runs `steps` on `state`, one after another, up to the first that fails, and returns that
// failure (or success). A step takes the state and returns a DosStatus, or nothing when it
// cannot fail.
template <typename State, typename... Steps>
platform::DosStatus InOrder(State& state, Steps... steps) {
    platform::DosStatus status;
    auto take = [&](auto step) {
        if constexpr (std::is_void_v<std::invoke_result_t<decltype(step), State&>>) {
            step(state);
        } else {
            status = step(state);
        }
        return status.ok();
    };
    (void)(take(steps) && ...);
    return status;
}

// Writes "\n\r" and `message`, closes the append stream, discards the staged unit, ends
// the program with code 1.
[[noreturn]] void FatalExit(RunState& run, std::string_view message);

// FatalExit for a file that could not be opened, looked at or staged: after `message` comes
// the reason `cause` gives, on a line of its own ("REGISTER.DAT: Not a regular file"),
// unless the file is simply missing, which the message already says.
[[noreturn]] void FatalExit(RunState& run, std::string_view message,
                            const platform::DosStatus& cause);

// printf-style FatalExit, for messages that name a file or a reason.
[[noreturn]] void FatalExitf(RunState& run, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// Ends the program with `code` without writing anything first (the console is finished).
[[noreturn]] void EndRun(RunState& run, int code);

// In-process tests and fuzz targets run a pass without losing their process: a hook set
// here is called by EndRun in place of ending the program. It must not return (it throws,
// or ends the process itself); nullptr restores the normal end.
using EndRunHook = void (*)(int code);
void SetEndRunHook(EndRunHook hook);

// Writes to the console, printf-style.
void Print(RunState& run, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Rewrites the five-column counter that ends a counting pass's caption.
void ShowCount(RunState& run, unsigned value);

}  // namespace pellmere::maint
