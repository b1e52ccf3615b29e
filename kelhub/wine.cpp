// kelhub/wine.cpp - what kelhub does for programs that run under Wine.
//
// Drive Z: maps the whole file system, as in the prefixes Wine makes, so a
// program anywhere has a DOS path. A request names its program up to the
// first blank, so a program under "Program Files" is named through a link
// under the Windows directory (C:\WINDOWS\KELPROGS), which Wine follows.
#include "kelhub/wine.h"
#include "platform/host/prefixnames.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>

#include "kelhub/complain.h"
#include "kelhub/kelhub.h"
#include "kelhub/standin.h"
#include "platform/host/codepage.h"
#include "platform/host/drives.h"
#include "platform/host/names.h"
#include "platform/host/prefix.h"
#include "platform/host/spawn.h"
#include "platform/host/wineserver.h"

namespace {

using Dos = Text<1024>;

// The folder of the Windows directory that holds the blank-free links.
constexpr const char* kLinkFolder = "KELPROGS";

__attribute__((format(printf, 1, 2))) bool FailLink(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  VComplain(fmt, ap);
  va_end(ap);
  return false;
}

// Whether the prefix has been through wineboot: Wine notes there the
// version of its set-up that the prefix was last brought up to (its registry
// reaches the disk only when the wineserver ends).
bool WinePrepared() {
  HostPath mark;
  return PrefixDir(mark) && mark.append("/.update-timestamp") && access(mark.c_str(), F_OK) == 0;
}

// name with each blank made an underscore, and "~k" added for k > 1: behind
// the name of a folder, before the extension of a file.
bool BlankFreeName(std::string_view hostName, bool isFile, int k, Text<255>& out) {
  out.clear();
  // The name as a request can carry it (what the code pages lack replaced).
  Line oem;
  Text<255> carried;
  if (!StandInName(hostName, oem) || !DecodeToUtf8(OemCodePage(), oem.view(), carried)) return false;
  std::string_view name = carried.view();
  std::size_t dot = isFile ? name.rfind('.') : std::string_view::npos;
  if (dot == 0) dot = std::string_view::npos;
  std::string_view stem = name.substr(0, dot);
  std::string_view ext = dot == std::string_view::npos ? std::string_view() : name.substr(dot);
  for (char c : stem) {
    if (!out.append(c == ' ' ? '_' : c)) return false;
  }
  if (k > 1) {
    char tag[16];
    std::snprintf(tag, sizeof tag, "~%d", k);
    if (!out.append(tag)) return false;
  }
  for (char c : ext) {
    if (!out.append(c == ' ' ? '_' : c)) return false;
  }
  return true;
}

// Names the program at host path prog (canonical, holding a blank) through
// a link under the Windows directory: a link to its folder when only the
// folders hold blanks (the program still finds what lies beside it), else a
// link to the file. out is the DOS path through the link.
bool LinkWithoutBlank(const HostPath& prog, Dos& out) {
  HostPath win, links;
  if (!WindowsDir(win)) return FailLink("no Windows directory in the prefix (run kelhub init)");
  links = win;
  if (!links.append('/') || !links.append(kLinkFolder)) return FailLink("path too long: %s", win.c_str());
  if (mkdir(links.c_str(), 0777) != 0 && errno != EEXIST)
    return FailLink("cannot make %s: %s", links.c_str(), std::strerror(errno));
  std::string_view p = prog.view();
  std::size_t slash = p.rfind('/');
  std::string_view dir = p.substr(0, slash == 0 ? 1 : slash);
  std::string_view file = p.substr(slash + 1);
  // The file itself is linked where its own name cannot be carried.
  Line fileOem;
  Text<1024> fileBack;
  bool linkFile = file.find(' ') != std::string_view::npos || !StandInName(file, fileOem) ||
                  !DecodeToUtf8(OemCodePage(), fileOem.view(), fileBack) || !(fileBack.view() == file);
  std::string_view target = linkFile ? p : dir;
  std::string_view base = linkFile ? file : dir.substr(dir.rfind('/') + 1);
  if (base.empty()) base = "ROOT";

  Text<255> name;
  bool made = false;
  for (int k = 1; k < 100 && !made; ++k) {
    HostPath link = links;
    if (!BlankFreeName(base, linkFile, k, name) || !link.append('/') || !link.append(name.view()))
      return FailLink("path too long: %s", prog.c_str());
    char old[PATH_MAX];
    ssize_t n = readlink(link.c_str(), old, sizeof old);
    if (n >= 0) {
      made = std::string_view(old, static_cast<std::size_t>(n)) == target;  // made for it before
      continue;
    }
    HostPath t;
    if (!t.assign(target)) return FailLink("path too long: %s", prog.c_str());
    if (symlink(t.c_str(), link.c_str()) != 0)
      return FailLink("cannot make %s: %s", link.c_str(), std::strerror(errno));
    made = true;
  }
  if (!made) return FailLink("no free name for a link to %s under %s", prog.c_str(), links.c_str());

  Text<1024> tail;
  if (!tail.append('\\') || !tail.append(kLinkFolder) || !tail.append('\\') || !tail.append(name.view()) ||
      (!linkFile && (!tail.append('\\') || !tail.append(file))))
    return FailLink("path too long: %s", prog.c_str());
  out.clear();
  if (!HostToDos(win.view(), OemCodePage(), out) || !EncodeFromUtf8(OemCodePage(), tail.view(), out))
    return FailLink("%s: a name holds a character that the OEM code page lacks", prog.c_str());
  if (out.view().find(' ') != std::string_view::npos)
    return FailLink("the Windows directory's own DOS path holds a blank: %s", win.c_str());
  Text<1024> shown;
  DecodeToUtf8(OemCodePage(), out.view(), shown);
  Text<4095> progShown, targetShown;
  AppendShown(prog.view(), progShown);
  AppendShown(target, targetShown);
  std::printf("%s holds a blank or a character a request cannot carry; it is named %s (a link kelhub made to %s)\n",
              progShown.c_str(), shown.c_str(), targetShown.c_str());
  return true;
}

// The value of variable name in a NUL-separated environment block.
std::string_view BlockValue(std::string_view block, std::string_view name) {
  while (!block.empty()) {
    std::size_t end = block.find('\0');
    std::string_view e = block.substr(0, end);
    if (e.size() > name.size() && e.substr(0, name.size()) == name && e[name.size()] == '=')
      return e.substr(name.size() + 1);
    if (end == std::string_view::npos) break;
    block.remove_prefix(end + 1);
  }
  return {};
}

}  // namespace

