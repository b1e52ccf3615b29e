// tests/support/fake_clock.h - a clock for the message loop that tests move
// by hand: waiting jumps straight to the deadline, so timers fire without
// sleeping.
#pragma once

#include <cstdint>

// Installs itself as the loop's clock for its lifetime (one at a time). A
// wait without a deadline would never end; it throws FakeClockStuck so the
// test fails instead of hanging.
class FakeClock {
 public:
  explicit FakeClock(std::uint64_t startMs = 1000);
  ~FakeClock();
  FakeClock(const FakeClock&) = delete;
  FakeClock& operator=(const FakeClock&) = delete;

  std::uint64_t now() const;
  void advance(std::uint64_t ms);
  // How many waits the loop has made.
  int waits() const;
};

struct FakeClockStuck {};
