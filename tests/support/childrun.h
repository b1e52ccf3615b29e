// tests/support/childrun.h - running a built program as a real process from a
// test: its arguments and environment given whole, standard input from
// /dev/null, standard output and error captured, every wait bounded.
#pragma once

#include <string>
#include <vector>

struct ChildRun {
  bool exited = false;     // ended by itself (code holds its exit status)
  int code = -1;
  int signal = 0;          // the signal that ended it, when not exited
  bool timedOut = false;   // killed after the time allowed
  std::string out, err;    // what it wrote to standard output and error
};

// Runs path with argv (argv[0] included) and exactly env. The child runs in
// a process session of its own, so it has no controlling terminal. Killed
// after timeoutSeconds.
ChildRun RunChild(const std::string& path, const std::vector<std::string>& argv,
                  const std::vector<std::string>& env, int timeoutSeconds = 30);

// This process's environment less the variables named (exact names).
std::vector<std::string> EnvWithout(const std::vector<std::string>& names);

// Waits (at most timeoutSeconds) until path exists, then answers its bytes;
// the empty string when it never appeared.
std::string WaitForFile(const std::string& path, int timeoutSeconds = 20);