int MakeDriveZ() {
  HostPath z, prefix, link;
  if (DriveDir('z', z)) return 0;
  if (!PrefixDir(prefix) || !link.assign(prefix.view()) || !link.append("/dosdevices/z:")) return 1;
  unlink(link.c_str());  // a dangling link
  if (symlink("/", link.c_str()) != 0) {
    FailLink("cannot make %s: %s", link.c_str(), std::strerror(errno));
    return 1;
  }
  ResetPrefixCache();
  return 0;
}

namespace {

// Whether Wine at path runs on this machine: "wine --version" ends with 0
// (the wrapper that needs 32-bit support ends with 126 where the kernel
// cannot run 32-bit programs). Its words go to the log, or (quiet: status,
// which only looks) nowhere.
bool WineRuns(const HostPath& wine, bool quiet = false) {
  char* args[] = {const_cast<char*>("--version"), nullptr};
  pid_t pid = 0;
  unsigned term = 0, result = 0;
  if (quiet) {
    char* argv[] = {const_cast<char*>(wine.c_str()), args[0], nullptr};
    SpawnSpec spec;
    spec.path = wine.c_str();
    spec.argv = argv;
    spec.stdinDevNull = true;
    spec.outputDiscarded = true;
    return SpawnProcess(spec, &pid) == 0 && WaitChild(pid, &term, &result) && term == 0 && result == 0;
  }
  return StartWineTool(wine.c_str(), args, true, &pid) == 0 && WaitChild(pid, &term, &result) && term == 0 &&
         result == 0;
}

// The Wine that scripts/win16-emulation.sh installs while its emulation is on.
constexpr const char* kEmulatedWine = "/var/lib/kelhub-win16/bin/wine";
// The system's Wine, for which the emulation's stands in.
constexpr const char* kSystemWine = "/usr/bin/wine";

// Whether Wine at path is the 64-bit one alone (wine64): it runs no 32-bit
// and no 16-bit program.
bool Only64Bit(const HostPath& wine) {
  std::string_view v = wine.view();
  return v.substr(v.rfind('/') + 1) == "wine64";
}

// A Wine that runs here: KELHUB_WINE when set, else the wine wrapper on
// PATH, else wine64 on PATH or beside the wrapper's own Wine. False after a
// message.
bool ChooseWine(HostPath& out) {
  const char* var = std::getenv(kEnvWine);
  const char* p = std::getenv("PATH");
  std::string_view path = p ? p : "";
  if (var && *var) {
    if (!FindWineIn(var, path, out)) return FailLink("KELHUB_WINE names no Wine that can be run: %s", var);
    if (!WineRuns(out)) return FailLink("the Wine that KELHUB_WINE names cannot be run here: %s", out.c_str());
    return true;
  }
  HostPath wrapper;
  bool haveWrapper = FindWineIn("wine", path, wrapper);
  // While scripts/win16-emulation.sh has the 16-bit emulation on, its Wine
  // is the one under which 16-bit programs run here (plain wine crashes at
  // their first DOS call): it stands in for the system's Wine, not for one
  // of the user's own earlier on PATH.
  struct stat mine, system;
  bool systemWine = !haveWrapper || (stat(wrapper.c_str(), &mine) == 0 && stat(kSystemWine, &system) == 0 &&
                                     mine.st_dev == system.st_dev && mine.st_ino == system.st_ino);
  HostPath emulated;
  if (systemWine && emulated.assign(kEmulatedWine) && access(emulated.c_str(), X_OK) == 0 && WineRuns(emulated)) {
    std::printf("using %s: the 16-bit emulation of win16-emulation.sh is on\n", emulated.c_str());
    return out.assign(emulated.view());
  }
  if (haveWrapper && WineRuns(wrapper)) return out.assign(wrapper.view());
  HostPath wide;
  char real[PATH_MAX];
  bool found = FindWineIn("wine64", path, wide);
  if (!found && haveWrapper && realpath(wrapper.c_str(), real)) {
    std::string_view r(real);
    found = wide.assign(r.substr(0, r.rfind('/'))) && wide.append("/wine64") && access(wide.c_str(), X_OK) == 0;
  }
  if (!found) found = FindWineIn("/usr/lib/wine/wine64", path, wide);
  if (found && WineRuns(wide)) {
    if (haveWrapper) std::printf("%s cannot be run here (this machine cannot run 32-bit programs); ", wrapper.c_str());
    std::printf("using %s: it runs 64-bit Windows programs only, no 32-bit or 16-bit ones\n", wide.c_str());
    return out.assign(wide.view());
  }
  if (haveWrapper) return FailLink("%s cannot be run here, and no wine64 that can was found", wrapper.c_str());
  return FailLink(
      "no Wine found (KELHUB_WINE, else wine on PATH); install it (Debian: apt-get install wine wine64, "
      "and wine32:i386 for 16-bit programs)");
}

}  // namespace

