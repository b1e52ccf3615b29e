// tests/support/forkrun.h - runs a piece of a test in a child process, for
// code that ends the program (the run-time error report) or a built program
// run with execve: what it writes to standard output and error and how it
// ended come back. Every wait is bounded.
#pragma once

#include <functional>
#include <string>
#include <vector>

struct ForkResult {
  bool exited = false;  // ended normally (not by a signal, not killed for taking too long)
  int status = -1;      // its exit status when exited
  std::string out;      // what it wrote to standard output
  std::string err;      // what it wrote to standard error
};

// Runs fn in a forked child with standard output and error going to pipes
// and standard input from /dev/null; the child ends with 0 when fn returns.
// A child that runs longer than timeoutMs is killed (exited stays false).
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
