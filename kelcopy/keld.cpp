// kelcopy/keld.cpp - KELD.CMD: starts the daemon keldmn for the prefix,
// in its Windows directory.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>

#include "journal/journal.h"
#include "kelcopy/job.h"
#include "platform/host/hostlog.h"
#include "platform/host/names.h"
#include "platform/host/prefix.h"
#include "platform/host/spawn.h"

namespace kelcopy {

// Waits for each keldmn it starts, so it returns only after that process has ended. The answer is
// the child's own exit code, except that 255 leads to a check for a running daemon, which gives 0
// if one is found.
int Keld() {
  HostPath win, self, daemon;
  if (!WindowsDir(win)) return Fail("no Windows directory in the prefix", "", 0);
  if (chdir(win.c_str()) != 0) return Fail("cannot change to", win.c_str(), errno);
  if (!SelfDir(self)) return Fail("cannot find my own directory", "", errno);
  // A COMSPEC that is already set stands, even an empty one, since getenv then gives a non-null
  // pointer.
  if (!getenv("COMSPEC")) {
    // A copy, because append changes the path in place and self is needed again for the daemon's
    // path.
    HostPath comspec = self;
    if (!comspec.append("/cmd") || setenv("COMSPEC", comspec.c_str(), 1) != 0)
      return Fail("cannot set COMSPEC", "", errno);
  }
  daemon = self;
  if (!daemon.append("/keldmn")) return Fail("path too long:", self.c_str(), 0);
  struct timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (int attempt = 0; attempt < 3; ++attempt) {
    char* argv[] = {const_cast<char*>("keldmn"), nullptr};
    SpawnSpec spec;
    spec.path = daemon.c_str();
    spec.argv = argv;
    spec.outputToLog = true;
    spec.stdinDevNull = true;
    pid_t pid = 0;
    if (SpawnProcess(spec, &pid) != 0) return Fail("cannot start", daemon.c_str(), errno);
    unsigned term = 0, result = 0;
    if (!WaitChild(pid, &term, &result)) return Fail("lost the daemon", daemon.c_str(), errno);
    // A child ended with term 9 gives 1, and a result of 3 gives 3; only 255 with term 0 goes on.
    if (term != 0 || result != 255) return term ? 1 : static_cast<int>(result);
    // "A daemon runs": fine if one does; if it was only closing, start again.
    usleep(200 * 1000);
    if (DaemonRuns(nullptr)) return 0;
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Only whole seconds are compared: from 10.9 to 12.0 counts as 2 and ends the tries.
    if (now.tv_sec - start.tv_sec >= 2) break;
    LogLine("the daemon that answered was closing; starting keldmn again");
  }
  return 1;
}

}  // namespace kelcopy
