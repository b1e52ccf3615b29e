// kelhub/retain.cpp - kept edits and the sweep of run/ as kelhub shows them:
// the lines of status, and clean, which sweeps at once what the daemon would
// sweep within a minute.
#include "kelhub/retain.h"

#include <sys/stat.h>

#include <cstdio>
#include <string_view>

#include "kelhub/kelhub.h"
#include "platform/host/journal.h"
#include "platform/host/prefixnames.h"
#include "platform/host/retention.h"

namespace {

bool exists(const char* path) {
  struct stat st;
  return lstat(path, &st) == 0;
}

std::string_view baseName(std::string_view path) { return path.substr(path.rfind('/') + 1); }

// Whether some outcome names host path p as its kept edit.
bool keptByOutcome(std::string_view p) {
  bool found = false;
  EachRunFile(kRunOutcomes, [&](const HostPath& f) {
    Text<4095> how;
    std::string_view kept;
    found = found || (ReadSmallFile(f.c_str(), how) && KeptEditPath(how.view(), &kept) && kept == p);
  });
  return found;
}

}  // namespace

void PrintRetention() {
  EachRunFile(kRunOutcomes, [](const HostPath& f) {
    Text<4095> how;
    std::string_view kept;
    HostPath keptPath;
    if (!ReadSmallFile(f.c_str(), how) || !KeptEditPath(how.view(), &kept) || !keptPath.assign(kept) ||
        !exists(keptPath.c_str()))
      return;
    std::string_view text = how.view();
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    std::string_view ticket = baseName(f.view());
    std::printf("request %.*s: %.*s\n", static_cast<int>(ticket.size()), ticket.data(), static_cast<int>(text.size()),
                text.data());
  });
  // A kept edit that no outcome names (its outcome could not be recorded).
  EachRunFile(kKeptDir, [](const HostPath& f) {
    if (!keptByOutcome(f.view())) std::printf("kept edit: %s\n", f.c_str());
  });
  SweepCounts c = SweepRun(SweepMode::Count);
  if (c.Total() == 0) return;
  Text<400> what;
  DescribeSweep(c, what);
  std::printf("%s will be removed (within a minute while the daemon runs; kelhub clean does it now)\n", what.c_str());
}

int CleanCommand() {
  HostPath prefix;
  if (!PrefixReady(prefix)) return kNoPrefix;
  SweepCounts c = SweepRun();
  Text<400> what;
  DescribeSweep(c, what);
  std::printf("removed %s\n", what.c_str());
  return kOk;
}
