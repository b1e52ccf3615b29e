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

// Whether two paths name one folder.
bool SameDir(const char* a, const char* b) {
  struct stat sa, sb;
  return stat(a, &sa) == 0 && stat(b, &sb) == 0 && S_ISDIR(sa.st_mode) && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

// In an installed tree, puts self (libexec/kelhub, the folder of the
// scripts) on PATH just before the installation's bin/: the command
// processor looks for KELHUB.CMD along PATH before its own folder, and a
// name is also found without its DOS suffix, so bin/kelhub would be taken
// for KELHUB.CMD. The folders before bin/ keep their place (a script put
// there still comes first). In the build tree, or with bin/ not on PATH,
// PATH stays as it is; so does a PATH too long to take one more folder
// (the log says so).
bool PutBeforeOwnBin(const HostPath& self) {
  std::string_view s = self.view();
  if (s.size() <= kProgramsLibexec.size() || !s.ends_with(kProgramsLibexec) ||
      s[s.size() - kProgramsLibexec.size() - 1] != '/')
    return true;
  HostPath bin = self;
  if (!bin.append("/../../bin")) return true;
  const char* path = getenv("PATH");
  std::string_view rest = path ? path : "";
  static Text<32768> joined;
  joined.clear();
  bool put = false;
  while (true) {
    std::size_t colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    HostPath d;
    if (!put && !dir.empty() && d.assign(dir) && SameDir(d.c_str(), bin.c_str())) {
      if (!joined.append(s) || !joined.append(':')) break;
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
  LogLine("PATH is too long to put the programs' folder before bin/; it stays as it is");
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
  if (!PutBeforeOwnBin(self)) return Fail("cannot set PATH:", self.c_str(), errno);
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
