// SPDX-License-Identifier: MIT
// The dry run: one real run of the driver over the overlay, then the figures, each read
// from the board (before) and the overlay (after) with the functions the passes decide by.
#include "maint/check/dry_run.h"

#include <cstdio>
#include <string>

#include "maint/board/run_state.h"
#include "maint/board/switches.h"
#include "maint/check/dry_run_figures.h"
#include "maint/check/dry_run_guard.h"
#include "maint/check/report.h"
#include "platform/clock.h"
#include "platform/format.h"
#include "platform/vfs.h"
#include "platform/vfs_overlay.h"

namespace pellmere::maint {

namespace {

using dry_run::DryRunFileSystem;
using dry_run::FigureMissingFiles;
using dry_run::FigureRebuilds;
using dry_run::Gathered;
using dry_run::ReadSetup;
using dry_run::RecordingClock;
using dry_run::ReportMessages;
using dry_run::ReportRemovedLines;
using dry_run::ReportUsers;
using dry_run::Sides;
using dry_run::Tees;
using platform::DosStatus;

// The dry run up to its report, which `report` then holds whole when it succeeds; the first
// failure, the run's own or one in reading off its figures, comes back untold, once the
// overlay and its scratch files are gone.
DosStatus DryRunAndFigure(int argc, const char* const* argv, platform::Console& console,
                          MaintenanceRun maintenanceRun, DryRunReportWriter& report) {
    RunOptions options;
    for (int i = 1; i < argc; ++i) ParseSwitches(argv[i], options);

    platform::Clock& previousClock = platform::CurrentClock();
    RecordingClock clock(previousClock);
    platform::SetClock(&clock);
    platform::ScopedOverlay scoped;
    if (!scoped.status().ok()) {
        platform::SetClock(&previousClock);
        // The name the failure gives is a host directory, no board file to blame.
        return DosStatus::Stop(platform::Format("Unable to make a scratch directory: %s\n\r",
                                                scoped.Failure().c_str()));
    }
    Gathered gathered;
    Tees tees(options, clock, gathered);
    DryRunFileSystem guard(scoped.overlay(),
                           [&tees](const std::string& path) { return tees.For(path); });
    platform::SetFileSystem(&guard);
    const DosStatus failure = maintenanceRun(argc, argv, false, console);
    platform::SetFileSystem(&scoped.overlay());
    platform::SetClock(&previousClock);
    if (!failure.ok()) return failure;

    // The figures, pass by pass in the order the passes ran, from what the tees gathered and
    // what the run left in the overlay. A file that cannot be read now fails the dry run as
    // a failed run fails it.
    // Every input the figures need went through its tee whole, or the figures would be
    // wrong: the passes read each of them from start to end.
    if (!clock.date_ || !clock.time_ || !tees.Complete() || !gathered.going.ok() ||
        !gathered.removed.ok())
        return DosStatus::Stop(
            "The dry run could not follow what its passes read; nothing to report\n\r");
    const std::string runDateText = platform::Format(
        "%04u-%02u-%02u %02u:%02u:%02u", clock.date_->year, clock.date_->month, clock.date_->day,
        clock.time_->hour, clock.time_->minute, clock.time_->second);
    if (std::string why; !report.Begin(platform::CurrentDirectoryPath(), runDateText, why))
        return DosStatus::Stop(platform::Format(
            "Unable to make a temporary file for the report: %s\n\r", why.c_str()));
    Sides sides(scoped);
    // The run changes no flag and no path of the setup record: the overlay's copy tells
    // them as well as the board's.
    sides.Overlay();
    SetupRecord setup;
    if (auto s = ReadSetup(setup); !s.ok()) return s;
    if (options.cleanRegistration) report.Registration(gathered.registration);
    if (options.purgeUsers) {
        if (auto s = ReportUsers(gathered, report); !s.ok()) return s;
    }
    if (options.maintainMessages) {
        if (auto s = ReportMessages(sides, gathered, setup, report); !s.ok()) return s;
    }
    if (options.cleanFileList) {
        report.BeginFileList();
        if (auto s = ReportRemovedLines(gathered, report); !s.ok()) return s;
        report.BeginMissingFiles();
        sides.Overlay();
        std::uint64_t missing = 0;
        if (auto s = FigureMissingFiles(report, missing); !s.ok()) return s;
        report.EndFileList(gathered.removedLines, missing);
    }
    if (options.forceIndexRebuild || options.rebuildIndexesAsNeeded) {
        RebuildFigures x;
        if (auto s = FigureRebuilds(scoped.overlay(), options, setup, x); !s.ok()) return s;
        report.Rebuilds(x);
    }
    return DosStatus::Ok();
}

}  // namespace

int RunDryRun(int argc, const char* const* argv, bool json, platform::Console& console,
              MaintenanceRun maintenanceRun) {
    DryRunReportWriter report(stdout, json);
    if (auto s = DryRunAndFigure(argc, argv, console, maintenanceRun, report); !s.ok())
        return TellLookFailure(console, stdout, json, s);
    // Standard output itself failed: no document can reach it, so the console alone says so.
    if (!report.Finish())
        return FatalExit(console,
                         DosStatus::Stop("Unable to write the report to standard output\n\r"));
    return 0;
}

}  // namespace pellmere::maint
