// SPDX-License-Identifier: MIT
// The swabdeck run from banner to saved setup record: switches, lock, recovery, passes.
#include "maint/run/driver.h"

#include <errno.h>

#include <iterator>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "common/version.h"
#include "maint/board/staged_names.h"

#include "maint/board/setup_file.h"
#include "maint/board/timestamp.h"
#include "maint/filelist/file_list_pass.h"
#include "maint/messages/message_files.h"
#include "maint/messages/message_passes.h"
#include "maint/messages/pending_tasks.h"
#include "maint/registration/registration_pass.h"
#include "maint/run/index_rebuild.h"
#include "maint/users/user_purge.h"
#include "platform/file_set.h"
#include "platform/format.h"

namespace pellmere::maint {

namespace {

constexpr const char* kUsageText =
    "Usage is: SWABDECK[.EXE] [/A] [/F] [/M] [/U] or /X or /Z\n\r"
    "\n\r"
    "          /A = Clean up registration data (REGISTER.DAT)\n\r"
    "          /F = Clean up file list (BBSFILES.DAT)\n\r"
    "          /M = Remove old/deleted mail | Renumber | Reorg\n\r"
    "          /U = Remove old/deleted users\n\r"
    "          /X = Rebuild index files (force all)\n\r"
    "          /Z = Rebuild index files (as needed)\n\r"
    "\n\r"
    "          See the documentation for more information\n\r";

constexpr const char* kMonthNames[13] = {"  ",  "Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Shared by every pass; static, so that no pass has to allocate it.
std::uint8_t blockBufferStorage[kBlockBufferSize];

void ShowBanner(RunState& run) {
    run.console->Clear();
    Print(run, "Pellmere Maintenance Utility - Version 1.9p Beta - 01/21/91\n\r");
    Print(run, "Pellmere board tools %s for Linux, from the Pellmere tools project\n\r",
          kToolsVersion);
    Print(run, "\n\r");
}

// Reads the switches; without one, and without `recover`, the run ends with the usage
// text.
platform::DosStatus ReadSwitches(RunState& run, int argc, const char* const* argv, bool recover) {
    for (int i = 1; i < argc; ++i) ParseSwitches(argv[i], run.options);
    if (!run.options.Any() && !recover) return platform::DosStatus::Stop(kUsageText);
    return platform::DosStatus::Ok();
}

platform::DosStatus NotRecovered(const platform::DosStatus& status) {
    return status.SayingAll(platform::Format("Unable to recover the unfinished run: %s\n\r",
                                             status.Describe().c_str()));
}

// The names a journal gives come from the board's data (the message path): shown
// printable.
std::string JoinNames(const std::vector<std::string>& names) {
    std::string joined;
    for (const std::string& name : names) {
        if (!joined.empty()) joined += ", ";
        joined += platform::PrintableBytes(name);
    }
    return joined;
}

// What recovery learnt of SETUP.DAT, read apart from the run's own load: recovery comes
// before that load, and a setup file that cannot be read must not end the recovery.
enum class SetupSeen { kRead, kMissing, kUnreadable };

// The message path from SETUP.DAT.
SetupSeen ReadMessagePath(SetupRecord& setup) {
    platform::DosFile file;
    const platform::DosStatus opened =
        platform::DosFile::Open("SETUP.DAT", platform::OpenMode::kRead, file);
    if (opened.error() == ENOENT) return SetupSeen::kMissing;
    if (!opened.ok()) return SetupSeen::kUnreadable;
    std::size_t got = 0;
    if (!file.Read(setup.bytes(), SetupRecord::kSize, got).ok()) return SetupSeen::kUnreadable;
    return got == SetupRecord::kHalfSize || got == SetupRecord::kSize ? SetupSeen::kRead
                                                                      : SetupSeen::kUnreadable;
}

// The temporary files no journal names any more, removed; only the home directory's were
// looked for when `seen` says SETUP.DAT was not read.
platform::DosStatus RemoveLeftoverFiles(std::vector<std::string>& removed, SetupSeen& seen) {
    std::vector<std::string> names(std::begin(kHomeTempNames), std::end(kHomeTempNames));
    auto setup = std::make_unique<SetupRecord>();
    seen = ReadMessagePath(*setup);
    if (seen == SetupSeen::kRead) {
        for (unsigned area = 0; area < SetupRecord::kAreas; ++area)
            for (const char* extension : kAreaTempExtensions)
                names.push_back(AreaFileName(*setup, area, extension));
    }
    const platform::DosStatus status = platform::RemoveLeftovers(names, removed);
    return status.ok() ? status : NotRecovered(status);
}

platform::DosStatus AllocateWorkBuffers(RunState& run) {
    // Held until the program ends, never freed or resized.
    run.workBufferA = new (std::nothrow) std::uint8_t[kWorkBufferSize];
    if (run.workBufferA != nullptr)
        run.workBufferB = new (std::nothrow) std::uint8_t[kWorkBufferSize];
    if (run.workBufferA == nullptr || run.workBufferB == nullptr)
        return platform::DosStatus::Failure(ENOMEM, "")
            .SayingAll("Unable to allocate 64k working memory\n\r");
    run.blockBuffer = blockBufferStorage;
    return platform::DosStatus::Ok();
}

void ShowRunTimestamp(RunState& run) {
    TakeTimestamp(run.runTimestamp);
    const PackedDate date = run.runTimestamp.date;
    const PackedTime time = run.runTimestamp.time;
    const unsigned month = DateMonth(date);
    Print(run, "Processing timestamp: %2u %3.3s %2.2u  %2u:%2.2u:%2.2u\n\r\n\r", DateDay(date),
          month < 13 ? kMonthNames[month] : kMonthNames[0], DateTwoDigitYear(date), TimeHour(time),
          TimeMinute(time), TimeTwoSeconds(time) * 2);
}

// The passes run in this order whatever the order of the switches; the first that fails
// ends the run, and the passes before it stand.
platform::DosStatus RunSelectedPasses(RunState& run) {
    const RunOptions& options = run.options;
    platform::DosStatus status;
    if (options.cleanRegistration) status = RegistrationPass(run, true);
    if (!status.ok()) return status;
    if (options.purgeUsers) status = UserPurge(run);
    if (!status.ok()) return status;
    if (options.maintainMessages) status = MessagePurge(run);
    if (!status.ok()) return status;
    if (options.cleanFileList) status = FileListPass(run, true);
    if (!status.ok()) return status;
    if (options.forceIndexRebuild || options.rebuildIndexesAsNeeded)
        return IndexRebuildOnDemand(run);
    return status;
}

}  // namespace

platform::DosStatus RecoverUnfinishedRun(RunState& run, bool sayWhenNothing) {
    platform::RecoveryReport report;
    if (auto s = platform::RecoverPendingUnit(report); !s.ok()) return NotRecovered(s);
    if (report.journalFound) {
        if (report.finished.empty()) {
            Print(run, "Recovery: the unfinished run's changes were already in place\n\r");
        } else {
            Print(run, "Recovery: put the unfinished run's changes in place: %s\n\r",
                  JoinNames(report.finished).c_str());
        }
    }
    // The lock is held: a temporary file that no journal names is no other run's.
    SetupSeen setup = SetupSeen::kRead;
    if (auto s = RemoveLeftoverFiles(report.removed, setup); !s.ok()) return s;
    if (!report.removed.empty())
        Print(run, "Recovery: removed the files of a run that did not finish: %s\n\r",
              JoinNames(report.removed).c_str());
    const bool nothing =
        !report.journalFound && report.removed.empty() && report.pendingTasks.empty();
    // Said where there was something to recover, and where --recover would otherwise say
    // that nothing was left although a setup file that is there could not be read. A run
    // with a setup file it cannot load ends at once anyway.
    const bool blind = setup != SetupSeen::kRead &&
                       (!nothing || (sayWhenNothing && setup == SetupSeen::kUnreadable));
    if (blind)
        Print(run,
              "Recovery: SETUP.DAT could not be read; the message areas' temporary files were "
              "not looked for\n\r");
    if (auto s = FinishMessagePurgeTasks(run, report.pendingTasks); !s.ok()) return s;
    if (nothing && !blind && sayWhenNothing)
        Print(run, "Nothing to recover: no run was left unfinished\n\r");
    if (!nothing || blind) Print(run, "\n\r");
    return platform::DosStatus::Ok();
}

int RunSwabdeck(int argc, const char* const* argv, bool recover, platform::Console& console) {
    const platform::DosStatus failure = RunMaintenance(argc, argv, recover, console);
    return failure.ok() ? 0 : FatalExit(console, failure);
}

platform::DosStatus RunMaintenance(int argc, const char* const* argv, bool recover,
                                   platform::Console& console) {
    static RunState run;
    run.console = &console;
    ShowBanner(run);
    platform::DosStatus status = ReadSwitches(run, argc, argv, recover);
    if (!status.ok()) return status;
    const bool recoverOnly = !run.options.Any();
    platform::BoardLock lock;
    if (status = LockBoard(lock); !status.ok()) return status;
    // The work memory first: finishing the last-read renumbering rewrites USER.DAT through it.
    if (status = AllocateWorkBuffers(run); !status.ok()) return status;
    if (status = RecoverUnfinishedRun(run, recoverOnly); !status.ok() || recoverOnly) return status;
    if (status = LoadSetupRecord(run); !status.ok()) return status;
    console.SetAttribute(run.setup.textAttribute());
    ShowRunTimestamp(run);
    if (status = RunSelectedPasses(run); !status.ok()) return status;
    return SaveSetupRecord(run);
}

}  // namespace pellmere::maint
