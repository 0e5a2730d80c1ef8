// swabdeck: the Pellmere board's maintenance utility.
#include "maint/run/driver.h"
#include "platform/console.h"

int main(int argc, char** argv) {
    const auto console = pellmere::platform::MakeStandardErrorConsole();
    const int code = pellmere::maint::RunSwabdeck(argc, argv, *console);
    console->Finish();
    return code;
}
