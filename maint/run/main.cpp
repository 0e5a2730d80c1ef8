// swabdeck: the Pellmere board's maintenance utility.
#include "maint/check/look_options.h"
#include "maint/run/driver.h"
#include "platform/console.h"

int main(int argc, char** argv) {
    const auto console = pellmere::platform::MakeStandardErrorConsole();
    const pellmere::maint::LookOptions look = pellmere::maint::TakeLookOptions(argc, argv);
    const int code = look.Any() ? pellmere::maint::RunLookOptions(look, *console)
                                : pellmere::maint::RunSwabdeck(argc, argv, *console);
    console->Finish();
    return code;
}