int PrepareWine() {
  HostPath prefix, wine;
  if (!PrefixDir(prefix) || !ChooseWine(wine)) return 1;
  std::printf("preparing %s for Wine (%s wineboot -i); this takes a while, 20 seconds or more\n", prefix.c_str(),
              wine.c_str());
  std::fflush(stdout);
  timespec t0{}, t1{};
  clock_gettime(CLOCK_MONOTONIC, &t0);
  char* args[] = {const_cast<char*>("wineboot"), const_cast<char*>("-i"), nullptr};
  pid_t pid = 0;
  unsigned term = 0, result = 0;
  // Wine's own lines go to the log, stamped, as a program's do.
  if (StartWineTool(wine.c_str(), args, true, &pid, true) != 0 || !WaitChild(pid, &term, &result)) {
    FailLink("cannot run %s", wine.c_str());
    return 1;
  }
  clock_gettime(CLOCK_MONOTONIC, &t1);
  if (term != 0 || result != 0 || !WinePrepared()) {
    HostPath log;
    LogDir(log);
    FailLink("Wine could not prepare %s (wineboot ended with %s %u); Wine's own lines are in %s/kelhub.log",
             prefix.c_str(), term ? "signal" : "exit code", result, log.c_str());
    return 1;
  }
  HostPath choice;
  if (!RecordWine(wine)) {
    WineChoiceFile(choice);
    FailLink("cannot record the Wine in %s: %s", choice.c_str(), std::strerror(errno));
    return 1;
  }
  WineChoiceFile(choice);
  std::printf("prefix %s is prepared for Wine (%ld s); it uses %s (noted in %s; KELHUB_WINE overrides it)\n",
              prefix.c_str(), static_cast<long>(t1.tv_sec - t0.tv_sec), wine.c_str(), choice.c_str());
  return 0;
}

