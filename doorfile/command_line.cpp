// SPDX-License-Identifier: MIT
// dropgen's run: the checks of its command line in the board's order, the board's records
// fetched from the memory image, and the one door file written.
#include "doorfile/command_line.h"

#include <cstdio>
#include <cstring>

#include "doorfile/door_file.h"
#include "doorfile/writers.h"
#include "platform/dos_names.h"
#include "platform/files.h"
#include "platform/format.h"
#include "platform/status.h"
#include "platform/streams.h"

namespace pellmere::door {

namespace {

using platform::DosStatus;

constexpr const char* kBanner = "\nDROPGEN  Version 1.2 - 01/17/91\n";
constexpr const char* kUsage =
    "\nUsage is: DROPGEN xxxx:yyyy ## [-d]\n\n"
    "Where xxxx:yyyy is the address of the DOOR_REC, as supplied by Pellmere\n"
    "  and        ## is the number of the desired output format\n\n"
    "0 = DOOR.SYS (for programs compatible with GAP BBSes)\n"
    "1 = DOOR.SYS (for programs following the DOORWAY format)\n"
    "2 = PCBOARD.SYS (for programs compatible with PCBoard BBSes)\n"
    "3 = CHAIN.TXT (for WWIV compatible programs)\n\n"
    "and -d increases time allowed by a factor of 4 for DOORWAY\n";
constexpr const char* kInvalidAddress = "\nError - invalid DOOR_REC address!\n";
constexpr const char* kInvalidFormat = "\nError - invalid output format selected!\n";

using Writer = DosStatus (*)(platform::StreamWriter&, const DoorRecords&, std::uint16_t);

struct FormatRow {
    const char* fileName;
    const char* tempName;  // the name it is written under before it takes its own
    bool textMode;
    Writer writer;
};

// Indexed by the format number.
constexpr FormatRow kFormats[] = {
    {"DOOR.SYS", "DOOR.$$$", true, WriteShortDoorSys},
    {"DOOR.SYS", "DOOR.$$$", true, WriteLongDoorSys},
    {"PCBOARD.SYS", "PCBOARD.$$$", false, WritePcboardSys},
    {"CHAIN.TXT", "CHAIN.$$$", true, WriteChainTxt},
};

// A line is its text and one more line feed.
void PrintLine(std::FILE* console, const char* text) {
    std::fputs(text, console);
    std::fputc('\n', console);
}

// The one place dropgen tells a failure: its message, then one more line feed, on
// `console`. Returns the exit code of a refused run, 1.
int ReportFailure(std::FILE* console, const DosStatus& failure) {
    PrintLine(console, failure.message().c_str());
    return 1;
}

// Everything after the banner: the checks, the records, the file. Nothing is created
// before every record the format reads has been fetched, so a bad address or a short image
// is refused with no file left behind.
DosStatus WriteAskedDoorFile(std::span<const char* const> args) {
    DoorCommand command;
    if (auto s = ParseCommandLine(args, command); !s.ok()) return s;
    const FormatRow& row = kFormats[static_cast<int>(command.format)];
    platform::MemoryReader memory;
    if (auto s = OpenBoardMemory(memory); !s.ok()) return s;
    DoorRecords records;
    if (auto s = GatherDoorRecords(memory, command.doorRec, command.format, records); !s.ok())
        return s;

    // Door files carry the caller's password: the file is only its owner's from the moment
    // it exists, and the door sees it only once it is whole.
    const std::uint16_t minutes =
        MinutesValue(records.DoorWord(door_rec::kMinutesLeft), command.quadrupleTime);
    return WriteDoorFile(
        row.fileName, row.tempName, row.textMode,
        [&](platform::StreamWriter& writer) { return row.writer(writer, records, minutes); });
}

}  // namespace

DosStatus ParseCommandLine(std::span<const char* const> args, DoorCommand& out) {
    // The form first: a segment from A000 up is refused here by its first character.
    if (args.size() < 2 || args.size() > 3) return DosStatus::Stop(kUsage);
    const char* address = args[0];
    if (std::strlen(address) != 9 || address[4] != ':') return DosStatus::Stop(kUsage);
    if (address[0] < '0' || address[0] > '9') return DosStatus::Stop(kUsage);
    if (std::strlen(args[1]) > 1) return DosStatus::Stop(kUsage);
    if (args.size() == 3) {
        // Only the second character counts: -d, /D and xd all ask for four times the time.
        const char* option = args[2];
        if (option[0] == '\0' || platform::AsciiUpper(option[1]) != 'D') {
            return DosStatus::Stop(kUsage);
        }
    }

    // Read as standard input reads "%x:%x"; the board's words are 16 bits, so only the
    // low 16 bits of each number are kept. Characters after the offset's digits are ignored.
    unsigned segment = 0;
    unsigned offset = 0;
    if (std::sscanf(address, "%x:%x", &segment, &offset) != 2) {
        return DosStatus::Stop(kInvalidAddress);
    }

    int format = -1;
    if (std::sscanf(args[1], "%d", &format) != 1 || format < 0 || format > 3) {
        return DosStatus::Stop(kInvalidFormat);
    }

    out.doorRec =
        FarAddress{static_cast<std::uint16_t>(segment), static_cast<std::uint16_t>(offset)};
    out.format = static_cast<DoorFormat>(format);
    out.quadrupleTime = args.size() == 3;
    return DosStatus::Ok();
}

std::uint16_t MinutesValue(std::uint16_t minutesLeft, bool quadrupleTime) {
    return quadrupleTime ? static_cast<std::uint16_t>(minutesLeft * 4u) : minutesLeft;
}

int RefuseWithoutOwnerRights(std::FILE* console, unsigned user, const DosStatus& why) {
    PrintLine(console, kBanner);
    // The reason on a line of its own, below the message.
    return ReportFailure(
        console, why.SayingAll(platform::Format(
                     "\nError - unable to take the rights of the directory's owner (uid %u)!\n%s\n",
                     user, why.Describe().c_str())));
}

int RunDropgen(std::span<const char* const> args, std::FILE* console) {
    PrintLine(console, kBanner);
    const DosStatus s = WriteAskedDoorFile(args);
    return s.ok() ? 0 : ReportFailure(console, s);
}

}  // namespace pellmere::door
