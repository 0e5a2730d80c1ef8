// The index rebuild of /X (all) and /Z (those whose sources changed).
#pragma once

#include <cstdint>
#include <string_view>

#include "maint/board/run_state.h"

namespace pellmere::maint {

// Directory date (high word, year from 1980) and time of a file; 0 when not found, taken
// from the run's listings. A search that fails for another reason (a directory that cannot
// be listed) ends the run: taking it for a missing file would decide the rebuild on a
// wrong date.
std::uint32_t FileStamp(RunState& run, std::string_view dosName);

// A data file whose directory stamp is later than its index's: the index is out of date.
// A missing data file never is; a missing index is whenever its data file exists.
bool IndexOutOfDate(RunState& run, std::string_view dataName, std::string_view indexName);

// Whether a message area marked with bit 7 has an index or data file written later than
// the setup record's messageStamp (every existing one is, while the stamp is 0).
bool MessageAreasChanged(RunState& run);

// Under /X rebuilds REGISTER.IDX, BBSFILES.IDX and the message headers; under /Z only
// those whose sources are out of date. Each rebuild reports and handles its own errors.
void IndexRebuildOnDemand(RunState& run);

}  // namespace pellmere::maint
