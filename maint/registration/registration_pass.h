// The registration pass: clean-up of REGISTER.DAT (/A) or the rebuild of REGISTER.IDX.
#pragma once

#include "maint/run/run_state.h"

namespace pellmere::maint {

void RegistrationPass(RunState& run, bool cleanUp);

}  // namespace pellmere::maint
