// platform/host/clock.cpp - the real clock of the message loop, and the seam that
// lets tests put a fake in its place.
#include "platform/host/clock.h"

#include <poll.h>

#include <cerrno>
#include <climits>
#include <ctime>

namespace {

std::uint64_t RealNowMs() {
  timespec ts{};
  if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return 0;  // cannot fail for CLOCK_MONOTONIC
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
}

// One wait: returns at the deadline, when wakeFd becomes readable, or early
// when a signal interrupts it (the caller looks again and waits once more).
void RealWaitUntil(std::uint64_t deadlineMs, int wakeFd) {
  int timeout = -1;
  if (deadlineMs != UINT64_MAX) {
    std::uint64_t now = RealNowMs();
    if (deadlineMs <= now) return;
    std::uint64_t left = deadlineMs - now;
    timeout = left > static_cast<std::uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(left);
  }
  pollfd pfd{};
  pfd.fd = wakeFd;  // a negative descriptor is ignored by poll
  pfd.events = POLLIN;
  // EINTR only means a signal came; its handler has woken the descriptor.
  (void)poll(&pfd, 1, timeout);
}

const ClockSeam kReal = {RealNowMs, RealWaitUntil};
const ClockSeam* gCurrent = &kReal;

}  // namespace

const ClockSeam& RealClock() { return kReal; }

void InstallClock(const ClockSeam* clock) { gCurrent = clock ? clock : &kReal; }

const ClockSeam& CurrentClock() { return *gCurrent; }
