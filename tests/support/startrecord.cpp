// tests/support/startrecord.cpp - reading startrecord's records.
#include "tests/support/startrecord.h"

#include <filesystem>

#include "tests/support/childrun.h"

// Splits a started program's record into arguments, standard-input and leader flags and
// environment, and prepares scratch directories for the test that starts it. SetUp has to come
// first, since recorderEnv passes on the paths it builds. The record file is only named there, so
// recorded() stays false until something writes it.
bool StartRecord::hasEnv(const std::string& name) const {
  for (const auto& e : env) {
    if (e.compare(0, name.size() + 1, name + "=") == 0) return true;
  }
  return false;
}

// The record: NUL-terminated entries "argc=N", the N arguments, "stdin=...",
// "leader=...", then the environment strings.
StartRecord ParseStartRecord(const std::string& bytes) {
  StartRecord r;
  std::vector<std::string> parts;
  std::size_t at = 0;
  while (at < bytes.size()) {
    std::size_t z = bytes.find('\0', at);
    // Bytes after the last NUL are an unfinished entry and are dropped.
    if (z == std::string::npos) break;
    parts.push_back(bytes.substr(at, z - at));
    at = z + 1;
  }
  if (parts.empty() || parts[0].rfind("argc=", 0) != 0) return r;
  std::size_t argc = std::stoul(parts[0].substr(5));
  // With argc=2 the arguments are parts 1 and 2, stdin is part 3 and leader part 4, so at least
  // five parts are needed; the environment starts at part 5 and may be empty.
  if (parts.size() < argc + 3) return r;
  auto first = parts.begin() + 1;
  r.argv.assign(first, first + static_cast<long>(argc));
  r.stdinNull = parts[argc + 1] == "stdin=null";
  r.leader = parts[argc + 2] == "leader=yes";
  r.env.assign(first + static_cast<long>(argc) + 2, parts.end());
  return r;
}

void RecorderRunTest::SetUp() {
  dir_ = tmp_.path().string();
  ASSERT_FALSE(dir_.empty());
  prefix_ = dir_ + "/prefix";
  std::filesystem::create_directories(prefix_);
  pathDir_ = dir_ + "/path";
  std::filesystem::create_directories(pathDir_);
  record_ = dir_ + "/record";
}

std::vector<std::string> RecorderRunTest::recorderEnv() const {
  auto env = EnvWithout({"COMSPEC", "PATH", "KELHUB_SESSION", "KELHUB_PREFIX", "STARTRECORD_FILE", "STARTRECORD_WAIT",
                         "STARTRECORD_EXIT", "STARTRECORD_SIGNAL", "STARTRECORD_SAY"});
  env.push_back("KELHUB_PREFIX=" + prefix_);
  env.push_back("STARTRECORD_FILE=" + record_);
  return env;
}

StartRecord RecorderRunTest::record() const { return ParseStartRecord(ReadWholeFile(record_)); }

bool RecorderRunTest::recorded() const { return std::filesystem::exists(record_); }
