// The message-base passes: the purge of /M and the header recount of the index rebuild.
#pragma once

#include "maint/run/run_state.h"

namespace pellmere::maint {

void MessagePurge(RunState& run);
void MessageRecount(RunState& run);

}  // namespace pellmere::maint
