// daemon/poll.cpp - the daemon's polling cycle.
//
// One tick, run for every timer message of the daemon window, makes a single
// pass over the nine slots: start the programs of staged slots, ask whether
// started programs have ended, look after the write-backs issued, re-read
// the slot file (and empty the keys left to empty), count idle ticks toward
// the daemon closing itself, and stage every slot whose value changed. Every
// step takes the slots in the order 1 to 9. Nothing is waited for; the next
// tick looks again.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "daemon/daemon.h"
#include "daemon/record.h"
#include "journal/journal.h"
#include "journal/retention.h"
#include "platform/host/codepage.h"
#include "platform/host/hostlog.h"
#include "platform/host/text.h"
#include "platform/win16/instances.h"
#include "platform/win16/profile.h"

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
    case kUnknownExeType:
      return "not started: the program is of no format this system runs (a script needs #! and its interpreter "
             "on its first line)";
    default:
      return "not started: the program could not be started";
  }
}

// Whether the last ReadSlots read the slot file as a whole.
bool slotFileRead = true;

// Whether the daemon awaits something that no wake-up announces.
bool Watching() {
  bool watching = WriteBacksWatched();
  for (UINT k = 1; k <= 9 && !watching; ++k) {
    const SlotState& slot = slotTable[k];
    watching =
        ((slot.adopted || slot.awaitingOthers || slot.handedOff) && slot.appInstance != 0) || slot.unemptied[0] != '\0';
  }
  return watching;
}

// What the log last said of the slot file: whether it could be used, and if
// not why (the kind of file, the error); whether it had the slot section. The
// log speaks once when this changes, never once a tick: a file that stays too
// large while it grows, for one, is told once.
struct SlotFileTold {
  ProfileFile status = ProfileFile::Readable;
  mode_t type = 0;
  int err = 0;
  bool sectionFound = true;
  bool operator==(const SlotFileTold&) const = default;
};
SlotFileTold slotFileTold;

void TellSlotFile(const ProfileFileState& st) {
  const SlotFileTold now{st.status, st.type, st.err, st.status != ProfileFile::Readable || st.sectionFound};
  if (now == slotFileTold) return;
  slotFileTold = now;
  Text<160> why;
  if (st.status != ProfileFile::Readable) {
    DescribeProfileFile(st, why);
    if (why.empty()) why.assign("not read");
  } else if (!st.sectionFound) {
    why.assign("no [");
    why.appendCut(kSlotSection);
    why.appendCut("] section; every slot counts as empty");
  }
  const char* path = st.path.empty() ? kSlotFile : st.path.c_str();
  if (why.empty())
    LogF("slot file %s: good again", path);
  else
    LogF("slot file %s: %s", path, why.c_str());
}

}  // namespace

void ReadSlots() {
  // Each value is read into a scratch area first: the slot records change
  // only when the slot file could be read as a whole.
  static char values[10][sizeof slotTable[1].request];
  int lengths[10] = {};
  ProfileFileState first;
  for (UINT k = 1; k <= 9; ++k) {
    char* value = values[k];
    // A value that cannot be read counts as empty, never as what the last
    // staging left of the field after splitting it.
    value[0] = '\0';
    lengths[k] = GetPrivateProfileString(kSlotSection, kSlotKey[k], nullptr, value, sizeof values[k], kSlotFile);
    value[sizeof values[k] - 1] = '\0';
    if (k == 1) ProfileLastRead(kSlotFile, &first);
  }
  ProfileFileState last;
  ProfileLastRead(kSlotFile, &last);
  // All nine answered from the same bytes; a file that changed between the
  // first read and the last is read again next tick.
  slotFileRead =
      first.status == ProfileFile::Readable && last.status == ProfileFile::Readable && first.content == last.content;
  if (slotFileRead || first.status != ProfileFile::Readable || last.status != ProfileFile::Readable) TellSlotFile(last);
  if (!slotFileRead) return;
  for (UINT k = 1; k <= 9; ++k) {
    char* request = slotTable[k].request;
    lstrcpy(request, values[k]);
    lstrcpy(slotTable[k].current, values[k]);
    // A Windows program takes a value as a zero-terminated string, so a value
    // holding a NUL byte is acted on as the bytes before it: the daemon sees
    // what its Windows calls give it. The whole value is logged when it is
    // about to be acted on, so the user sees what was cut off.
    auto len = static_cast<std::size_t>(lengths[k]);
    if (len > sizeof values[k] - 1) len = sizeof values[k] - 1;
    if (len > std::strlen(request) && lstrcmp(request, slotTable[k].lastRequest) != 0) {
      Text<3 * sizeof values[k]> whole;
      Text<3 * sizeof values[k]> cut;
      DecodeToUtf8(OemCodePage(), std::string_view(values[k], len), whole);
      DecodeToUtf8(OemCodePage(), std::string_view(request), cut);
      Text<16 + 6 * sizeof values[k]> line;
      char head[32];
      std::snprintf(head, sizeof head, "slot %u: value \"", static_cast<unsigned>(k));
      line.appendCut(head);
      line.appendCut(whole.view());
      line.appendCut("\" holds a NUL byte; read as \"");
      line.appendCut(cut.view());
      line.appendCut("\"");
      LogLine(line.view());  // shows the NUL as \x00
    }
  }
}

