// tests/wine/winehost.h - what the tests that serve real Windows programs
// share: finding a Wine that runs here (and what it can run), skipping a
// test (failing it in CI) when something it needs is missing, and running
// kelhub on a prefix of their own that is also the Wine prefix.
#pragma once

#include <string>
#include <vector>

#include "tests/support/childrun.h"

// True in CI (CI=true), where a test that cannot run fails instead of
// skipping.
bool InCi();

bool IsExecutable(const std::string& path);

// A name looked up along PATH; a path is taken as it is. Empty when there is
// no executable of that name.
std::string OnPath(const std::string& name);

// The Wine of the tests: KELHUB_WINE when set; else the one that runs
// Wine's 32-bit part through qemu where scripts/win16-emulation.sh turned
// that on (KELHUB_WIN16_ENV names its file); else wine, or where wine itself
// cannot start (its 32-bit loader on a machine that cannot run 32-bit
// programs) Debian's wine64 loader.
struct WineInfo {
  std::string path;     // empty: none
  std::string why;      // why none
  bool runs16 = false;  // its 32-bit part, which runs 16-bit programs, starts
  bool machineLimit = false;
  std::string why16;
};
const WineInfo& Wine();

// Skips the test, or fails it in CI, when need is false.
#define NEED(need, why)            \
  do {                             \
    if (!(need)) {                 \
      if (InCi()) FAIL() << (why); \
      GTEST_SKIP() << (why);       \
    }                              \
  } while (0)

// The environment of kelhub on prefix: this process's, without a display
// and Wine settings of its own, with KELHUB_PREFIX and KELHUB_WINE=wine
// (Wine() unless given).
std::vector<std::string> KelEnv(const std::string& prefix, const std::string& wine = "");

// kelhub with words on prefix, in KelEnv(prefix, wine) and the settings
// extra.
ChildRun KelhubOn(const std::string& prefix, const std::vector<std::string>& words, int timeoutSeconds = 60,
                  const std::vector<std::string>& extra = {}, const std::string& wine = "");

// Ends the wineserver of prefix (and with it every Wine process there and the
// relays of Wine's output): the server of wine (Wine() unless given).
void StopWineServer(const std::string& prefix, const std::string& wine = "");

// Whether "kelhub init --wine" has prepared prefix for Wine.
bool PreparedForWine(const std::string& prefix);

// The names in folder dir, those beginning with a dot left out, sorted.
std::vector<std::string> NamesIn(const std::string& dir);
