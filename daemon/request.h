// daemon/request.h - the daemon's rules for a request, as a pure function
// that tools which file requests share: whether the daemon would stage a
// request in a slot, and the short path it would give its copy.
#pragma once

#include <cstddef>
#include <string_view>

#include "platform/host/text.h"

// The longest request a slot holds.
inline constexpr std::size_t kMaxRequestLength = 255;

// Why the daemon would refuse request in slot (1 to 9), or nullptr when it
// would stage it; shortPath, when given, receives the short path it would
// form. Runs nothing, changes nothing and shares no buffer with the daemon.
const char* RequestRefusal(std::string_view request, unsigned slot, Text<62>* shortPath);
