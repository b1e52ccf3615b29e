// tests/wine/winehost.cpp - finding Wine and running kelhub for the tests
// that serve real Windows programs.
#include "tests/wine/winehost.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>

#include "tests/support/tempprefix.h"

// Picks the Wine for the tests and runs kelhub and wineserver against a test prefix. Wine() does
// the search once, trying candidate loaders with --version, and keeps the answer for the rest of
// the process. KelEnv, KelhubOn and StopWineServer fall back on that answer when the caller names
// no loader, so their first such call may also pay for the search.
bool InCi() {
  const char* v = std::getenv("CI");
  return v && std::string(v) == "true";
}

// The regular-file test matters because a directory with search permission also passes access()
// with X_OK. stat() follows links, so a link to a program counts.
bool IsExecutable(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

std::string OnPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return IsExecutable(name) ? name : "";
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    // Empty PATH entries are skipped, not read as the current directory.
    if (!dir.empty() && IsExecutable(dir + "/" + name)) return dir + "/" + name;
  }
  return "";
}

namespace {

// The KELHUB_WINE of the file that KELHUB_WIN16_ENV names (written by
// scripts/win16-emulation.sh on); empty without one.
std::string EmulatedWine() {
  const char* file = std::getenv("KELHUB_WIN16_ENV");
  if (!file || !*file) return "";
  std::istringstream lines(ReadWholeFile(file));
  const std::string key = "KELHUB_WINE=";
  for (std::string line; std::getline(lines, line);) {
    // The key must start the line, and the rest is taken verbatim, with no unquoting. The first
    // match wins.
    if (line.compare(0, key.size(), key) == 0) return line.substr(key.size());
  }
  return "";
}

}  // namespace

const WineInfo& Wine() {
  static WineInfo info;
  static bool known = false;
  if (known) return info;
  // Set before the search, so a failed search is remembered too and later changes to the
  // environment have no effect.
  known = true;
  auto env = EnvWithout({"WINEDEBUG", "DISPLAY", "WAYLAND_DISPLAY"});
  const char* chosen = std::getenv("KELHUB_WINE");
  std::vector<std::string> names;
  std::string emulated = EmulatedWine();
  if (chosen && *chosen) {
    // A loader named here is the only candidate: if it does not start, nothing else is tried.
    names.push_back(chosen);
  } else if (!emulated.empty()) {
    names.push_back(emulated);
  } else {
    names = {"wine", "/usr/lib/wine/wine64"};
  }
  bool wineFailedToExec = false;
  for (const std::string& name : names) {
    std::string path = OnPath(name);
    if (path.empty()) continue;
    ChildRun r = RunChild(path, {path, "--version"}, env, 60);
    if (!r.exited || r.code != 0) {
      // Remembered across candidates. If wine exits with 126 and wine64 then starts, path is
      // wine64 and machineLimit is true.
      wineFailedToExec = wineFailedToExec || (r.exited && r.code == 126);
      continue;
    }
    info.path = path;
    // Tested before the loader's name, so a wine64 reached after such a failure reports the
    // machine's limit instead.
    if (wineFailedToExec) {
      info.machineLimit = true;
      info.why16 =
          "this machine cannot run 32-bit programs (wine's 32-bit loader fails to start), and Wine runs "
          "16-bit programs in its 32-bit part; scripts/win16-emulation.sh on runs that part through qemu "
          "(then KELHUB_WIN16_ENV=/var/lib/kelhub-win16/env for the tests)";
    } else if (path.size() >= 6 && path.substr(path.size() - 6) == "wine64") {
      info.why16 = "KELHUB_WINE names Wine's 64-bit loader, which cannot run 16-bit programs";
    } else if (r.err.find("wine32 is missing") != std::string::npos) {
      info.why16 = "Wine's 32-bit part (Debian: wine32:i386) is not installed";
    } else {
      // Concluded from the checks above; no 16-bit program is run here.
      info.runs16 = true;
    }
    return info;
  }
  info.why = "no Wine that starts was found (KELHUB_WINE, wine, /usr/lib/wine/wine64); install wine";
  return info;
}

std::vector<std::string> KelEnv(const std::string& prefix, const std::string& wine) {
  // The old values go first, so the two settings added below each stand once.
  auto env = EnvWithout({"DISPLAY", "WAYLAND_DISPLAY", "KELHUB_PREFIX", "KELHUB_WINE", "WINEPREFIX", "WINEDEBUG"});
  env.push_back("KELHUB_PREFIX=" + prefix);
  env.push_back("KELHUB_WINE=" + (wine.empty() ? Wine().path : wine));
  return env;
}

ChildRun KelhubOn(const std::string& prefix, const std::vector<std::string>& words, int timeoutSeconds,
                  const std::vector<std::string>& extra, const std::string& wine) {
  std::vector<std::string> argv = {"kelhub"};
  argv.insert(argv.end(), words.begin(), words.end());
  std::vector<std::string> env = KelEnv(prefix, wine);
  env.insert(env.end(), extra.begin(), extra.end());
  return RunChild(std::string(KEL_BIN_DIR) + "/kelhub", argv, env, timeoutSeconds);
}

void StopWineServer(const std::string& prefix, const std::string& wine) {
  const std::string& loader = wine.empty() ? Wine().path : wine;
  if (loader.empty()) return;
  // For /usr/lib/wine/wine64 this looks for /usr/lib/wine/wineserver before trying PATH.
  std::string dir = loader.substr(0, loader.rfind('/'));
  std::string server = IsExecutable(dir + "/wineserver") ? dir + "/wineserver" : OnPath("wineserver");
  if (server.empty()) return;
  auto env = EnvWithout({"WINEPREFIX"});
  // wineserver picks the server to end by WINEPREFIX, so an inherited value must not remain.
  env.push_back("WINEPREFIX=" + prefix);
  RunChild(server, {server, "-k"}, env, 30);
}

bool PreparedForWine(const std::string& prefix) { return access((prefix + "/.update-timestamp").c_str(), F_OK) == 0; }

std::vector<std::string> NamesIn(const std::string& dir) {
  std::vector<std::string> names;
  // A folder that cannot be opened gives the same empty list as an empty one.
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') names.push_back(e->d_name);
    }
    closedir(d);
  }
  // readdir promises no order; sorting lets callers compare lists directly.
  std::sort(names.begin(), names.end());
  return names;
}
