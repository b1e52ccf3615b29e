// tests/support/startrecord.h - reading what tests/programs/startrecord
// recorded about how it was started.
#pragma once

#include <string>
#include <vector>

struct StartRecord {
  std::vector<std::string> argv;
  bool stdinNull = false;  // standard input was /dev/null
  bool leader = false;     // it led a process session of its own
  std::vector<std::string> env;
  bool hasEnv(const std::string& name) const;
};

// Parses the record's bytes; an empty argv when they are no record.
StartRecord ParseStartRecord(const std::string& bytes);
