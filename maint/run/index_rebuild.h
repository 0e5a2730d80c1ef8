// SPDX-License-Identifier: MIT
// The index rebuild of /X (all) and /Z (those whose sources changed).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "maint/board/run_state.h"
#include "platform/status.h"

namespace pellmere::maint {

// Directory date (high word, year from 1980) and time of a file into `stamp`; 0 when not
// found, taken from the run's listings. A search that fails for another reason (a
// directory that cannot be listed) is a failure, never absence; `searched` then names the
// file that was searched for (the status names what failed, perhaps its directory).
[[nodiscard]] platform::DosStatus FileStamp(RunState& run, std::string_view dosName,
                                            std::uint32_t& stamp, std::string& searched);

// A data file whose directory stamp is later than its index's: the index is out of date.
// A missing data file never is; a missing index is whenever its data file exists.
[[nodiscard]] platform::DosStatus IndexOutOfDate(RunState& run, std::string_view dataName,
                                                 std::string_view indexName, bool& outOfDate,
                                                 std::string& searched);

// Whether a message area marked with the recount flag has an index or data file written
// later than the setup record's messageStamp (every existing one is, while the stamp is 0).
[[nodiscard]] platform::DosStatus MessageAreasChanged(RunState& run, bool& changed,
                                                      std::string& searched);

// Under /X rebuilds REGISTER.IDX, BBSFILES.IDX and the message headers; under /Z only
// those whose sources are out of date. Returns the first failure of a search or a rebuild;
// the rebuilds done before it stand.
platform::DosStatus IndexRebuildOnDemand(RunState& run);

}  // namespace pellmere::maint
