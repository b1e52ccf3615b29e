// tests/clock_test.cpp - the real clock of the message loop and its seam.
#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/host/clock.h"
#include "tests/support/fake_clock.h"

namespace {

TEST(Clock, RealWaitEndsWhenTheWakeDescriptorIsReadable) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(write(fds[1], "x", 1), 1);
  const ClockSeam& real = RealClock();
  std::uint64_t start = real.nowMs();
  // Were the descriptor not watched, this would wait ten minutes.
  real.waitUntil(start + 600000, fds[0]);
  EXPECT_GE(real.nowMs(), start);
  close(fds[0]);
  close(fds[1]);
}

TEST(Clock, RealWaitForAPassedDeadlineReturns) {
  const ClockSeam& real = RealClock();
  std::uint64_t before = real.nowMs();
  real.waitUntil(before > 0 ? before - 1 : 0, -1);
  real.waitUntil(real.nowMs() + 5, -1);  // a short wait ends by itself
  EXPECT_GE(real.nowMs(), before + 5);
}

TEST(Clock, InstalledFakeIsUsedUntilRemoved) {
  {
    FakeClock fake(42);
    EXPECT_EQ(CurrentClock().nowMs(), 42u);
    CurrentClock().waitUntil(100, -1);
    EXPECT_EQ(fake.now(), 100u);
  }
  EXPECT_EQ(&CurrentClock(), &RealClock());
}

}  // namespace
