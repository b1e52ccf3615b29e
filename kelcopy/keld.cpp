// kelcopy/keld.cpp - KELD.CMD: starts the daemon keldmn for the prefix,
// in its Windows directory.
#include <dirent.h>
#include <fcntl.h>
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
#include "platform/host/codepage.h"
#include "platform/host/hostlog.h"
#include "platform/host/names.h"
#include "platform/host/oserr.h"
#include "platform/host/prefix.h"
#include "platform/host/spawn.h"

namespace {

// The script the daemon has the command processor start for each copy and
// write-back.
constexpr std::string_view kCopyScript = "KELHUB.CMD";

// Puts self (the folder of the scripts) on PATH just before the first
// folder in which the command processor would take a program other than a
// KELHUB.CMD for it: the command processor looks for KELHUB.CMD along PATH
// before its own folder, and a name is also found without its DOS suffix,
// so a kelhub in a bin/ would be taken for KELHUB.CMD: this installation's
// own bin/, or another kelhub's, such as the system's /usr/bin/kelhub while
// a build tree or an installation in ~/.local serves (every copy would fail).
// The folders before it keep their place, and a KELHUB.CMD found first by
// its own name (a script put there, or self's) leaves PATH as it is; so
// does a PATH with no such folder, or one too long to take one more folder
// (the log says so).
bool PutScriptsFirst(const HostPath& self) {
  const char* path = getenv("PATH");
  std::string_view rest = path ? path : "";
  static Text<32768> joined;
  joined.clear();
  bool put = false;
  while (true) {
    std::size_t colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    HostPath found;
    if (!put && !dir.empty() && SearchPathList(dir, kCopyScript, CodePage::Cp850, found) == NO_ERROR) {
      std::string_view name = found.view().substr(found.view().rfind('/') + 1);
      if (SameIgnoringAsciiCase(name, kCopyScript)) return true;
      if (!joined.append(self.view()) || !joined.append(':')) break;
      put = true;
    }
    if (!joined.append(dir)) break;
    if (colon == std::string_view::npos) {
      if (!put) return true;
      return setenv("PATH", joined.c_str(), 1) == 0;
    }
    if (!joined.append(':')) break;
    rest = rest.substr(colon + 1);
  }
  LogLine("PATH is too long to put the programs' folder before the other kelhub on it; it stays as it is");
  return true;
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
  if (!PutScriptsFirst(self)) return Fail("cannot set PATH:", self.c_str(), errno);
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
