// platform/host/winestart.cpp - starting DOS and Windows programs through Wine:
// finding Wine, its argument vector and environment, and the relay that
// turns its output into log lines.
//
// Wine's standard output and error are pipes read by a relay process of its
// own, detached from the caller: the wineserver that the first Wine process
// starts keeps the pipes open for seconds after the program has ended, and a
// caller reading them itself would wait that long for every start.
#include "platform/host/winestart.h"
#include "platform/host/codepage.h"
#include "platform/host/prefixnames.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform/host/execvec.h"
#include "platform/host/hostlog.h"
#include "platform/host/prefix.h"
#include "platform/host/retry.h"
#include "platform/host/smallfile.h"

extern char** environ;

namespace {

constexpr std::size_t kMaxArgv = 299;
constexpr std::size_t kMaxEnv = 2047;
// Files of run/wine older than this are of processes long gone.
constexpr std::time_t kKeepSeconds = 24 * 60 * 60;

// Room for the argument vector and environment of a program started through
// Wine (its own entries added in front of the caller's).
ExecVector<kMaxArgv> gWineArgv;
ExecVector<kMaxEnv> gWineEnv;
HostPath gWinePath;
Text<4200> gWinePrefixVar;
char gUtf8Locale[] = "LANG=C.UTF-8";
char gQuietWine[] = "WINEDEBUG=-all";

bool IsExecutable(const char* path) {
  struct stat st;
  return stat(path, &st) == 0 && S_ISREG(st.st_mode) && access(path, X_OK) == 0;
}

// The value of variable name in env; nullptr when it is not there.
const char* EnvValue(char* const* env, std::string_view name) {
  for (std::size_t i = 0; env && env[i]; ++i) {
    std::string_view e(env[i]);
    if (e.size() > name.size() && e.substr(0, name.size()) == name && e[name.size()] == '=')
      return env[i] + name.size() + 1;
  }
  return nullptr;
}

// Whether a locale name speaks UTF-8 ("C.UTF-8", "de_DE.utf8").
bool IsUtf8Locale(const char* v) {
  Text<64> folded;
  for (const char* c = v; c && *c; ++c) {
    if (*c == '-') continue;
    if (!folded.append(AsciiLower(*c))) break;
  }
  return folded.view().find("utf8") != std::string_view::npos;
}

// The locale that governs characters: LC_ALL, else LC_CTYPE, else LANG.
bool HasUtf8Locale(char* const* env) {
  for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const char* v = EnvValue(env, name);
    if (v && *v) return IsUtf8Locale(v);
  }
  return false;
}

bool RelayFile(pid_t pid, HostPath& out) {
  char name[40];
  std::snprintf(name, sizeof name, "/wine/%ld", static_cast<long>(pid));
  if (!RunDir(out) || !(out.append('/') && out.append(kRunWine))) return false;
  if (mkdir(out.c_str(), 0777) != 0 && errno != EEXIST) return false;
  return RunDir(out) && out.append(name);
}

// Removes the files of run/wine that are older than a day.
void SweepRelayFiles() {
  HostPath dir;
  if (!RunDir(dir) || !(dir.append('/') && dir.append(kRunWine))) return;
  DIR* d = opendir(dir.c_str());
  if (!d) return;
  std::time_t now = std::time(nullptr);
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    struct stat st;
    HostPath f = dir;
    if (f.append('/') && f.append(e->d_name) && lstat(f.c_str(), &st) == 0 && st.st_mtime + kKeepSeconds < now)
      unlink(f.c_str());
  }
  closedir(d);
}

// One stream of the relay: the part of a line read so far.
struct Stream {
  int fd = -1;
  bool isError = false;
  Text<2000> line;
};

// The last line of standard error, and of standard output (Wine's start
// program reports a file it cannot start there).
Text<256> gLastError, gLastOutput;
bool gLastChanged = false;

void EmitLine(Stream& s) {
  std::string_view v = s.line.view();
  while (!v.empty() && (v.back() == '\r' || v.back() == ' ')) v.remove_suffix(1);
  if (!v.empty()) {
    LogLine(v);
    (s.isError ? gLastError : gLastOutput).assignCut(v);
    gLastChanged = true;
  }
  s.line.clear();
}

void SaveLastError(const HostPath& file) {
  if (!gLastChanged) return;
  gLastChanged = false;
  const Text<256>& last = gLastError.empty() ? gLastOutput : gLastError;
  HostPath tmp = file;
  if (!tmp.append(".new")) return;
  SmallFileWay way;
  way.durability = Durability::Volatile;  // read while its program runs
  way.mode = 0666;
  WriteSmallFileVia(tmp.c_str(), file.c_str(), last.view(), way);  // a lost line only costs the message
}

