// SPDX-License-Identifier: MIT
// dropgen's reading of the board's memory with each format's writer: a memory image
// (part 0) and the DOOR_REC address (part 1: offset word, segment word). Control byte 0:
// bits 0-1 the format, bit 2 the -d option; bytes 1-3 a fault of the file system.
#include <cstdio>
#include <cstdlib>

#include "common/bytes.h"
#include "doorfile/command_line.h"
#include "doorfile/writers.h"
#include "tests/fuzz/harness.h"
#include "tests/support/faulty_file_system.h"
#include "tests/support/memory_file_system.h"

using namespace pellmere;
using namespace pellmere::maint;

namespace {

// The same path goes into PELLMERE_MEMORY and into each memory file system, which is how the
// program finds the image.
constexpr const char* kImage = "/board.mem";
// Indexed by the format number. Both DOOR.SYS layouts share a name, so the name alone does not
// tell which one was written.
const char* const kFileNames[] = {"DOOR.SYS", "DOOR.SYS", "PCBOARD.SYS", "CHAIN.TXT"};

struct DropgenRun {
    int code = 0;
    bool faultMet = false;
    std::string console;
    std::string door;  // the door file, "" when none is left
    // Tells an empty door file from a missing one, which the text in door cannot do.
    bool doorLeft = false;
};

// Runs dropgen once on a file system of its own, so a door file left by one run cannot be mistaken
// for the result of the next.
DropgenRun RunOnce(const std::string& image, const std::vector<std::string>& args,
                   const char* fileName, const fuzz::FaultPlan& fault) {
    testing::MemoryFileSystem fs;
    // The image is stored before the fault is planned, so the fault falls on the program's own
    // work and not on this setup.
    fs.PutFile(kImage, image);
    testing::FaultyFileSystem faults(fs);
    fault.PlanOn(faults);
    // Holds pointers into args, which outlives the call. There is no program name in front; the
    // address comes first.
    std::vector<const char*> argv;
    for (const std::string& a : args) argv.push_back(a.c_str());
    char* text = nullptr;
    std::size_t length = 0;
    std::FILE* console = open_memstream(&text, &length);
    DropgenRun run;
    run.code = door::RunDropgen(argv, console);
    // The stream sets text and length for good when it is closed, so they are read after this. The
    // buffer then belongs to the caller and is freed once copied.
    std::fclose(console);
    run.console.assign(text, length);
    std::free(text);
    run.faultMet = faults.faultMet();
    run.doorLeft = fs.HasFile(fileName);
    run.door = fs.FileBytes(fileName);
    FUZZ_CHECK(fs.openHandles() == 0, "files left open");
    return run;
}

// The text writers end lines with a bare LF while the file on disk has CR LF, so "45\n" is
// expected as "45\r\n". PCBOARD.SYS must not pass through here, as a byte of value 10 in its
// binary fields would gain a CR.
std::string WithCrLf(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool named = setenv("PELLMERE_MEMORY", kImage, 1) == 0;
    FUZZ_CHECK(named, "cannot set PELLMERE_MEMORY");
    const fuzz::FuzzInput input(data, size);
    // The mask keeps the number within 0 to 3, which makes both the cast to DoorFormat and the
    // index into kFileNames valid for every input.
    const int formatNumber = input.Control(0) & 0x03;
    const auto format = static_cast<door::DoorFormat>(formatNumber);
    const bool quadruple = (input.Control(0) & 0x04) != 0;
    const std::string& image = input.Part(0);
    std::string address = input.Part(1);
    // Pads a short part with zeros or cuts a long one, so that the two address words can be read
    // from exactly four bytes.
    address.resize(4, '\0');
    const door::FarAddress doorRec =
        door::GetFarAddress(reinterpret_cast<const std::uint8_t*>(address.data()));

    // What the writer makes of the records, straight from the reader.
    std::string expected;
    bool gathered = false;
    {
        // This file system lives until the end of the block and is gone before RunOnce creates its
        // own.
        testing::MemoryFileSystem fs;
        fs.PutFile(kImage, image);
        platform::MemoryReader memory;
        FUZZ_CHECK(memory.OpenFromEnvironment().ok(), "image cannot be opened");
        FUZZ_CHECK(memory.size() == image.size(), "image size %llu",
                   static_cast<unsigned long long>(memory.size()));
        door::DoorRecords records;
        gathered = door::GatherDoorRecords(memory, doorRec, format, records).ok();
        if (gathered) {
            const std::uint16_t minutes =
                door::MinutesValue(records.DoorWord(door::door_rec::kMinutesLeft), quadruple);
            // The system directory counts twice because CHAIN.TXT prints it twice. The weights add
            // up to 7, hence the limit of seven image sizes below.
            const std::size_t texts = records.userName.size() + records.callingFrom.size() +
                                      records.password.size() + records.sysopName.size() +
                                      records.boardName.size() + 2 * records.systemDirectory.size();
            FUZZ_CHECK(texts <= 7 * image.size(), "texts longer than the image");
            switch (format) {
                case door::DoorFormat::kShortDoorSys:
                    expected = WithCrLf(door::ComposeShortDoorSys(records, minutes));
                    break;
                case door::DoorFormat::kLongDoorSys:
                    expected = WithCrLf(door::ComposeLongDoorSys(records, minutes));
                    break;
                // A fixed-size binary record, so it is compared byte for byte with no line-end
                // conversion.
                case door::DoorFormat::kPcboardSys: {
                    const auto record = door::ComposePcboardSys(records, minutes);
                    expected.assign(record.begin(), record.end());
                    FUZZ_CHECK(expected.size() == door::kPcboardSysSize, "PCBOARD.SYS size");
                    break;
                }
                case door::DoorFormat::kChainTxt:
                    expected = WithCrLf(door::ComposeChainTxt(records, minutes));
                    break;
            }
            // Fixed lines and numbers, and each text once or twice.
            FUZZ_CHECK(expected.size() <= 600 + 2 * texts, "%zu-byte door file", expected.size());
        }
    }

    // The whole program on the same image: the file it leaves is what the writer makes.
    char addressText[16];
    // Four digits are printed for each word, so the text takes 9 characters and its terminator.
    std::snprintf(addressText, sizeof addressText, "%04X:%04X", doorRec.segment, doorRec.offset);
    std::vector<std::string> args = {addressText, std::to_string(formatNumber)};
    if (quadruple) args.push_back("-d");
    const char* fileName = kFileNames[formatNumber];
    const DropgenRun clean = RunOnce(image, args, fileName, {});
    // With four hex digits, 9FFF starts with a decimal digit and A000 with a letter. The reader
    // above is given the address directly and may succeed where the command line is refused, so
    // success needs both.
    const bool accepted = doorRec.segment < 0xA000;  // the form check wants a digit first
    FUZZ_CHECK(clean.code == (accepted && gathered ? 0 : 1), "code %d", clean.code);
    if (clean.code == 0) {
        FUZZ_CHECK(clean.doorLeft && clean.door == expected, "door file differs from the writer's");
    } else {
        FUZZ_CHECK(!clean.doorLeft, "refused run left %s", fileName);
    }
    FUZZ_CHECK(clean.console.size() < 2048, "%zu bytes of messages", clean.console.size());

    const fuzz::FaultPlan fault = fuzz::FaultPlan::FromInput(input);
    if (fault.any()) {
        const DropgenRun faulty = RunOnce(image, args, fileName, fault);
        FUZZ_CHECK(faulty.code == 0 || faulty.code == 1, "code %d", faulty.code);
        // A run that reports success must have left the full file, even with a fault planned. A
        // run that returns 1 may leave a partial one, which is not checked.
        if (faulty.code == 0)
            FUZZ_CHECK(faulty.door == expected, "door file written wrong without a report");
        // A planned fault that the run did not reach must make no difference to the exit code.
        if (!faulty.faultMet) FUZZ_CHECK(faulty.code == clean.code, "same run, other code");
    }
    return 0;
}
