// The decision which derived files a run rebuilds, from the dates and times the directory
// holds for the data files, their indexes and the message areas.
#include "maint/run/index_rebuild.h"

#include <cstdio>
#include <string>

#include "common/dates.h"
#include "maint/filelist/file_list_pass.h"
#include "maint/messages/message_passes.h"
#include "maint/registration/registration_pass.h"
#include "platform/dirsearch.h"

namespace pellmere::maint {

namespace {

constexpr std::uint8_t kRecountedArea = 0x80;

// A directory stamp with its date rebased to the year-1900 base of messageStamp. The
// time word already has the layout of a PackedTime.
std::uint32_t RebasedStamp(std::uint32_t stamp) {
    if (stamp == 0) return 0;
    const auto date = static_cast<std::uint16_t>(stamp >> 16);
    return (static_cast<std::uint32_t>(DirectoryDateToPacked(date)) << 16) | (stamp & 0xFFFF);
}

std::string AreaFile(const SetupRecord& setup, unsigned area, const char* extension) {
    char name[SetupRecord::kMessagePathSize + 16];
    std::snprintf(name, sizeof name, "%sMSG%u.%s", setup.messagePath().c_str(), area, extension);
    return name;
}

}  // namespace

std::uint32_t FileStamp(RunState& run, std::string_view dosName) {
    platform::FoundFile found;
    bool exists = false;
    const platform::DosStatus status = run.directories.FindFirst(dosName, found, exists);
    if (!status.ok()) {
        FatalExitf(run, "Unable to search for %.*s (%s)\n\r", static_cast<int>(dosName.size()),
                   dosName.data(), status.Describe().c_str());
    }
    if (!exists) return 0;
    return (static_cast<std::uint32_t>(found.dosDate) << 16) | found.dosTime;
}

bool IndexOutOfDate(RunState& run, std::string_view dataName, std::string_view indexName) {
    return FileStamp(run, dataName) > FileStamp(run, indexName);
}

bool MessageAreasChanged(RunState& run) {
    const SetupRecord& setup = run.setup;
    const std::uint32_t lastMaintained = setup.messageStamp().AsDword();
    for (unsigned area = 0; area < SetupRecord::kAreas; ++area) {
        if ((setup.messageAreaFlags(area) & kRecountedArea) == 0) continue;
        if (RebasedStamp(FileStamp(run, AreaFile(setup, area, "IDX"))) > lastMaintained ||
            RebasedStamp(FileStamp(run, AreaFile(setup, area, "DAT"))) > lastMaintained) {
            return true;
        }
    }
    return false;
}

void IndexRebuildOnDemand(RunState& run) {
    const bool force = run.options.forceIndexRebuild;
    if (force || IndexOutOfDate(run, "REGISTER.DAT", "REGISTER.IDX")) RegistrationPass(run, false);
    if (force || IndexOutOfDate(run, "BBSFILES.DAT", "BBSFILES.IDX")) FileListPass(run, false);
    if (force || MessageAreasChanged(run)) MessageRecount(run);
}

}  // namespace pellmere::maint
