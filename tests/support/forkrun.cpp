// tests/support/forkrun.cpp - running a piece of a test in a child process.
#include "tests/support/forkrun.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>

namespace {

long NowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

}  // namespace

ForkResult RunForked(const std::function<void()>& fn, int timeoutMs) {
  ForkResult res;
  int fds[2];
  if (pipe(fds) != 0) return res;
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return res;
  }
  if (pid == 0) {
    close(fds[0]);
    dup2(fds[1], 1);
    close(fds[1]);
    fn();
    std::fflush(nullptr);
    _exit(0);
  }
  close(fds[1]);
  long deadline = NowMs() + timeoutMs;
  char buf[4096];
  for (;;) {
    long left = deadline - NowMs();
    if (left <= 0) {
      kill(pid, SIGKILL);
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left));
    if (r <= 0) continue;
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    res.out.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  int status = 0;
  // The pipe closes when the child ends; a child that closed its output
  // early is still bounded by the deadline.
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (NowMs() > deadline) kill(pid, SIGKILL);
    usleep(1000);
  }
  res.exited = WIFEXITED(status) && NowMs() <= deadline;
  res.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return res;
}
