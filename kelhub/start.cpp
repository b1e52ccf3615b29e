// kelhub/start.cpp - kelhub start: starts the daemon in the background
// through its start script and waits for it to come up.
#include <unistd.h>

#include <cstdio>

#include "journal/journal.h"
#include "kelhub/kelhub.h"
#include "platform/host/prefix.h"

namespace {

// How long start waits for the daemon to take its lock.
constexpr unsigned kStartWaitMs = 10000;

}  // namespace

int StartCommand() {
  HostPath prefix, win;
  if (!PrefixReady(prefix)) return kNoPrefix;
  if (!MakePrefixPrivate(prefix)) return kFailed;
  if (int rc = SlotFileProblem()) return rc;
  if (!WindowsDir(win)) return kNoPrefix;
  pid_t pid = 0;
  if (DaemonRuns(&pid)) {
    std::printf("daemon: already running (process %d)\n", static_cast<int>(pid));
    return kOk;
  }
  if (!StartDaemonScript(win)) return kFailed;
  for (unsigned waited = 0; waited < kStartWaitMs; waited += 50) {
    if (DaemonRuns(&pid)) {
      std::printf("daemon: running (process %d)\n", static_cast<int>(pid));
      return kOk;
    }
    Nap(50);
  }
  HostPath log;
  LogDir(log);
  return Fail(kFailed, "the daemon did not come up within %u seconds; see %s/kelhub.log", kStartWaitMs / 1000,
              log.c_str());
}
