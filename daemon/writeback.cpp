// daemon/writeback.cpp - the write-back and what follows it: the command that
// has the slot copy script put the short copy back under its long name, the
// emptying of the slot's key, and the watch over each write-back until its
// outcome is recorded.
//
// A write-back is started and not waited for; its helper may die half-way
// (it records each step first, so a second run finishes it) or never start.
// The daemon keeps every issued write-back in a table of its own, which
// outlives the slot's record: while a copy helper holds the short path's lock
// it waits; when none has for a few seconds and no outcome is recorded it
// runs the command again, and after a few such runs it records the failure
// and where the edit is kept.
//
// A key that cannot be emptied is remembered and emptied at a later tick;
// the request it holds is never staged again meanwhile, so no request is
// served twice.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "daemon/daemon.h"
#include "daemon/record.h"
#include "journal/journal.h"
#include "platform/host/codepage.h"
#include "platform/host/drives.h"
#include "platform/host/hostlog.h"
#include "platform/host/lockfile.h"
#include "platform/host/text.h"

namespace {

constexpr std::string_view kWriteBackStart = "BOXHOP.EXE /C /MIN KELHUB.CMD /L ";

// The longest write-back command: start, the long path in double quotes, a
// blank and the short-path text. It always fits the command buffer, so
// nothing is ever cut.
static_assert(kWriteBackStart.size() + 1 + (sizeof(SlotState::longPath) - 1) + 2 + (sizeof(SlotState::shortPath) - 1) <
              sizeof(commandBuffer));
static_assert(sizeof(WriteBackWatch::longPath) == sizeof(SlotState::longPath) &&
              sizeof(WriteBackWatch::shortPath) == sizeof(SlotState::shortPath) &&
              sizeof(WriteBackWatch::ticket) == sizeof(SlotState::ticket));

// Starts the write-back command of longPath and the short-path text (which
// begins with its own blank).
void StartWriteBack(std::string_view longPath, std::string_view shortPathText) {
  Text<sizeof(commandBuffer) - 1> command;
  command.append(kWriteBackStart);
  command.append('"');
  command.append(longPath);
  command.append("\" ");
  command.append(shortPathText);
  SetField(commandBuffer, command.view());
  WinExec(commandBuffer, SW_HIDE);
}

// Whether a copy helper works on the short path: it holds the path's lock
// for all it does there.
bool HelperAtWork(std::string_view shortDos) {
  HostPath lock;
  return RunName(kRunLocks, shortDos, ".lock", lock) && LockHeld(lock.c_str(), nullptr);
}

// The write-back's helpers kept ending without an outcome: the edit stays in
// the short copy, whose record a later staging of that path finishes.
bool GiveUp(const WriteBackWatch& w) {
  std::string_view shortDos = ShortPathOf(w.shortPath);
  HostPath host;
  Text<4095> how;
  how.assign("write-back failed: the copy helper ended without finishing the write-back; the edit is kept in ");
  if (DosToHost(shortDos, OemCodePage(), host) == 0)
    how.appendCut(host.view());
  else
    how.appendCut(shortDos);
  if (RecordOutcome(FieldText(w.ticket), how.view())) {
    LogF("the write-back of%s to %s ended %u times without an outcome; giving up", w.shortPath, w.longPath,
         static_cast<unsigned>(w.reruns) + 1);
    return true;
  }
  return errno == EEXIST;  // its helper recorded one after all
}

}  // namespace

WriteBackWatch writeBackTable[kWatchedWriteBacks];

void IssueWriteBack(UINT slot, std::string_view note) {
  if (slot < 1 || slot > 9) return;
  SlotState& s = slotTable[slot];
  const std::string_view ticket = FieldText(s.ticket);
  s.watchClass[0] = '\0';
  if (!ticket.empty()) {
    NoteWriteBack(ticket, ShortPathOf(s.shortPath), note);
    NoteRequestState(slot, ticket, RequestState::WriteBack);
  }
  // The key is freed before the command starts: the write-back need not be
  // over before the slot takes its next request.
  EmptySlotKey(slot, ticket, FieldText(s.lastRequest));
  StartWriteBack(FieldText(s.longPath), FieldText(s.shortPath));
  if (!ticket.empty()) WatchWriteBack(ticket, FieldText(s.longPath), FieldText(s.shortPath));
}

