// daemon/poll.cpp - the daemon's polling cycle.
//
// One tick, run for every timer message of the daemon window, makes a single
// pass over the nine slots: start the programs of staged slots, ask whether
// started programs have ended, re-read the slot file, count idle ticks toward
// the daemon closing itself, and stage every slot whose value changed. Every
// step takes the slots in the order 1 to 9. Nothing is waited for; the next
// tick looks again.
#include <cstdint>

#include "daemon/daemon.h"
#include "daemon/record.h"
#include "platform/clock.h"
#include "platform/journal.h"

namespace {

bool IsEmpty(const char* text) { return lstrcmp(text, "") == 0; }

// What a failed program start answers, in words for the request's outcome.
const char* StartFailure(UINT code) {
  switch (code) {
    case 2:
      return "not started: the program was not found";
    case 3:
      return "not started: the program's path was not found";
    case 11:
      return "not started: the program cannot be run (not executable, or no Wine for a Windows program)";
    default:
      return "not started: the program could not be started";
  }
}

}  // namespace

void ReadSlots() {
  for (UINT k = 1; k <= 9; ++k) {
    char* request = slotTable[k].request;
    // A value that cannot be read counts as empty, never as what the last
    // staging left of the field after splitting it.
    request[0] = '\0';
    GetPrivateProfileString(kSlotSection, kSlotKey[k], nullptr, request, sizeof slotTable[k].request, kSlotFile);
    request[sizeof slotTable[k].request - 1] = '\0';
  }
}

void PollTick(HWND hwnd) {
  // 1. Start staged programs whose copy is in place, whole and recorded (or
  //    whose file is its own short path), however long the copy takes; a
  //    staging that failed ends its request instead. The start's result is
  //    kept as it is (0 leaves the slot staged, so the start is tried again
  //    next tick).
  const std::uint64_t now = CurrentClock().nowMs();
  for (UINT k = 1; k <= 9; ++k) {
    SlotState& slot = slotTable[k];
    if (IsEmpty(slot.appCommand) || slot.appInstance != 0) continue;
    // shortPath carries a blank in front of the path.
    std::string_view shortPath = FieldText(slot.shortPath);
    if (!shortPath.empty() && shortPath[0] == ' ') shortPath.remove_prefix(1);
    StagingState state = QueryStaging(FieldText(slot.ticket), shortPath, now - slot.stagedAtMs);
    if (state == StagingState::Pending) continue;
    if (state == StagingState::Ended) {
      AbandonRequest(k);
      continue;
    }
    slot.appInstance = WinExec(slot.appCommand, SW_SHOWNORMAL);
    if (slot.appInstance != 0 && slot.appInstance < 32) RecordOutcome(FieldText(slot.ticket), StartFailure(slot.appInstance));
  }

  // 2. Check started programs; a finished slot becomes free.
  for (UINT k = 1; k <= 9; ++k) {
    SlotState& slot = slotTable[k];
    if (slot.appInstance != 0 && CompleteRequest(slot.appInstance, kSlotKey[k]) == 1) {
      slot.appInstance = 0;
      slot.appCommand[0] = '\0';
      slot.lastRequest[0] = '\0';
    }
  }

  // 3. Re-read all nine slot values.
  ReadSlots();

  // 4. Idle countdown: ticks with all nine slots empty, over the daemon's
  //    whole life. Once it has run out every tick posts a close; the tick
  //    still goes on to stage what it has read.
  if (autoClose == TRUE) {
    bool allEmpty = true;
    for (UINT k = 1; k <= 9 && allEmpty; ++k) allEmpty = IsEmpty(slotTable[k].request);
    // Held at the bottom of its range: wrapping round would take the close
    // back for another 32767 idle ticks.
    if (allEmpty && idleTicks > INT16_MIN) --idleTicks;
    if (idleTicks <= 0) PostMessage(hwnd, WM_CLOSE, 0, 0);
  }

  // 5. Stage every changed value.
  for (UINT k = 1; k <= 9; ++k) {
    SlotState& slot = slotTable[k];
    if (lstrcmp(slot.request, slot.lastRequest) != 0) {
      lstrcpy(slot.lastRequest, slot.request);
      slot.appInstance = StageRequest(slot.request, k);
    }
  }
}
