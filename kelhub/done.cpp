// kelhub/done.cpp - kelhub done FILE|TICKET: ends a request whose program
// the daemon still waits for (the program itself, or processes it started
// that go on running: a server it forked, a helper it handed the file to).
// It leaves the daemon word in run/waits/APPN.done; the daemon then writes
// back what the copy holds now, with a note naming the processes it no
// longer waits for, and this command reports the outcome as wait does.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "journal/journal.h"
#include "kelhub/kelhub.h"
#include "kelhub/target.h"
#include "platform/host/smallfile.h"

namespace {

// The slot and note of the request in flight that arg (a ticket, or a host
// or DOS path) names; 0 when none is, after saying so (rc the exit code).
int FindRequest(const char* arg, StagedRequest& note, Text<1024>& shown, int& rc) {
  rc = kDoneNotInFlight;
  std::string_view a(arg);
  if (TicketShaped(a)) {
    Ticket ticket;
    const unsigned slot = static_cast<unsigned>(a[3] - '0');
    if (ticket.assign("App") && ticket.append(a.substr(3)) && ReadStaged(slot, &note) && note.ticket == ticket.view()) {
      RequestFileShown(note.request.view(), shown);
      return static_cast<int>(slot);
    }
  }
  // A file served through a stand-in is named by it in its request, which
  // NamesFile follows to the file.
  Target file;
  if (int r = ResolveTarget(arg, kNoSuchFile, "no such file:", file, true)) {
    rc = r;
    return 0;
  }
  for (int n = 1; n <= 9; ++n) {
    Text<255> v;
    SlotValue(n, v);
    if (ReadStaged(static_cast<unsigned>(n), &note) && !v.empty() && note.request == v.view() &&
        NamesFile(RequestFile(v.view()), file)) {
      shown.assignCut(file.host.view());
      return n;
    }
  }
  Fail(kDoneNotInFlight, "no request for %s is in flight", file.host.c_str());
  return 0;
}

}  // namespace

int DoneCommand(int argc, char** argv) {
  if (argc != 1 || (argv[0][0] == '-' && argv[0][1] != '\0')) {
    if (argc >= 1 && argv[0][0] == '-') return Misused("unknown option", argv[0], {"--help"});
    return MisusedCommand("kelhub done FILE|TICKET");
  }
  HostPath prefix;
  if (!PrefixReady(prefix)) return kNoPrefix;
  if (int rc = SlotFileProblem()) return rc;
  StagedRequest note;
  Text<1024> shown;
  int rc = 0;
  const int slot = FindRequest(argv[0], note, shown, rc);
  if (slot == 0)
    return rc == kDoneNotInFlight && TicketShaped(argv[0])
               ? Fail(kDoneNotInFlight, "no request with ticket %s is in flight", argv[0])
               : rc;
  if (!CatchInterrupt()) Fail(kFailed, "cannot catch Ctrl-C: %s", std::strerror(errno));
  switch (note.state) {
    case RequestState::Running:
      break;
    case RequestState::WriteBack:
    case RequestState::Emptied:  // ended already: its outcome is on its way
      return WaitForOutcome(note.request.view(), slot, note.timeNs, shown.c_str(), true, &note.ticket);
    default:
      return Fail(kDoneNotStarted,
                  "the program of the request in slot App%d has not started yet; kelhub wait %s waits for it", slot,
                  note.ticket.c_str());
  }
  pid_t daemon = 0;
  if (!DaemonRuns(&daemon))
    return Fail(kDoneNoDaemon,
                "no daemon runs to end the request in slot App%d; kelhub start takes it over, then run kelhub done "
                "again",
                slot);
  HostPath mark;
  Text<64> content;
  content.assignCut("ticket=");
  content.appendCut(note.ticket.view());
  content.appendCut("\n");
  if (!WaitsName(static_cast<unsigned>(slot), true, mark) || !WriteSmallFile(mark.c_str(), content.view()))
    return Fail(kFailed, "cannot tell the daemon: %s: %s", mark.c_str(), std::strerror(errno));
  WakeDaemon();
  std::printf("ending the request in slot App%d by hand: %s\n", slot, shown.c_str());
  std::fflush(stdout);
  // The outcome carries the note of the end by hand; its exit code is that
  // of its kind.
  rc = WaitForOutcome(note.request.view(), slot, note.timeNs, shown.c_str(), true, &note.ticket);
  if (rc == kWrittenBackNote) return kOk;
  if (rc == kUnchangedNote) return kUnchanged;
  return rc;
}
