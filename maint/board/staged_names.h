// SPDX-License-Identifier: MIT
// The temporary names the passes stage their new files under, in one place: the passes
// take them from here, and recovery sweeps exactly these for files a power cut left with no
// journal naming them.
#pragma once

namespace pellmere::maint {

// In the board's home.
inline constexpr char kUserTempName[] = "USER.$$$";          // USER.DAT (/U, and /M's pointers)
inline constexpr char kLogBlockTempName[] = "MAINTLOG.A$$";  // the block /U appends to the log
inline constexpr char kRegistrationTempName[] = "REGISTER.$$$";
inline constexpr char kRegistrationIndexTempName[] = "REGISTER.I$$";
inline constexpr char kArchiveTempName[] = "APPROVED.A$$";  // the lines /A archives
inline constexpr char kFileListTempName[] = "BBSFILES.$$$";
inline constexpr char kFileIndexTempName[] = "BBSFILES.I$$";
inline constexpr char kSetupTempName[] = "SETUP.$$$";

inline constexpr const char* kHomeTempNames[] = {
    kUserTempName,    kLogBlockTempName, kRegistrationTempName, kRegistrationIndexTempName,
    kArchiveTempName, kFileListTempName, kFileIndexTempName,    kSetupTempName,
};

// A message area's, beside its index and data file under the message path.
inline constexpr char kAreaIndexTempExtension[] = "I$$";
inline constexpr char kAreaDataTempExtension[] = "D$$";
inline constexpr const char* kAreaTempExtensions[] = {kAreaIndexTempExtension,
                                                      kAreaDataTempExtension};

}  // namespace pellmere::maint
