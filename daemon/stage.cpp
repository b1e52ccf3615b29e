// daemon/stage.cpp - request staging: the daemon plans a slot's request by
// its rules (daemon/request.h), then either refuses it or stages it: a ticket
// in the journal, the staging command started, the slot's fields filled for
// the program command that the next tick launches.
//
// A refusal empties the slot's four fields, runs no command, logs one line and
// empties the slot's key so that the slot is free for the next request.
//
// Before a value is staged, the slot's note in the journal tells whether it
// is a request that a daemon took on before (one that was stopped, or this
// one while the slot file could not be read): then it is taken over, never
// served a second time. Its program still running is watched; one that has
// ended is written back; a request whose program never started is staged
// again under its own ticket; one whose write-back was issued only has its
// key emptied.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "daemon/daemon.h"
#include "daemon/record.h"
#include "daemon/request.h"
#include "journal/journal.h"
#include "platform/host/codepage.h"
#include "platform/host/drives.h"
#include "platform/host/hostlog.h"
#include "platform/host/lockfile.h"
#include "platform/host/prefixnames.h"
#include "platform/host/procinfo.h"
#include "platform/host/text.h"
#include "platform/win16/instances.h"

// The rules fill the slot's fields: their widths must agree.
static_assert(sizeof(SlotState::request) == kMaxRequestLength + 1);
static_assert(sizeof(SlotState::longPath) == kLongPathField);
static_assert(sizeof(SlotState::shortPath) == kShortPathField);
static_assert(sizeof(SlotState::appCommand) == kAppCommandField);
static_assert(sizeof(commandBuffer) == kCommandField);

namespace {

// The daemon's own planning; a tool that asks for the verdict plans in one of
// its own.
RequestPlan gPlan;
char ansiProgramCommand[256];

// Empties the slot's four fields and the command buffer, logs why and frees
// the slot's key (unless the request was empty: nothing to free). Always 0.
UINT Refuse(UINT slot, const char* why) {
  SlotState& s = slotTable[slot];
  s.appCommand[0] = '\0';
  s.longPath[0] = '\0';
  s.shortPath[0] = '\0';
  s.watchClass[0] = '\0';
  commandBuffer[0] = '\0';
  // The request is OEM text; the log speaks UTF-8 (at most 3 bytes a byte).
  Text<3 * kMaxRequestLength> shown;
  DecodeToUtf8(OemCodePage(), gPlan.request0.view(), shown);
  LogF("slot %u: request \"%s\" refused: %s", static_cast<unsigned>(slot), shown.c_str(), why);
  if (!gPlan.request0.empty()) {
    Ticket ticket;
    JournalStaging(slot, gPlan.request0.view(), "", "", ticket);
    Text<200> how;
    how.assign("refused: ");
    how.appendCut(why);
    RecordOutcome(ticket.view(), how.view());
    EmptySlotKey(slot, ticket.view(), gPlan.request0.view());
  }
  s.ticket[0] = '\0';
  return 0;
}

// What the slot's note says of a value about to be staged there.
enum class Earlier {
  None,      // no note of this value, or its key was emptied since: a new filing
  Again,     // staged before, its program never started: stage it again under its ticket
  Running,   // its program was started and still runs: watch it
  Starting,  // its program was being started when the daemon stopped: look for it
  Ended,     // its program was started and has ended, or its outcome is recorded: write back
  Emptying,  // its write-back was issued; only its key is left to empty
};

Earlier EarlierOf(const StagedRequest& note) {
  Text<4095> how;
  const bool over = ReadOutcome(note.ticket.view(), how);
  switch (note.state) {
    case RequestState::Unknown:
    case RequestState::Emptied:
      return Earlier::None;
    case RequestState::WriteBack:
      return Earlier::Emptying;
    case RequestState::Staged:
      return over ? Earlier::Ended : Earlier::Again;
    case RequestState::Running:
      return !over && OwnerAlive(note.program) ? Earlier::Running : Earlier::Ended;
    case RequestState::Starting:
      return over ? Earlier::Ended : Earlier::Starting;
  }
  return Earlier::None;
}

// Whether a copy helper is at work on the short path, or has made the copy
// of ticket there: a staging again would only disturb it.
bool CopyUnderWay(std::string_view shortDos, std::string_view ticket) {
  HostPath lock, record;
  CopyRecord rec;
  return (RunName(kRunLocks, shortDos, ".lock", lock) && LockHeld(lock.c_str(), nullptr)) ||
         (RunName(kRunCopies, shortDos, ".rec", record) && ReadRecord(record.c_str(), &rec) && rec.ticket == ticket);
}

// What became of a program whose start a stopped daemon had noted but not
// seen through: a process started since the staging that was handed the
// short path runs it (watch it, filling in note's program); else the copy
// changed since it was made (the program ran and saved: write back); else
// it is started again on its copy, as a request staged only is.
Earlier StartingResolved(UINT slot, StagedRequest& note) {
  const std::string_view shortDos = gPlan.shortPathText.view().substr(1);
  // The program is handed the short path in the Windows code page, which
  // reaches it as UTF-8.
  char ansi[kShortPathField];
  OemToAnsi(gPlan.shortPathText.c_str() + 1, ansi);
  Text<4 * kShortPathField> argument;
  unsigned long long start = 0;
  if (DecodeToUtf8(CodePage::Cp1252, ansi, argument)) {
    const double staged = static_cast<double>(note.timeNs) / 1e9;
    // A program of this prefix carries the prefix's variable as the daemon
    // has it, and so is told from one of another prefix with the same
    // short path.
    if (long pid = ProcessWithArgument(argument.view(), kEnvPrefix, std::getenv(kEnvPrefix), staged, &start); pid > 0) {
      note.program = Owner{pid, start};
      NoteRequestState(slot, note.ticket.view(), RequestState::Running, note.program);
      return Earlier::Running;
    }
  }
  HostPath record, copy;
  CopyRecord rec;
  FileStamp now;
  if (RunName(kRunCopies, shortDos, ".rec", record) && ReadRecord(record.c_str(), &rec) && rec.ticket == note.ticket &&
      rec.state == CopyState::Copied && DosToHost(shortDos, OemCodePage(), copy) == 0 && StampOf(copy.c_str(), &now) &&
      !(now == rec.copyStamp))
    return Earlier::Ended;
  return Earlier::Again;
}

// Fills the slot's fields from the plan: the program command that the next
// tick launches and the paths of its write-back.
void FillFields(SlotState& s) {
  // Only the command for the Windows program launcher speaks ANSI; the paths
  // and the staging command keep the request's OEM characters.
  OemToAnsi(gPlan.programCommand.c_str(), ansiProgramCommand);
  SetField(s.appCommand, FieldText(ansiProgramCommand));
  SetField(s.longPath, gPlan.longPath.view());
  SetField(s.shortPath, gPlan.shortPathText.view());
  SetField(s.watchClass, gPlan.watchClass);
  s.adopted = FALSE;
}

// Takes over the request of note in slot, planned as it was before. The
// slot's program instance when it is watched, else 0.
UINT TakeOver(UINT slot, const StagedRequest& note, Earlier earlier) {
  SlotState& s = slotTable[slot];
  SetField(s.ticket, note.ticket.view());
  FillFields(s);
  commandBuffer[0] = '\0';
  if (earlier == Earlier::Running) {
    if (HINSTANCE instance = AdoptInstance(note.program.pid, note.program.start); instance != 0) {
      LogF("slot %u: its program (process %ld) still runs; watching it", static_cast<unsigned>(slot), note.program.pid);
      s.adopted = TRUE;
      return instance;
    }
  }
  if (earlier == Earlier::Ended || earlier == Earlier::Running) {
    LogF("slot %u: its program has ended; writing%s back", static_cast<unsigned>(slot), s.shortPath);
    IssueWriteBack(slot, "");
  } else {
    LogF("slot %u: its write-back was issued; emptying its key", static_cast<unsigned>(slot));
    Text<4095> how;
    if (!ReadOutcome(note.ticket.view(), how))
      WatchWriteBack(note.ticket.view(), FieldText(s.longPath), FieldText(s.shortPath));
    EmptySlotKey(slot, note.ticket.view(), note.request.view());
  }
  ForgetRequest(slot);
  return 0;
}

}  // namespace

