// tests/support/childrun.h - running a built program, or a piece of a test,
// as a real child process: standard input from /dev/null, standard output
// and error captured, how it ended reported, every wait bounded.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

struct ForkResult {
  bool exited = false;    // ended normally (not by a signal, not killed for taking too long)
  int status = -1;        // its exit status when exited
  int signal = 0;         // the signal that ended it, when it was one
  bool timedOut = false;  // killed after the time allowed
  std::string out;        // what it wrote to standard output
  std::string err;        // what it wrote to standard error
};

// Runs fn in a forked child with standard output and error going to pipes
// and standard input from /dev/null; the child ends with 0 when fn returns.
// A child that runs longer than timeoutMs is killed (exited stays false).
// Suits code that ends the program (the run-time error report).
ForkResult RunForked(const std::function<void()>& fn, int timeoutMs = 30000);

// Runs the program at path with argv (argument 0 included) and exactly env,
// in directory cwd.
ForkResult RunProgramIn(const std::string& cwd, const std::string& path, const std::vector<std::string>& argv,
                        const std::vector<std::string>& env, int timeoutMs = 30000);

// Starts the same way several programs that wait for one another and then
// go at once; answers their results in the order given.
struct ProgramRun {
  std::string cwd, path;
  std::vector<std::string> argv, env;
};
std::vector<ForkResult> RunProgramsAtOnce(const std::vector<ProgramRun>& runs, int timeoutMs = 60000);

struct ChildRun {
  bool exited = false;  // ended by itself (code holds its exit status)
  int code = -1;
  int signal = 0;         // the signal that ended it, when not exited
  bool timedOut = false;  // killed after the time allowed
  std::string out, err;   // what it wrote to standard output and error
};

// Runs path with argv (argv[0] included) and exactly env, in this process's
// directory. The child runs in a process session of its own, so it has no
// controlling terminal. Killed after timeoutSeconds.
ChildRun RunChild(const std::string& path, const std::vector<std::string>& argv, const std::vector<std::string>& env,
                  int timeoutSeconds = 30);

// The user a test runs a program as when the test runs as root (as in CI),
// so that what root would never meet (a file it may not read) is met all the
// same: nobody.
inline constexpr uid_t kUnprivilegedUser = 65534;

// In a forked child: when this process is root, becomes kUnprivilegedUser
// (its group of the same number, no supplementary groups) in the working
// directory /; else changes nothing. False when a step fails.
bool DropPrivileges();

// Why kUnprivilegedUser cannot run the program at path (a folder on its way
// it may not enter, as a build folder in a home that only its owner may
// enter), or the empty string when it can or this process is not root. A
// test that runs a program as that user skips with this reason.
std::string UnprivilegedCannotRun(const std::string& path);

// As RunChild, run as kUnprivilegedUser when this process is root. What it
// uses must be open to that user (TempPrefix::OpenToEveryone).
ChildRun RunChildUnprivileged(const std::string& path, const std::vector<std::string>& argv,
                              const std::vector<std::string>& env, int timeoutSeconds = 30);

// This process's environment less the variables named (exact names).
std::vector<std::string> EnvWithout(const std::vector<std::string>& names);

// Waits (at most timeoutSeconds) until path exists, then answers its bytes;
// the empty string when it never appeared.
std::string WaitForFile(const std::string& path, int timeoutSeconds = 20);

// Waits (at most timeoutSeconds) until at least n open descriptors, of any
// processes, name the file at path (startsWith: any file whose path starts
// with path): the state in which a locker waits for a lock, as every locker
// here holds its lock file open while it polls. False when it never came.
bool WaitForOpeners(const std::string& path, int n, bool startsWith = false, int timeoutSeconds = 20);

// Waits at most timeoutSeconds for the child pid to end, killing it then;
// answers its wait status.
int WaitBounded(pid_t pid, int timeoutSeconds = 60);

// How many times process pid has gone to sleep of its own accord (its
// voluntary context switches); -1 when it cannot be told (the process gone).
long TimesSlept(pid_t pid);

// Waits (at most timeoutSeconds) until process pid has gone to sleep n more
// times than it had when called: a daemon that waits for its timer between
// ticks has then ticked about n times, however slow the machine. False when
// it did not (it ended, or took too long).
bool WaitForSleeps(pid_t pid, long n, int timeoutSeconds = 20);

// A process id that no process has: that of a child that has ended and been
// reaped.
long EndedProcessId();
