// daemon/complete.cpp - completion: once the program launched for a slot has
// ended (it and every process it started, no window of the slot's watch
// class is left, and for a program taken over from a stopped daemon no
// process holds its copy open any more), the write-back is issued with a
// note on how the program ended. While only processes the program started
// are left, they are written to run/waits/APPN for kelhub status; the user
// ends the wait by hand with kelhub done (run/waits/APPN.done).
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <string_view>

#include "daemon/daemon.h"
#include "daemon/record.h"
#include "journal/journal.h"
#include "platform/host/hostlog.h"
#include "platform/host/procinfo.h"
#include "platform/host/smallfile.h"
#include "platform/host/text.h"
#include "platform/win16/instances.h"

namespace {

constexpr std::string_view kWriteBackStart = "BOXHOP.EXE /C /MIN KELHUB.CMD /L ";

// How the program of instance ended, for the copy helper's outcome: "the
// program ended with exit code N" or "the program was ended by signal N";
// empty when it ended with 0 or its end is not known. A program that never
// ran (Wine could not load it) has its outcome recorded here, "not started:"
// and Wine's words, before the write-back is issued.
void EndNote(UINT instance, UINT slot, Text<64>& note) {
  note.clear();
  int code = 0, signal = 0;
  bool neverRan = false;
  Text<256> last;
  if (instance < 32 || !InstanceEnded(instance, &code, &signal, &last, &neverRan)) return;
  if (neverRan) {
    Text<300> how;
    how.assign("not started: ");
    how.appendCut(last.view());
    LogF("slot %u: the program never ran: %s", static_cast<unsigned>(slot), last.c_str());
    RecordOutcome(FieldText(slotTable[slot].ticket), how.view());
    return;
  }
  char text[64];
  if (signal != 0) {
    std::snprintf(text, sizeof text, "the program was ended by signal %d", signal);
  } else if (code > 0) {
    std::snprintf(text, sizeof text, "the program ended with exit code %d", code);
  } else {
    return;
  }
  note.assignCut(text);
}

// How many of the processes a request waits for are named.
constexpr std::size_t kNamedProcesses = 12;
MarkedProcess gProcesses[kNamedProcesses];

// "PID NAME, PID NAME, ..." of the processes the program of instance is still
// made of, into out; answers how many there are.
std::size_t ProcessesText(UINT instance, Text<400>& out) {
  const std::size_t n = InstanceProcesses(instance, gProcesses, kNamedProcesses);
  out.clear();
  for (std::size_t i = 0; i < n && i < kNamedProcesses; ++i) {
    char one[64];
    std::snprintf(one, sizeof one, "%s%ld %s", i ? ", " : "", gProcesses[i].pid,
                  gProcesses[i].name[0] ? gProcesses[i].name : "?");
    out.appendCut(one);
  }
  if (n > kNamedProcesses) out.appendCut(", ...");
  return n;
}

// Whether the user has said with kelhub done that the request of slot is
// done: run/waits/APPN.done names its ticket.
bool EndedByHand(UINT slot) {
  HostPath path;
  Text<4095> content;
  std::string_view ticket;
  return WaitsName(slot, true, path) && ReadSmallFile(path.c_str(), content) &&
         KeyValue(content.view(), "ticket", &ticket) && ticket == FieldText(slotTable[slot].ticket);
}

// The program of slot has not ended: once its own process has, what it
// waits for (the processes it started) goes to run/waits/APPN whenever that
// changes, and the daemon looks often, since their end wakes nobody.
void NoteWaits(UINT slot, UINT instance) {
  SlotState& s = slotTable[slot];
  long pid = 0;
  unsigned long long start = 0;
  if (InstanceProcess(instance, &pid, &start)) return;  // its own process runs: the request note tells it
  Text<400> list;
  ProcessesText(instance, list);
  if (!s.awaitingOthers)
    LogF("slot %u: the program has ended; waiting for the processes it started: %s", static_cast<unsigned>(slot),
         list.c_str());
  s.awaitingOthers = TRUE;
  if (list.view() == std::string_view(s.waitsShown)) return;
  SetField(s.waitsShown, list.view());
  HostPath path;
  Text<600> content;
  content.assignCut("ticket=");
  content.appendCut(FieldText(s.ticket));
  content.appendCut("\nprocesses=");
  content.appendCut(list.view());
  content.appendCut("\n");
  if (WaitsName(slot, false, path)) WriteSmallFile(path.c_str(), content.view(), Durability::Volatile);
}

}  // namespace

void ForgetWaits(UINT slot) {
  HostPath path;
  if (WaitsName(slot, false, path)) unlink(path.c_str());
  if (WaitsName(slot, true, path)) unlink(path.c_str());
}

void AbandonRequest(UINT slot) {
  if (slot < 1 || slot > 9) return;
  SlotState& s = slotTable[slot];
  Text<4095> how;
  ReadOutcome(FieldText(s.ticket), how);
  LogF("slot %u: the staging of%s ended: %s", static_cast<unsigned>(slot), s.shortPath, how.c_str());
  IssueWriteBack(slot, "");
  ForgetRequest(slot);
}

int CompleteRequest(UINT instance, LPCSTR key) {
  const unsigned slot = SlotOfKey(key);
  // The user's word (kelhub done) ends the wait for whatever still runs.
  const bool byHand = slot != 0 && EndedByHand(slot);
  if (GetModuleUsage(instance) != 0 && !byHand) {
    if (slot != 0) NoteWaits(slot, instance);
    return 0;
  }
  // Each command starts from an emptied buffer; a failed window test leaves
  // only this start behind, which no later command sees.
  SetField(commandBuffer, kWriteBackStart);
  if (slot == 0) return 0;  // names no slot: nothing to write back
  SlotState& s = slotTable[slot];
  if (!byHand && !FieldText(s.watchClass).empty() && FindWindow(s.watchClass, nullptr) != 0) return 0;
  // A program that a stopped daemon started may have left a process of its
  // own at work on the copy (an editor that keeps its file open and saves
  // once more): its edit must be in the copy before it is written back.
  if (!byHand && s.adopted && FileHeldOpen(ShortPathOf(s.shortPath).data())) return 0;  // the field: NUL-terminated
  // A program that handed its file on at once: the process it went to.
  if (!byHand && AwaitHandOff(slot, instance)) return 0;

  Text<64> ended;
  EndNote(instance, slot, ended);
  Text<480> note;
  note.assignCut(ended.view());
  if (byHand) {
    Text<400> list;
    const std::size_t left = ProcessesText(instance, list);
    note.appendCut(note.empty() ? "" : "; ");
    note.appendCut("ended by hand with kelhub done");
    if (left > 0) {
      note.appendCut("; no longer waiting for ");
      note.appendCut(list.view());
    }
    LogF("slot %u: ended by hand with kelhub done; still running: %s", slot, left > 0 ? list.c_str() : "nothing");
  }
  // Files saved beside the copy (Save As, a backup) are named, and stay.
  Text<400> beside;
  if (SavedBeside(slot, beside) > 0) {
    LogF("slot %u: saved beside the copy: %s", slot, beside.c_str());
    note.appendCut(note.empty() ? "" : "; ");
    note.appendCut("saved beside the copy and kept there: ");
    note.appendCut(beside.view());
  }
  IssueWriteBack(slot, note.view());
  if (byHand || s.awaitingOthers || s.handedOff) ForgetWaits(slot);
  return 1;
}
