// SPDX-License-Identifier: MIT
// The state one run of swabdeck shares between its passes: the options, the setup record
// and its open file, the run timestamp, the work memory and the console; the run's one end
// on a failure, the words of a failed commit, and a pass's steps run up to the first that
// fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <type_traits>

#include "common/dates.h"
#include "maint/board/setup_record.h"
#include "platform/console.h"
#include "platform/dirsearch.h"
#include "platform/files.h"
#include "platform/listing_cache.h"
#include "platform/status.h"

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
    platform::Console* console = nullptr;
    // The directories searched in this run, each listed once (again only after this run
    // changed it): the download directories of /F and of the index rebuild, and the
    // directories whose dates the rebuild decision compares.
    platform::DirectorySearchCache directories;
};

// The one place a failed run ends: "\n\r" (unless the message continues the line the
// console is on), then the failure's message and reason (DosStatus::Shown) on `console`;
// returns 1, the exit code the program then ends with. Nothing else is done on the way
// out: the failed pass has already let go of what it held as the failure came up (its
// unit of files discarded itself, its streams are closed), and the setup record, saved
// only at a normal end, was never written, so SETUP.DAT is as the run found it.
int FatalExit(platform::Console& console, const platform::DosStatus& failure);

// The failure of a pass's unit at its commit, in the pass's words. A staged file that could
// not be flushed is a failed write of that file: the message `writes` gives for its
// temporary name, with the reason after it. Any other failure is `notReplaced`, the pass's
// words for a replace that did not happen.
struct StagedWrite {
    const char* tempName;
    const char* message;
};
platform::DosStatus CommitFailure(const platform::DosStatus& failure,
                                  std::initializer_list<StagedWrite> writes,
                                  const platform::DosStatus& notReplaced);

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

// Writes to the console, printf-style.
void Print(RunState& run, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Rewrites the five-column counter that ends a counting pass's caption.
void ShowCount(RunState& run, unsigned value);

}  // namespace pellmere::maint
