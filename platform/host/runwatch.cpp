// platform/host/runwatch.cpp - the waiter's wake-up on run/ folders (see
// runwatch.h): one inotify descriptor, polled with the waiter's period as
// its time-out.
#include "platform/host/runwatch.h"

#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "platform/host/hostlog.h"
#include "platform/host/prefix.h"
#include "platform/host/retry.h"
#include "platform/host/text.h"

namespace {

// A record is made whole by a close after writing, a link (IN_CREATE) or a
// rename into the folder.
constexpr std::uint32_t kEvents = IN_CLOSE_WRITE | IN_CREATE | IN_MOVED_TO;

int gNotify = -1;

// Reads every event waiting; true when one of them is a record made (or
// events were lost, one of which may have been).
bool Drain() {
  bool made = false;
  alignas(inotify_event) char buf[4096];
  for (;;) {
    ssize_t n = RetryInterrupted([&] { return read(gNotify, buf, sizeof buf); });
    if (n < 0 && errno != EAGAIN) LogF("cannot read the run folder's watch: %s", std::strerror(errno));
    if (n <= 0) return made;
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
      if ((ev->mask & (kEvents | IN_Q_OVERFLOW)) != 0) made = true;
      at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
    }
  }
}

}  // namespace

bool RunWatchStart(std::initializer_list<const char*> subs) {
  RunWatchStop();
  gNotify = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (gNotify < 0) return false;
  bool all = true;
  for (const char* sub : subs) {
    HostPath dir;
    // A folder not made yet is made, as every writer of the run folder does.
    if (!RunDir(dir) || !dir.append('/') || !dir.append(sub) || (mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) ||
        inotify_add_watch(gNotify, dir.c_str(), kEvents | IN_ONLYDIR) < 0)
      all = false;
  }
  return all;
}

bool RunWatchWait(unsigned ms) {
  if (gNotify < 0) {
    timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    // A signal ends it early, as it ends a watched wait.
    if (nanosleep(&ts, nullptr) != 0 && errno != EINTR) LogF("cannot sleep: %s", std::strerror(errno));
    return false;
  }
  if (Drain()) return true;
  pollfd fd{gNotify, POLLIN, 0};
  int r = poll(&fd, 1, static_cast<int>(ms));
  if (r < 0 && errno != EINTR) LogF("cannot wait on the run folder's watch: %s", std::strerror(errno));
  return r > 0 && Drain();
}

void RunWatchStop() {
  if (gNotify >= 0 && close(gNotify) != 0) LogF("cannot close the run folder's watch: %s", std::strerror(errno));
  gNotify = -1;
}
