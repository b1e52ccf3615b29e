// tests/support/kelhubuser.h - what the tests that run kelhub as its user
// does share: the environment of the programs on a temporary prefix,
// kelhub run in it, and a slot file that ticks quickly. Header only: the
// tests, not the support library, know where the build put the programs
// (KEL_BIN_DIR).
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "tests/support/childrun.h"
#include "tests/support/tempprefix.h"

// The environment the programs run in: this process's, less what points at
// another prefix, session, code page, Wine or fault and the variables named
// in alsoDrop; KELHUB_PREFIX the prefix; PATH the build's programs, then
// morePath (folders joined by ':', or empty), then /usr/bin:/bin (PATH
// last, so a test may replace it).
inline std::vector<std::string> ProgramEnv(const TempPrefix& prefix, std::vector<std::string> alsoDrop = {},
                                           const std::string& morePath = "") {
  alsoDrop.insert(alsoDrop.end(), {"KELHUB_PREFIX", "COMSPEC", "PATH", "KELHUB_SESSION", "KELHUB_OEMCP",
                                   "KELCOPY_FAULT", "KELHUB_WINE"});
  std::vector<std::string> env = EnvWithout(alsoDrop);
  env.push_back("KELHUB_PREFIX=" + prefix.dir());
  env.push_back(std::string("PATH=") + KEL_BIN_DIR + ":" + (morePath.empty() ? "" : morePath + ":") + "/usr/bin:/bin");
  return env;
}

// Runs kelhub (the build's, unless program names another) with args in env.
inline ChildRun RunKelhub(const std::vector<std::string>& env, const std::vector<std::string>& args,
                          int timeoutSeconds = 60, const std::string& program = KEL_BIN_DIR "/kelhub") {
  std::vector<std::string> argv = {"kelhub"};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunChild(program, argv, env, timeoutSeconds);
}

// Sets the slot file that kelhub init made to poll every 0.1 s (Pause=0) and
// to close the daemon after idleTicks idle polls, so none outlives a test.
inline void QuickTicks(const TempPrefix& prefix, int idleTicks) {
  const std::string ini = prefix.path("drive_c/windows/KELHUB.INI");
  std::string body = ReadWholeFile(ini);
  body.replace(body.find("Pause=1\r\n"), 9, "Pause=0\r\n");
  body.replace(body.find("DmnTimeout=32767\r\n"), 18, "DmnTimeout=" + std::to_string(idleTicks) + "\r\n");
  WriteFile(ini, body);
}

// A slot file with the given slots busy (slot number, request) and the rest
// empty, polled every 0.1 s and closing the daemon after 20 idle polls.
inline std::string SlotBody(const std::vector<std::pair<int, std::string>>& busy) {
  std::string body = "[Kel-Hub]\r\n";
  for (int n = 1; n <= 9; ++n) {
    body += "App" + std::to_string(n) + "=";
    for (const auto& [slot, request] : busy)
      if (slot == n) body += request;
    body += "\r\n";
  }
  return body + "Pause=0\r\nDmnTimeout=20\r\n";
}
