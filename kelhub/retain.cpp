// kelhub/retain.cpp - kept edits and the sweep of run/ as kelhub shows them:
// the lines of status, and clean, which sweeps at once what the daemon would
// sweep within a minute.
#include "kelhub/retain.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string_view>

#include "journal/journal.h"
#include "journal/keyvalue.h"
#include "journal/retention.h"
#include "journal/versions.h"
#include "kelhub/kelhub.h"
#include "platform/host/copyfile.h"
#include "platform/host/prefixnames.h"
#include "platform/host/smallfile.h"

namespace {

bool Exists(const char* path) {
  struct stat st;
  return lstat(path, &st) == 0;
}

std::string_view BaseName(std::string_view path) { return path.substr(path.rfind('/') + 1); }

constexpr std::string_view kConflictLead = "conflict: ";

// Whether some outcome names host path p as its kept edit.
bool KeptByOutcome(std::string_view p) {
  bool found = false;
  EachRunFile(kRunOutcomes, [&](const HostPath& f) {
    Text<4095> how;
    std::string_view kept;
    found = found || (ReadSmallFile(f.c_str(), how) && KeptEditPath(how.view(), &kept) && kept == p);
  });
  return found;
}

}  // namespace

void EachKeptFile(void (*fn)(const KeptFile& kept, void* ctx), void* ctx) {
  EachRunFile(kRunOutcomes, [&](const HostPath& f) {
    Text<4095> how;
    std::string_view path;
    KeptFile k;
    if (!ReadSmallFile(f.c_str(), how)) return;
    std::string_view text = how.view();
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    k.conflict = text.substr(0, kConflictLead.size()) == kConflictLead;
    if (k.conflict)
      path = text.substr(kConflictLead.size());
    else if (!KeptEditPath(how.view(), &path))
      return;
    if (!k.path.assign(path) || !Exists(k.path.c_str()) || !k.outcome.assign(text)) return;
    // The outcome's file name is the ticket upper-cased; it is shown as
    // the daemon hands it out (App1-...), as everywhere else.
    std::string_view name = BaseName(f.view());
    if (name.substr(0, 3) == "APP") {
      k.ticket.assign("App");
      k.ticket.appendCut(name.substr(3));
    } else {
      k.ticket.assignCut(name);
    }
    fn(k, ctx);
  });
  // A kept edit that no outcome names (its outcome could not be recorded).
  EachRunFile(kKeptDir, [&](const HostPath& f) {
    KeptFile k;
    if (!KeptByOutcome(f.view()) && k.path.assign(f.view())) fn(k, ctx);
  });
}

void EachVersion(void (*fn)(const HostPath& longHost, std::uint64_t bytes, void* ctx), void* ctx) {
  EachRunFile(kRunVersions, [&](const HostPath& f) {
    std::string_view name = f.view();
    Version v;
    struct stat st;
    if (name.size() < 4 || name.substr(name.size() - 4) != ".ver" || !ReadVersionNote(f.c_str(), &v) ||
        lstat(v.data.c_str(), &st) != 0)
      return;
    fn(v.longHost, static_cast<std::uint64_t>(st.st_size), ctx);
  });
}

int CleanCommand(bool versions) {
  HostPath prefix;
  if (!PrefixReady(prefix)) return kNoPrefix;
  if (versions) {
    unsigned n = 0;
    std::uint64_t bytes = 0;
    EachRunFile(kRunVersions, [&](const HostPath& f) {
      std::string_view name = f.view();
      struct stat st;
      const bool note = name.size() > 4 && name.substr(name.size() - 4) == ".ver";
      // A version kept at the top of the long file's own file system goes
      // with its note; one in run/versions/ goes as a file of it.
      if (Version v; note && ReadVersionNote(f.c_str(), &v)) {
        HostPath notes, data;
        DirOf(f.c_str(), notes);
        DirOf(v.data.c_str(), data);
        if (!(data == notes.view()) && lstat(v.data.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            unlink(v.data.c_str()) == 0)
          bytes += static_cast<std::uint64_t>(st.st_size);
      }
      if (lstat(f.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || unlink(f.c_str()) != 0) return;
      if (note) {
        ++n;
      } else {
        bytes += static_cast<std::uint64_t>(st.st_size);
      }
    });
    std::printf("removed %u version%s for undo (%llu bytes); no write-back before now can be undone\n", n,
                n == 1 ? "" : "s", static_cast<unsigned long long>(bytes));
    return kOk;
  }
  SweepCounts c = SweepRun();
  Text<400> what;
  DescribeSweep(c, what);
  std::printf("removed %s\n", what.c_str());
  // Late saves the user was told of are dismissed; their files stay.
  EachRunFile(kRunLate, [](const HostPath& f) {
    Text<4095> content;
    std::string_view file;
    if (!ReadSmallFile(f.c_str(), content) || KeyValue(content.view(), "dismissed", &file) ||
        !KeyValue(content.view(), "file", &file))
      return;
    // Marked in place: a note too full to take the mark stays undismissed.
    if (!content.append("dismissed=yes\n")) return;
    if (WriteSmallFile(f.c_str(), content.view()))
      std::printf("dismissed the late save %.*s (the file stays)\n", static_cast<int>(file.size()), file.data());
  });
  return kOk;
}
