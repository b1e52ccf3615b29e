// daemon/shell.h - the pieces of the daemon shell that its settings pass
// through, open to the tests.
#pragma once

#include <cstdint>

#include "platform/win16/win16.h"

// The number of a "Pause" or "DmnTimeout" text: leading blanks and tabs
// skipped, an optional sign, then decimal digits up to the first other
// character; a text without digits gives 0. Values beyond the signed 16-bit
// range are held at -32768 and 32767.
std::int16_t SettingNumber(const char* text);

// The polling timer's period in milliseconds for a "Pause" number:
// pause x 1000 + 100 in 16-bit arithmetic (0 gives 100, 65 gives 65100,
// 66 gives 564).
UINT TimerPeriod(std::int16_t pause);
