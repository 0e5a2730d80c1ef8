// SPDX-License-Identifier: MIT
// The long options among a program's arguments, found with getopt_long.
#include "platform/options.h"

#include <getopt.h>

namespace pellmere::platform {

std::vector<int> LongOptionsIn(int argc, char** argv, std::span<const LongOption> options) {
    std::vector<option> table;
    table.reserve(options.size() + 1);
    for (const LongOption& o : options) table.push_back({o.name, no_argument, nullptr, o.code});
    table.push_back({nullptr, 0, nullptr, 0});

    std::vector<int> given;
    opterr = 0;  // an option this program does not know is not an error here
    optind = 0;  // start afresh, also when called before
    int code;
    // A leading "-" in the short options hands plain arguments back in place (code 1)
    // instead of moving them behind the options.
    while ((code = getopt_long(argc, argv, "-", table.data(), nullptr)) != -1) {
        if (code == 1 || code == '?') continue;
        given.push_back(code);
    }
    optind = 0;
    return given;
}

}  // namespace pellmere::platform
