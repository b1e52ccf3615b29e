// tests/support/roadprefix.h - the fixture of tests that serve requests end
// to end with the real programs: a prefix made by kelhub init on a temporary
// directory, polled every 0.1 s (Pause=0) by a daemon that closes once idle,
// drive E: mapped to docs/ (with a folder Reports), and a stand-in editor
// C:\apps\edit.exe (a shell script) that notes the path it was handed in
// PREFIX/ran and appends the line "edited" to the file that path names.
// Header only: the tests, not the support library, know where the build
// put the programs (KEL_BIN_DIR).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "journal/journal.h"

#include "tests/support/childrun.h"
#include "tests/support/kelhubuser.h"
#include "tests/support/tempprefix.h"

class RoadPrefix : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Runs a program of the build with the fixture's environment.
  ChildRun Run(const std::string& program, const std::vector<std::string>& args, int timeout = 120);
  // Files a request of program (the editor unless given) with kel from the
  // Windows directory, as OS/2 would; kel brings up a daemon when none runs.
  void File(const std::string& longDos, const std::string& program = "C:\\apps\\edit.exe");
  // The outcome of the request last staged in slot k, waited for; "(none)"
  // and the log when none came.
  std::string OutcomeOf(unsigned k, int seconds = 60);
  // The paths the editor was started on, one a line.
  std::string Ran();
  // Lets the daemon tick about n times (it has gone to sleep n more times),
  // or returns once none runs; false when it neither ticked nor ended in
  // time.
  bool DaemonTicks(long n);

  TempPrefix prefix_;
  std::vector<std::string> env_;
  std::string docs_, editor_;
};

namespace roadprefix {

inline constexpr const char* kEditor =
    "#!/bin/sh\n"
    "printf '%s\\n' \"$1\" >>\"$KELHUB_PREFIX/ran\"\n"
    "file=$(kelpath \"$1\") || exit 1\n"
    "printf 'edited\\r\\n' >>\"$file\"\n";

}  // namespace roadprefix

inline void RoadPrefix::SetUp() {
  env_ = ProgramEnv(prefix_);
  ASSERT_EQ(Run("kelhub", {"init"}).code, 0);
  QuickTicks(prefix_, 50);
  docs_ = prefix_.path("docs");
  MakeDirs(docs_ + "/Reports");
  ASSERT_EQ(Run("kelhub", {"drive", "E:", docs_}).code, 0);
  editor_ = prefix_.path("drive_c/apps/edit.exe");
  WriteFile(editor_, roadprefix::kEditor, 0755);
}

inline void RoadPrefix::TearDown() { Run("kelhub", {"stop"}); }

inline ChildRun RoadPrefix::Run(const std::string& program, const std::vector<std::string>& args, int timeout) {
  std::vector<std::string> argv = {program};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunChild(std::string(KEL_BIN_DIR) + "/" + program, argv, env_, timeout);
}

inline void RoadPrefix::File(const std::string& longDos, const std::string& program) {
  std::vector<std::string> argv = {"kel", program, longDos};
  ForkResult r = RunProgramIn(prefix_.path("drive_c/windows"), std::string(KEL_BIN_DIR) + "/kel", argv, env_);
  ASSERT_TRUE(r.exited && r.status == 0) << r.out << r.err;
}

inline std::string RoadPrefix::OutcomeOf(unsigned k, int seconds) {
  for (int i = 0; i < seconds * 20; ++i) {
    StagedRequest staged;
    Text<4095> how;
    if (ReadStaged(k, &staged) && ReadOutcome(staged.ticket.view(), how)) return std::string(how.view());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return "(none) " + ReadWholeFile(prefix_.path("log/kelhub.log"));
}

inline std::string RoadPrefix::Ran() { return ReadWholeFile(prefix_.path("ran")); }

inline bool RoadPrefix::DaemonTicks(long n) {
  pid_t pid = 0;
  return !DaemonRuns(&pid) || pid <= 0 || WaitForSleeps(pid, n) || !DaemonRuns(nullptr);
}
