// SPDX-License-Identifier: MIT
// Recovery of a scratch board from a test that does not run in the board's directory: what
// `swabdeck --recover` does after a crash, done in-process.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/file_set.h"

namespace pellmere::testing {

inline platform::DosStatus RecoverBoard(const std::string& directory,
                                        platform::RecoveryReport* report = nullptr) {
    char* here = getcwd(nullptr, 0);
    if (here == nullptr || chdir(directory.c_str()) != 0) {
        std::free(here);
        return platform::DosStatus::Failure(ENOENT, directory);
    }
    platform::RecoveryReport local;
    platform::DosStatus status = platform::RecoverPendingUnit(report ? *report : local);
    if (chdir(here) != 0) status = platform::DosStatus::Failure(ENOENT, here);
    std::free(here);
    return status;
}

}  // namespace pellmere::testing
