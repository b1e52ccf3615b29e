// tests/support/childrun.cpp - running built programs, or a piece of a test,
// in child processes.
#include "tests/support/childrun.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "tests/support/tempprefix.h"

// Runs work in forked children and turns each one's output and end into a result struct. Start
// forks a child with its output streams on pipes, and Finish drains those pipes and then reaps, so
// every Start is followed by a Finish. The program runners hand Start a function that ends in
// Exec, which replaces the child's image. Most of the remaining functions look at a file, /proc or
// a process again and again until a deadline on a monotonic clock.
extern char** environ;

namespace {

long NowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

// A pid of -1 marks a child that Start could not create; its res then keeps the defaults.
struct Child {
  pid_t pid = -1;
  int out = -1, err = -1;
  ForkResult res;
  bool done = false;
};

// Forks a child whose standard output and error go to pipes; in the child,
// fn runs and the child ends with 0 when it returns.
Child Start(const std::function<void()>& fn) {
  Child c;
  int o[2], e[2];
  // Close-on-exec removes these pipe ends when a program is executed, while the copies that dup2
  // makes as descriptors 1 and 2 lack the flag and stay open.
  if (pipe2(o, O_CLOEXEC) != 0) return c;
  if (pipe2(e, O_CLOEXEC) != 0) {
    close(o[0]);
    close(o[1]);
    return c;
  }
  // Text still buffered in stdio would be copied by fork and come out again in the child's
  // captured output.
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_RDONLY);
    if (null >= 0) dup2(null, 0);
    dup2(o[1], 1);
    dup2(e[1], 2);
    fn();
    // _exit skips stdio's flush, along with the exit handlers and static destructors inherited
    // from the test process, so the buffers are flushed here.
    std::fflush(nullptr);
    _exit(0);
  }
  // End of file arrives only when no write end is left open, so the parent drops its copies, and
  // children started later do not inherit them.
  close(o[1]);
  close(e[1]);
  if (pid < 0) {
    close(o[0]);
    close(e[0]);
    return c;
  }
  c.pid = pid;
  c.out = o[0];
  c.err = e[0];
  return c;
}

// Collects the output of every child until all have ended or the deadline
// has passed (then the rest are killed).
void Finish(std::vector<Child>& children, long deadline) {
  char buf[4096];
  for (;;) {
    std::vector<pollfd> fds;
    std::vector<std::pair<std::size_t, bool>> owner;  // child index, is stdout
    for (std::size_t i = 0; i < children.size(); ++i) {
      if (children[i].out >= 0) {
        fds.push_back({children[i].out, POLLIN, 0});
        owner.push_back({i, true});
      }
      if (children[i].err >= 0) {
        fds.push_back({children[i].err, POLLIN, 0});
        owner.push_back({i, false});
      }
    }
    if (fds.empty()) break;
    long left = deadline - NowMs();
    if (left <= 0) break;
    // A timeout or an interrupting signal goes round again, where the time left is worked out
    // afresh.
    if (poll(fds.data(), fds.size(), static_cast<int>(left)) <= 0) continue;
    for (std::size_t k = 0; k < fds.size(); ++k) {
      if (!fds[k].revents) continue;
      Child& c = children[owner[k].first];
      int& fd = owner[k].second ? c.out : c.err;
      // One read per ready pipe is enough, as poll reports whatever remains on the next pass;
      // after a hangup the buffered bytes come first, then 0.
      ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) {
        close(fd);
        fd = -1;
      } else {
        (owner[k].second ? c.res.out : c.res.err).append(buf, static_cast<std::size_t>(n));
      }
    }
  }
  for (Child& c : children) {
    if (c.out >= 0) close(c.out);
    if (c.err >= 0) close(c.err);
    if (c.pid < 0) continue;
    int status = 0;
    bool killed = false;
    // A child that closed its output early is still bounded by the deadline.
    for (;;) {
      pid_t r = waitpid(c.pid, &status, WNOHANG);
      if (r == c.pid || r < 0) break;
      if (NowMs() > deadline && !killed) {
        kill(c.pid, SIGKILL);
        killed = true;
      }
      usleep(1000);
    }
    // exit(3) gives exited true, status 3, signal 0; a SIGSEGV gives exited false, status -1,
    // signal 11. A kill at the deadline keeps exited false even if the child ended just before the
    // signal.
    c.res.exited = !killed && WIFEXITED(status);
    c.res.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    c.res.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    c.res.timedOut = killed;
  }
}

