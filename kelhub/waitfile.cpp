// kelhub/waitfile.cpp - kelhub wait FILE: finds the request in flight for
// FILE (or the last one recorded) and waits for its outcome as open --wait
// does.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "kelhub/kelhub.h"
#include "kelhub/target.h"
#include "platform/host/codepage.h"
#include "journal/journal.h"

// kelhub wait FILE: the request in flight for FILE (host or DOS path), in a
// slot or past it (its copy written back), waited for as open --wait does;
// with none in flight, the last outcome recorded for it.
int WaitCommand(int argc, char** argv) {
  if (argc != 1 || (argv[0][0] == '-' && argv[0][1] != '\0')) {
    if (argc >= 1 && argv[0][0] == '-') return Misused("unknown option", argv[0], {"--help"});
    return MisusedCommand("kelhub wait FILE");
  }
  HostPath prefix;
  if (!PrefixReady(prefix)) return kNoPrefix;
  if (int rc = SlotFileProblem()) return rc;
  Target file;
  if (int rc = ResolveTarget(argv[0], kNoSuchFile, "no such file:", file)) return rc;
  if (!CatchInterrupt()) Fail(kFailed, "cannot catch Ctrl-C: %s", std::strerror(errno));
  // A request still in its slot: its ticket when the daemon has noted it,
  // else the daemon notes it from now on.
  std::uint64_t now = RealTimeNs();
  for (int n = 1; n <= 9; ++n) {
    Text<255> v;
    SlotValue(n, v);
    if (v.empty() || !NamesFile(RequestFile(v.view()), file)) continue;
    Text<1024> u;
    DecodeToUtf8(OemCodePage(), v.view(), u);
    std::printf("in flight in slot App%d: %s\n", n, u.c_str());
    StagedRequest staged;
    if (ReadStaged(static_cast<unsigned>(n), &staged) && staged.request == v.view())
      return WaitForOutcome(v.view(), n, staged.timeNs, file.host.c_str(), true, &staged.ticket);
    return WaitForOutcome(v.view(), n, now, file.host.c_str(), false);
  }
  // Out of its slot: the latest request noted for the file; its outcome, or
  // (its copy still on its way back) the wait for it.
  StagedRequest last;
  int lastSlot = 0;
  for (int n = 1; n <= 9; ++n) {
    StagedRequest staged;
    if (ReadStaged(static_cast<unsigned>(n), &staged) && NamesFile(RequestFile(staged.request.view()), file) &&
        (lastSlot == 0 || staged.timeNs > last.timeNs)) {
      last = staged;
      lastSlot = n;
    }
  }
  if (lastSlot == 0) return Fail(kNoOutcome, "no request for %s is in flight or recorded", file.host.c_str());
  Text<4095> how;
  if (ReadOutcome(last.ticket.view(), how)) {
    if (!how.empty() && how.view().back() == '\n') how.truncate(how.size() - 1);
    return ReportOutcome(how.view(), file.host.c_str());
  }
  return WaitForOutcome(last.request.view(), lastSlot, last.timeNs, file.host.c_str(), true, &last.ticket);
}
