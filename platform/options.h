// SPDX-License-Identifier: MIT
// The long options (--help, --version, ...) among a program's arguments, read with the
// C library's getopt_long. Every other argument is left where it is for the program's own
// command line: the board's switches (/A), dropgen's address, format and -d.
#pragma once

#include <span>
#include <vector>

namespace pellmere::platform {

// An option without a value: "--" + name; `code` is what LongOptionsIn reports for it.
struct LongOption {
    const char* name;
    int code;
};

// The codes of the long options given, in the order given (an unambiguous abbreviation
// such as --vers counts). Plain arguments, unknown and single-dash options are skipped
// without a message; "--" ends the options. `argv` is not reordered.
std::vector<int> LongOptionsIn(int argc, char** argv, std::span<const LongOption> options);

}  // namespace pellmere::platform
