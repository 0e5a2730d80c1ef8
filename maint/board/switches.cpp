// SPDX-License-Identifier: MIT
// The board's switches: a slash and a letter, in either case, chained in one argument.
#include "maint/board/switches.h"

#include <cstddef>

namespace pellmere::maint {

void ParseSwitches(const char* argument, RunOptions& options) {
    while (argument[0] == '/') {
        std::size_t next = 1;
        switch (argument[1]) {
            case 'A':
            case 'a':
                options.cleanRegistration = true;
                next = 2;
                break;
            case 'F':
            case 'f':
                options.cleanFileList = true;
                next = 2;
                break;
            case 'M':
            case 'm':
                options.maintainMessages = true;
                next = 2;
                break;
            case 'U':
            case 'u':
                options.purgeUsers = true;
                next = 2;
                break;
            case 'X':
            case 'x':
                options.forceIndexRebuild = true;
                next = 2;
                break;
            case 'Z':
            case 'z':
                options.rebuildIndexesAsNeeded = true;
                next = 2;
                break;
            default:
                break;  // the end of the argument included: position 1 is its NUL
        }
        argument += next;
    }
}

}  // namespace pellmere::maint
