// Temporary stand-ins until the message, registration and file-list writers are built.
#include "tools/sample_board.h"
namespace pellmere::tools {
void WriteMessageAreas(SampleBoard&) {}
void WriteRegistrations(SampleBoard&) {}
void WriteFileList(SampleBoard&) {}
}  // namespace pellmere::tools
