// SPDX-License-Identifier: MIT
// dropgen: writes the door information file that the board asks for, from the board's
// records in memory, in the current directory.
#include <cstdio>
#include <span>

#include "common/version.h"
#include "doorfile/command_line.h"
#include "platform/options.h"
#include "platform/privileges.h"
#include "platform/standard_handles.h"

namespace {

enum Request : int {
    kRun = 0,
    kHelp = 0x100,
    kVersion,
};

// The long options, one row each. No argument the board hands over begins with "--", so
// they cannot be mistaken for the address, the format or -d.
constexpr pellmere::platform::LongOption kLongOptions[] = {
    {"help", kHelp},
    {"version", kVersion},
};

constexpr const char kHelpText[] =
    "Usage: dropgen xxxx:yyyy FORMAT [-d]\n"
    "Write the door information file for the caller on line into the current directory,\n"
    "from the image of the board's memory that PELLMERE_MEMORY names.\n"
    "\n"
    "  xxxx:yyyy  address of the board's DOOR_REC: segment and offset, hexadecimal\n"
    "  FORMAT     0 DOOR.SYS, short (GAP)      1 DOOR.SYS, long (DOORWAY)\n"
    "             2 PCBOARD.SYS (PCBoard)      3 CHAIN.TXT (WWIV)\n"
    "  -d         grant four times the minutes left\n"
    "  --help     show this help and exit\n"
    "  --version  show the version and exit\n"
    "\n"
    "Environment:\n"
    "  PELLMERE_MEMORY     the image of the board's memory (byte i is linear address i)\n"
    "  PELLMERE_NAME_CASE  lower: a door file that does not exist yet gets a lower-case name\n"
    "\n"
    "Exit status: 0 the door file was written (mode 0600); 1 an error, and no file is left.\n"
    "\n"
    "The manual: man dropgen (in the source tree: man -l man/dropgen.1).\n";

// The first --help or --version among the arguments; the board's arguments, -d included,
// are left to the run.
Request ReadLongOptions(int argc, char** argv) {
    for (const int code : pellmere::platform::LongOptionsIn(argc, argv, kLongOptions)) {
        if (code == kHelp || code == kVersion) return static_cast<Request>(code);
    }
    return kRun;
}

}  // namespace

int main(int argc, char** argv) {
    // Before the door file is created: given descriptor 1, it would take the banner.
    if (!pellmere::platform::OpenClosedStandardHandles()) return 1;
    switch (ReadLongOptions(argc, argv)) {
        case kHelp:
            std::fputs(kHelpText, stdout);
            return std::fflush(stdout) == 0 ? 0 : 1;
        case kVersion:
            pellmere::PrintVersion(stdout, "dropgen");
            return std::fflush(stdout) == 0 ? 0 : 1;
        case kRun:
            break;
    }
    // Started by root, dropgen works as the owner of the directory it writes the door file
    // into, before it opens anything there.
    pellmere::platform::OwnerRights rights;
    if (const auto s = pellmere::platform::TakeRightsOfBoardOwner(rights); !s.ok()) {
        const int code = pellmere::door::RefuseWithoutOwnerRights(stdout, rights.user, s);
        std::fflush(stdout);
        return code;
    }
    std::span<const char* const> args(argv + 1, static_cast<std::size_t>(argc > 0 ? argc - 1 : 0));
    int code = pellmere::door::RunDropgen(args, stdout);
    std::fflush(stdout);
    return code;
}