// Runs the program in the child, in directory cwd unless it is empty.
[[noreturn]] void Exec(const std::string& cwd, const std::string& path, const std::vector<std::string>& argv,
                       const std::vector<std::string>& env) {
  std::vector<char*> av, ev;
  for (const auto& a : argv) av.push_back(const_cast<char*>(a.c_str()));
  av.push_back(nullptr);
  for (const auto& e : env) ev.push_back(const_cast<char*>(e.c_str()));
  ev.push_back(nullptr);
  // Status 126 tells that the directory could not be entered, 127 that execve failed, as it
  // returns only then. A relative path is looked up from cwd, because chdir comes first.
  if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
  execve(path.c_str(), av.data(), ev.data());
  _exit(127);
}

}  // namespace

ForkResult RunForked(const std::function<void()>& fn, int timeoutMs) {
  std::vector<Child> children{Start(fn)};
  Finish(children, NowMs() + timeoutMs);
  return children[0].res;
}

ForkResult RunProgramIn(const std::string& cwd, const std::string& path, const std::vector<std::string>& argv,
                        const std::vector<std::string>& env, int timeoutMs) {
  return RunForked([&] { Exec(cwd, path, argv, env); }, timeoutMs);
}

std::vector<ForkResult> RunProgramsAtOnce(const std::vector<ProgramRun>& runs, int timeoutMs) {
  // Every child waits until the gate's write end is closed, then goes.
  int gate[2];
  std::vector<ForkResult> results(runs.size());
  if (pipe2(gate, O_CLOEXEC) != 0) return results;
  std::vector<Child> children;
  for (const ProgramRun& r : runs) {
    children.push_back(Start([&] {
      // The child holds its own copy of the write end; left open, it would keep the read below
      // from ever seeing end of file.
      close(gate[1]);
      char c;
      while (read(gate[0], &c, 1) > 0) {
      }
      Exec(r.cwd, r.path, r.argv, r.env);
    }));
  }
  close(gate[0]);
  // Nothing is written to the gate: closing the last write end makes every waiting read return 0.
  // The time allowed is counted from here, not from the first fork.
  close(gate[1]);
  Finish(children, NowMs() + timeoutMs);
  for (std::size_t i = 0; i < children.size(); ++i) results[i] = children[i].res;
  return results;
}

namespace {

ChildRun SpawnAndWait(const std::string& path, const std::vector<std::string>& argv,
                      const std::vector<std::string>& env, int timeoutSeconds, bool unprivileged) {
  ForkResult f = RunForked(
      [&] {
        // Standard error is already the pipe, so this message lands in the caller's err.
        if (unprivileged && !DropPrivileges()) {
          std::perror("cannot become the unprivileged user");
          _exit(126);
        }
        setsid();
        Exec("", path, argv, env);
      },
      timeoutSeconds * 1000);
  ChildRun r;
  r.exited = f.exited;
  r.code = f.status;
  r.signal = f.signal;
  r.timedOut = f.timedOut;
  r.out = std::move(f.out);
  r.err = std::move(f.err);
  return r;
}

}  // namespace

ChildRun RunChild(const std::string& path, const std::vector<std::string>& argv, const std::vector<std::string>& env,
                  int timeoutSeconds) {
  return SpawnAndWait(path, argv, env, timeoutSeconds, false);
}

bool DropPrivileges() {
  if (geteuid() != 0) return true;
  // The groups must change before setuid, which takes away the right to change them. Called by
  // root, setuid replaces the real, effective and saved ids, so there is no way back; hence only a
  // forked child may call this.
  return chdir("/") == 0 && setgroups(0, nullptr) == 0 && setgid(kUnprivilegedUser) == 0 &&
         setuid(kUnprivilegedUser) == 0;
}

