// dropgen: writes the door information file that the board asks for, from the board's
// records in memory, in the current directory.
#include <cstdio>
#include <span>

#include "doorfile/command_line.h"
#include "platform/standard_handles.h"

int main(int argc, char** argv) {
    // Before the door file is created: given descriptor 1, it would take the banner.
    if (!pellmere::platform::OpenClosedStandardHandles()) return 1;
    std::span<const char* const> args(argv + 1, static_cast<std::size_t>(argc > 0 ? argc - 1 : 0));
    int code = pellmere::door::RunDropgen(args, stdout);
    std::fflush(stdout);
    return code;
}
