// platform/host/spawn.cpp - starting host processes with execve (never a shell),
// DOS and Windows executables through Wine, and reaping each child by its
// own process id.
#include "platform/host/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/host/hostlog.h"
#include "platform/host/oserr.h"
#include "platform/host/prefix.h"
#include "platform/host/retry.h"
#include "platform/host/winestart.h"

extern char** environ;

bool StartsWithMZ(const char* path) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char head[2] = {0, 0};
  ssize_t n = RetryInterrupted([&] { return read(fd, head, 2); });
  close(fd);
  return n == 2 && head[0] == 'M' && head[1] == 'Z';
}

namespace {

// In the child, between fork and execve: only async-signal-safe calls.
[[noreturn]] void ChildExec(const SpawnSpec& spec, const char* path, char* const* argv, char* const* envp, int outFd,
                            int errFd, int reportFd) {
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
  if (!err && outFd >= 0) {
    if (dup2(outFd, 1) < 0 || dup2(errFd, 2) < 0) err = errno;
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
  bool wine = StartsWithMZ(spec.path);
  if (wine) {
    if (unsigned rc = WineCommand(spec, &path, &argv, &envp); rc != NO_ERROR) return rc;
  }

  // The child's output: the log itself, or for Wine two pipes that a relay
  // turns into log lines.
  int outFd = -1, errFd = -1, relayOut = -1, relayErr = -1;
  if (spec.outputToLog && (wine || spec.relayOutput)) {
    int o[2], e[2];
    if (pipe2(o, O_CLOEXEC) != 0) return ERROR_NOT_ENOUGH_MEMORY;
    if (pipe2(e, O_CLOEXEC) != 0) {
      close(o[0]);
      close(o[1]);
      return ERROR_NOT_ENOUGH_MEMORY;
    }
    relayOut = o[0];
    outFd = o[1];
    relayErr = e[0];
    errFd = e[1];
  } else if (spec.outputToLog) {
    outFd = errFd = LogOpenForChild();
    if (outFd < 0) LogF("cannot open the log for the output of %s", spec.path);
  } else if (spec.outputDiscarded) {
    outFd = errFd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (outFd < 0) return Os2ErrorFromErrno(errno);
  }
  auto closeOutput = [&] {
    for (int fd : {relayOut, relayErr, outFd, errFd != outFd ? errFd : -1}) {
      if (fd >= 0) close(fd);
    }
  };
  // The child reports a failed execve through this pipe; a successful one
  // closes it (close-on-exec), so the parent reads nothing.
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) {
    closeOutput();
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  pid_t child = fork();
  if (child < 0) {
    close(report[0]);
    close(report[1]);
    closeOutput();
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  if (child == 0) ChildExec(spec, path, argv, envp, outFd, errFd, report[1]);
  close(report[1]);
  int err = 0;
  ssize_t n = RetryInterrupted([&] { return read(report[0], &err, sizeof err); });
  close(report[0]);
  if (n == static_cast<ssize_t>(sizeof err)) {
    closeOutput();
    unsigned term = 0, result = 0;
    WaitChild(child, &term, &result);
    return Os2ErrorFromErrno(err);
  }
  if (relayOut >= 0 && !StartWineRelay(child, spec.path, relayOut, relayErr))
    LogF("cannot relay the output of %s (process %ld) to the log", spec.path, static_cast<long>(child));
  closeOutput();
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
  pid_t r = RetryInterrupted([&] { return waitpid(pid, &status, 0); });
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
  pid_t r = RetryInterrupted([&] { return waitpid(pid, &status, WNOHANG); });
  if (r == pid) {
    if (statusOut) *statusOut = status;
    return true;
  }
  // No such child any more: it was reaped before.
  return r < 0 && errno == ECHILD;
}
