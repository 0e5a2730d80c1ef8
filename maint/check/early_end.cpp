// SPDX-License-Identifier: MIT
// The end of a look that a step from outside this folder ends itself: its failure document.
#include "maint/check/early_end.h"

#include <cstdio>
#include <cstdlib>

#include "maint/board/run_state.h"
#include "maint/check/report.h"
#include "platform/status.h"

namespace pellmere::maint {

namespace {
EarlyEndGuard* guarding = nullptr;
}  // namespace

EarlyEndGuard::EarlyEndGuard(platform::Console& inner, bool json, bool cleanUpAtExit)
    : inner_(inner), json_(json), cleanUpAtExit_(cleanUpAtExit) {
    guarding = this;
    SetEndRunHook(&EarlyEndGuard::EndEarly);
}

EarlyEndGuard::~EarlyEndGuard() {
    SetEndRunHook(nullptr);
    guarding = nullptr;
}

void EarlyEndGuard::Write(std::string_view text) {
    // FatalExit writes "\n\r", then its message.
    if (text != "\n\r") last_.assign(text);
    inner_.Write(text);
}

void EarlyEndGuard::EndEarly(int code) {
    const bool cleanUp = guarding == nullptr || guarding->cleanUpAtExit_;
    if (guarding != nullptr && guarding->json_) {
        const std::string& message =
            guarding->last_.empty() ? std::string("swabdeck ended early") : guarding->last_;
        (void)WriteJsonFailure(stdout, platform::DosStatus::Stop(message));
    }
    if (cleanUp) std::exit(code);
    std::fflush(nullptr);
    std::_Exit(code);
}

}  // namespace pellmere::maint