bool ProgramForRequest(const char* arg, Dos& out) {
  std::string_view a(arg);
  bool dosForm = (a.size() >= 2 && a[1] == ':') || a.find('\\') != std::string_view::npos;
  Dos oem;
  const bool hostForm = a.find('/') != std::string_view::npos && !dosForm;
  if (!EncodeFromUtf8(OemCodePage(), a, oem) && !hostForm)
    return FailLink("%s holds a character that the OEM code page lacks", arg);
  HostPath found;
  if (hostForm) {
    if (!found.assign(a)) return FailLink("path too long: %s", arg);
  } else {
    unsigned rc = FindProgram(oem.view(), OemCodePage(), SearchOrder::WinExec, found);
    if (rc != 0 && !dosForm)
      return FailLink(
          "no such program: %s: not found in the current directory, the Windows directory, beside kelhub "
          "or on PATH",
          arg);
    if (rc != 0) return FailLink("no such program: %s: %s", arg, rc == 3 ? "path not found" : "not found");
  }
  char real[PATH_MAX];
  if (!realpath(found.c_str(), real))
    return FailLink("%s %s: %s", errno == ENOENT || errno == ENOTDIR ? "no such program:" : "cannot reach the program",
                    found.c_str(), std::strerror(errno));
  struct stat st;
  if (stat(real, &st) != 0) return FailLink("no such program: %s: %s", real, std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return FailLink("the program %s is %s, not a program file", real, FileKind(st.st_mode));
  if (access(real, X_OK) != 0)
    return FailLink("the program %s is not executable: %s (chmod +x makes it one)", real, std::strerror(errno));
  HostPath canon;
  if (!canon.assign(real)) return FailLink("path too long: %s", real);

  // A whole DOS path ("E:\TOOLS\APP.EXE") is kept as the user wrote it;
  // anything else becomes the DOS path of the file found, since the daemon
  // looks from elsewhere.
  bool wholeDos = a.size() >= 3 && a[1] == ':' && a[2] == '\\';
  if (wholeDos && oem.view().find(' ') == std::string_view::npos) return out.assign(oem.view());
  Dos dos;
  // A path the code page cannot spell, or with a blank, is named through
  // a link whose name a request can carry.
  bool spelt = wholeDos || HostToDos(canon.view(), OemCodePage(), dos);
  if (!spelt && !HostOnSomeDrive(canon.view()))
    return FailLink("%s lies on no drive of the prefix (kelhub init maps Z: to the whole file system)", real);
  if (!wholeDos && spelt && dos.view().find(' ') == std::string_view::npos) return out.assign(dos.view());
  return LinkWithoutBlank(canon, out);
}

bool OnWholeFileSystemDrive(const Dos& dosPath) {
  HostPath root;
  return dosPath.size() >= 2 && dosPath[1] == ':' && DriveDir(dosPath[0], root) && root == "/";
}

namespace {

// The environment block of process pid (NUL-separated; empty when it cannot
// be read), in static storage.
std::string_view EnvironmentOf(pid_t pid) {
  static char block[65536];
  std::size_t len = 0;
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%ld/environ", static_cast<long>(pid));
  int fd = pid > 0 ? open(path, O_RDONLY | O_CLOEXEC) : -1;
  if (fd >= 0) {
    ssize_t n;
    while (len < sizeof block && (n = read(fd, block + len, sizeof block - len)) > 0)
      len += static_cast<std::size_t>(n);
    close(fd);
  }
  return std::string_view(block, len);
}

}  // namespace

void WarnOtherDisplay() {
  pid_t daemon = 0;
  if (!DaemonRuns(&daemon) || daemon <= 0) return;
  std::string_view env = EnvironmentOf(daemon);
  if (env.empty()) return;  // another user's daemon, or gone meanwhile
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* mine = std::getenv(name);
    std::string_view here = mine ? mine : "", there = BlockValue(env, name);
    if (here == there) continue;
    Text<256> a, b;
    a.assignCut(there.empty() ? std::string_view("none") : there);
    b.assignCut(here.empty() ? std::string_view("none") : here);
    Fail(kOk,
         "warning: the daemon (process %ld) runs with %s %s, not %s as here: a program with windows shows there, "
         "or not at all; kelhub stop (once its requests are done), then kelhub open again starts one here",
         static_cast<long>(daemon), name, a.c_str(), b.c_str());
    return;
  }
}

