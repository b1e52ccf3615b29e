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

namespace {

// The staging command runs in a session of its own and nothing tells the
// daemon when the short copy is in place. A program opened on a missing copy
// may let its user save work where the write-back will not look for it, so a
// staged program is started only once its copy exists, or once this long has
// passed since the staging (a copy that never comes must not hold the slot
// for ever; the program then reports the missing file itself).
constexpr std::uint64_t kCopyWaitMs = 10000;

// When each slot was last staged (milliseconds of the daemon's clock).
std::uint64_t stagedAtMs[10];

bool IsEmpty(const char* text) { return lstrcmp(text, "") == 0; }

// Whether the staged program of slot k may be started now.
bool CopyReady(UINT k, std::uint64_t nowMs) {
  const SlotState& slot = slotTable[k];
  // shortPath carries a blank in front of the path.
  const char* shortPath = slot.shortPath[0] == ' ' ? slot.shortPath + 1 : slot.shortPath;
  OFSTRUCT of{};
  if (shortPath[0] != '\0' && OpenFile(shortPath, &of, OF_EXIST) != HFILE_ERROR) return true;
  return nowMs - stagedAtMs[k] >= kCopyWaitMs;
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

void PollTick(HWND hwnd, TickCause cause) {
  // 1. Start staged programs whose copy is in place; the result is kept as it
  //    is (0 leaves the slot staged, so the start is tried again next tick).
  const std::uint64_t now = CurrentClock().nowMs();
  for (UINT k = 1; k <= 9; ++k) {
    SlotState& slot = slotTable[k];
    if (!IsEmpty(slot.appCommand) && slot.appInstance == 0 && CopyReady(k, now)) {
      slot.appInstance = WinExec(slot.appCommand, SW_SHOWNORMAL);
    }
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
  //    still goes on to stage what it has read. Only the timer's ticks
  //    count: wake-ups come as often as the user works, the timer's beat
  //    is what DmnTimeout measures.
  if (autoClose == TRUE && cause == TickCause::Timer) {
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
      stagedAtMs[k] = CurrentClock().nowMs();
      slot.appInstance = StageRequest(slot.request, k);
    }
  }
}
