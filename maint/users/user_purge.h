// The user purge of /U: empty slots, invalid names and expired users leave USER.DAT; the
// expired ones are listed in MAINTLOG.DAT.
#pragma once

#include "maint/run/run_state.h"

namespace pellmere::maint {

void UserPurge(RunState& run);

// False for a name with two spaces in a row, a control or non-ASCII character, or one of
// the characters the board does not allow in names.
bool IsValidUserName(const char* name);

}  // namespace pellmere::maint