std::string UnprivilegedCannotRun(const std::string& path) {
  if (geteuid() != 0) return "";
  pid_t pid = fork();
  if (pid < 0) return std::string("cannot fork: ") + std::strerror(errno);
  // The exit status carries the answer: 0 for runnable, 255 for a failed change of user, else the
  // errno of access, such as 13 (EACCES). access checks the real user id, which setuid has changed
  // too.
  if (pid == 0) _exit(!DropPrivileges() ? 255 : access(path.c_str(), X_OK) == 0 ? 0 : errno);
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return "cannot try it as uid 65534";
  int err = WEXITSTATUS(status);
  if (err == 0) return "";
  if (err == 255) return "cannot become uid 65534";
  return "uid 65534 cannot run " + path + " (" + std::strerror(err) +
         "): a folder on its way is closed to other users; build in a folder that they may enter to run this test";
}

ChildRun RunChildUnprivileged(const std::string& path, const std::vector<std::string>& argv,
                              const std::vector<std::string>& env, int timeoutSeconds) {
  return SpawnAndWait(path, argv, env, timeoutSeconds, true);
}

std::vector<std::string> EnvWithout(const std::vector<std::string>& names) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string s(*e);
    // "PATH=/bin" gives "PATH"; an entry without '=' is compared whole.
    std::string name = s.substr(0, s.find('='));
    bool drop = false;
    for (const auto& n : names) drop = drop || n == name;
    if (!drop) env.push_back(s);
  }
  return env;
}

std::string WaitForFile(const std::string& path, int timeoutSeconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
  while (access(path.c_str(), F_OK) != 0) {
    if (std::chrono::steady_clock::now() > deadline) return "";
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return ReadWholeFile(path);
}

bool WaitForOpeners(const std::string& path, int n, bool startsWith, int timeoutSeconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
  for (;;) {
    int found = 0;
    if (DIR* procs = opendir("/proc")) {
      while (dirent* p = readdir(procs)) {
        if (p->d_name[0] < '0' || p->d_name[0] > '9') continue;
        std::string fdDir = std::string("/proc/") + p->d_name + "/fd";
        DIR* fds = opendir(fdDir.c_str());
        // Processes that have ended meanwhile, or whose descriptors this user may not list, are
        // passed over.
        if (!fds) continue;
        while (dirent* f = readdir(fds)) {
          char target[4096];
          ssize_t len = readlink((fdDir + "/" + f->d_name).c_str(), target, sizeof target - 1);
          if (len <= 0) continue;
          std::string t(target, static_cast<std::size_t>(len));
          // This counts descriptors, not processes: one process with the file open twice adds 2,
          // and this process's own count too. The links hold absolute, resolved paths, so path
          // must be one.
          if (t == path || (startsWith && t.compare(0, path.size(), path) == 0)) ++found;
        }
        closedir(fds);
      }
      closedir(procs);
    }
    if (found >= n) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

int WaitBounded(pid_t pid, int timeoutSeconds) {
  int status = 0;
  long deadline = NowMs() + timeoutSeconds * 1000L;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (NowMs() > deadline) {
      kill(pid, SIGKILL);
      // After the kill a blocking wait is short, and it reaps the child and fills in the status
      // that is returned.
      waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return status;
}

long EndedProcessId() {
  pid_t pid = fork();
  if (pid == 0) _exit(0);
  // Until it is reaped, an ended child keeps its process id in use.
  waitpid(pid, nullptr, 0);
  return static_cast<long>(pid);
}

long TimesSlept(pid_t pid) {
  const std::string status = ReadWholeFile("/proc/" + std::to_string(pid) + "/status");
  // The leading newline keeps the key from matching inside "nonvoluntary_ctxt_switches:".
  const std::string key = "\nvoluntary_ctxt_switches:";
  const std::size_t at = status.find(key);
  if (at == std::string::npos) return -1;
  return std::strtol(status.c_str() + at + key.size(), nullptr, 10);
}

bool WaitForSleeps(pid_t pid, long n, int timeoutSeconds) {
  const long from = TimesSlept(pid);
  if (from < 0) return false;
  const long deadline = NowMs() + timeoutSeconds * 1000L;
  for (;;) {
    const long now = TimesSlept(pid);
    if (now < 0) return false;
    // Only the growth counts: from 120 with n 3, this holds once the counter reaches 123.
    if (now - from >= n) return true;
    if (NowMs() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}