// The relay itself, in its own process: reads both streams until every
// writer has closed them, then ends.
[[noreturn]] void Relay(int outFd, int errFd, const HostPath& lastFile) {
  Stream streams[2];
  streams[0].fd = outFd;
  streams[1].fd = errFd;
  streams[1].isError = true;
  int live = 2;
  while (live > 0) {
    pollfd fds[2];
    for (int i = 0; i < 2; ++i) fds[i] = pollfd{streams[i].fd, POLLIN, 0};
    if (RetryInterrupted([&] { return poll(fds, 2, -1); }) < 0) break;
    for (int i = 0; i < 2; ++i) {
      Stream& s = streams[i];
      if (s.fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      ssize_t n = RetryInterrupted([&] { return read(s.fd, buf, sizeof buf); });
      if (n <= 0) {
        EmitLine(s);
        close(s.fd);
        s.fd = -1;  // poll passes over a negative descriptor
        --live;
        continue;
      }
      for (ssize_t k = 0; k < n; ++k) {
        if (buf[k] == '\n') {
          EmitLine(s);
        } else if (!s.line.append(buf[k])) {
          EmitLine(s);
          s.line.append(buf[k]);
        }
      }
    }
    SaveLastError(lastFile);
  }
  SaveLastError(lastFile);
  _exit(0);
}

// In the relay process, before it relays: nothing of the caller's is kept
// but the two streams (no lock, no handler, no terminal).
bool DetachRelay(int& outFd, int& errFd) {
  // The streams move above standard input, output and error first.
  for (int* fd : {&outFd, &errFd}) {
    if (*fd <= 2 && (*fd = fcntl(*fd, F_DUPFD, 3)) < 0) return false;
  }
  for (int sig = 1; sig < NSIG; ++sig) signal(sig, SIG_DFL);
  signal(SIGPIPE, SIG_IGN);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  int null = open("/dev/null", O_RDWR);
  if (null < 0) return false;
  for (int fd = 0; fd < 3; ++fd) {
    if (fd != null && dup2(null, fd) < 0) return false;
  }
  int lo = outFd < errFd ? outFd : errFd;
  int hi = outFd < errFd ? errFd : outFd;
  // Every other descriptor of the caller goes, the log's own included.
  if (lo > 3 && close_range(3, static_cast<unsigned>(lo - 1), 0) != 0) return false;
  if (hi > lo + 1 && close_range(static_cast<unsigned>(lo + 1), static_cast<unsigned>(hi - 1), 0) != 0) return false;
  return close_range(static_cast<unsigned>(hi + 1), ~0u, 0) == 0;
}

}  // namespace

bool FindWineIn(std::string_view wineVar, std::string_view pathVar, HostPath& out) {
  std::string_view name = wineVar.empty() ? std::string_view("wine") : wineVar;
  if (name.find('/') != std::string_view::npos) {
    HostPath p;
    return p.assign(name) && IsExecutable(p.c_str()) && out.assign(name);
  }
  std::string_view list = pathVar;
  while (!list.empty()) {
    std::size_t colon = list.find(':');
    std::string_view dir = list.substr(0, colon);
    list = colon == std::string_view::npos ? std::string_view() : list.substr(colon + 1);
    if (dir.empty()) continue;
    HostPath p;
    if (p.assign(dir) && p.append('/') && p.append(name) && IsExecutable(p.c_str())) return out.assign(p.view());
  }
  return false;
}

bool FindWine(HostPath& out) {
  const char* wine = std::getenv(kEnvWine);
  const char* path = std::getenv("PATH");
  if ((!wine || !*wine) && RecordedWine(out) && IsExecutable(out.c_str())) return true;
  return FindWineIn(wine ? wine : "", path ? path : "", out);
}

bool WineChoiceFile(HostPath& out) { return PrefixDir(out) && out.append('/') && out.append(kWineChoice); }

bool RecordedWine(HostPath& out) {
  HostPath file;
  Text<4095> content;
  std::string_view wine;
  return WineChoiceFile(file) && ReadSmallFile(file.c_str(), content) && KeyValue(content.view(), "wine", &wine) &&
         !wine.empty() && out.assign(wine);
}

bool RecordWine(const HostPath& wine) {
  HostPath file;
  Text<4200> content;
  return WineChoiceFile(file) && content.append("wine=") && content.append(wine.view()) && content.append('\n') &&
         WriteSmallFile(file.c_str(), content.view());
}

