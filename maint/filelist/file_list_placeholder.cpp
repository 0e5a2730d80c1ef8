// Temporary stand-in until this pass is built; deleted by the pass's own sources.
#include "maint/filelist/file_list_pass.h"
namespace pellmere::maint {
void FileListPass(RunState& run, bool) { FatalExit(run, "/F is not built yet\n\r"); }
}
