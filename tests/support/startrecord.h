// tests/support/startrecord.h - reading what tests/programs/startrecord
// recorded about how it was started, and a fixture for running a built
// program that starts it.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/tempprefix.h"

struct StartRecord {
  std::vector<std::string> argv;
  bool stdinNull = false;  // standard input was /dev/null
  bool leader = false;     // it led a process session of its own
  std::vector<std::string> env;
  bool hasEnv(const std::string& name) const;
};

// Parses the record's bytes; an empty argv when they are no record.
StartRecord ParseStartRecord(const std::string& bytes);

// A scratch directory for a run: prefix/ for KELHUB_PREFIX, path/ for a PATH
// of our own, and where the recorder writes its record; removed at the end.
class RecorderRunTest : public ::testing::Test {
 protected:
  void SetUp() override;

  // This process's environment less what the recorder and the programs
  // under test read, with KELHUB_PREFIX and the record file set.
  std::vector<std::string> recorderEnv() const;
  StartRecord record() const;
  bool recorded() const;

  TempDir tmp_;
  std::string dir_, prefix_, pathDir_, record_;
};
