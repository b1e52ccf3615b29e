// kelhub/common.cpp - what the parts of the Linux front end share: the
// prefix and slot file checks, the slot values, the daemon start script,
// the clock and the nap.
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>

#include "kelhub/kelhub.h"
#include "kelhub/standin.h"
#include "platform/host/codepage.h"
#include "platform/host/drives.h"
#include "platform/host/lockfile.h"
#include "platform/host/names.h"
#include "platform/host/oserr.h"
#include "platform/host/prefix.h"
#include "platform/host/prefixnames.h"
#include "platform/host/retry.h"
#include "platform/host/spawn.h"
#include "platform/win16/win16.h"

// Checks the prefix and its slot file, reads slots and requests, starts the daemon script and
// keeps time for kelhub's commands. The prefix and slot file checks report what they find wrong
// through Fail, and SlotFileProblem answers with the exit code itself. StartDaemonScript moves the
// whole process to another working directory for a while, so relative paths must not be used
// elsewhere meanwhile.
bool JoinPath(HostPath& out, const HostPath& base, const char* tail) {
  out = base;
  return out.append(tail);
}

// stat follows links, so a link to a folder counts; a path that cannot be examined counts as no
// folder.
bool IsDir(const char* path) {
  struct stat st;
  return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// A prefix counts as set up once its dosdevices folder exists; on success the caller has its path
// in prefix.
bool PrefixReady(HostPath& prefix) {
  if (!PrefixDir(prefix)) return false;
  HostPath dev;
  if (JoinPath(dev, prefix, "/dosdevices") && IsDir(dev.c_str())) return true;
  Fail(kNoPrefix, "no prefix at %s; run kelhub init", prefix.c_str());
  return false;
}

namespace {

// Takes path to mode where it grants more, saying so. False when that failed.
bool Narrow(const char* path, const char* what, mode_t mode) {
  struct stat st;
  if (stat(path, &st) != 0) return errno == ENOENT;
  const mode_t now = st.st_mode & 07777;
  if ((now & ~mode) == 0) return true;
  if (st.st_uid != geteuid()) {
    Fail(kOk, "warning: %s %s is open to others (mode %04o) and not yours to change", what, path,
         static_cast<unsigned>(now));
    return true;
  }
  if (chmod(path, now & mode) != 0) {
    Fail(kFailed, "cannot make %s %s private (mode %04o): %s", what, path, static_cast<unsigned>(now),
         std::strerror(errno));
    return false;
  }
  std::printf("made %s %s private: mode %04o, was %04o\n", what, path, static_cast<unsigned>(now & mode),
              static_cast<unsigned>(now));
  return true;
}

}  // namespace

bool MakePrefixPrivate(const HostPath& prefix) {
  // The prefix shuts everything below it off from other users: the slot
  // file, whose programs the daemon runs, the drive links and run/.
  bool ok = Narrow(prefix.c_str(), "the prefix", 0700);
  HostPath log;
  for (const char* name : {kLogFile, kLogOldFile}) {
    if (!JoinPath(log, prefix, "/log/") || !log.append(name)) continue;
    ok = Narrow(log.c_str(), "the log", 0600) && ok;
  }
  return ok;
}

const char* FileKind(mode_t m) {
  if (S_ISDIR(m)) return "a directory";
  if (S_ISFIFO(m)) return "a FIFO";
  if (S_ISSOCK(m)) return "a socket";
  if (S_ISCHR(m)) return "a character device";
  if (S_ISBLK(m)) return "a block device";
  return "not a regular file";
}

int SlotFileProblem() {
  HostPath win, ini, prefix;
  bool found = false;
  if (WindowsDir(win)) {
    ini = win;
    // The lookup can succeed without finding the file, so found is tested too.
    if (LookupName(ini, kSlotFile, OemCodePage(), &found) && found) {
      // Opened without blocking, so a FIFO in its place cannot hold us up;
      // what was opened is judged.
      int fd = open(ini.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
      if (fd < 0) return Fail(kFailed, "cannot read the slot file %s: %s", ini.c_str(), std::strerror(errno));
      struct stat st;
      // errno is saved here because close may overwrite it before the message is made.
      int err = fstat(fd, &st) == 0 ? 0 : errno;
      close(fd);  // read only: a failed close loses nothing
      if (err != 0) return Fail(kFailed, "cannot read the slot file %s: %s", ini.c_str(), std::strerror(err));
      if (S_ISREG(st.st_mode)) return kOk;
      return Fail(kFailed, "the slot file %s is %s, not a regular file", ini.c_str(), FileKind(st.st_mode));
    }
  }
  // Reached without a slot file or a Windows directory; a prefix that cannot be told ends here,
  // before its path is printed.
  if (!PrefixDir(prefix)) return kNoPrefix;
  return Fail(kNoPrefix, "no slot file in the prefix at %s; run kelhub init", prefix.c_str());
}

bool CopyHelperAtWork() {
  bool held = false;
  // Once one lock is held the remaining files are still visited but no longer tested.
  EachRunFile(kRunLocks, [&](const HostPath& f) { held = held || LockHeld(f.c_str(), nullptr); });
  return held;
}

// A missing key gives an empty value. The key buffer has room for four digits: n = 12 makes
// "App12".
void SlotValue(int n, Text<255>& out) {
  char key[8], buf[256];
  std::snprintf(key, sizeof key, "App%d", n);
  GetPrivateProfileString(kSlotSection, key, "", buf, sizeof buf, kSlotFile);
  out.assignCut(buf);
}

// The file is all that follows the first blank, less one pair of enclosing quotes: NOTEPAD "C:\A
// B.TXT" gives C:\A B.TXT. Without a blank it is empty. The result points into request, which must
// outlive it.
std::string_view RequestFile(std::string_view request) {
  std::size_t blank = request.find(' ');
  if (blank == std::string_view::npos) return {};
  std::string_view file = request.substr(blank + 1);
  if (file.size() >= 2 && file.front() == '"' && file.back() == '"') file = file.substr(1, file.size() - 2);
  return file;
}

void RequestFileShown(std::string_view request, Text<1024>& out, bool sayStandIn) {
  HostPath host;
  std::string_view dos = RequestFile(request);
  if (DosToHost(dos, OemCodePage(), host) != 0) {
    DecodeToUtf8(OemCodePage(), dos, out);
    return;
  }
  // A stand-in leads to the real file.
  char real[PATH_MAX];
  if (OnStandInDrive(dos) && realpath(host.c_str(), real)) host.assignCut(real);
  Text<4095> shown;
  ShowRequestFile(host.view(), sayStandIn ? dos : std::string_view(), shown);
  out.assignCut(shown.view());
}

bool StartDaemonScript(const HostPath& win) {
  constexpr char kCommandProcessor[] = "cmd.exe";
  HostPath found;
  char cwd[PATH_MAX];
  if (!getcwd(cwd, sizeof cwd)) return Fail(kFailed, "cannot tell the current directory: %s", std::strerror(errno));
  if (chdir(win.c_str()) != 0) return Fail(kFailed, "cannot change to %s: %s", win.c_str(), std::strerror(errno));
  bool have = FindProgram(kCommandProcessor, OemCodePage(), SearchOrder::ExecPgm, found) == NO_ERROR;
  if (have) {
    // As kel runs it: the command processor starts the script and ends.
    char* argv[] = {const_cast<char*>(kCommandProcessor),
                    const_cast<char*>("/C"),
                    const_cast<char*>("start"),
                    const_cast<char*>("/C"),
                    const_cast<char*>("/MIN"),
                    const_cast<char*>("KELD.CMD"),
                    nullptr};
    SpawnSpec spec;
    spec.path = found.c_str();
    spec.argv = argv;
    pid_t pid = 0;
    unsigned term = 0, result = 0;
    have = SpawnProcess(spec, &pid) == 0 && WaitChild(pid, &term, &result);
  }
  if (chdir(cwd) != 0) return Fail(kFailed, "cannot change back to %s: %s", cwd, std::strerror(errno));
  if (!have)
    return Fail(kFailed, "cannot find the command processor cmd (on PATH, beside kelhub or in its ../libexec/kelhub)");
  return true;
}

// Only differences between two readings mean anything. The seconds are widened before multiplying:
// 2 s and 5 ns give 2000000005.
std::uint64_t MonoNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000u + static_cast<std::uint64_t>(ts.tv_nsec);
}

void Nap(unsigned ms) {
  // 1500 ms is split into 1 s and 500000000 ns, as nanosleep refuses a nanosecond part of a full
  // second.
  timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  // An interrupted sleep goes on for the time that is left.
  RetryInterrupted([&] { return nanosleep(&ts, &ts); });
}

void PathGainsOwnFolder() {
  HostPath self;
  if (!SelfDir(self)) return;
  const char* path = std::getenv("PATH");
  std::string_view list = path ? path : "";
  for (std::string_view rest = list; !rest.empty();) {
    std::size_t colon = rest.find(':');
    if (rest.substr(0, colon) == self.view()) return;
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
  }
  Text<8192> value;
  if (!value.append(list) || (!list.empty() && !value.append(':')) || !value.append(self.view())) return;
  if (setenv("PATH", value.c_str(), 1) != 0) return;  // PATH stays as it was
}
