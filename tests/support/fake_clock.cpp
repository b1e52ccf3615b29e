// tests/support/fake_clock.cpp - the hand-moved clock of the message loop.
#include "tests/support/fake_clock.h"

#include "platform/host/clock.h"

namespace {

// Keeps the loop's time in two globals that the seam's plain functions can reach; each FakeClock
// resets them. Waiting moves gNow forward to the deadline instead of sleeping.
std::uint64_t gNow = 0;
int gWaits = 0;

std::uint64_t FakeNow() { return gNow; }

void FakeWaitUntil(std::uint64_t deadlineMs, int /*wakeFd*/) {
  ++gWaits;
  if (deadlineMs == UINT64_MAX) throw FakeClockStuck{};
  // A deadline already past leaves the time alone, so a wait never turns it back.
  if (deadlineMs > gNow) gNow = deadlineMs;
}

const ClockSeam kFake = {FakeNow, FakeWaitUntil};

}  // namespace

FakeClock::FakeClock(std::uint64_t startMs) {
  gNow = startMs;
  gWaits = 0;
  InstallClock(&kFake);
}

FakeClock::~FakeClock() { InstallClock(nullptr); }

std::uint64_t FakeClock::now() const { return gNow; }

void FakeClock::advance(std::uint64_t ms) { gNow += ms; }

int FakeClock::waits() const { return gWaits; }
