// daemon/complete.cpp - completion and write-back: once the program launched
// for a slot has ended (and no window of the slot's watch class is left),
// free the slot's key in the slot file and have the slot copy script put the
// short copy back under its long name.
#include <cstdio>
#include <string_view>

#include "daemon/daemon.h"
#include "daemon/record.h"
#include "platform/host/hostlog.h"
#include "platform/host/journal.h"
#include "platform/host/text.h"
#include "platform/win16/instances.h"

namespace {

constexpr std::string_view kWriteBackStart = "BOXHOP.EXE /C /MIN KELHUB.CMD /L ";

// The longest write-back command: start, the long path in double quotes, a
// blank and the short-path text. It always fits the command buffer, so
// nothing is ever cut.
static_assert(kWriteBackStart.size() + 1 + (sizeof(SlotState::longPath) - 1) + 2 +
                  (sizeof(SlotState::shortPath) - 1) <
              sizeof(commandBuffer));

// How the program of instance ended, when not normally: for the outcome of
// a request whose copy the program left untouched (a Windows program that
// Wine could not start ends at once with a non-zero code).
void EndNote(UINT instance, Text<400>& note) {
  note.clear();
  int code = 0, signal = 0;
  Text<256> last;
  if (instance < 32 || !InstanceEnded(instance, &code, &signal, &last)) return;
  char text[120];
  if (signal != 0) {
    std::snprintf(text, sizeof text, "the program was ended by signal %d", signal);
  } else if (code > 0) {
    std::snprintf(text, sizeof text, "the program ended with exit code %d", code);
  } else {
    return;
  }
  note.assignCut(text);
  if (!last.empty()) {
    note.appendCut(": ");
    note.appendCut(last.view());
  }
}

// Starts the write-back command for slot, noting in the journal which
// request it is for, and empties the slot's key first.
void IssueWriteBack(unsigned slot, LPCSTR key, std::string_view note) {
  SlotState& s = slotTable[slot];
  Text<sizeof(commandBuffer) - 1> command;
  command.append(kWriteBackStart);
  command.append('"');
  command.append(FieldText(s.longPath));
  command.append("\" ");
  command.append(FieldText(s.shortPath));  // begins with its own blank
  SetField(commandBuffer, command.view());
  s.watchClass[0] = '\0';

  if (!FieldText(s.ticket).empty()) NoteWriteBack(FieldText(s.ticket), ShortPathOf(s.shortPath), note);
  // The key is freed before the command starts: the write-back need not be
  // over before the slot takes its next request.
  WritePrivateProfileString(kSlotSection, key, "", kSlotFile);
  WinExec(commandBuffer, SW_HIDE);
}

}  // namespace

void AbandonRequest(UINT slot) {
  if (slot < 1 || slot > 9) return;
  SlotState& s = slotTable[slot];
  Text<4095> how;
  ReadOutcome(FieldText(s.ticket), how);
  LogF("slot %u: the staging of%s ended: %s", static_cast<unsigned>(slot), s.shortPath, how.c_str());
  IssueWriteBack(slot, kSlotKey[slot], "");
  s.appInstance = 0;
  s.appCommand[0] = '\0';
  s.lastRequest[0] = '\0';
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

  Text<400> note;
  EndNote(instance, note);
  IssueWriteBack(slot, key, note.view());
  return 1;
}
