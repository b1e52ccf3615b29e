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

namespace {

// Puts dir (the folder of the scripts) first on PATH unless it is first
// already, as OS/2's configuration puts its own folder first: the command
// processor looks for KELHUB.CMD along PATH before its own folder, and
// another folder on PATH may hold a program whose name is the script's
// without its suffix (the installed kelhub for KELHUB.CMD). A PATH too long
// to take one more folder stays as it is, and the log says so.
bool PutFirstOnPath(const HostPath& dir) {
  const char* path = getenv("PATH");
  std::string_view old = path ? path : "";
  std::string_view first = old.substr(0, old.find(':'));
  if (first == dir.view()) return true;
  static Text<32768> joined;
  if (!joined.assign(dir.view()) || (!old.empty() && (!joined.append(":") || !joined.append(old)))) {
    LogLine("PATH is too long to put the programs' folder first; it stays as it is");
    return true;
  }
  return setenv("PATH", joined.c_str(), 1) == 0;
}

}  // namespace

namespace kelcopy {

int Keld() {
  HostPath win, self, daemon;
  if (!WindowsDir(win)) return Fail("no Windows directory in the prefix", "", 0);
  if (chdir(win.c_str()) != 0) return Fail("cannot change to", win.c_str(), errno);
  if (!SelfDir(self)) return Fail("cannot find my own directory", "", errno);
  if (!getenv("COMSPEC")) {
    HostPath comspec;
    if (!ProgramInOwnDirs("cmd", CodePage::Cp850, comspec)) return Fail("no cmd beside", self.c_str(), 0);
    if (setenv("COMSPEC", comspec.c_str(), 1) != 0) return Fail("cannot set COMSPEC", "", errno);
  }
  if (!PutFirstOnPath(self)) return Fail("cannot put on PATH:", self.c_str(), errno);
  if (!ProgramInOwnDirs("keldmn", CodePage::Cp850, daemon)) return Fail("no keldmn beside", self.c_str(), 0);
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
    if (term != 0 || result != 255) return term ? 1 : static_cast<int>(result);
    // "A daemon runs": fine if one does; if it was only closing, start again.
    usleep(200 * 1000);
    if (DaemonRuns(nullptr)) return 0;
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (now.tv_sec - start.tv_sec >= 2) break;
    LogLine("the daemon that answered was closing; starting keldmn again");
  }
  return 1;
}

}  // namespace kelcopy
