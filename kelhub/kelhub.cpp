// kelhub/kelhub.cpp - the Linux front end: sets up a prefix, files requests
// from Linux paths, starts and stops the daemon.
//
//   kelhub init [--wine]             make or complete the prefix (and prepare it for Wine)
//   kelhub drive [--force] X: DIR    map drive X: to a host directory
//   kelhub open [--wait] [--force] [--notify] PROG FILE
//                                    file a request (host or DOS paths)
//   kelhub status [--json]           daemon, drives, requests in flight, kept edits, leftovers
//   kelhub clean                     remove now what the sweep of run/ would
//   kelhub start                     start the daemon in the background
//   kelhub stop [--now]              close the daemon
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
#include <string_view>

#include "journal/journal.h"
#include "kelhub/desktop.h"
#include "kelhub/kelhub.h"
#include "kelhub/retain.h"
#include "kelhub/wine.h"
#include "platform/host/codepage.h"
#include "platform/host/drives.h"
#include "platform/host/lockfile.h"
#include "platform/host/names.h"
#include "platform/host/oserr.h"
#include "platform/host/prefix.h"
#include "platform/host/prefixnames.h"
#include "platform/host/retry.h"
#include "platform/host/spawn.h"
#include "platform/host/text.h"
#include "platform/win16/win16.h"

