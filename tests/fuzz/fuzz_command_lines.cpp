// SPDX-License-Identifier: MIT
// Both programs' command lines: the parts of an input are the arguments. swabdeck's
// switches are read from each; dropgen runs on them over a small sound memory image.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/bytes.h"
#include "common/user_record.h"
#include "doorfile/command_line.h"
#include "maint/run/driver.h"
#include "tests/fuzz/harness.h"
#include "tests/support/memory_file_system.h"

using namespace pellmere;
using namespace pellmere::maint;

namespace {

constexpr const char* kImage = "/board.mem";

// DOOR_REC at 1000:0020 (linear 0x10020), its user record at 1000:0100 and its system
// record at 1000:0300; the image ends just behind the system directory.
std::string SoundImage() {
    std::string image(0x10000 + 0x300 + 560, '\0');
    auto* bytes = reinterpret_cast<std::uint8_t*>(image.data());
    std::uint8_t* doorRec = bytes + 0x10020;
    PutU16(doorRec + door::door_rec::kComPort, 1);
    PutU16(doorRec + door::door_rec::kMinutesLeft, 45);
    door::PutFarAddress(doorRec + door::door_rec::kSystemRecord, {0x1000, 0x0300});
    door::PutFarAddress(doorRec + door::door_rec::kUserRecord, {0x1000, 0x0100});
    std::memcpy(bytes + 0x10100 + user::kUserName, "JOHN SMITH", 10);
    std::memcpy(bytes + 0x10300 + door::system_record::kSysopName, "SYSOP", 5);
    return image;
}

bool SwitchNamed(const std::vector<std::string>& args, char letter) {
    for (const std::string& a : args)
        for (std::size_t i = 0; i + 1 < a.size(); ++i)
            if (a[i] == '/' && std::toupper(static_cast<unsigned char>(a[i + 1])) == letter)
                return true;
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool named = setenv("PELLMERE_MEMORY", kImage, 1) == 0;
    FUZZ_CHECK(named, "cannot set PELLMERE_MEMORY");
    static const std::string image = SoundImage();
    const fuzz::FuzzInput input(data, size);
    std::vector<std::string> args;
    for (std::size_t i = 0; i < input.parts() && i < 8; ++i)
        args.push_back(input.Part(i).c_str());  // an argument ends at its first NUL

    // swabdeck: a switch is set only by its letter behind a slash, and reading the
    // arguments again sets nothing new.
    maint::RunOptions options;
    for (const std::string& a : args) maint::ParseSwitches(a.c_str(), options);
    const std::pair<bool, char> flags[] = {
        {options.cleanRegistration, 'A'}, {options.purgeUsers, 'U'},
        {options.maintainMessages, 'M'},  {options.cleanFileList, 'F'},
        {options.forceIndexRebuild, 'X'}, {options.rebuildIndexesAsNeeded, 'Z'}};
    for (const auto& [set, letter] : flags)
        FUZZ_CHECK(!set || SwitchNamed(args, letter), "/%c set without being named", letter);
    maint::RunOptions again = options;
    for (const std::string& a : args) maint::ParseSwitches(a.c_str(), again);
    FUZZ_CHECK(std::memcmp(&again, &options, sizeof options) == 0, "second reading differs");
    if (!options.Any()) {
        // No switch: the usage text, code 1, and SETUP.DAT never opened.
        testing::MemoryFileSystem fs;
        fs.PutFile("SETUP.DAT", std::string(maint::SetupRecord::kSize, '\0'), 0444);
        std::vector<const char*> argv = {"SWABDECK"};
        for (const std::string& a : args) argv.push_back(a.c_str());
        platform::CapturedConsole console;
        const int code =
            maint::RunSwabdeck(static_cast<int>(argv.size()), argv.data(), false, console);
        FUZZ_CHECK(code == 1 && console.lines().find("Usage is: SWABDECK") != std::string::npos,
                   "no switch, code %d", code);
        FUZZ_CHECK(fs.FilePaths().size() == 1 && fs.openHandles() == 0, "files touched");
    }

    // dropgen: accepted or refused, never a door file from a refused command line.
    testing::MemoryFileSystem fs;
    fs.PutFile(kImage, image);
    std::vector<const char*> argv;
    for (const std::string& a : args) argv.push_back(a.c_str());
    door::DoorCommand command;
    const platform::DosStatus verdict = door::ParseCommandLine(argv, command);
    char* text = nullptr;
    std::size_t length = 0;
    std::FILE* console = open_memstream(&text, &length);
    const int code = door::RunDropgen(argv, console);
    std::fclose(console);
    std::free(text);
    FUZZ_CHECK(code == 0 || code == 1, "code %d", code);
    FUZZ_CHECK(length < 2048, "%zu bytes of messages", length);
    const std::size_t files = fs.FilePaths().size();
    if (!verdict.ok()) {
        FUZZ_CHECK(code == 1 && files == 1, "refused command line, code %d, %zu files", code,
                   files);
    } else {
        FUZZ_CHECK(static_cast<int>(command.format) >= 0 && static_cast<int>(command.format) <= 3,
                   "format %d", static_cast<int>(command.format));
        FUZZ_CHECK(code == 1 ? files == 1 : files == 2, "code %d with %zu files", code, files);
        if (command.doorRec.segment == 0x1000 && command.doorRec.offset == 0x0020)
            FUZZ_CHECK(code == 0, "sound records refused");
    }
    FUZZ_CHECK(fs.openHandles() == 0, "files left open");
    return 0;
}
