// SPDX-License-Identifier: MIT
// SETUP.DAT of any length and content, loaded and saved back.
#include <algorithm>

#include "maint/board/setup_file.h"
#include "tests/fuzz/harness.h"

using namespace pellmere;
using namespace pellmere::maint;

// Loads and saves the setup record on a memory board that holds only SETUP.DAT, whose image is
// part 0 of the input. A first run without faults is checked against what the image's size and
// bytes call for. Its outcome then serves as the reference for a second run, made only when the
// input plans a fault.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fuzz::FuzzInput input(data, size);
    const std::string& image = input.Part(0);
    const fuzz::Files before = {{"SETUP.DAT", image}};
    auto pass = [](maint::RunState& run) {
        const platform::DosStatus loaded = maint::LoadSetupRecord(run);
        return loaded.ok() ? maint::SaveSetupRecord(run) : loaded;
    };
    const maint::SetupRecord blank;
    const fuzz::Outcome clean = fuzz::RunPass(before, {}, blank, {}, pass);
    fuzz::CheckEnded(clean);

    const std::size_t kSize = maint::SetupRecord::kSize;
    // Two sizes pass: exactly 8192 bytes, or 16384 and more. So 10000 bytes are refused with code
    // 1 and 20000 are accepted.
    const bool valid = image.size() == maint::SetupRecord::kHalfSize || image.size() >= kSize;
    FUZZ_CHECK(clean.code == (valid ? 0 : 1), "a %zu-byte setup file gave code %d", image.size(),
               clean.code);
    if (valid) {
        // The record is the file's first 16384 bytes (an 8192-byte file's upper half zero);
        // whatever lies beyond them stays as it was.
        std::string expected = image.substr(0, kSize);
        expected.resize(kSize, '\0');
        FUZZ_CHECK(std::equal(expected.begin(), expected.end(),
                              reinterpret_cast<const char*>(clean.setup.bytes())),
                   "record is not the file's first 16384 bytes");
        // Of 20000 bytes the last 3616 are appended unchanged; an 8192-byte image has none, so its
        // saved file is 16384 bytes long.
        if (image.size() > kSize) expected += image.substr(kSize);
        FUZZ_CHECK(fuzz::FileOr(clean.files, "SETUP.DAT") == expected, "saved file differs");
    } else {
        FUZZ_CHECK(fuzz::FileOr(clean.files, "SETUP.DAT") == image, "refused file was changed");
    }
    FUZZ_CHECK(clean.files.size() == 1, "files left behind beside SETUP.DAT");

    const fuzz::FaultPlan fault = fuzz::FaultPlan::FromInput(input);
    if (fault.any()) {
        const fuzz::Outcome faulty = fuzz::RunPass(before, {}, blank, fault, pass);
        fuzz::CheckFaultyRun(before, clean, faulty, {"SETUP.DAT"}, {});
    }
    return 0;
}
