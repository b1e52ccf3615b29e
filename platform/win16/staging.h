// platform/win16/staging.h - the daemon's look at how far a staging has come.
//
// The answer is the journal's (RealQueryStaging in platform/host/journal.h);
// the daemon asks through the Windows seam, so its tests can answer instead.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/host/journal.h"

StagingState QueryStaging(std::string_view ticket, std::string_view shortDos, std::uint64_t msSinceStaged);
