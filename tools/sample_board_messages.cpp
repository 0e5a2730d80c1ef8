// Temporary stand-in until this writer of the sample board is built.
#include "tools/sample_board.h"
namespace pellmere::tools {
void WriteMessageAreas(SampleBoard&) {}
}  // namespace pellmere::tools