UINT StageRequest(char* request, UINT slot) {
  if (slot < 1 || slot > 9) {
    LogF("slot %u: no such slot; request not staged", static_cast<unsigned>(slot));
    return 0;
  }
  // The request is the slot's field: at most 255 characters and a terminator.
  std::size_t len = request ? strnlen(request, kMaxRequestLength + 1) : 0;
  ansiProgramCommand[0] = '\0';
  StagedRequest note;
  Earlier earlier = Earlier::None;
  if (len > 0 && ReadStaged(slot, &note) && note.request == std::string_view(request, len)) earlier = EarlierOf(note);
  if (const char* why = PlanRequest(gPlan, request, len, slot)) {
    // Refused before: its outcome stands, only its key may be left.
    if (earlier == Earlier::Ended && note.shortDos.empty()) {
      EmptySlotKey(slot, note.ticket.view(), note.request.view());
      return 0;
    }
    return Refuse(slot, why);
  }
  // The note must name the copy this plan makes; a note of other paths (the
  // code page changed meanwhile) is of no help.
  if (earlier != Earlier::None &&
      !(note.longDos == gPlan.longPath.view() && note.shortDos == gPlan.shortPathText.view().substr(1)))
    earlier = Earlier::None;
  if (earlier == Earlier::Starting) earlier = StartingResolved(slot, note);
  if (earlier != Earlier::None && earlier != Earlier::Again) return TakeOver(slot, note, earlier);
  // A save made into this short path after an earlier request ended is
  // never moved aside unseen.
  if (const char* why = LateSaveRefusal(gPlan.shortPathText.view().substr(1))) return Refuse(slot, why);

  // The copy goes to the root of the file's drive; the daemon works there.
  // Neither outcome matters: a drive letter that names no drive leaves the
  // current drive as it is.
  DosSelectDisk(static_cast<BYTE>(gPlan.longPath[0] - 'A'));
  DosChangeDir("\\");
  // The ticket goes into the journal before the staging command starts, so
  // the copy helper finds it.
  SlotState& s = slotTable[slot];
  Ticket ticket;
  const std::string_view shortDos = gPlan.shortPathText.view().substr(1);
  if (!JournalStaging(slot, gPlan.request0.view(), gPlan.longPath.view(), shortDos, ticket,
                      earlier == Earlier::Again ? &note : nullptr))
    LogF("slot %u: cannot write the request journal", static_cast<unsigned>(slot));
  SetField(s.ticket, ticket.view());
  s.stagedAtMs = GetTickCount();
  SetField(commandBuffer, gPlan.stagingCommand.view());
  // Staged again: a helper still at work on its copy, or the copy it made,
  // serves it; the next ticks wait for the copy as for any staging.
  if (earlier == Earlier::Again && CopyUnderWay(shortDos, ticket.view())) {
    LogF("slot %u: its copy is under way or made; waiting for it", static_cast<unsigned>(slot));
  } else {
    WinExec(commandBuffer, SW_HIDE);
  }
  FillFields(s);
  return 0;
}
