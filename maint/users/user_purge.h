// SPDX-License-Identifier: MIT
// The user purge of /U: empty slots, invalid names and expired users leave USER.DAT; the
// expired ones are listed in MAINTLOG.DAT.
#pragma once

#include "maint/board/run_state.h"

namespace pellmere::maint {

// Leaves the old USER.DAT and MAINTLOG.DAT on a failure, which it returns with its message.
platform::DosStatus UserPurge(RunState& run);

// Records USER.DAT is read and written in at a time.
inline constexpr std::size_t kUserPurgeChunkRecords = 640;

// False for a name with two spaces in a row, a control or non-ASCII character, or one of
// the characters the board does not allow in names.
bool IsValidUserName(const char* name);

// What the purge does with one 400-byte record, in the order it tests: an empty slot and a
// record whose name is not valid go without a log line, an expired user goes and is
// logged, every other user stays. The dry run asks the same.
enum class UserVerdict { kEmpty, kInvalidName, kExpired, kKept };
UserVerdict JudgeUser(const std::uint8_t* record, const Timestamp& runDate);

}  // namespace pellmere::maint