namespace {

// Fills gWinePrefixVar and gWineEnv from env: WINEPREFIX the prefix, a UTF-8
// locale, WINEDEBUG=-all unless set, then the rest of env.
unsigned WineEnvironment(char* const* env) {
  HostPath prefix;
  if (!PrefixDir(prefix)) return ERROR_BAD_FORMAT;
  gWinePrefixVar.clear();
  if (!gWinePrefixVar.append("WINEPREFIX=") || !gWinePrefixVar.append(prefix.view())) return ERROR_BAD_FORMAT;
  // Wine turns arguments into the program's characters by the locale: under
  // a locale that is not UTF-8 an umlaut arrives as garbage. Its debugging
  // chatter (and the packager's hints) stay out unless asked for.
  bool fixLocale = !HasUtf8Locale(env);
  gWineEnv.clear();
  gWineEnv.add(gWinePrefixVar.c_str());
  if (fixLocale) gWineEnv.add(gUtf8Locale);
  if (!EnvValue(env, "WINEDEBUG")) gWineEnv.add(gQuietWine);
  bool whole = fixLocale ? gWineEnv.addEnvironment(env, {"WINEPREFIX", "LANG", "LC_ALL", "LC_CTYPE"})
                         : gWineEnv.addEnvironment(env, {"WINEPREFIX"});
  return whole ? NO_ERROR : ERROR_NOT_ENOUGH_MEMORY;
}

// gWineArgv: program (Wine, or a tool of it), then first (when given), then
// the words of rest.
unsigned WineArguments(const char* program, const char* first, char* const* rest) {
  gWineArgv.clear();
  gWineArgv.add(program);
  if (first) gWineArgv.add(first);
  return gWineArgv.addList(rest) ? NO_ERROR : ERROR_NOT_ENOUGH_MEMORY;
}

}  // namespace

unsigned WineCommand(const SpawnSpec& spec, const char** path, char* const** argv, char* const** envp) {
  if (!FindWine(gWinePath)) {
    LogF("cannot start %s: it is a DOS or Windows program and no Wine was found (KELHUB_WINE or wine on PATH)",
         spec.path);
    return ERROR_BAD_FORMAT;
  }
  // The caller's arguments behind argument 0 follow the program.
  char* const* rest = spec.argv && spec.argv[0] ? spec.argv + 1 : nullptr;
  if (unsigned rc = WineArguments(gWinePath.c_str(), spec.path, rest); rc != NO_ERROR) return rc;
  if (unsigned rc = WineEnvironment(spec.envp ? spec.envp : environ); rc != NO_ERROR) return rc;
  *path = gWinePath.c_str();
  *argv = gWineArgv.data();
  *envp = gWineEnv.data();
  return NO_ERROR;
}

unsigned StartWine(char* const* args, pid_t* pid) {
  if (!FindWine(gWinePath)) return ERROR_BAD_FORMAT;
  return StartWineTool(gWinePath.c_str(), args, false, pid);
}

unsigned StartWineTool(const char* tool, char* const* args, bool detached, pid_t* pid, bool relayed) {
  if (unsigned rc = WineArguments(tool, nullptr, args); rc != NO_ERROR) return rc;
  if (unsigned rc = WineEnvironment(environ); rc != NO_ERROR) return rc;
  SpawnSpec spec;
  spec.path = tool;
  spec.argv = gWineArgv.data();
  spec.envp = gWineEnv.data();
  spec.newSession = detached;
  spec.stdinDevNull = detached;
  spec.outputToLog = detached;
  spec.relayOutput = detached && relayed;
  return SpawnProcess(spec, pid);
}

bool StartWineRelay(pid_t winePid, const char* program, int outFd, int errFd) {
  HostPath lastFile;
  if (!RelayFile(winePid, lastFile)) return false;
  unlink(lastFile.c_str());  // of an earlier process with the same id
  SweepRelayFiles();
  std::string_view name(program);
  std::size_t slash = name.rfind('/');
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);

  pid_t middle = fork();
  if (middle < 0) return false;
  if (middle == 0) {
    // The middle process ends at once, so the relay is nobody's child here
    // and nobody has to reap it.
    if (setsid() < 0) _exit(1);
    pid_t relay = fork();
    if (relay != 0) _exit(relay < 0 ? 1 : 0);
    if (!DetachRelay(outFd, errFd)) _exit(1);
    LogSetProcess(name, static_cast<long>(winePid));
    Relay(outFd, errFd, lastFile);
  }
  int status = 0;
  pid_t r;
  do {
    r = waitpid(middle, &status, 0);
  } while (r < 0 && errno == EINTR);
  return r == middle && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool LastOutputLine(pid_t pid, Text<256>& out) {
  HostPath file;
  if (!RelayFile(pid, file)) return false;
  int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[256];
  ssize_t n = RetryInterrupted([&] { return read(fd, buf, sizeof buf); });
  close(fd);
  if (n <= 0) return false;
  return out.assign(std::string_view(buf, static_cast<std::size_t>(n)));
}