namespace {

// The usage; its form (a "Usage:" line, "or:" lines, sections) is also what
// help2man reads to make the manual page.
constexpr const char* kUsageText =
    "Usage: kelhub init [--wine]\n"
    "  or:  kelhub drive [[--force] X: DIR]\n"
    "  or:  kelhub open [--wait] [--force] [--notify] PROG FILE\n"
    "  or:  kelhub wait FILE\n"
    "  or:  kelhub status [--json]\n"
    "  or:  kelhub clean\n"
    "  or:  kelhub start\n"
    "  or:  kelhub stop [--now]\n"
    "  or:  kelhub desktop PROG [--name NAME] [--mime TYPE...] [--remove]\n"
    "Sets up a Kel-Hub prefix ($KELHUB_PREFIX, else ~/.kelhub), maps its drives and\n"
    "has Windows 3.1 programs open files with long names through an 8.3 copy.\n"
    "\n"
    "Commands:\n"
    "  init [--wine]          make or complete the prefix; --wine also prepares it\n"
    "                         for Wine (takes a while, once)\n"
    "  drive                  list the drives: letter and host folder\n"
    "  drive [--force] X: DIR map drive X: to the host folder DIR (C:, the prefix's\n"
    "                         own drive, only with --force)\n"
    "  open [--wait] [--force] [--notify] PROG FILE\n"
    "                         file a request: open FILE with the Windows program\n"
    "                         PROG (FILE a host path on a mapped drive or a DOS\n"
    "                         path; PROG a host path, a DOS path or a bare name);\n"
    "                         --wait waits for a free slot and then for its\n"
    "                         outcome; --force files a file that is already open;\n"
    "                         --notify also shows the outcome as a desktop\n"
    "                         notification (notify-send; else the log)\n"
    "  wait FILE              wait for the outcome of the request in flight for\n"
    "                         FILE (or say its last recorded outcome)\n"
    "  status [--json]        show the daemon, Wine, the drives, each request in\n"
    "                         flight and how far it has come, edits kept where a\n"
    "                         write-back failed, conflict copies, what is left over\n"
    "                         and what to do with it, and what the sweep of run/\n"
    "                         will remove; --json: as one JSON object\n"
    "  clean                  remove now what no request needs any more: old\n"
    "                         outcomes and notes, temporary files whose owner is\n"
    "                         gone, ...\n"
    "  start                  start the daemon in the background\n"
    "  stop [--now]           close the daemon once the requests in flight are\n"
    "                         done (--now: at once)\n"
    "  desktop PROG [--name NAME] [--mime TYPE...] [--remove]\n"
    "                         add (or remove) a desktop entry that opens files\n"
    "                         with PROG\n";

constexpr const char* kSlotFileBody =
    "[Kel-Hub]\r\nApp1=\r\nApp2=\r\nApp3=\r\nApp4=\r\nApp5=\r\nApp6=\r\nApp7=\r\nApp8=\r\nApp9=\r\n"
    "Pause=1\r\nDmnTimeout=60\r\n";

// How long start waits for the daemon to take its lock.
constexpr unsigned kStartWaitMs = 10000;

bool makeDir(const char* path) { return mkdir(path, 0777) == 0 || errno == EEXIST; }

bool join(HostPath& out, const HostPath& base, const char* tail) {
  out = base;
  return out.append(tail);
}

bool isDir(const char* path) {
  struct stat st;
  return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

int init() {
  HostPath prefix, p;
  if (!PrefixDir(prefix)) return kFailed;
  if (!makeDir(prefix.c_str())) return Fail(kFailed, "cannot make %s: %s", prefix.c_str(), std::strerror(errno));
  if (!join(p, prefix, "/dosdevices") || !makeDir(p.c_str()))
    return Fail(kFailed, "cannot make %s: %s", p.c_str(), std::strerror(errno));
  if (MakeDriveZ() != 0) return kFailed;  // Z: the whole file system, as in Wine's prefixes
  HostPath c;
  if (!DriveDir('c', c)) {
    if (!join(p, prefix, "/drive_c") || !makeDir(p.c_str()))
      return Fail(kFailed, "cannot make %s: %s", p.c_str(), std::strerror(errno));
    HostPath link;
    if (!join(link, prefix, "/dosdevices/c:")) return Fail(kFailed, "path too long: %s", prefix.c_str());
    unlink(link.c_str());  // a dangling link from an earlier prefix
    if (symlink("../drive_c", link.c_str()) != 0)
      return Fail(kFailed, "cannot make %s: %s", link.c_str(), std::strerror(errno));
    ResetPrefixCache();
    if (!DriveDir('c', c)) return Fail(kFailed, "drive C: of %s is not usable", prefix.c_str());
  }
  HostPath win;
  if (!WindowsDir(win)) {
    if (!join(win, c, "/windows") || !makeDir(win.c_str()))
      return Fail(kFailed, "cannot make %s: %s", win.c_str(), std::strerror(errno));
    ResetPrefixCache();
  }
  HostPath ini = win;
  bool found = false;
  if (!LookupName(ini, kSlotFile, OemCodePage(), &found)) return Fail(kFailed, "path too long: %s", win.c_str());
  if (!found) {
    if (!WriteSmallFile(ini.c_str(), kSlotFileBody))
      return Fail(kFailed, "cannot write %s: %s", ini.c_str(), std::strerror(errno));
    std::printf("made the slot file %s\n", ini.c_str());
  }
  HostPath run, log;
  if (!RunDir(run) || !LogDir(log)) return Fail(kFailed, "cannot make run/ and log/ in %s", prefix.c_str());
  std::printf("prefix %s is ready\n", prefix.c_str());
  return kOk;
}

// Drive C: holds the Windows directory and the slot file; mapping it
// elsewhere would have the next init write them into that directory.
int drive(const char* letterArg, const char* dir, bool force) {
  std::string_view l(letterArg);
  if (l.size() != 2 || l[1] != ':' || !((l[0] >= 'a' && l[0] <= 'z') || (l[0] >= 'A' && l[0] <= 'Z')))
    return Fail(kUsage, "not a drive letter: %s (say E:)", letterArg);
  char letter = static_cast<char>(l[0] | 0x20);
  HostPath prefix;
  if (!PrefixReady(prefix)) return kNoPrefix;
  if (letter == 'c' && !force)
    return Fail(kOwnDrive,
                "C: is the prefix's own drive (it holds the Windows directory and the slot file); "
                "map another letter, or say --force");
  char real[PATH_MAX];
  if (!realpath(dir, real)) {
    if (errno == ENOENT || errno == ENOTDIR) return Fail(kFailed, "no such folder: %s", dir);
    return Fail(kFailed, "cannot map %s to %s: %s", letterArg, dir, std::strerror(errno));
  }
  if (!isDir(real)) return Fail(kFailed, "not a folder: %s", dir);
  HostPath link, tmp;
  char tail[32];
  std::snprintf(tail, sizeof tail, "/dosdevices/%c:", letter);
  if (!join(link, prefix, tail) || !join(tmp, link, ".new")) return Fail(kFailed, "path too long: %s", prefix.c_str());
  unlink(tmp.c_str());
  if (symlink(real, tmp.c_str()) != 0 || rename(tmp.c_str(), link.c_str()) != 0)
    return Fail(kFailed, "cannot map %s: %s", letterArg, std::strerror(errno));
  std::printf("%c: is %s\n", letter - 32, real);
  return kOk;
}

int start() {
  HostPath prefix, win;
  if (!PrefixReady(prefix)) return kNoPrefix;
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

bool anySlotBusy() {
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
bool pendingWriteBack(const HostPath& f) {
  struct stat st;
  std::string_view name = f.view();
  return name.size() > 3 && name.substr(name.size() - 3) == ".wb" && stat(f.c_str(), &st) == 0 &&
         time(nullptr) - st.st_mtime < kWriteBackStartSeconds;
}

bool writeBackPending() {
  bool pending = false;
  EachRunFile(kRunCopies, [&](const HostPath& f) { pending = pending || pendingWriteBack(f); });
  return pending;
}

int stop(bool now) {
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
    while (DaemonRuns(&pid) && (anySlotBusy() || writeBackPending() || CopyHelperAtWork())) Nap(50);
    if (!DaemonRuns(&pid)) {
      std::printf("daemon closed\n");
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

}  // namespace

int Fail(int code, const char* fmt, ...) {
  std::fflush(stdout);
  std::fputs("kelhub: ", stderr);
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(stderr, fmt, ap);
  va_end(ap);
  std::fputc('\n', stderr);
  return code;
}

bool PrefixReady(HostPath& prefix) {
  if (!PrefixDir(prefix)) return false;
  HostPath dev;
  if (join(dev, prefix, "/dosdevices") && isDir(dev.c_str())) return true;
  Fail(kNoPrefix, "no prefix at %s; run kelhub init", prefix.c_str());
  return false;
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
    if (LookupName(ini, kSlotFile, OemCodePage(), &found) && found) {
      // Opened without blocking, so a FIFO in its place cannot hold us up;
      // what was opened is judged.
      int fd = open(ini.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
      if (fd < 0) return Fail(kFailed, "cannot read the slot file %s: %s", ini.c_str(), std::strerror(errno));
      struct stat st;
      int err = fstat(fd, &st) == 0 ? 0 : errno;
      close(fd);  // read only: a failed close loses nothing
      if (err != 0) return Fail(kFailed, "cannot read the slot file %s: %s", ini.c_str(), std::strerror(err));
      if (S_ISREG(st.st_mode)) return kOk;
      return Fail(kFailed, "the slot file %s is %s, not a regular file", ini.c_str(), FileKind(st.st_mode));
    }
  }
  if (!PrefixDir(prefix)) return kNoPrefix;
  return Fail(kNoPrefix, "no slot file in the prefix at %s; run kelhub init", prefix.c_str());
}

bool CopyHelperAtWork() {
  bool held = false;
  EachRunFile(kRunLocks, [&](const HostPath& f) { held = held || LockHeld(f.c_str(), nullptr); });
  return held;
}

void SlotValue(int n, Text<255>& out) {
  char key[8], buf[256];
  std::snprintf(key, sizeof key, "App%d", n);
  GetPrivateProfileString(kSlotSection, key, "", buf, sizeof buf, kSlotFile);
  out.assignCut(buf);
}

std::string_view RequestFile(std::string_view request) {
  std::size_t blank = request.find(' ');
  if (blank == std::string_view::npos) return {};
  std::string_view file = request.substr(blank + 1);
  if (file.size() >= 2 && file.front() == '"' && file.back() == '"') file = file.substr(1, file.size() - 2);
  return file;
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
    char* argv[] = {const_cast<char*>(kCommandProcessor), const_cast<char*>("/C"), const_cast<char*>("start"),
                    const_cast<char*>("/C"), const_cast<char*>("/MIN"), const_cast<char*>("KELD.CMD"), nullptr};
    SpawnSpec spec;
    spec.path = found.c_str();
    spec.argv = argv;
    pid_t pid = 0;
    unsigned term = 0, result = 0;
    have = SpawnProcess(spec, &pid) == 0 && WaitChild(pid, &term, &result);
  }
  if (chdir(cwd) != 0) return Fail(kFailed, "cannot change back to %s: %s", cwd, std::strerror(errno));
  if (!have) return Fail(kFailed, "cannot find the command processor cmd (on PATH or beside kelhub)");
  return true;
}

std::uint64_t MonoNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000u + static_cast<std::uint64_t>(ts.tv_nsec);
}

void Nap(unsigned ms) {
  timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  // An interrupted sleep goes on for the time that is left.
  RetryInterrupted([&] { return nanosleep(&ts, &ts); });
}

namespace {

struct Command {
  std::string_view name;
  const char* option;  // its one option, or null
  int maxWords;        // how many other words it takes
  const char* usage;
};

constexpr Command kCommands[] = {
    {"init", "--wine", 0, "kelhub init [--wine]"},
    {"drive", "--force", 2, "kelhub drive [[--force] X: DIR]"},
    {"status", "--json", 0, "kelhub status [--json]"},
    {"clean", nullptr, 0, "kelhub clean"},
    {"start", nullptr, 0, "kelhub start"},
    {"stop", "--now", 0, "kelhub stop [--now]"},
};

}  // namespace

int main(int argc, char** argv) {
  std::string_view cmd = argc >= 2 ? argv[1] : "";
  if (cmd == "--help" || cmd == "-h" || cmd == "help") {
    std::fputs(kUsageText, stdout);
    return kOk;
  }
  if (argc < 2) {
    std::fputs(kUsageText, stderr);
    return kUsage;
  }
  if (cmd.size() > 1 && cmd[0] == '-')
    return Misused("unknown option", cmd,
                   {"--help", "--wait", "--force", "--notify", "--now", "--wine", "--json", "--name", "--mime", "--remove"});
  if (cmd == "desktop") return DesktopCommand(argc - 2, argv + 2);
  if (cmd == "open") return OpenCommand(argc - 2, argv + 2);
  if (cmd == "wait") return WaitCommand(argc - 2, argv + 2);
  const Command* c = nullptr;
  for (const Command& k : kCommands)
    if (k.name == cmd) c = &k;
  if (!c)
    return Misused("unknown command", cmd,
                   {"init", "drive", "open", "wait", "status", "clean", "start", "stop", "desktop", "help"});
  bool option = false;
  char* words[2] = {};
  int nwords = 0;
  for (int i = 2; i < argc; ++i) {
    std::string_view a(argv[i]);
    if (a.size() > 1 && a[0] == '-') {
      if (!c->option || a != c->option)
        return Misused("unknown option", a, {c->option ? c->option : "--help", "--help"});
      option = true;
    } else if (nwords < c->maxWords) {
      words[nwords++] = argv[i];
    } else {
      return MisusedCommand(c->usage);
    }
  }
  if (cmd == "init") return option ? (init() != 0 ? 1 : PrepareWine()) : init();
  if (cmd == "drive" && nwords == 0 && !option) return ListDrives();
  if (cmd == "drive" && nwords == 2) return drive(words[0], words[1], option);
  if (cmd == "status") return StatusCommand(option);
  if (cmd == "clean") return CleanCommand();
  if (cmd == "start") return start();
  if (cmd == "stop") return stop(option);
  return MisusedCommand(c->usage);
}
