// Temporary stand-in until this pass is built; deleted by the pass's own sources.
#include "maint/registration/registration_pass.h"
namespace pellmere::maint {
void RegistrationPass(RunState& run, bool) { FatalExit(run, "/A is not built yet\n\r"); }
}
