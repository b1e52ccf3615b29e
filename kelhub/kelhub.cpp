// kelhub/kelhub.cpp - the Linux front end: sets up a prefix and files
// requests from Linux paths.
//
//   kelhub init [--wine]             make or complete the prefix (and prepare it for Wine)
//   kelhub drive X: DIR              map drive X: to a host directory
//   kelhub open [--wait] PROG FILE   file a request (host or DOS paths)
//   kelhub status                    slots, daemon, copies left over
//   kelhub stop                      close the daemon
//   kelhub desktop PROG ...          an "Open with" entry for the desktop
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

#include "daemon/daemon.h"
#include "kelcopy/copyfile.h"
#include "kelhub/complain.h"
#include "kelhub/desktop.h"
#include "kelhub/wine.h"
#include "platform/codepage.h"
#include "platform/drives.h"
#include "platform/names.h"
#include "platform/prefix.h"
#include "platform/spawn.h"
#include "platform/text.h"
#include "platform/win16.h"

namespace {

constexpr const char* kUsage =
    "usage: kelhub init [--wine]             make or complete the prefix ($KELHUB_PREFIX, else ~/.kelhub);\n"
    "                                        --wine also prepares it for Wine (takes a while, once)\n"
    "       kelhub drive X: DIR              map drive X: to the host directory DIR\n"
    "       kelhub open [--wait] PROG FILE   file a request: open FILE with the Windows program PROG\n"
    "                                        (FILE a host path on a mapped drive or a DOS path;\n"
    "                                        PROG a host path, a DOS path or a bare name);\n"
    "                                        --wait waits until it has been served\n"
    "       kelhub status                    show the slots, the daemon and copies left over\n"
    "       kelhub stop                      close the daemon\n"
    "       kelhub desktop PROG [--name NAME] [--mime TYPE...] [--remove]\n"
    "                                        add (or remove) a desktop entry that opens files with PROG\n";

constexpr const char* kSlotFileBody =
    "[Kel-Hub]\r\nApp1=\r\nApp2=\r\nApp3=\r\nApp4=\r\nApp5=\r\nApp6=\r\nApp7=\r\nApp8=\r\nApp9=\r\n"
    "Pause=1\r\nDmnTimeout=60\r\n";

using Line = Text<1024>;

__attribute__((format(printf, 1, 2))) int error(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  VComplain(fmt, ap);
  va_end(ap);
  return 1;
}

bool makeDir(const char* path) { return mkdir(path, 0777) == 0 || errno == EEXIST; }

bool join(HostPath& out, const HostPath& base, const char* tail) {
  out = base;
  return out.append(tail);
}

int init() {
  HostPath prefix, p;
  if (!PrefixDir(prefix)) return 1;
  if (!makeDir(prefix.c_str())) return error("cannot make %s: %s", prefix.c_str(), std::strerror(errno));
  if (!join(p, prefix, "/dosdevices") || !makeDir(p.c_str()))
    return error("cannot make %s: %s", p.c_str(), std::strerror(errno));
  if (MakeDriveZ() != 0) return 1;  // Z: the whole file system, as in Wine's prefixes
  HostPath c;
  if (!DriveDir('c', c)) {
    if (!join(p, prefix, "/drive_c") || !makeDir(p.c_str()))
      return error("cannot make %s: %s", p.c_str(), std::strerror(errno));
    HostPath link;
    if (!join(link, prefix, "/dosdevices/c:")) return error("path too long: %s", prefix.c_str());
    unlink(link.c_str());  // a dangling link from an earlier prefix
    if (symlink("../drive_c", link.c_str()) != 0)
      return error("cannot make %s: %s", link.c_str(), std::strerror(errno));
    ResetPrefixCache();
    if (!DriveDir('c', c)) return error("drive C: of %s is not usable", prefix.c_str());
  }
  HostPath win;
  if (!WindowsDir(win)) {
    if (!join(win, c, "/windows") || !makeDir(win.c_str()))
      return error("cannot make %s: %s", win.c_str(), std::strerror(errno));
    ResetPrefixCache();
  }
  HostPath ini = win;
  bool found = false;
  if (!LookupName(ini, "KELHUB.INI", OemCodePage(), &found)) return error("path too long: %s", win.c_str());
  if (!found) {
    if (!WriteSmallFile(ini.c_str(), kSlotFileBody))
      return error("cannot write %s: %s", ini.c_str(), std::strerror(errno));
    std::printf("made the slot file %s\n", ini.c_str());
  }
  HostPath run, log;
  if (!RunDir(run) || !LogDir(log)) return error("cannot make run/ and log/ in %s", prefix.c_str());
  std::printf("prefix %s is ready\n", prefix.c_str());
  return 0;
}

int drive(const char* letterArg, const char* dir) {
  std::string_view l(letterArg);
  if (l.size() != 2 || l[1] != ':' || !((l[0] >= 'a' && l[0] <= 'z') || (l[0] >= 'A' && l[0] <= 'Z')))
    return error("not a drive letter: %s (say E:)", letterArg);
  char letter = static_cast<char>(l[0] | 0x20);
  char real[PATH_MAX];
  struct stat st;
  if (!realpath(dir, real) || stat(real, &st) != 0 || !S_ISDIR(st.st_mode))
    return error("not a directory: %s", dir);
  HostPath prefix, link, tmp;
  if (!PrefixDir(prefix)) return 1;
  char tail[32];
  std::snprintf(tail, sizeof tail, "/dosdevices/%c:", letter);
  if (!join(link, prefix, "/dosdevices") || !makeDir(link.c_str()))
    return error("cannot make %s: %s", link.c_str(), std::strerror(errno));
  if (!join(link, prefix, tail) || !join(tmp, link, ".new")) return error("path too long: %s", prefix.c_str());
  unlink(tmp.c_str());
  if (symlink(real, tmp.c_str()) != 0 || rename(tmp.c_str(), link.c_str()) != 0)
    return error("cannot map %s: %s", letterArg, std::strerror(errno));
  std::printf("%c: is %s\n", letter - 32, real);
  return 0;
}

// A path as the request carries it: a DOS path as given, or a host path
// turned into the DOS path of its drive. Bytes of the OEM code page.
bool toDos(const char* arg, Line& out) {
  std::string_view a(arg);
  bool dosForm = a.size() >= 3 && a[1] == ':' && a[2] == '\\';
  if (dosForm) {
    if (EncodeFromUtf8(OemCodePage(), a, out)) return true;
    error("%s holds a character that the OEM code page lacks", arg);
    return false;
  }
  char real[PATH_MAX];
  if (!realpath(arg, real)) {
    error("%s: %s", arg, std::strerror(errno));
    return false;
  }
  if (!HostToDos(real, OemCodePage(), out)) {
    error("%s lies on no drive of the prefix (map one with kelhub drive)", real);
    return false;
  }
  return true;
}

// Refuses what the request format cannot carry; what the daemon itself
// would refuse is its own rule (RequestRefusal).
const char* checkRequest(std::string_view prog, std::string_view file, std::string_view request) {
  if (prog.find(' ') != std::string_view::npos) return "the program's path holds a blank";
  for (std::string_view p : {prog, file}) {
    if (p.find('\t') != std::string_view::npos) return "a path holds a tab";
    if (p.find('"') != std::string_view::npos) return "a path holds a double quote";
    if (p.find("  ") != std::string_view::npos) return "a path holds two blanks in a row";
    if (p.find(" \\") != std::string_view::npos || p.find("\\ ") != std::string_view::npos || p.back() == ' ' ||
        p.front() == ' ')
      return "a name in a path begins or ends with a blank";
  }
  if (request.size() > 255) return "the request would be longer than 255 characters";
  return RequestRefusal(request, 1, nullptr);
}

// The value of slot key n ("App1".."App9") in the slot file.
void slotValue(int n, Text<255>& out) {
  char key[8], buf[256];
  std::snprintf(key, sizeof key, "App%d", n);
  GetPrivateProfileString("Kel-Hub", key, "", buf, sizeof buf, "KELHUB.INI");
  out.assignCut(buf);
}

// The process that holds the flock on f, from /proc/locks (lines such as
// "1: FLOCK  ADVISORY  WRITE 4711 fd:01:123456 0 EOF"), or 0.
pid_t lockHolder(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return 0;
  FILE* locks = std::fopen("/proc/locks", "re");
  if (!locks) return 0;
  pid_t found = 0;
  char line[256];
  while (!found && std::fgets(line, sizeof line, locks)) {
    char kind[16], mode[16], access[16];
    long pid = 0;
    unsigned maj = 0, min = 0;
    unsigned long long ino = 0;
    if (std::sscanf(line, "%*[^:]: %15s %15s %15s %ld %x:%x:%llu", kind, mode, access, &pid, &maj, &min, &ino) == 7 &&
        std::string_view(kind) == "FLOCK" && ino == st.st_ino && makedev(maj, min) == st.st_dev)
      found = static_cast<pid_t>(pid);
  }
  std::fclose(locks);
  return found;
}

// Whether a daemon of this prefix runs (it holds run/KELDMN.lock); *pid its
// process id where it can be told, else 0.
bool daemonPid(pid_t* pid) {
  HostPath lock;
  if (!RunDir(lock) || !lock.append("/KELDMN.lock")) return false;
  int fd = open(lock.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool held = flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  *pid = held ? lockHolder(fd) : 0;
  close(fd);
  return held;
}

int waitServed(std::string_view request) {
  int slot = 0;
  for (int n = 1; n <= 9 && !slot; ++n) {
    Text<255> v;
    slotValue(n, v);
    if (v == request) slot = n;
  }
  if (!slot) return error("the request is not in the slot file; was it served already?");
  // The request was filed just before this call: its staging is newer.
  const std::uint64_t since = RealTimeNs() - 2000000000ull;
  Ticket ticket;
  std::printf("filed in slot App%d; waiting\n", slot);
  std::fflush(stdout);
  int noDaemon = 0;
  for (;;) {
    usleep(100 * 1000);
    pid_t pid;
    noDaemon = daemonPid(&pid) ? 0 : noDaemon + 1;
    StagedRequest staged;
    if (ticket.empty() && ReadStaged(static_cast<unsigned>(slot), &staged) && staged.request == request &&
        staged.timeNs >= since)
      ticket = staged.ticket;
    Text<4095> how;
    if (!ticket.empty() && ReadOutcome(ticket.view(), how)) {
      std::printf("served: %s", how.c_str());
      return 0;
    }
    if (noDaemon > 50) return error("no daemon is serving the request (see the log)");
  }
}

int fileRequest(int argc, char** argv) {
  bool wait = false;
  int i = 0;
  if (i < argc && std::string_view(argv[i]) == "--wait") {
    wait = true;
    ++i;
  }
  if (argc - i != 2) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  Line prog, file;
  if (!ProgramForRequest(argv[i], prog) || !toDos(argv[i + 1], file)) return 1;
  if (OnWholeFileSystemDrive(file))  // its short copy would go to the host's root
    return error("%s lies on no drive but the whole file system; map its folder with kelhub drive", argv[i + 1]);
  Line request;
  request.append(prog.view());
  request.append(' ');
  bool quote = file.view().find(' ') != std::string_view::npos;
  if (quote) request.append('"');
  request.append(file.view());
  if (quote) request.append('"');
  if (const char* why = checkRequest(prog.view(), file.view(), request.view()))
    return error("cannot file the request: %s", why);

  HostPath win, self, kel;
  if (!WindowsDir(win)) return error("no Windows directory in the prefix (run kelhub init)");
  if (!SelfDir(self) || !join(kel, self, "/kel")) return error("cannot find kel beside kelhub");
  Text<1024> progUtf8, fileUtf8;
  DecodeToUtf8(OemCodePage(), prog.view(), progUtf8);
  DecodeToUtf8(OemCodePage(), file.view(), fileUtf8);
  char* kargv[] = {const_cast<char*>("kel"), const_cast<char*>(progUtf8.c_str()),
                   const_cast<char*>(fileUtf8.c_str()), nullptr};
  char cwd[PATH_MAX];
  if (!getcwd(cwd, sizeof cwd)) return error("cannot tell the current directory: %s", std::strerror(errno));
  if (chdir(win.c_str()) != 0) return error("cannot change to %s: %s", win.c_str(), std::strerror(errno));
  SpawnSpec spec;
  spec.path = kel.c_str();
  spec.argv = kargv;
  pid_t pid = 0;
  unsigned term = 0, result = 0;
  unsigned rc = SpawnProcess(spec, &pid);
  bool waited = rc == 0 && WaitChild(pid, &term, &result);
  if (chdir(cwd) != 0) return error("cannot change back to %s: %s", cwd, std::strerror(errno));
  if (!waited) return error("cannot run %s", kel.c_str());
  if (term != 0) return error("kel was ended by a signal");
  if (result == 1) return error("all nine slots are taken; try again later");
  if (result != 0) return error("kel failed (exit code %u)", result);
  Text<1024> reqUtf8;
  DecodeToUtf8(OemCodePage(), request.view(), reqUtf8);
  std::printf("filed: %s\n", reqUtf8.c_str());
  if (!wait) return 0;
  return waitServed(request.view());
}

void listDir(const char* sub, const char* title, std::string_view suffix) {
  HostPath dir;
  if (!RunDir(dir) || !dir.append("/") || !dir.append(sub)) return;
  DIR* d = opendir(dir.c_str());
  if (!d) return;
  while (dirent* e = readdir(d)) {
    std::string_view name(e->d_name);
    if (name[0] == '.' || name.size() < suffix.size() || name.substr(name.size() - suffix.size()) != suffix) continue;
    std::printf("%s: %s/%s\n", title, dir.c_str(), e->d_name);
  }
  closedir(d);
}

int status() {
  HostPath prefix;
  if (!PrefixDir(prefix)) return 1;
  std::printf("prefix: %s\n", prefix.c_str());
  pid_t pid = 0;
  if (daemonPid(&pid))
    std::printf("daemon: running (process %d)\n", static_cast<int>(pid));
  else
    std::printf("daemon: not running\n");
  PrintWineStatus(pid);  // which Wine, and whether the prefix is prepared
  for (int n = 1; n <= 9; ++n) {
    Text<255> v;
    slotValue(n, v);
    Text<1024> u;
    DecodeToUtf8(OemCodePage(), v.view(), u);
    std::printf("App%d=%s\n", n, u.c_str());
  }
  listDir("copies", "copy left over", ".rec");
  listDir("displaced", "displaced", "");
  HostPath dir;
  if (RunDir(dir) && dir.append("/outcomes")) {
    if (DIR* d = opendir(dir.c_str())) {
      while (dirent* e = readdir(d)) {
        HostPath f = dir;
        Text<4095> how;
        if (e->d_name[0] != '.' && f.append("/") && f.append(e->d_name) && ReadSmallFile(f.c_str(), how) &&
            how.view().substr(0, 9) == "conflict:")
          std::printf("%s", how.c_str());
      }
      closedir(d);
    }
  }
  return 0;
}

int stop() {
  pid_t pid = 0;
  if (!daemonPid(&pid)) {
    std::printf("no daemon is running\n");
    return 0;
  }
  if (pid <= 0 || kill(pid, SIGINT) != 0) return error("cannot signal the daemon");
  for (int i = 0; i < 100; ++i) {
    usleep(100 * 1000);
    if (!daemonPid(&pid)) {
      std::printf("daemon closed\n");
      return 0;
    }
  }
  return error("the daemon did not close within 10 seconds");
}

}  // namespace

int main(int argc, char** argv) {
  std::string_view cmd = argc >= 2 ? argv[1] : "";
  if (cmd == "--help" || cmd == "-h" || cmd == "help") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (cmd == "init" && argc == 2) return init();
  if (cmd == "init" && argc == 3 && std::string_view(argv[2]) == "--wine") return init() != 0 ? 1 : PrepareWine();
  if (cmd == "desktop") return DesktopCommand(argc - 2, argv + 2);
  if (cmd == "drive" && argc == 4) return drive(argv[2], argv[3]);
  if (cmd == "open") return fileRequest(argc - 2, argv + 2);
  if (cmd == "status" && argc == 2) return status();
  if (cmd == "stop" && argc == 2) return stop();
  std::fputs(kUsage, stderr);
  return 2;
}
