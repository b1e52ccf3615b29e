// kelhub/waitfile.cpp - kelhub wait TICKET|FILE: finds the request of a
// ticket, or the one in flight for FILE (or the last one recorded), and waits
// for its outcome as open --wait does.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "journal/journal.h"
#include "kelhub/kelhub.h"
#include "kelhub/target.h"
#include "platform/host/codepage.h"
#include "platform/host/prefixnames.h"

bool TicketShaped(std::string_view arg) {
  if (arg.size() < 6 || !SameIgnoringAsciiCase(arg.substr(0, 3), "App") || arg[3] < '1' || arg[3] > '9' ||
      arg[4] != '-')
    return false;
  for (char c : arg.substr(5))
    if (c < '0' || c > '9') return false;
  return true;
}

namespace {

// kelhub wait TICKET: the outcome recorded under ticket, or the wait for it
// while the request that has it is in flight. -1 when nothing knows the
// ticket (then arg is taken for a file).
int WaitTicket(std::string_view arg) {
  // The ticket's own spelling: the slot word as the journal writes it.
  Ticket ticket;
  if (!ticket.assign("App") || !ticket.append(arg.substr(3))) return -1;
  const unsigned slot = static_cast<unsigned>(arg[3] - '0');
  StagedRequest note;
  // The slot's note while the request is its last; else the note kept
  // under the ticket.
  const bool noted =
      (ReadStaged(slot, &note) && note.ticket == ticket.view()) ||
      (ReadRequestNoteOf(ticket.view(), &note) && SameIgnoringAsciiCase(note.ticket.view(), ticket.view()));
  Text<4095> how;
  const bool over = ReadOutcome(ticket.view(), how);
  if (!noted && !over) return -1;
  Text<1024> file;
  if (noted) {
    RequestFileShown(note.request.view(), file, true);
  } else {
    file.assignCut("request ");
    file.appendCut(ticket.view());
  }
  if (over) {
    if (!how.empty() && how.view().back() == '\n') how.truncate(how.size() - 1);
    return ReportOutcome(how.view(), file.c_str());
  }
  if (!CatchInterrupt()) Fail(kFailed, "cannot catch Ctrl-C: %s", std::strerror(errno));
  return WaitForOutcome(note.request.view(), static_cast<int>(slot), note.timeNs, file.c_str(), true, &note.ticket);
}

}  // namespace

// kelhub wait TICKET: see waitTicket. kelhub wait FILE: the request in flight for FILE (host or DOS path), in a
// slot or past it (its copy written back), waited for as open --wait does;
// with none in flight, the last outcome recorded for it.
int WaitCommand(int argc, char** argv) {
  if (argc != 1 || (argv[0][0] == '-' && argv[0][1] != '\0')) {
    if (argc >= 1 && argv[0][0] == '-') return Misused("unknown option", argv[0], {"--help"});
    return MisusedCommand("kelhub wait TICKET|FILE");
  }
  HostPath prefix;
  if (!PrefixReady(prefix)) return kNoPrefix;
  if (int rc = SlotFileProblem()) return rc;
  if (TicketShaped(argv[0])) {
    if (int rc = WaitTicket(argv[0]); rc >= 0) return rc;
    // A ticket that nothing knows, and no file of that name either.
    if (access(argv[0], F_OK) != 0)
      return Fail(kNoOutcome,
                  "no request with ticket %s is in flight or recorded (kelhub status shows the tickets in flight; "
                  "an outcome is kept for 30 days)",
                  argv[0]);
  }
  Target file;
  if (int rc = ResolveTarget(argv[0], kNoSuchFile, "no such file:", file, true)) return rc;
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
  // Out of its slot: the latest request noted for the file (in a slot's
  // note, or kept under its ticket once the slot moved on); its outcome, or
  // (its copy still on its way back) the wait for it.
  StagedRequest last;
  int lastSlot = 0;
  auto consider = [&](const StagedRequest& staged) {
    int slot = staged.ticket.size() > 3 ? staged.ticket[3] - '0' : 0;
    // A request of a stand-in names the file by the real path noted with it
    // too: the stand-in's link goes when the request ends.
    if (slot < 1 || slot > 9 ||
        !(NamesFile(RequestFile(staged.request.view()), file) ||
          (!staged.real.empty() && staged.real.view() == file.host.view())) ||
        (lastSlot != 0 && staged.timeNs <= last.timeNs))
      return;
    last = staged;
    lastSlot = slot;
  };
  for (int n = 1; n <= 9; ++n) {
    StagedRequest staged;
    if (ReadStaged(static_cast<unsigned>(n), &staged)) consider(staged);
  }
  EachRunFile(kRunRequests, [&](const HostPath& f) {
    std::string_view name = f.view().substr(f.view().rfind('/') + 1);
    StagedRequest staged;
    if (name.find('-') != std::string_view::npos && ReadRequestNoteOf(name, &staged)) consider(staged);
  });
  if (lastSlot == 0)
    return Fail(kNoOutcome,
                "no request for %s is in flight or recorded (an outcome is kept for 30 days; kelhub open files "
                "one)",
                file.host.c_str());
  Text<4095> how;
  if (ReadOutcome(last.ticket.view(), how)) {
    if (!how.empty() && how.view().back() == '\n') how.truncate(how.size() - 1);
    return ReportOutcome(how.view(), file.host.c_str());
  }
  return WaitForOutcome(last.request.view(), lastSlot, last.timeNs, file.host.c_str(), true, &last.ticket);
}
