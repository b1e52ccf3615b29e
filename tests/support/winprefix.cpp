// tests/support/winprefix.cpp - see winprefix.h.
#include "tests/support/winprefix.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "tests/support/childrun.h"

namespace {

// The fields of /proc/PID/stat after the command name, from field 3 on.
std::vector<std::string> StatFields(const std::string& pid) {
  std::string text = ReadWholeFile("/proc/" + pid + "/stat");
  // The command name may itself hold blanks and parentheses, so only the last ")" surely ends it;
  // the state letter after it becomes element 0.
  std::size_t close = text.rfind(')');
  std::vector<std::string> fields;
  if (close == std::string::npos) return fields;
  std::istringstream in(text.substr(close + 1));
  std::string f;
  while (in >> f) fields.push_back(f);
  return fields;
}

}  // namespace

TempWinPrefix::TempWinPrefix() {
  prefix_.MakeDriveC();
  root_ = RealPath(prefix_.dir());
  base_ = root_ + "/scratch";
  MakeDirs(base_);
  char cwd[PATH_MAX];
  if (getcwd(cwd, sizeof cwd)) oldCwd_ = cwd;
}

TempWinPrefix::~TempWinPrefix() {
  // prefix_ is destroyed only after this body has run, so the process has left any directory
  // inside the prefix before that goes away.
  if (!oldCwd_.empty() && chdir(oldCwd_.c_str()) != 0) ADD_FAILURE() << "cannot go back to " << oldCwd_;
  // Newest first: a variable set twice was saved first with its original value, then with the
  // first new one, so the original is put back last.
  for (auto it = savedEnv_.rbegin(); it != savedEnv_.rend(); ++it) {
    if (it->second.first)
      setenv(it->first.c_str(), it->second.second.c_str(), 1);
    else
      unsetenv(it->first.c_str());
  }
}

std::string TempWinPrefix::logText() const { return ReadWholeFile(root_ + "/log/kelhub.log"); }

void TempWinPrefix::setEnv(const char* name, const char* value) {
  const char* old = getenv(name);
  // The old value is copied before setenv, which may invalidate what getenv returned; the flag
  // keeps an unset variable apart from an empty one.
  savedEnv_.push_back({name, {old != nullptr, old ? old : ""}});
  if (value)
    setenv(name, value, 1);
  else
    unsetenv(name);
}

void CopyExecutable(const std::string& from, const std::string& to) {
  std::string content = ReadWholeFile(from);
  ASSERT_FALSE(content.empty()) << "cannot read " << from;
  WriteFile(to, content, 0755);
}

std::string RealPath(const std::string& path) {
  char buf[PATH_MAX];
  return realpath(path.c_str(), buf) ? std::string(buf) : std::string();
}

bool FileExists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

bool WaitUntil(const std::function<bool()>& cond, double seconds) {
  // 10 seconds make 1000 rounds of 10 ms; the time that cond itself takes comes on top.
  for (long i = 0; i < static_cast<long>(seconds * 100); ++i) {
    if (cond()) return true;
    timespec ts{0, 10 * 1000 * 1000};
    nanosleep(&ts, nullptr);
  }
  return cond();
}

ChildCount CountChildren() {
  ChildCount count;
  std::string self = std::to_string(getpid());
  DIR* d = opendir("/proc");
  if (!d) return count;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::vector<std::string> f = StatFields(e->d_name);
    // f[1] is field 4, the parent's process id; a process that ended since readdir named it gives
    // no fields and is passed over.
    if (f.size() < 2 || f[1] != self) continue;
    ++count.total;
    if (f[0] == "Z") ++count.zombies;
  }
  closedir(d);
  return count;
}

void EndAChild() {
  const pid_t pid = fork();
  ASSERT_GE(pid, 0) << "fork: " << std::strerror(errno);
  if (pid == 0) _exit(0);
  // The signal of a child's end is handled on the way back from this call.
  ASSERT_EQ(waitpid(pid, nullptr, 0), pid);
}

pid_t StartChild(const std::string& path, const std::vector<std::string>& argv, const std::string& cwd, int* outFd) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int fds[2] = {-1, -1};
  // Both ends close at execve, but the copy that dup2 makes on descriptor 1 lacks the flag and
  // stays open.
  if (outFd && pipe2(fds, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return -1;
  }
  pid_t pid = fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    return -1;
  }
  if (pid == 0) {
    // _exit skips the exit handlers and stdio buffers inherited from the test process; 126 means
    // that the setup failed, 127 that execve did.
    if (outFd && dup2(fds[1], 1) < 0) _exit(126);
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    execve(path.c_str(), args.data(), environ);
    _exit(127);
  }
  if (outFd) {
    // The reader sees end of file only once every writing end is closed, this process's own
    // included.
    close(fds[1]);
    *outFd = fds[0];
  }
  return pid;
}

std::string RunCapture(const std::string& path, const std::vector<std::string>& argv, const std::string& cwd) {
  return RunProgramIn(cwd, path, argv, EnvWithout({})).out;
}

char ProcessState(pid_t pid) {
  std::vector<std::string> f = StatFields(std::to_string(pid));
  return f.empty() ? 0 : f[0][0];
}

long long ProcessStartTime(pid_t pid) {
  std::vector<std::string> f = StatFields(std::to_string(pid));
  // Element 0 is field 3, so field 22 is element 19 and at least 20 elements are needed.
  return f.size() < 20 ? -1 : std::atoll(f[19].c_str());
}
