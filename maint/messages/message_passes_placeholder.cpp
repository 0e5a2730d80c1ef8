// Temporary stand-in until this pass is built; deleted by the pass's own sources.
#include "maint/messages/message_passes.h"
namespace pellmere::maint {
void MessagePurge(RunState& run) { FatalExit(run, "/M is not built yet\n\r"); }
void MessageRecount(RunState& run) { FatalExit(run, "recount is not built yet\n\r"); }
}
