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
  const std::uint64_t deadline = real.nowMs() + 600000;
  // Were the descriptor not watched, this would wait out the ten minutes.
  real.waitUntil(deadline, fds[0]);
  EXPECT_LT(real.nowMs(), deadline);
  // The wait only looks: what woke it is still there for the caller to read.
  char c = 0;
  EXPECT_EQ(read(fds[0], &c, 1), 1);
  EXPECT_EQ(c, 'x');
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
