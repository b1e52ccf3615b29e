// kelhub/stop.cpp - kelhub stop: names the requests in flight, waits for
// them (unless --now) and closes the daemon.
#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <ctime>
#include <string_view>

#include "journal/journal.h"
#include "kelhub/kelhub.h"
#include "kelhub/wine.h"
#include "platform/host/prefixnames.h"

namespace {

bool AnySlotBusy() {
  for (int n = 1; n <= 9; ++n) {
    Text<255> v;
    SlotValue(n, v);
    if (!v.empty()) return true;
  }
  return false;
}

// How long a write-back the daemon issued may show no helper at work before
// stop stops waiting for it (its note may be left over from a crash).
constexpr time_t kWriteBackStartSeconds = 30;

// Whether f is the note of a write-back the daemon issued (run/copies/
// SHORT.wb) that has not ended yet.
bool PendingWriteBack(const HostPath& f) {
  struct stat st;
  std::string_view name = f.view();
  return name.size() > 3 && name.substr(name.size() - 3) == ".wb" && stat(f.c_str(), &st) == 0 &&
         time(nullptr) - st.st_mtime < kWriteBackStartSeconds;
}

bool WriteBackPending() {
  bool pending = false;
  EachRunFile(kRunCopies, [&](const HostPath& f) { pending = pending || PendingWriteBack(f); });
  return pending;
}

}  // namespace

int StopCommand(bool now) {
  HostPath prefix;
  if (!PrefixReady(prefix)) return kNoPrefix;
  pid_t pid = 0;
  if (!DaemonRuns(&pid)) {
    ListInFlight("not served (no daemon): ");
    std::printf("no daemon is running\n");
    EndWineServerOfStoppedDaemon();
    return kOk;
  }
  if (!now && ListInFlight("in flight: ") > 0) {
    std::printf("waiting for the requests in flight (kelhub stop --now does not wait)\n");
    std::fflush(stdout);
    while (DaemonRuns(&pid) && (AnySlotBusy() || WriteBackPending() || CopyHelperAtWork())) Nap(50);
    if (!DaemonRuns(&pid)) {
      // Not asked to close by this stop: it was killed, or ended by itself.
      if (ListInFlight("left in flight: ") > 0) {
        HostPath log;
        LogDir(log);
        return Fail(kFailed,
                    "the daemon ended before the requests in flight were done (killed, or it failed; see "
                    "%s/kelhub.log); kelhub start brings up a daemon that takes them over",
                    log.c_str());
      }
      std::printf("the daemon ended by itself once the requests were done\n");
      return kOk;
    }
  } else if (now) {
    ListInFlight("left in flight: ");
  }
  if (pid <= 0 || kill(pid, SIGINT) != 0) return Fail(kFailed, "cannot signal the daemon");
  for (int i = 0; i < 200; ++i) {
    Nap(50);
    if (!DaemonRuns(&pid)) {
      std::printf("daemon closed\n");
      return kOk;
    }
  }
  return Fail(kFailed, "the daemon did not close within 10 seconds");
}
