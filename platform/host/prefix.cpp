// platform/host/prefix.cpp - where the prefix is, and its run/ and log/ folders.
#include "platform/host/prefix.h"
#include "platform/host/prefixnames.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/host/drives.h"
#include "platform/host/names.h"

namespace {

HostPath gPrefix;
bool gKnown = false;

// Makes dir below the prefix when it is missing. A missing prefix is not
// made here: only setting up a prefix does that, never a stray call.
bool SubDir(const char* name, HostPath& out) {
  if (!PrefixDir(out)) return false;
  if (!out.append('/') || !out.append(name)) return false;
  if (mkdir(out.c_str(), 0777) != 0 && errno != EEXIST) return false;
  struct stat st;
  return stat(out.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

bool PrefixDir(HostPath& out) {
  if (gKnown) return out.assign(gPrefix.view());
  HostPath p;
  const char* env = std::getenv(kEnvPrefix);
  bool ok = true;
  if (env && *env) {
    if (env[0] != '/') {
      char cwd[4096];
      if (!getcwd(cwd, sizeof cwd)) {
        std::fprintf(stderr, "cannot find out the current directory: %s\n", std::strerror(errno));
        return false;
      }
      ok = p.append(cwd) && p.append('/');
    }
    ok = ok && p.append(env);
  } else {
    const char* home = std::getenv("HOME");
    if (!home || !*home) {
      std::fprintf(stderr, "neither KELHUB_PREFIX nor HOME is set: no prefix\n");
      return false;
    }
    ok = p.append(home) && p.append("/.kelhub");
  }
  if (!ok) {
    std::fprintf(stderr, "the prefix path is too long\n");
    return false;
  }
  // "dir/" and "dir" are the same prefix; keep "/" itself.
  while (p.size() > 1 && p[p.size() - 1] == '/') p.truncate(p.size() - 1);
  gPrefix = p;
  gKnown = true;
  return out.assign(p.view());
}

bool RunDir(HostPath& out) { return SubDir("run", out); }

bool LogDir(HostPath& out) { return SubDir("log", out); }

bool WindowsDir(HostPath& out) {
  if (DosToHost("C:\\WINDOWS", CodePage::Cp850, out) != 0) return false;
  struct stat st;
  return stat(out.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void ResetPrefixCache() {
  gKnown = false;
  gPrefix.clear();
}
