// SPDX-License-Identifier: MIT
// Dispatching --check and --dry-run, refusing what does not go together, and telling a
// failure once: with --json it leaves one whole JSON document on standard output.
#include "maint/check/look_options.h"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "maint/board/run_lock.h"
#include "maint/board/run_state.h"
#include "maint/board/switches.h"
#include "maint/check/board_check.h"
#include "maint/check/dry_run.h"
#include "maint/check/report.h"
#include "platform/file_set.h"
#include "platform/format.h"
#include "platform/vfs_overlay.h"

namespace pellmere::maint {

namespace {

constexpr const char* kLookUsage =
    "Usage is: SWABDECK --check [--strict] [--json]\n\r"
    "      or: SWABDECK --dry-run [--json] [/A] [/F] [/M] [/U] or /X or /Z\n\r";

int Refuse(platform::Console& console, const LookOptions& options, const char* why) {
    console.Printf("\n\r%s\n\r%s", why, kLookUsage);
    if (options.json) (void)WriteJsonFailure(stdout, platform::DosStatus::Stop(why));
    return 1;
}

// The check up to its report, which `writer` then holds whole; the first failure comes back
// untold. `lock` keeps maintenance runs off the board until the report is out.
platform::DosStatus CheckTheBoard(platform::Console& console, platform::BoardLock& lock,
                                  CheckReportWriter& writer, CheckSummary& summary) {
    auto run = std::make_unique<RunState>();
    run->console = &console;
    std::vector<std::uint8_t> a(kWorkBufferSize), b(kWorkBufferSize), block(kBlockBufferSize);
    run->workBufferA = a.data();
    run->workBufferB = b.data();
    run->blockBuffer = block.data();
    // A maintenance run under way would look like a board full of faults.
    if (auto s = LockBoardForReading(lock); !s.ok()) return s;
    if (std::string why; !writer.Begin(why))
        return platform::DosStatus::Stop(platform::Format(
            "Unable to make a temporary file for the report: %s\n\r", why.c_str()));
    console.Printf("Checking the board (nothing on it is written)\n\r\n\r");
    if (auto s = CheckBoard(*run, writer, summary); !s.ok()) return s;
    const std::uint64_t damage = summary.Of(Severity::kDamage);
    const std::uint64_t notices = summary.Of(Severity::kNotice);
    if (summary.Total() == 0) {
        console.Printf("\n\rNothing found\n\r");
    } else {
        console.Printf("\n\r%llu damage, %llu notice%s found\n\r",
                       static_cast<unsigned long long>(damage),
                       static_cast<unsigned long long>(notices), notices == 1 ? "" : "s");
    }
    if (!writer.Whole())
        return platform::DosStatus::Stop("Unable to keep the report in a temporary file\n\r");
    return platform::DosStatus::Ok();
}

int RunCheck(const LookOptions& options, platform::Console& console) {
    platform::BoardLock lock;
    CheckReportWriter writer(stdout, options.json, platform::CurrentDirectoryPath(),
                             options.strict);
    CheckSummary summary;
    if (auto s = CheckTheBoard(console, lock, writer, summary); !s.ok())
        return TellLookFailure(console, stdout, options.json, s);
    // Standard output itself failed: no document can reach it, so the console alone says so.
    if (!writer.Finish(summary))
        return FatalExit(console, platform::DosStatus::Stop(
                                      "Unable to write the report to standard output\n\r"));
    const bool damage = summary.Of(Severity::kDamage) > 0;
    return damage || (options.strict && summary.Of(Severity::kNotice) > 0) ? 2 : 0;
}

}  // namespace

int RunLookOptions(const LookOptions& options, int argc, const char* const* argv,
                   platform::Console& console, MaintenanceRun maintenanceRun) {
    if (options.recover)
        return Refuse(console, options,
                      "--recover changes the board: it goes with neither --check nor "
                      "--dry-run.");
    if (options.check && options.dryRun)
        return Refuse(console, options, "--check and --dry-run do not go together.");
    if (!options.check && !options.dryRun)
        return Refuse(console, options,
                      options.strict ? "--strict goes with --check."
                                     : "--json goes with --check or --dry-run.");
    if (options.dryRun && options.strict)
        return Refuse(console, options, "--strict goes with --check.");
    if (options.dryRun) return RunDryRun(argc, argv, options.json, console, maintenanceRun);
    RunOptions switches;
    for (int i = 1; i < argc; ++i) ParseSwitches(argv[i], switches);
    if (switches.Any())
        return Refuse(console, options, "--check takes no maintenance switch: it changes nothing.");
    return RunCheck(options, console);
}

}  // namespace pellmere::maint
