// The index rebuild of /X (all) and /Z (those whose sources changed).
#pragma once

#include <cstdint>
#include <string_view>

#include "maint/run/run_state.h"

namespace pellmere::maint {

// Directory date (high word, year from 1980) and time of a file; 0 when not found.
std::uint32_t FileStamp(std::string_view dosName);

void IndexRebuildOnDemand(RunState& run);

}  // namespace pellmere::maint
