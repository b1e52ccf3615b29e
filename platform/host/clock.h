// platform/host/clock.h - the clock seam of the message loop.
//
// Timers and WaitMessage ask this clock for the time and wait through it, so
// tests drive timers without sleeping.
#pragma once

#include <cstdint>

struct ClockSeam {
  // Milliseconds on a monotonic clock.
  std::uint64_t (*nowMs)();
  // Waits until the deadline (UINT64_MAX: none) or until wakeFd becomes
  // readable (-1: none), whichever comes first. A fake advances its time to
  // the deadline and answers at once.
  void (*waitUntil)(std::uint64_t deadlineMs, int wakeFd);
};

const ClockSeam& RealClock();
// nullptr restores the real clock.
void InstallClock(const ClockSeam* clock);
const ClockSeam& CurrentClock();
