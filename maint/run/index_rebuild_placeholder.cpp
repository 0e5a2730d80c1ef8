// Temporary stand-in until this pass is built; deleted by the pass's own sources.
#include "maint/run/index_rebuild.h"
namespace pellmere::maint {
std::uint32_t FileStamp(std::string_view) { return 0; }
void IndexRebuildOnDemand(RunState& run) { FatalExit(run, "/X and /Z are not built yet\n\r"); }
}
