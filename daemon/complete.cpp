// daemon/complete.cpp - completion: once the program launched for a slot has
// ended (no window of the slot's watch class is left, and for a program
// taken over from a stopped daemon no process holds its copy open any more),
// the write-back is issued with a note on how the program ended.
#include <cstdio>
#include <string_view>

#include "daemon/daemon.h"
#include "daemon/record.h"
#include "journal/journal.h"
#include "platform/host/hostlog.h"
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

}  // namespace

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
  if (GetModuleUsage(instance) != 0) return 0;
  // Each command starts from an emptied buffer; a failed window test leaves
  // only this start behind, which no later command sees.
  SetField(commandBuffer, kWriteBackStart);
  unsigned slot = SlotOfKey(key);
  if (slot == 0) return 0;  // names no slot: nothing to write back
  SlotState& s = slotTable[slot];
  if (!FieldText(s.watchClass).empty() && FindWindow(s.watchClass, nullptr) != 0) return 0;
  // A program that a stopped daemon started may have left a process of its
  // own at work on the copy (an editor that keeps its file open and saves
  // once more): its edit must be in the copy before it is written back.
  if (s.adopted && FileHeldOpen(ShortPathOf(s.shortPath).data())) return 0;  // the field: NUL-terminated

  Text<64> note;
  EndNote(instance, slot, note);
  IssueWriteBack(slot, note.view());
  return 1;
}
