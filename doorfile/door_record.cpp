// SPDX-License-Identifier: MIT
// Fetching the board's records for one door file out of the memory image, and dropgen's
// words for an image that does not hold them.
#include "doorfile/door_record.h"

#include <errno.h>

#include <string>

#include "platform/format.h"

namespace pellmere::door {

namespace {

using platform::DosStatus;

// A field of a record: the record's bytes lie one after another from its linear address,
// the same bytes the whole-record reads check.
std::uint64_t Advance(FarAddress base, std::size_t offset) {
    return std::uint64_t{base.Linear()} + offset;
}

// The widest text PCBOARD.SYS takes from each field ("%-25.25s", "%-12.12s").
constexpr std::size_t kPcboardNameLimit = 25;
constexpr std::size_t kPcboardPasswordLimit = 12;

// The one line dropgen prints for a failure of the memory image, `record` being what was
// read ("the user record"): no image named, a record outside it, or the reason it cannot
// be read. The line has never been longer than 511 bytes (a longer image path is cut
// there), and stays so.
DosStatus InDropgensWords(const DosStatus& failure, const char* record) {
    std::string line;
    if (failure.error() == platform::kRunStopped) {
        line = "\nError - PELLMERE_MEMORY does not name the board's memory image!\n";
    } else if (failure.error() == EFAULT) {
        line = platform::Format("\nError - %s lies outside the memory image %s!\n", record,
                                platform::PrintableBytes(failure.name()).c_str());
    } else {
        line = platform::Format("\nError - unable to read the memory image %s!\n",
                                failure.Describe().c_str());
    }
    constexpr std::size_t kLongestLine = 511;
    if (line.size() > kLongestLine) line.resize(kLongestLine);
    return failure.SayingAll(line);
}

constexpr const char* kDoorRec = "the DOOR_REC";
constexpr const char* kUserRecord = "the user record";
constexpr const char* kSystemRecord = "the system record";

// The text at `offset` in the record at `base`, up to its terminator or `limit`; a failure
// names `record`.
DosStatus ReadField(const platform::MemoryReader& memory, FarAddress base, std::size_t offset,
                    const char* record, std::string& out, std::size_t limit = SIZE_MAX) {
    const DosStatus s = memory.ReadText(Advance(base, offset), out, limit);
    return s.ok() ? s : InDropgensWords(s, record);
}

}  // namespace

DosStatus OpenBoardMemory(platform::MemoryReader& memory) {
    const DosStatus s = memory.OpenFromEnvironment();
    return s.ok() ? s : InDropgensWords(s, kDoorRec);
}

DosStatus GatherDoorRecords(const platform::MemoryReader& memory, FarAddress doorRec,
                            DoorFormat format, DoorRecords& out) {
    if (DosStatus s = memory.Read(doorRec, out.door.data(), out.door.size()); !s.ok())
        return InDropgensWords(s, kDoorRec);

    const FarAddress user = GetFarAddress(out.door.data() + door_rec::kUserRecord);
    if (DosStatus s = memory.Read(user, out.user.data(), out.user.size()); !s.ok())
        return InDropgensWords(s, kUserRecord);
    const bool pcboard = format == DoorFormat::kPcboardSys;
    if (DosStatus s = ReadField(memory, user, user::kUserName, kUserRecord, out.userName,
                                pcboard ? kPcboardNameLimit : SIZE_MAX);
        !s.ok())
        return s;
    if (format == DoorFormat::kLongDoorSys) {
        if (DosStatus s = ReadField(memory, user, user::kCallingFrom, kUserRecord, out.callingFrom);
            !s.ok())
            return s;
    }
    if (format == DoorFormat::kLongDoorSys || pcboard) {
        if (DosStatus s = ReadField(memory, user, user::kPassword, kUserRecord, out.password,
                                    pcboard ? kPcboardPasswordLimit : SIZE_MAX);
            !s.ok())
            return s;
    }

    if (format == DoorFormat::kChainTxt) {
        const FarAddress system = GetFarAddress(out.door.data() + door_rec::kSystemRecord);
        if (DosStatus s =
                ReadField(memory, system, system_record::kSysopName, kSystemRecord, out.sysopName);
            !s.ok())
            return s;
        if (DosStatus s =
                ReadField(memory, system, system_record::kBoardName, kSystemRecord, out.boardName);
            !s.ok())
            return s;
        if (DosStatus s = ReadField(memory, system, system_record::kSystemDirectory, kSystemRecord,
                                    out.systemDirectory);
            !s.ok())
            return s;
    }
    return DosStatus::Ok();
}

}  // namespace pellmere::door
