// swabdeck: the Pellmere board's maintenance utility.
#include "maint/run/driver.h"
#include "platform/console.h"
#include "platform/standard_handles.h"

int main(int argc, char** argv) {
    // Before anything is opened: a data file given descriptor 2 would take the console text.
    if (!pellmere::platform::OpenClosedStandardHandles()) return 1;
    const auto console = pellmere::platform::MakeStandardErrorConsole();
    const int code = pellmere::maint::RunSwabdeck(argc, argv, *console);
    console->Finish();
    return code;
}
