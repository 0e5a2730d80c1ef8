// Dispatching --check and --dry-run, and refusing what does not go together.
#include "maint/check/look_options.h"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "maint/check/board_check.h"
#include "maint/check/dry_run.h"
#include "maint/run/driver.h"
#include "maint/board/run_state.h"
#include "platform/file_set.h"
#include "platform/vfs_overlay.h"

namespace pellmere::maint {

namespace {

constexpr const char* kLookUsage =
    "Usage is: SWABDECK --check [--json]\n\r"
    "      or: SWABDECK --dry-run [--json] [/A] [/F] [/M] [/U] or /X or /Z\n\r";

int Refuse(platform::Console& console, const char* why) {
    console.Printf("\n\r%s\n\r%s", why, kLookUsage);
    return 1;
}

int RunCheck(const LookOptions& options, platform::Console& console) {
    auto run = std::make_unique<RunState>();
    run->console = &console;
    std::vector<std::uint8_t> a(kWorkBufferSize), b(kWorkBufferSize), block(kBlockBufferSize);
    run->workBufferA = a.data();
    run->workBufferB = b.data();
    run->blockBuffer = block.data();
    // A maintenance run under way would look like a board full of faults.
    platform::BoardLock lock;
    LockBoardForReading(*run, lock);
    console.Printf("Checking the board (nothing is written)\n\r\n\r");
    CheckReportWriter writer(stdout, options.json, platform::CurrentDirectoryPath());
    const CheckSummary summary = CheckBoard(*run, writer);
    if (summary.problems == 0) {
        console.Printf("\n\rNo problems found\n\r");
    } else {
        console.Printf("\n\r%llu problem%s found\n\r",
                       static_cast<unsigned long long>(summary.problems),
                       summary.problems == 1 ? "" : "s");
    }
    if (!writer.Finish(summary)) {
        console.Printf("\n\rUnable to write the report to standard output\n\r");
        return 1;
    }
    return summary.problems == 0 ? 0 : 2;
}

}  // namespace

int RunLookOptions(const LookOptions& options, int argc, const char* const* argv,
                   platform::Console& console) {
    if (options.recover)
        return Refuse(console,
                      "--recover changes the board: it goes with neither --check nor "
                      "--dry-run.");
    if (options.check && options.dryRun)
        return Refuse(console, "--check and --dry-run do not go together.");
    if (!options.check && !options.dryRun)
        return Refuse(console, "--json goes with --check or --dry-run.");
    if (options.check) {
        RunOptions switches;
        for (int i = 1; i < argc; ++i) ParseSwitches(argv[i], switches);
        if (switches.Any())
            return Refuse(console, "--check takes no maintenance switch: it changes nothing.");
        return RunCheck(options, console);
    }
    return RunDryRun(argc, argv, options.json, console);
}

}  // namespace pellmere::maint
