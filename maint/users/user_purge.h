// The user purge of /U: empty slots, invalid names and expired users leave USER.DAT; the
// expired ones are listed in MAINTLOG.DAT.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/user_record.h"
#include "maint/run/run_state.h"

namespace pellmere::maint {

void UserPurge(RunState& run);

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

// The log line of a deleted user: the name, then the last call's month, day and years since
// 1900, and the upload, download, upload and download kilobyte counter pairs and counters E
// and R, each a sum of two 16-bit fields.
inline constexpr char kDeletedUserFormat[] = "%s ; %u/%u/%u #%u/%u K%u/%u E%u R%u\n";
inline constexpr std::size_t kDeletedUserNumbers = 9;
// Room for the longest line: the name, nine numbers of ten digits and the rest of the format.
inline constexpr std::size_t kDeletedUserLineSize = user::kUserNameSize + 9 * 10 + 32;

// Writes the bytes snprintf makes of kDeletedUserFormat for `name` (at most kUserNameSize
// bytes) and `numbers` into `out` (kDeletedUserLineSize bytes, no NUL added) and returns
// their count. A purge logs tens of thousands of users, and a format run per line was most
// of its work.
std::size_t FormatDeletedUserLine(char* out, std::string_view name,
                                  const unsigned (&numbers)[kDeletedUserNumbers]);

}  // namespace pellmere::maint
