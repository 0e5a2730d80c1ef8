// SPDX-License-Identifier: MIT
// The decision which derived files a run rebuilds, from the dates and times the directory
// holds for the data files, their indexes and the message areas.
#include "maint/run/index_rebuild.h"

#include <cstdio>
#include <string>

#include "common/dates.h"
#include "maint/filelist/file_list_pass.h"
#include "maint/messages/message_files.h"
#include "maint/messages/message_passes.h"
#include "maint/registration/registration_pass.h"
#include "platform/dirsearch.h"
#include "platform/format.h"

namespace pellmere::maint {

namespace {

// A directory stamp with its date rebased to the year-1900 base of messageStamp. The
// time word already has the layout of a PackedTime.
std::uint32_t RebasedStamp(std::uint32_t stamp) {
    if (stamp == 0) return 0;
    const auto date = static_cast<std::uint16_t>(stamp >> 16);
    return (static_cast<std::uint32_t>(DirectoryDateToPacked(date)) << 16) | (stamp & 0xFFFF);
}

}  // namespace

platform::DosStatus FileStamp(RunState& run, std::string_view dosName, std::uint32_t& stamp,
                              std::string& searched) {
    stamp = 0;
    searched = dosName;
    platform::FoundFile found;
    bool exists = false;
    if (auto status = run.directories.FindFirst(dosName, found, exists); !status.ok())
        return status;
    if (exists) stamp = (static_cast<std::uint32_t>(found.dosDate) << 16) | found.dosTime;
    return platform::DosStatus::Ok();
}

platform::DosStatus IndexOutOfDate(RunState& run, std::string_view dataName,
                                   std::string_view indexName, bool& outOfDate,
                                   std::string& searched) {
    std::uint32_t data = 0, index = 0;
    platform::DosStatus status = FileStamp(run, dataName, data, searched);
    if (status.ok()) status = FileStamp(run, indexName, index, searched);
    outOfDate = data > index;
    return status;
}

platform::DosStatus MessageAreasChanged(RunState& run, bool& changed, std::string& searched) {
    changed = false;
    const SetupRecord& setup = run.setup;
    const std::uint32_t lastMaintained = setup.messageStamp().AsDword();
    for (unsigned area = 0; area < SetupRecord::kAreas && !changed; ++area) {
        if ((setup.messageAreaFlags(area) & SetupRecord::kRecountFlag) == 0) continue;
        for (const char* extension : {"IDX", "DAT"}) {
            std::uint32_t stamp = 0;
            if (auto status = FileStamp(run, AreaFileName(setup, area, extension), stamp, searched);
                !status.ok())
                return status;
            if (RebasedStamp(stamp) > lastMaintained) changed = true;
        }
    }
    return platform::DosStatus::Ok();
}

platform::DosStatus IndexRebuildOnDemand(RunState& run) {
    // A search that fails for another reason than absence ends the run: taking it for a
    // missing file would decide the rebuild on a wrong date.
    std::string searched;
    const auto searchFailed = [&searched](const platform::DosStatus& status) {
        return status.SayingAll(platform::Format("Unable to search for %s (%s)\n\r",
                                                 searched.c_str(), status.Describe().c_str()));
    };
    const bool force = run.options.forceIndexRebuild;
    bool needed = force;
    platform::DosStatus status;
    if (!force) status = IndexOutOfDate(run, "REGISTER.DAT", "REGISTER.IDX", needed, searched);
    if (!status.ok()) return searchFailed(status);
    if (needed) status = RegistrationPass(run, false);
    if (!status.ok()) return status;
    needed = force;
    if (!force) status = IndexOutOfDate(run, "BBSFILES.DAT", "BBSFILES.IDX", needed, searched);
    if (!status.ok()) return searchFailed(status);
    if (needed) status = FileListPass(run, false);
    if (!status.ok()) return status;
    needed = force;
    if (!force) status = MessageAreasChanged(run, needed, searched);
    if (!status.ok()) return searchFailed(status);
    return needed ? MessageRecount(run) : status;
}

}  // namespace pellmere::maint
