// SPDX-License-Identifier: MIT
// The check of SETUP.DAT, the paths it gives, and what an interrupted run left behind.
#include <errno.h>

#include <algorithm>
#include <string>
#include <vector>

#include "maint/check/check_state.h"
#include "platform/dirsearch.h"
#include "platform/dos_names.h"
#include "platform/files.h"
#include "platform/vfs.h"

namespace pellmere::maint::checker {

// --- SETUP.DAT ---------------------------------------------------------------------------

// Without its setup file no run can work on the board, and the check has nothing to go by.
DosStatus CheckSetupFile(Check& c) {
    DosFile file;
    bool present = false;
    if (auto s = OpenBoardFile(c, "SETUP.DAT", file, present, "every run"); !s.ok()) return s;
    if (!present) {
        return DosStatus::Failure(ENOENT, "SETUP.DAT")
            .SayingAll(
                "Unable to open SETUP.DAT\n\rThere is no setup file here: the current "
                "directory is not a board's home directory\n\r");
    }
    std::uint64_t size = 0;
    if (auto s = SizeOf(file, size); !s.ok()) return s;
    std::size_t got = 0;
    if (const DosStatus s = file.Read(c.setup.bytes(), SetupRecord::kSize, got); !s.ok())
        return ReadFailure(s);
    if (size != SetupRecord::kHalfSize && size != SetupRecord::kSize) {
        c.Add(Kind::kSize, "SETUP.DAT", WholeFile(),
              Format("%llu bytes; a setup file has 8192 or 16384",
                     static_cast<unsigned long long>(size)),
              Restore("SETUP.DAT"));
    }
    return DosStatus::Ok();
}

namespace {

// A name that leads nowhere the board may go, rather than a failure to look.
bool IsNameFailure(int error) {
    return error == ENOENT || error == ENOTDIR || error == platform::kDriveNotMapped ||
           error == platform::kOutsideBoard || error == platform::kLinkOutsideBoard;
}

// The host directory a DOS path leads to in `host`; empty when it leads to none (nothing
// there, a file, an unmapped drive, a place outside the board), with the reason in `why`.
// A look-up that fails is an error, never taken for absence.
DosStatus DirectoryOf(const std::string& dosPath, std::string& host, std::string* why = nullptr) {
    host.clear();
    bool exists = false;
    if (const DosStatus s = platform::DirectoryListing::ResolveDirectory(dosPath, host, exists);
        !s.ok()) {
        host.clear();
        if (!IsNameFailure(s.error())) return ReadFailure(s);
        if (why != nullptr) *why = s.Describe();
        return DosStatus::Ok();
    }
    if (!exists) {
        host.clear();
        // The search takes an unmapped drive or a place outside the board for nothing
        // there; the name's own resolution says which, for the sysop to mend.
        platform::HostPath resolved;
        if (const DosStatus s = platform::ResolveDosName(dosPath, resolved);
            !s.ok() && why != nullptr)
            *why = s.Describe();
        return DosStatus::Ok();
    }
    platform::RawStat st;
    if (int error = platform::CurrentFileSystem().Stat(host, st))
        return ReadFailure(DosStatus::Failure(error, dosPath));
    if (!st.exists || !st.isDirectory) host.clear();
    return DosStatus::Ok();
}

// A path is put in front of a file name as it is, so it must end in a separator and name
// a directory that exists.
DosStatus CheckDirectoryPath(Check& c, std::size_t offset, const std::string& what,
                             const std::string& path) {
    if (path.empty()) return DosStatus::Ok();  // the home directory
    const char last = path.back();
    if (last != '\\' && last != '/' && last != ':') {
        c.Add(Kind::kPath, "SETUP.DAT", SetupFieldAt(offset),
              Format("%s \"%s\" does not end in a backslash", what.c_str(), path.c_str()));
        return DosStatus::Ok();
    }
    std::string host, why;
    if (auto s = DirectoryOf(path, host, &why); !s.ok()) return s;
    if (host.empty()) {
        c.Add(Kind::kPath, "SETUP.DAT", SetupFieldAt(offset),
              Format("%s \"%s\" does not lead to a directory%s%s", what.c_str(), path.c_str(),
                     why.empty() ? "" : " (", why.empty() ? "" : (why + ")").c_str()));
    }
    return DosStatus::Ok();
}

}  // namespace

DosStatus CheckPaths(Check& c) {
    if (auto s = CheckDirectoryPath(c, SetupRecord::kMessagePath, "the message path",
                                    c.setup.messagePath());
        !s.ok())
        return s;
    for (unsigned area = 0; area < SetupRecord::kAreas; ++area) {
        if (auto s = CheckDirectoryPath(
                c, SetupRecord::kFileAreaPaths + SetupRecord::kFileAreaPathSize * area,
                Format("the download path of file area %u", area), c.setup.fileAreaPath(area));
            !s.ok())
            return s;
    }
    return DosStatus::Ok();
}

// --- What an interrupted run leaves behind -------------------------------------------------

namespace {

bool EndsInDollars(const std::string& name) {
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos) return false;
    const std::string extension = name.substr(dot + 1);
    return extension.size() >= 2 && extension.compare(extension.size() - 2, 2, "$$") == 0;
}

// A killed run leaves its journal (SWABDECK.JNL once it committed, SWABDECK.J$$ while it
// was writing it) and the temporary files of its unit; recovery sorts out both.
DosStatus ScanForLeftovers(Check& c, const std::string& dosPrefix, const std::string& hostDirectory,
                           bool home) {
    std::vector<std::string> names;
    if (int error = platform::CurrentFileSystem().ListDirectory(hostDirectory, names))
        return ReadFailure(DosStatus::Failure(error, dosPrefix.empty() ? "." : dosPrefix));
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        if (home && platform::SameIgnoringCase(name, "SWABDECK.JNL")) {
            c.result.pendingJournal = true;
            c.Add(Kind::kJournal, dosPrefix + name, WholeFile(),
                  "the journal of an interrupted run; its unit of files is half in place until "
                  "recovery finishes or undoes it");
        } else if (home && platform::SameIgnoringCase(name, "SWABDECK.J$$")) {
            c.result.pendingJournal = true;
            c.Add(Kind::kJournal, dosPrefix + name, WholeFile(),
                  "the half-written journal of a run that was interrupted while it committed; "
                  "recovery rolls it back");
        } else if (EndsInDollars(name)) {
            c.Add(Kind::kTemporary, dosPrefix + name, WholeFile(),
                  "a temporary file left behind by an interrupted run");
        }
    }
    return DosStatus::Ok();
}

}  // namespace

DosStatus CheckLeftovers(Check& c) {
    if (auto s = ScanForLeftovers(c, "", ".", true); !s.ok()) return s;
    const std::string messagePath = c.setup.messagePath();
    if (messagePath.empty()) return DosStatus::Ok();
    std::string host, here, there;
    if (auto s = DirectoryOf(messagePath, host); !s.ok() || host.empty()) return s;
    // The message path may lead back home, whose leftovers are already listed.
    if (int error = platform::CurrentFileSystem().RealPath(".", here))
        return ReadFailure(DosStatus::Failure(error, "."));
    if (int error = platform::CurrentFileSystem().RealPath(host, there))
        return ReadFailure(DosStatus::Failure(error, messagePath));
    if (here != there) return ScanForLeftovers(c, messagePath, host, false);
    return DosStatus::Ok();
}

}  // namespace pellmere::maint::checker
