// SPDX-License-Identifier: MIT
// Fetching the board's records for one door file out of the memory image.
#include "doorfile/door_record.h"

namespace pellmere::door {

namespace {

// A field of a record: the record's bytes lie one after another from its linear address,
// the same bytes the whole-record reads check.
std::uint64_t Advance(FarAddress base, std::size_t offset) {
    return std::uint64_t{base.Linear()} + offset;
}

// The widest text PCBOARD.SYS takes from each field ("%-25.25s", "%-12.12s").
constexpr std::size_t kPcboardNameLimit = 25;
constexpr std::size_t kPcboardPasswordLimit = 12;

}  // namespace

GatherResult GatherDoorRecords(const platform::MemoryReader& memory, FarAddress doorRec,
                               DoorFormat format, DoorRecords& out) {
    GatherResult result;
    result.part = DoorRecordPart::kDoorRec;
    result.status = memory.Read(doorRec, out.door.data(), out.door.size());
    if (!result.status.ok()) return result;

    result.part = DoorRecordPart::kUserRecord;
    FarAddress user = GetFarAddress(out.door.data() + door_rec::kUserRecord);
    result.status = memory.Read(user, out.user.data(), out.user.size());
    if (!result.status.ok()) return result;

    const bool pcboard = format == DoorFormat::kPcboardSys;
    result.status = memory.ReadText(Advance(user, user::kUserName), out.userName,
                                    pcboard ? kPcboardNameLimit : SIZE_MAX);
    if (!result.status.ok()) return result;
    if (format == DoorFormat::kLongDoorSys) {
        result.status = memory.ReadText(Advance(user, user::kCallingFrom), out.callingFrom);
        if (!result.status.ok()) return result;
    }
    if (format == DoorFormat::kLongDoorSys || pcboard) {
        result.status = memory.ReadText(Advance(user, user::kPassword), out.password,
                                        pcboard ? kPcboardPasswordLimit : SIZE_MAX);
        if (!result.status.ok()) return result;
    }

    if (format == DoorFormat::kChainTxt) {
        result.part = DoorRecordPart::kSystemRecord;
        FarAddress system = GetFarAddress(out.door.data() + door_rec::kSystemRecord);
        result.status = memory.ReadText(Advance(system, system_record::kSysopName), out.sysopName);
        if (!result.status.ok()) return result;
        result.status = memory.ReadText(Advance(system, system_record::kBoardName), out.boardName);
        if (!result.status.ok()) return result;
        result.status =
            memory.ReadText(Advance(system, system_record::kSystemDirectory), out.systemDirectory);
        if (!result.status.ok()) return result;
    }
    return result;
}

}  // namespace pellmere::door
