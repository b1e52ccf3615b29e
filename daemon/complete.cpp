// daemon/complete.cpp - completion and write-back: once the program launched
// for a slot has ended (and no window of the slot's watch class is left),
// free the slot's key in the slot file and have the slot copy script put the
// short copy back under its long name.
#include <string_view>

#include "daemon/daemon.h"
#include "daemon/record.h"
#include "platform/text.h"

namespace {

constexpr std::string_view kWriteBackStart = "BOXHOP.EXE /C /MIN KELHUB.CMD /L ";

// The longest write-back command: start, the long path in double quotes, a
// blank and the short-path text. It always fits the command buffer, so
// nothing is ever cut.
static_assert(kWriteBackStart.size() + 1 + (sizeof(SlotState::longPath) - 1) + 2 +
                  (sizeof(SlotState::shortPath) - 1) <
              sizeof(commandBuffer));

}  // namespace

int CompleteRequest(UINT instance, LPCSTR key) {
  if (GetModuleUsage(instance) != 0) return 0;
  // Each command starts from an emptied buffer; a failed window test leaves
  // only this start behind, which no later command sees.
  SetField(commandBuffer, kWriteBackStart);
  unsigned slot = SlotOfKey(key);
  if (slot == 0) return 0;  // names no slot: nothing to write back
  SlotState& s = slotTable[slot];
  if (!FieldText(s.watchClass).empty() && FindWindow(s.watchClass, nullptr) != 0) return 0;

  Text<sizeof(commandBuffer) - 1> command;
  command.append(kWriteBackStart);
  command.append('"');
  command.append(FieldText(s.longPath));
  command.append("\" ");
  command.append(FieldText(s.shortPath));  // begins with its own blank
  SetField(commandBuffer, command.view());
  s.watchClass[0] = '\0';

  // The key is freed before the command starts: the write-back need not be
  // over before the slot takes its next request.
  WritePrivateProfileString(kSlotSection, key, "", kSlotFile);
  WinExec(commandBuffer, SW_HIDE);
  return 1;
}
