// tests/support/copyfixture.h - the fixture of the copy protocol's tests: a
// throwaway prefix whose drive E: is a folder docs/ holding one long file,
// and the slot copy script KELHUB.CMD run on it as a real process, as the
// daemon runs it. Header-only: it needs the build's KEL_BIN_DIR, which only
// test programs are given.
#pragma once

#include <spawn.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/childrun.h"
#include "tests/support/tempprefix.h"

// Whether anything (a link too, followed or not) stands at p.
inline bool PathExists(const std::string& p) {
  struct stat st;
  return lstat(p.c_str(), &st) == 0;
}

// Starts KELHUB.CMD with args without waiting; answers its process id.
inline pid_t StartScript(const std::string& prefix, const std::vector<std::string>& args, const std::string& fault) {
  std::vector<std::string> env = EnvWithout({"KELHUB_PREFIX", "KELCOPY_FAULT"});
  env.push_back("KELHUB_PREFIX=" + prefix);
  if (!fault.empty()) env.push_back("KELCOPY_FAULT=" + fault);
  std::vector<std::string> argv = {"KELHUB.CMD"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> a, e;
  for (std::string& s : argv) a.push_back(s.data());
  a.push_back(nullptr);
  for (std::string& s : env) e.push_back(s.data());
  e.push_back(nullptr);
  const std::string path = std::string(KEL_BIN_DIR) + "/KELHUB.CMD";
  pid_t pid = 0;
  if (posix_spawn(&pid, path.c_str(), nullptr, nullptr, a.data(), e.data()) != 0) return -1;
  return pid;
}

class CopyFixture : public ::testing::Test {
 protected:
  // Maps E: to docs/, writes content (mode bits mode) to the long file
  // docs/longRel (its folders made) and names its short copy docs/shortName.
  void LayOut(const std::string& longRel, const std::string& shortName, const std::string& content, unsigned mode) {
    prefix_.MakeDriveC();
    docs_ = prefix_.path("docs");
    prefix_.MapDrive('e', docs_);
    longFile_ = docs_ + "/" + longRel;
    MakeDirs(longFile_.substr(0, longFile_.rfind('/')));
    WriteFile(longFile_, content, mode);
    shortFile_ = docs_ + "/" + shortName;
  }

  // KELHUB.CMD with args on this prefix; fault, when given, is the helper's
  // step point plan (KELCOPY_FAULT).
  ChildRun Script(const std::vector<std::string>& args, const std::string& fault = "") {
    std::vector<std::string> argv = {"KELHUB.CMD"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env = EnvWithout({"KELHUB_PREFIX", "KELCOPY_FAULT"});
    env.push_back("KELHUB_PREFIX=" + prefix_.dir());
    if (!fault.empty()) env.push_back("KELCOPY_FAULT=" + fault);
    return RunChild(std::string(KEL_BIN_DIR) + "/KELHUB.CMD", argv, env);
  }

  TempPrefix prefix_;
  std::string docs_, longFile_, shortFile_;
};
