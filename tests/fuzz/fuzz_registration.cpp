// SPDX-License-Identifier: MIT
// The registration pass on a REGISTER.DAT image (part 0) and an existing APPROVED.DAT
// (part 1, when the input has one). Control byte 0, bit 0: clean-up mode, else rebuild.
#include <algorithm>

#include "common/bytes.h"
#include "maint/registration/registration_pass.h"
#include "tests/fuzz/harness.h"

using namespace pellmere;
using namespace pellmere::maint;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fuzz::FuzzInput input(data, size);
    const bool cleanUp = (input.Control(0) & 0x01) != 0;
    fuzz::Files before = {{"REGISTER.DAT", input.Part(0)}};
    if (input.parts() > 1) before["APPROVED.DAT"] = input.Part(1);
    auto pass = [cleanUp](maint::RunState& run) { return maint::RegistrationPass(run, cleanUp); };
    const maint::SetupRecord blank;
    const fuzz::Outcome clean = fuzz::RunPass(before, {}, blank, {}, pass);
    fuzz::CheckEnded(clean);

    if (clean.code == 0) {
        const std::string list = fuzz::FileOr(clean.files, "REGISTER.DAT");
        const std::string index = fuzz::FileOr(clean.files, "REGISTER.IDX");
        FUZZ_CHECK(index.size() % maint::kRegistrationIndexEntrySize == 0, "index of %zu bytes",
                   index.size());
        std::uint64_t previous = 0;
        for (std::size_t at = 0; at < index.size(); at += maint::kRegistrationIndexEntrySize) {
            const std::uint32_t offset =
                GetU32(reinterpret_cast<const std::uint8_t*>(index.data()) + at);
            FUZZ_CHECK(at == 0 || offset > previous, "entries out of order");
            previous = offset;
            if (cleanUp) {
                // The pass wrote this file itself, every line end CR LF: each entry is the
                // start of a piece that begins with "@" (a line, or a part of a line longer
                // than a piece).
                FUZZ_CHECK(offset < list.size() && list[offset] == '@',
                           "entry %u does not start an @ piece", offset);
            }
        }
        if (cleanUp) {
            const std::string_view text = fuzz::CleanedListText(input.Part(0), list);
            for (std::size_t i = 0; i < text.size(); ++i)
                FUZZ_CHECK(text[i] != '\n' || (i > 0 && text[i - 1] == '\r'), "bare line feed");
            const std::string oldArchive = fuzz::FileOr(before, "APPROVED.DAT");
            const std::string archive = fuzz::FileOr(clean.files, "APPROVED.DAT");
            FUZZ_CHECK(archive.compare(0, oldArchive.size(), oldArchive) == 0,
                       "archive lost what it held");
            FUZZ_CHECK(archive.size() - oldArchive.size() <= fuzz::CleanedListBound(input.Part(0)),
                       "archive grew by more than the list holds");
            FUZZ_CHECK(!clean.files.count("REGISTER.$$$"), "REGISTER.$$$ left behind");
        } else {
            FUZZ_CHECK(list == input.Part(0), "rebuild changed REGISTER.DAT");
            FUZZ_CHECK(fuzz::FileOr(clean.files, "APPROVED.DAT", "-") ==
                           fuzz::FileOr(before, "APPROVED.DAT", "-"),
                       "rebuild touched APPROVED.DAT");
        }
    }

    const fuzz::FaultPlan fault = fuzz::FaultPlan::FromInput(input);
    if (fault.any()) {
        const fuzz::Outcome faulty = fuzz::RunPass(before, {}, blank, fault, pass);
        fuzz::CheckFaultyRun(before, clean, faulty, {"REGISTER.DAT"}, {"APPROVED.DAT"});
    }
    return 0;
}