void PrintWineStatus(pid_t daemon) {
  std::string_view block = daemon > 0 ? EnvironmentOf(daemon) : std::string_view();
  std::size_t len = block.size();
  std::string_view wineVar, pathVar;
  const char* whose = "a daemon started from here";
  if (len > 0) {
    std::string_view env = block;
    wineVar = BlockValue(env, "KELHUB_WINE");
    pathVar = BlockValue(env, "PATH");
    whose = "the daemon";
  } else {
    const char* w = std::getenv(kEnvWine);
    const char* p = std::getenv("PATH");
    wineVar = w ? w : "";
    pathVar = p ? p : "";
  }
  HostPath wine;
  const char* how = wineVar.empty() ? "wine on PATH" : "KELHUB_WINE";
  bool found = false;
  if (wineVar.empty() && RecordedWine(wine) && access(wine.c_str(), X_OK) == 0) {
    how = "recorded in the prefix by kelhub init --wine";
    found = true;
  }
  if (!found) found = FindWineIn(wineVar, pathVar, wine);
  if (found) {
    std::printf("wine: %s (%s, for %s)\n", wine.c_str(), how, whose);
    if (!WineRuns(wine, true))
      std::printf("wine can run: nothing, it cannot be run here (kelhub init --wine finds one that can)\n");
    else if (Only64Bit(wine))
      std::printf("wine can run: 64-bit programs only; 32-bit and 16-bit programs cannot be run with it\n");
    else
      std::printf("wine can run: 64-bit, 32-bit and 16-bit programs\n");
  } else {
    std::printf("wine: none found for %s (%s); DOS and Windows programs cannot be started\n", whose, how);
  }
  std::printf("wine prefix: %s\n", WinePrepared() ? "prepared"
                                                  : "not prepared (kelhub init --wine prepares it; else the first "
                                                    "program start does, taking 20 seconds or more)");
  HostPath server;
  if (!MarkedWineServer(server))
    std::printf(
        "wine server: not kept up (a daemon keeps it up from its first Windows program, or from its start "
        "once kelhub init --wine has prepared the prefix)\n");
  else if (daemon > 0)
    std::printf("wine server: kept up by the daemon (%s -p)\n", server.c_str());
  else
    std::printf("wine server: left up by a daemon that stopped (%s -p); kelhub stop ends it\n", server.c_str());
}

void EndWineServerOfStoppedDaemon() {
  HostPath server;
  if (!MarkedWineServer(server)) return;
  EndMarkedWineServer();
  std::printf("ended Wine's server that a stopped daemon left (%s -k)\n", server.c_str());
}
