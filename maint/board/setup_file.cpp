// SPDX-License-Identifier: MIT
// SETUP.DAT loaded at the start of a run and replaced whole at its normal end.
#include "maint/board/setup_file.h"

#include <errno.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>

#include "maint/board/staged_names.h"
#include "platform/file_set.h"
#include "platform/format.h"

namespace pellmere::maint {

namespace {

constexpr const char* kSetupName = "SETUP.DAT";
constexpr const char* kSetupTemp = kSetupTempName;

// Writes the new image, then whatever the old file held beyond its first 16384 bytes,
// into the staged file.
platform::DosStatus WriteNewSetupFile(RunState& run, platform::DosFile& temp) {
    platform::DosStatus status = temp.WriteAll(run.setup.bytes(), SetupRecord::kSize);
    if (!status.ok()) return status;
    status = run.setupFile.Seek(SetupRecord::kSize);
    if (!status.ok()) return status;
    for (;;) {
        std::size_t got = 0;
        status = run.setupFile.Read(run.workBufferA, kWorkBufferSize, got);
        if (!status.ok()) return status;
        if (got == 0) break;
        status = temp.WriteAll(run.workBufferA, got);
        if (!status.ok()) return status;
        if (got < kWorkBufferSize) break;
    }
    return platform::DosStatus::Ok();
}

// The second line of "Unable to open SETUP.DAT": why, and for a missing file where it was
// looked for, since the usual cause is a run started outside the board's home directory.
std::string OpenFailureReason(const platform::DosStatus& opened) {
    std::string reason = opened.Describe();
    std::error_code error;
    const std::string here = std::filesystem::current_path(error).string();
    if (opened.error() == ENOENT && !here.empty())
        reason += " in " + platform::PrintableBytes(here);
    return reason + "\n\r";
}

}  // namespace

platform::DosStatus LoadSetupRecord(RunState& run) {
    std::fill_n(run.setup.bytes(), SetupRecord::kSize, std::uint8_t{0});
    const platform::DosStatus opened =
        platform::DosFile::Open(kSetupName, platform::OpenMode::kReadWrite, run.setupFile);
    if (!opened.ok())
        return opened.SayingAll("Unable to open SETUP.DAT\n\r" + OpenFailureReason(opened));
    std::size_t got = 0;
    const platform::DosStatus status =
        run.setupFile.Read(run.setup.bytes(), SetupRecord::kSize, got);
    if (!status.ok()) return status.Saying("Invalid setup file (SETUP.DAT)\n\r");
    if (got != SetupRecord::kHalfSize && got != SetupRecord::kSize)
        return platform::DosStatus::Stop("Invalid setup file (SETUP.DAT)\n\r");
    return status;
}

// The record is not written in place: a crash halfway through would leave the board a
// setup file that is half old, half new. It is staged as SETUP.$$$ with the old file's
// tail and replaces SETUP.DAT whole (the file a link named SETUP.DAT leads to).
platform::DosStatus SaveSetupRecord(RunState& run) {
    platform::FileSet unit;
    platform::DosFile* temp = nullptr;
    platform::DosStatus status = unit.Stage(kSetupName, kSetupTemp, temp);
    if (status.ok()) status = WriteNewSetupFile(run, *temp);
    if (status.ok()) status = unit.Commit();
    if (!status.ok()) return status.Saying("Error saving setup file (SETUP.DAT)\n\r");
    (void)run.setupFile.Close();
    return status;
}

}  // namespace pellmere::maint
