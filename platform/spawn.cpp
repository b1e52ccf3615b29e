// platform/spawn.cpp - starting host processes with execve (never a shell),
// DOS and Windows executables through Wine, and reaping each child by its
// own process id.
#include "platform/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/hostlog.h"
#include "platform/oserr.h"
#include "platform/prefix.h"

extern char** environ;

namespace {

constexpr std::size_t kMaxArgv = 300;
constexpr std::size_t kMaxEnv = 2048;

// Room for the argument vector and environment of a program started through
// Wine (its own entries added in front of the caller's).
char* gWineArgv[kMaxArgv];
char* gWineEnv[kMaxEnv];
HostPath gWinePath;
Text<4200> gWinePrefixVar;

bool StartsWithMZ(const char* path) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char head[2] = {0, 0};
  ssize_t n;
  do {
    n = read(fd, head, 2);
  } while (n < 0 && errno == EINTR);
  close(fd);
  return n == 2 && head[0] == 'M' && head[1] == 'Z';
}

bool IsExecutable(const char* path) {
  struct stat st;
  return stat(path, &st) == 0 && S_ISREG(st.st_mode) && access(path, X_OK) == 0;
}

// The Wine program: KELHUB_WINE (a path, or a name looked up along PATH),
// else "wine" along PATH.
bool FindWine(HostPath& out) {
  const char* name = std::getenv("KELHUB_WINE");
  if (!name || !*name) name = "wine";
  if (std::strchr(name, '/')) return IsExecutable(name) && out.assign(name);
  const char* path = std::getenv("PATH");
  std::string_view list = path ? path : "";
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

// Builds wine's argument vector (wine, the program, the caller's arguments
// behind argument 0) and environment (WINEPREFIX the prefix, replacing one
// the caller had). 0 or an error code.
unsigned WineStart(const SpawnSpec& spec, const char** path, char* const** argv, char* const** envp) {
  if (!FindWine(gWinePath)) {
    LogF("cannot start %s: it is a DOS or Windows program and no Wine was found (KELHUB_WINE or wine on PATH)",
         spec.path);
    return ERROR_BAD_FORMAT;
  }
  HostPath prefix;
  if (!PrefixDir(prefix)) return ERROR_BAD_FORMAT;
  gWinePrefixVar.clear();
  if (!gWinePrefixVar.append("WINEPREFIX=") || !gWinePrefixVar.append(prefix.view())) return ERROR_BAD_FORMAT;
  std::size_t n = 0;
  gWineArgv[n++] = const_cast<char*>(gWinePath.c_str());
  gWineArgv[n++] = const_cast<char*>(spec.path);
  for (std::size_t i = 1; spec.argv && spec.argv[0] && spec.argv[i]; ++i) {
    if (n + 1 >= kMaxArgv) return ERROR_NOT_ENOUGH_MEMORY;
    gWineArgv[n++] = spec.argv[i];
  }
  gWineArgv[n] = nullptr;
  char* const* env = spec.envp ? spec.envp : environ;
  n = 0;
  gWineEnv[n++] = const_cast<char*>(gWinePrefixVar.c_str());
  for (std::size_t i = 0; env && env[i]; ++i) {
    if (std::strncmp(env[i], "WINEPREFIX=", 11) == 0) continue;
    if (n + 1 >= kMaxEnv) return ERROR_NOT_ENOUGH_MEMORY;
    gWineEnv[n++] = env[i];
  }
  gWineEnv[n] = nullptr;
  *path = gWinePath.c_str();
  *argv = gWineArgv;
  *envp = gWineEnv;
  return NO_ERROR;
}

// In the child, between fork and execve: only async-signal-safe calls.
[[noreturn]] void ChildExec(const SpawnSpec& spec, const char* path, char* const* argv, char* const* envp,
                            int logFd, int reportFd) {
  // Signals the parent caught or ignored start afresh; its mask is not kept.
  for (int sig : {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGPIPE, SIGCHLD, SIGUSR1, SIGUSR2, SIGALRM}) {
    signal(sig, SIG_DFL);
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  int err = 0;
  if (spec.newSession && setsid() < 0) err = errno;
  if (!err && spec.stdinDevNull) {
    int fd = open("/dev/null", O_RDONLY);
    if (fd < 0 || dup2(fd, 0) < 0) err = errno;
    if (fd > 0) close(fd);
  }
  if (!err && logFd >= 0) {
    if (dup2(logFd, 1) < 0 || dup2(logFd, 2) < 0) err = errno;
  }
  if (!err) {
    execve(path, argv, envp);
    err = errno;
  }
  ssize_t w = write(reportFd, &err, sizeof err);
  (void)w;
  _exit(127);
}

}  // namespace

unsigned SpawnProcess(const SpawnSpec& spec, pid_t* pid) {
  if (!spec.path || !spec.argv || !pid) return ERROR_INVALID_PARAMETER;
  struct stat st;
  if (stat(spec.path, &st) != 0) return Os2ErrorFromErrno(errno);
  if (!S_ISREG(st.st_mode) || access(spec.path, X_OK) != 0) return ERROR_ACCESS_DENIED;

  const char* path = spec.path;
  char* const* argv = spec.argv;
  char* const* envp = spec.envp ? spec.envp : environ;
  if (StartsWithMZ(spec.path)) {
    if (unsigned rc = WineStart(spec, &path, &argv, &envp); rc != NO_ERROR) return rc;
  }

  int logFd = -1;
  if (spec.outputToLog) {
    logFd = LogOpenForChild();
    if (logFd < 0) LogF("cannot open the log for the output of %s", spec.path);
  }
  // The child reports a failed execve through this pipe; a successful one
  // closes it (close-on-exec), so the parent reads nothing.
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) {
    if (logFd >= 0) close(logFd);
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  pid_t child = fork();
  if (child < 0) {
    close(report[0]);
    close(report[1]);
    if (logFd >= 0) close(logFd);
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  if (child == 0) ChildExec(spec, path, argv, envp, logFd, report[1]);
  close(report[1]);
  if (logFd >= 0) close(logFd);
  int err = 0;
  ssize_t n;
  do {
    n = read(report[0], &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  close(report[0]);
  if (n == static_cast<ssize_t>(sizeof err)) {
    unsigned term = 0, result = 0;
    WaitChild(child, &term, &result);
    return Os2ErrorFromErrno(err);
  }
  *pid = child;
  return NO_ERROR;
}

unsigned StartSession(const char* path, char* const* argv, char* const* envp, pid_t* pid) {
  SpawnSpec spec;
  spec.path = path;
  spec.argv = argv;
  spec.envp = envp;
  spec.newSession = true;
  spec.stdinDevNull = true;
  spec.outputToLog = true;
  return SpawnProcess(spec, pid);
}

bool WaitChild(pid_t pid, unsigned* terminate, unsigned* result) {
  int status = 0;
  pid_t r;
  do {
    r = waitpid(pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  if (r != pid) return false;
  if (WIFEXITED(status)) {
    if (terminate) *terminate = 0;
    if (result) *result = static_cast<unsigned>(WEXITSTATUS(status));
  } else {
    int sig = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    // OS/2's ways of ending: a trap for the faults, killed for the rest.
    bool trap = sig == SIGSEGV || sig == SIGBUS || sig == SIGILL || sig == SIGFPE || sig == SIGABRT;
    if (terminate) *terminate = trap ? 2u : 3u;
    if (result) *result = static_cast<unsigned>(sig);
  }
  return true;
}

bool ReapIfEnded(pid_t pid, int* statusOut) {
  int status = 0;
  pid_t r;
  do {
    r = waitpid(pid, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == pid) {
    if (statusOut) *statusOut = status;
    return true;
  }
  // No such child any more: it was reaped before.
  return r < 0 && errno == ECHILD;
}
