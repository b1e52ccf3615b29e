// tests/support/winprefix.h - for the tests of the Windows calls and the DOS
// drive services: a throwaway prefix with drive C: and scratch space that
// also restores the current directory and the environment, and helpers for
// running and watching real child processes.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/tempprefix.h"

class TempWinPrefix {
 public:
  TempWinPrefix();
  ~TempWinPrefix();
  TempWinPrefix(const TempWinPrefix&) = delete;
  TempWinPrefix& operator=(const TempWinPrefix&) = delete;

  const std::string& root() const { return root_; }  // the prefix (real path)
  const std::string& base() const { return base_; }  // scratch space, on no drive
  std::string driveC() const { return root_ + "/drive_c"; }
  std::string windowsDir() const { return root_ + "/drive_c/windows"; }
  std::string logText() const;

  // Maps drive letter (lower case) to host directory dir, made when missing.
  void mapDrive(char letter, const std::string& dir) { prefix_.MapDrive(letter, dir); }
  // Sets (or with nullptr unsets) an environment variable, restored at the end.
  void setEnv(const char* name, const char* value);

 private:
  TempPrefix prefix_;
  std::string root_, base_, oldCwd_;
  std::vector<std::pair<std::string, std::pair<bool, std::string>>> savedEnv_;
};

void CopyExecutable(const std::string& from, const std::string& to);
std::string RealPath(const std::string& path);
bool FileExists(const std::string& path);  // also a dangling symbolic link

// Polls cond every 10 ms for at most seconds; answers its last value.
bool WaitUntil(const std::function<bool()>& cond, double seconds = 10);

// The child processes of this process: how many there are and how many of
// them have ended without being reaped.
struct ChildCount {
  int total = 0;
  int zombies = 0;
};
ChildCount CountChildren();

// Starts path with argv (argv[0] included) by fork and execve, with this
// process's environment, in directory cwd when not empty; its standard output
// into a pipe whose reading end goes to *outFd when given. The pid.
pid_t StartChild(const std::string& path, const std::vector<std::string>& argv, const std::string& cwd = "",
                 int* outFd = nullptr);
// Makes a child process that ends at once and reaps it; its SIGCHLD has
// been handled when this returns.
void EndAChild();
// Runs a program to its end (at most 30 seconds), with this process's
// environment and standard input from /dev/null, and answers its standard output.
std::string RunCapture(const std::string& path, const std::vector<std::string>& argv, const std::string& cwd = "");

// Field 3 (state letter) of /proc/PID/stat, or 0 when there is none.
char ProcessState(pid_t pid);
// Field 22 (start time) of /proc/PID/stat, or -1.
long long ProcessStartTime(pid_t pid);