void PollTick(HWND hwnd, TickCause cause) {
  SweepRunPeriodically();  // what is done is pruned: at the first tick, then once a minute
  FindLateSaves();         // saves into short copies after their requests ended
  // 1. Start staged programs whose copy is in place, whole and recorded (or
  //    whose file is its own short path), however long the copy takes; a
  //    staging that failed ends its request instead. The start's result is
  //    kept as it is (0 leaves the slot staged, so the start is tried again
  //    next tick).
  const DWORD now = GetTickCount();
  for (UINT k = 1; k <= 9; ++k) {
    SlotState& slot = slotTable[k];
    if (IsEmpty(slot.appCommand) || slot.appInstance != 0) continue;
    StagingState state =
        QueryStaging(FieldText(slot.ticket), ShortPathOf(slot.shortPath), static_cast<DWORD>(now - slot.stagedAtMs));
    if (state == StagingState::Pending) continue;
    if (state == StagingState::Ended) {
      AbandonRequest(k);
      continue;
    }
    // Noted before the start: a daemon stopped between the start and the
    // note below looks for the program instead of starting it a second time.
    NoteRequestState(k, FieldText(slot.ticket), RequestState::Starting);
    ClaimCopy(k);
    slot.appInstance = WinExec(slot.appCommand, SW_SHOWNORMAL);
    slot.startedAtMs = GetTickCount();
    if (slot.startedAtMs == 0) slot.startedAtMs = 1;  // 0 stands for not known
    if (slot.appInstance != 0 && slot.appInstance < 32)
      RecordOutcome(FieldText(slot.ticket), StartFailure(slot.appInstance));
    if (slot.appInstance >= 32) {
      // The note says the program runs, and which process it is, so a daemon
      // that starts after this one was stopped watches it, never starts it
      // twice.
      Owner program;
      if (!InstanceProcess(slot.appInstance, &program.pid, &program.start)) program = Owner{};
      NoteRequestState(k, FieldText(slot.ticket), RequestState::Running, program);
    }
  }

  // 2. Check started programs; a finished slot becomes free. Then the
  //    write-backs issued, this tick's among them: done, still at work, or
  //    to be run again.
  HoldClaims();
  for (UINT k = 1; k <= 9; ++k) {
    SlotState& slot = slotTable[k];
    if (slot.appInstance != 0 && CompleteRequest(slot.appInstance, kSlotKey[k]) == 1) ForgetRequest(k);
  }
  CheckWriteBacks();

  // 3. Re-read all nine slot values. A slot file that cannot be read as a
  //    whole (gone, not a regular file, too large, a read error) changes no
  //    slot this tick: nothing is refused or staged, running programs stay
  //    watched. A key that could not be emptied is emptied now if it can.
  ReadSlots();
  if (slotFileRead) RetryEmptying();

  // 4. Idle countdown: ticks with all nine slots empty, over the daemon's
  //    whole life. Once it has run out every tick posts a close; the tick
  //    still goes on to stage what it has read. Only the timer's ticks
  //    count: wake-ups come as often as the user works, the timer's beat
  //    is what DmnTimeout measures. A tick without a readable slot file is
  //    idle when no slot has anything in flight, so a daemon whose slot file
  //    has gone still closes in time.
  if (autoClose == TRUE && cause == TickCause::Timer) {
    // A write-back watched or a key left to empty is work in flight too.
    bool allEmpty = !Watching();
    for (UINT k = 1; k <= 9 && allEmpty; ++k) {
      const SlotState& slot = slotTable[k];
      allEmpty = slotFileRead ? IsEmpty(slot.request) : IsEmpty(slot.lastRequest) && slot.appInstance == 0;
    }
    // Held at the bottom of its range: wrapping round would take the close
    // back for another 32767 idle ticks.
    if (allEmpty && idleTicks > INT16_MIN) --idleTicks;
    if (idleTicks <= 0) PostMessage(hwnd, WM_CLOSE, 0, 0);
  }

  // 5. Stage every changed value.
  for (UINT k = 1; k <= 9 && slotFileRead; ++k) {
    SlotState& slot = slotTable[k];
    if (lstrcmp(slot.request, slot.lastRequest) != 0) {
      // A request in flight goes on whatever its key holds now.
      if (HoldsInFlight(k)) continue;
      lstrcpy(slot.lastRequest, slot.request);
      // A request done but for its key is not served again.
      if (AwaitsEmptying(k)) continue;
      slot.appInstance = StageRequest(slot.request, k);
    }
  }

  // The end of a write-back or of a program taken over, and the next chance
  // to empty a key, come with no wake-up: while one is awaited a timer of
  // its own ticks often (each tick sets it anew).
  if (Watching())
    SetTimer(hwnd, kWatchTimerId, kWatchPeriodMs, nullptr);
  else
    KillTimer(hwnd, kWatchTimerId);
}
