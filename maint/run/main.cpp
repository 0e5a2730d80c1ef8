// SPDX-License-Identifier: MIT
// swabdeck: the Pellmere board's maintenance utility.
#include <cstdio>

#include "common/version.h"
#include "maint/check/look_options.h"
#include "maint/run/driver.h"
#include "platform/console.h"
#include "platform/options.h"
#include "platform/privileges.h"
#include "platform/standard_handles.h"

namespace {

// What a long option asks for. The board's switches (/A, /U, ...) are not options here:
// they stay plain arguments, and the run reads them itself.
enum Request : int {
    kRun = 0,
    kHelp = 0x100,
    kVersion,
    kRecover,
    kCheck,
    kDryRun,
    kJson,
    kStrict,
};

// The long options, one row each; the help text below lists them all.
constexpr pellmere::platform::LongOption kLongOptions[] = {
    {"help", kHelp},      {"version", kVersion}, {"recover", kRecover}, {"check", kCheck},
    {"dry-run", kDryRun}, {"json", kJson},       {"strict", kStrict},
};

constexpr const char kHelpText[] =
    "Usage: swabdeck SWITCH...\n"
    "  or:  swabdeck --recover | --check [--strict] [--json] | --dry-run [--json] SWITCH...\n"
    "Clean up and re-index the data files of the Pellmere board in the current directory.\n"
    "\n"
    "Switches, in either case and any order, also chained (/A/U/M); the passes always run\n"
    "in this order:\n"
    "  /A  clean up the registration answers (REGISTER.DAT), rebuild REGISTER.IDX\n"
    "  /U  remove empty, invalid and expired users from USER.DAT, log them in MAINTLOG.DAT\n"
    "  /M  purge, renumber and re-block the message areas, fix the last-read pointers\n"
    "  /F  clean up the file list (BBSFILES.DAT), rebuild BBSFILES.IDX\n"
    "  /X  rebuild every index\n"
    "  /Z  rebuild the indexes whose data changed since they were built\n"
    "\n"
    "Options:\n"
    "  --recover  finish or roll back an interrupted run's unit of files, then exit\n"
    "             (every maintenance run does this first)\n"
    "  --check    read-only integrity check of the board's files: each finding is\n"
    "             damage or a notice, with its remedy\n"
    "  --strict   with --check: notices count as damage\n"
    "  --dry-run  report what the switches would do, and write nothing\n"
    "  --json     machine-readable report for --check and --dry-run (one JSON\n"
    "             document on standard output, also when the run fails)\n"
    "  --help     show this help and exit\n"
    "  --version  show the version and exit\n"
    "\n"
    "Environment:\n"
    "  PELLMERE_DRIVE_X    host directory of DOS drive X: in the board's paths\n"
    "                      (PELLMERE_DRIVE_C=/srv/bbs makes C:\\MSGS\\ /srv/bbs/MSGS/)\n"
    "  PELLMERE_NAME_CASE  lower: files that do not exist yet get lower-case names\n"
    "  PELLMERE_THREADS    N: at most N threads (1: none beside the run's own)\n"
    "  NO_COLOR            set and not empty: no colours on a terminal\n"
    "  TERM                unset, empty or dumb: no escape sequences on a terminal\n"
    "  TZ                  the time zone of the run's clock\n"
    "\n"
    "Exit status: 0 the run ended normally; 1 an error (the message says which) or no\n"
    "switch given; with --check: 0 no damage, 2 damage found (--strict: or a notice),\n"
    "1 the check could not run.\n"
    "\n"
    "The console is standard error. The manual: man swabdeck (in the source tree:\n"
    "man -l man/swabdeck.1).\n";

struct Requests {
    Request first = kRun;               // the first --help or --version, or kRun
    bool recover = false;               // --recover, which the run does
    pellmere::maint::LookOptions look;  // --check, --dry-run, --json
};

// What the long options ask for. Everything else, unknown options included, is left to the
// run, which ignores any argument that is not a switch.
Requests ReadLongOptions(int argc, char** argv) {
    Requests requests;
    for (const int code : pellmere::platform::LongOptionsIn(argc, argv, kLongOptions)) {
        if (code == kRecover) {
            requests.recover = true;
            requests.look.recover = true;
        } else if (code == kCheck) {
            requests.look.check = true;
        } else if (code == kDryRun) {
            requests.look.dryRun = true;
        } else if (code == kJson) {
            requests.look.json = true;
        } else if (code == kStrict) {
            requests.look.strict = true;
        } else if (requests.first == kRun && (code == kHelp || code == kVersion)) {
            requests.first = static_cast<Request>(code);
        }
    }
    return requests;
}

}  // namespace

int main(int argc, char** argv) {
    // Before anything is opened: a data file given descriptor 2 would take the console text.
    if (!pellmere::platform::OpenClosedStandardHandles()) return 1;
    const Requests requests = ReadLongOptions(argc, argv);
    switch (requests.first) {
        case kHelp:
            std::fputs(kHelpText, stdout);
            return std::fflush(stdout) == 0 ? 0 : 1;
        case kVersion:
            pellmere::PrintVersion(stdout, "swabdeck");
            return std::fflush(stdout) == 0 ? 0 : 1;
        case kRun:
        case kRecover:
        case kCheck:
        case kDryRun:
        case kJson:
        case kStrict:
            break;
    }
    const auto console = pellmere::platform::MakeStandardErrorConsole();
    // Started by root, the run works as the board's owner, before any board file is opened.
    pellmere::platform::OwnerRights rights;
    if (const auto s = pellmere::platform::TakeRightsOfBoardOwner(rights); !s.ok()) {
        console->Printf("\n\rUnable to take the rights of the board's owner (uid %u): %s\n\r",
                        rights.user, s.Describe().c_str());
        console->Finish();
        return 1;
    }
    const int code = requests.look.Any()
                         ? pellmere::maint::RunLookOptions(requests.look, argc, argv, *console,
                                                           pellmere::maint::RunMaintenance)
                         : pellmere::maint::RunSwabdeck(argc, argv, requests.recover, *console);
    console->Finish();
    return code;
}