void ForgetRequest(UINT slot) {
  if (slot < 1 || slot > 9) return;
  SlotState& s = slotTable[slot];
  s.appInstance = 0;
  s.appCommand[0] = '\0';
  s.lastRequest[0] = '\0';
  s.adopted = FALSE;
  if (s.awaitingOthers || s.handedOff || s.waitsShown[0] != '\0') ForgetWaits(slot);
  s.awaitingOthers = FALSE;
  s.waitsShown[0] = '\0';
  s.startedAtMs = 0;
  s.handedOff = FALSE;
  s.holderSeen = FALSE;
  s.holderPid = 0;
  s.heldBack = FALSE;
}

// --- The slot's key ------------------------------------------------------------

void EmptySlotKey(UINT slot, std::string_view ticket, std::string_view request) {
  if (slot < 1 || slot > 9) return;
  SlotState& s = slotTable[slot];
  // A request filed into the key while this one was in flight (the key as
  // last read holds it) is that request's: left for the next tick to stage.
  const std::string_view current(s.current, strnlen(s.current, sizeof s.current));
  if (s.heldBack && !current.empty() && current != request) {
    s.heldBack = FALSE;
    if (!ticket.empty()) NoteRequestState(slot, ticket, RequestState::Emptied);
    s.unemptied[0] = '\0';
    return;
  }
  s.heldBack = FALSE;
  if (WritePrivateProfileString(kSlotSection, kSlotKey[slot], "", kSlotFile)) {
    s.unemptied[0] = '\0';
    if (!ticket.empty()) NoteRequestState(slot, ticket, RequestState::Emptied);
    return;
  }
  // Held as the slot file holds it; a request too long for the field was
  // never staged, so it cannot be one to remember.
  if (request.empty() || !SetField(s.unemptied, request) || !SetField(s.unemptiedTicket, ticket)) return;
  LogF("slot %u: cannot empty its key yet; it is emptied at the next chance and its request not served again",
       static_cast<unsigned>(slot));
}

void RetryEmptying() {
  for (UINT k = 1; k <= 9; ++k) {
    SlotState& s = slotTable[k];
    if (s.unemptied[0] == '\0') continue;
    if (lstrcmp(s.request, s.unemptied) != 0) {
      // The slot holds another value now: emptied or changed by someone else.
      NoteRequestState(k, FieldText(s.unemptiedTicket), RequestState::Emptied);
      s.unemptied[0] = '\0';
      continue;
    }
    if (!WritePrivateProfileString(kSlotSection, kSlotKey[k], "", kSlotFile)) continue;
    LogF("slot %u: emptied its key at last", static_cast<unsigned>(k));
    NoteRequestState(k, FieldText(s.unemptiedTicket), RequestState::Emptied);
    s.unemptied[0] = '\0';
    // What the slot holds now, as the next read will find it.
    s.request[0] = '\0';
    s.lastRequest[0] = '\0';
  }
}

bool HoldsInFlight(UINT slot) {
  if (slot < 1 || slot > 9) return false;
  SlotState& s = slotTable[slot];
  // A program started (or taken over); a request still staged is staged
  // afresh as before, its copy not yet worked on.
  if (s.appCommand[0] == '\0' || s.appInstance == 0 || lstrcmp(s.request, s.lastRequest) == 0) return false;
  if (s.request[0] == '\0') {
    // Emptied under it (kelr): the request goes back into its key.
    if (WritePrivateProfileString(kSlotSection, kSlotKey[slot], s.lastRequest, kSlotFile)) {
      LogF(
          "slot %u: its key was emptied while its request is in flight; the request goes on and its key holds it "
          "until its program has ended",
          static_cast<unsigned>(slot));
      lstrcpy(s.request, s.lastRequest);
      lstrcpy(s.current, s.lastRequest);
      return true;
    }
  }
  if (!s.heldBack)
    LogF(
        "slot %u: its key changed while its request is in flight; the request goes on, the slot's new value waits "
        "until its program has ended",
        static_cast<unsigned>(slot));
  s.heldBack = TRUE;
  return true;
}

bool AwaitsEmptying(UINT slot) {
  const SlotState& s = slotTable[slot];
  return s.unemptied[0] != '\0' && lstrcmp(s.request, s.unemptied) == 0;
}

// --- The watch ---------------------------------------------------------------------

void WatchWriteBack(std::string_view ticket, std::string_view longPath, std::string_view shortPathText) {
  if (ticket.empty()) return;
  WriteBackWatch* free = nullptr;
  for (WriteBackWatch& w : writeBackTable) {
    if (FieldText(w.ticket) == ticket) {
      w.seenAtMs = GetTickCount();
      return;
    }
    if (!free && w.ticket[0] == '\0') free = &w;
  }
  if (!free) {
    LogF("cannot watch the write-back of %.*s: %u write-backs are watched already", static_cast<int>(longPath.size()),
         longPath.data(), static_cast<unsigned>(kWatchedWriteBacks));
    return;
  }
  WriteBackWatch w{};
  if (!SetField(w.ticket, ticket) || !SetField(w.longPath, longPath) || !SetField(w.shortPath, shortPathText)) return;
  w.seenAtMs = GetTickCount();
  *free = w;
}

