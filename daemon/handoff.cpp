// daemon/handoff.cpp - a program that hands its file to a process that is
// not its own (an earlier instance of itself, an editor's running server)
// ends at once and leaves its copy untouched. Such an end does not end the
// request at once: the copy is watched for a while, and a process that
// opens it takes the program's place; the request then waits for that
// process to end. A copy that nothing takes up in that time, or that
// changes without an open being seen, ends the request as ever.
#include <cstdio>
#include <string_view>

#include "daemon/daemon.h"
#include "daemon/record.h"
#include "journal/journal.h"
#include "platform/host/codepage.h"
#include "platform/host/drives.h"
#include "platform/host/hostlog.h"
#include "platform/host/procinfo.h"
#include "platform/host/smallfile.h"
#include "platform/host/text.h"
#include "platform/win16/instances.h"

namespace {

// The copy's host path.
bool CopyHost(const SlotState& s, HostPath& out) {
  return DosToHost(ShortPathOf(s.shortPath), OemCodePage(), out) == 0;
}

// Whether the copy is still as the copy helper made it (its record's stamp).
bool CopyUntouched(const SlotState& s) {
  HostPath rec, copy;
  CopyRecord r;
  FileStamp now;
  return RunName(kRunCopies, ShortPathOf(s.shortPath), ".rec", rec) && ReadRecord(rec.c_str(), &r) &&
         r.ticket == FieldText(s.ticket) && CopyHost(s, copy) && StampOf(copy.c_str(), &now) &&
         now.dev == r.copyStamp.dev && now.ino == r.copyStamp.ino && now.size == r.copyStamp.size &&
         now.mtimeNs == r.copyStamp.mtimeNs;
}

// The name a process runs under, for the log and status.
void NameOfProcess(long pid, Text<64>& out) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%ld/comm", pid);
  Text<4095> comm;
  out.clear();
  if (ReadSmallFile(path, comm)) {
    std::string_view c = comm.view();
    if (!c.empty() && c.back() == '\n') c.remove_suffix(1);
    out.assignCut(c);
  }
  if (out.empty()) out.assign("?");
}

// Tells status which process the request now waits for.
void NoteHolder(UINT slot, long pid) {
  SlotState& s = slotTable[slot];
  Text<64> name;
  NameOfProcess(pid, name);
  char list[128];
  std::snprintf(list, sizeof list, "%ld %s (the copy was handed to it)", pid, name.c_str());
  if (std::string_view(list) == std::string_view(s.waitsShown)) return;
  LogF("slot %u: process %ld (%s) has the copy open; the request waits for it", static_cast<unsigned>(slot), pid,
       name.c_str());
  SetField(s.waitsShown, list);
  HostPath path;
  Text<300> content;
  content.assignCut("ticket=");
  content.appendCut(FieldText(s.ticket));
  content.appendCut("\nprocesses=");
  content.appendCut(list);
  content.appendCut("\n");
  if (WaitsName(slot, false, path)) WriteSmallFile(path.c_str(), content.view(), Durability::Volatile);
}

}  // namespace

bool AwaitHandOff(UINT slot, UINT instance) {
  if (slot < 1 || slot > 9) return false;
  SlotState& s = slotTable[slot];
  const DWORD now = GetTickCount();
  if (!s.handedOff) {
    // Only a program that ended with 0 soon after its start, its copy as it
    // was made.
    int code = 0, signal = 0;
    if (s.startedAtMs == 0 || static_cast<DWORD>(now - s.startedAtMs) > kHandOffQuickMs ||
        !InstanceEnded(instance, &code, &signal) || code != 0 || signal != 0 || !CopyUntouched(s))
      return false;
    s.handedOff = TRUE;
    s.handOffAtMs = now;
    s.holderPid = 0;
    s.holderSeen = FALSE;
    LogF(
        "slot %u: the program ended at once and left its copy untouched; watching the copy for %u s for a process "
        "it handed it to",
        static_cast<unsigned>(slot), static_cast<unsigned>(kHandOffWatchMs / 1000));
  }
  // The process the copy was handed to: the request waits while it lives.
  if (s.holderPid != 0) {
    unsigned long long start = 0;
    if (LiveStartTime(s.holderPid, &start) && start == s.holderAt) return true;
    s.holderPid = 0;
  }
  HostPath copy;
  unsigned long long start = 0;
  const long holder = CopyHost(s, copy) ? ProcessHoldingFile(copy.c_str(), &start) : 0;
  if (holder != 0) {
    s.holderPid = holder;
    s.holderAt = start;
    s.holderSeen = TRUE;
    NoteHolder(slot, holder);
    return true;
  }
  // The process it was handed to has ended, or the copy changed without an
  // open being seen: written back now.
  if (s.holderSeen || !CopyUntouched(s)) return false;
  if (static_cast<DWORD>(now - s.handOffAtMs) < kHandOffWatchMs) return true;
  LogF("slot %u: nothing took up the copy within %u s", static_cast<unsigned>(slot),
       static_cast<unsigned>(kHandOffWatchMs / 1000));
  return false;
}
