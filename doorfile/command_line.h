// SPDX-License-Identifier: MIT
// dropgen's command line, "xxxx:yyyy ## [-d]", and the run from the banner to the closed
// door file.
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>

#include "doorfile/door_record.h"
#include "platform/status.h"

namespace pellmere::door {

struct DoorCommand {
    FarAddress doorRec;
    DoorFormat format = DoorFormat::kShortDoorSys;
    bool quadrupleTime = false;  // third argument present: four times the minutes
};

// Checks `args` (the arguments after the program's name): first their form, then the
// address, then the format, so each error is the first one the board's order finds. A
// refused command line is a failure with dropgen's message for it: the usage text, or the
// one line on the address or the format.
platform::DosStatus ParseCommandLine(std::span<const char* const> args, DoorCommand& out);

// The minutes the caller is granted in the door: minutesLeft, times 4 (kept to 16 bits)
// when the third argument is there.
std::uint16_t MinutesValue(std::uint16_t minutesLeft, bool quadrupleTime);

// A run that could not take the rights of the current directory's owner (see
// platform/privileges.h) for `user`: the banner and the reason on `console`; returns the
// exit code.
int RefuseWithoutOwnerRights(std::FILE* console, unsigned user, const platform::DosStatus& why);

// The whole run: banner, checks, records, file. Messages go to `console`; returns the exit
// code. A refused run leaves no output file behind.
int RunDropgen(std::span<const char* const> args, std::FILE* console);

}  // namespace pellmere::door