void CheckWriteBacks() {
  const DWORD now = GetTickCount();
  for (WriteBackWatch& w : writeBackTable) {
    if (w.ticket[0] == '\0') continue;
    Text<4095> how;
    if (ReadOutcome(FieldText(w.ticket), how)) {
      w = WriteBackWatch{};
      continue;
    }
    if (HelperAtWork(ShortPathOf(w.shortPath))) {
      w.seenAtMs = now;
      continue;
    }
    // A helper takes a moment to start, and the outcome may have come just
    // after it was looked for.
    if (static_cast<DWORD>(now - w.seenAtMs) < kWriteBackQuietMs || ReadOutcome(FieldText(w.ticket), how)) continue;
    // While run/ has no room, a helper can record neither its steps nor an
    // outcome: the runs meanwhile say nothing of the write-back itself and
    // count for none of its reruns, or the request would be given up the
    // moment room returns, its edit left in the short copy.
    if (HostPath full; OutcomesBlocked(full)) {
      if (!w.unrecorded)
        LogF(
            "the outcome of the write-back of%s to %s cannot be recorded: the disk that holds %s is full; it is run "
            "again every %u s until it can",
            w.shortPath, w.longPath, full.c_str(), static_cast<unsigned>(kUnrecordedRetryMs / 1000));
      w.unrecorded = TRUE;
      w.reruns = 0;
    }
    if (w.reruns >= kWriteBackReruns) {
      if (GiveUp(w)) {
        w = WriteBackWatch{};
        continue;
      }
      // Not even the failure can be recorded (the prefix's disk is full, or
      // run/ cannot be written): the request is kept, and its write-back run
      // again now and then, so the outcome is recorded once it can be.
      if (!w.unrecorded)
        LogF(
            "the outcome of the write-back of%s to %s cannot be recorded (%s); it is run again every %u s until it "
            "can be",
            w.shortPath, w.longPath, std::strerror(errno), static_cast<unsigned>(kUnrecordedRetryMs / 1000));
      w.unrecorded = TRUE;
      w.reruns = 0;
    }
    if (w.unrecorded && static_cast<DWORD>(now - w.seenAtMs) < kUnrecordedRetryMs) continue;
    ++w.reruns;
    w.seenAtMs = now;
    if (!w.unrecorded)
      LogF("the write-back of%s to %s ended without an outcome; running it again (%u of %u)", w.shortPath, w.longPath,
           static_cast<unsigned>(w.reruns), static_cast<unsigned>(kWriteBackReruns));
    StartWriteBack(FieldText(w.longPath), FieldText(w.shortPath));
  }
}

bool WriteBacksWatched() {
  for (const WriteBackWatch& w : writeBackTable) {
    if (w.ticket[0] != '\0') return true;
  }
  return false;
}

void TakeOverWriteBacks() {
  for (UINT k = 1; k <= 9; ++k) {
    StagedRequest note;
    Text<4095> how;
    if (!ReadStaged(k, &note) || (note.state != RequestState::WriteBack && note.state != RequestState::Emptied) ||
        note.shortDos.empty() || ReadOutcome(note.ticket.view(), how))
      continue;
    // Only a write-back whose work is still recorded: its note for the
    // helper, or the copy's record, names this request.
    Ticket issued;
    Text<512> endNote;
    CopyRecord rec;
    HostPath recPath;
    const bool noted = ReadWriteBack(note.shortDos.view(), issued, endNote) && issued == note.ticket.view();
    const bool recorded = RunName(kRunCopies, note.shortDos.view(), ".rec", recPath) &&
                          ReadRecord(recPath.c_str(), &rec) && rec.ticket == note.ticket.view();
    if (!noted && !recorded) continue;
    Text<sizeof(SlotState::shortPath) - 1> shortPathText;
    if (!shortPathText.assign(" ") || !shortPathText.append(note.shortDos.view())) continue;
    LogF("slot %u: watching the write-back of %s that a stopped daemon issued", static_cast<unsigned>(k),
         recorded ? rec.longHost.c_str() : note.longDos.c_str());
    WatchWriteBack(note.ticket.view(), note.longDos.view(), shortPathText.view());
  }
}

void ForgetWriteBacks() {
  for (WriteBackWatch& w : writeBackTable) w = WriteBackWatch{};
}
