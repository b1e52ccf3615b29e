// tests/support/forkrun.h - runs a piece of a test in a child process, for
// code that ends the program (the run-time error report) or that must not
// disturb the test's own process: what it writes to standard output and how
// it ended come back.
#pragma once

#include <functional>
#include <string>

struct ForkResult {
  bool exited = false;  // ended normally (not by a signal, not killed for taking too long)
  int status = -1;      // its exit status when exited
  std::string out;      // what it wrote to standard output
};

// Runs fn in a forked child with standard output going to a pipe; the child
// ends with 0 when fn returns. A child that runs longer than timeoutMs is
// killed (exited stays false).
ForkResult RunForked(const std::function<void()>& fn, int timeoutMs = 30000);
