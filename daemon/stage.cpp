// daemon/stage.cpp - request staging: the daemon plans a slot's request by
// its rules (daemon/request.h), then either refuses it or stages it: a ticket
// in the journal, the staging command started, the slot's fields filled for
// the program command that the next tick launches.
//
// A refusal empties the slot's four fields, runs no command, logs one line and
// empties the slot's key so that the slot is free for the next request.
#include <cstdio>
#include <cstring>
#include <string_view>

#include "daemon/daemon.h"
#include "daemon/record.h"
#include "daemon/request.h"
#include "platform/host/codepage.h"
#include "platform/host/hostlog.h"
#include "platform/host/journal.h"
#include "platform/host/text.h"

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
    WritePrivateProfileString(kSlotSection, kSlotKey[slot], "", kSlotFile);
  }
  s.ticket[0] = '\0';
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
  if (const char* why = PlanRequest(gPlan, request, len, slot)) return Refuse(slot, why);

  // The copy goes to the root of the file's drive; the daemon works there.
  // Neither outcome matters: a drive letter that names no drive leaves the
  // current drive as it is.
  DosSelectDisk(static_cast<BYTE>(gPlan.longPath[0] - 'A'));
  DosChangeDir("\\");
  // The ticket goes into the journal before the staging command starts, so
  // the copy helper finds it.
  SlotState& s = slotTable[slot];
  Ticket ticket;
  if (!JournalStaging(slot, gPlan.request0.view(), gPlan.longPath.view(), gPlan.shortPathText.view().substr(1), ticket))
    LogF("slot %u: cannot write the request journal", static_cast<unsigned>(slot));
  SetField(s.ticket, ticket.view());
  s.stagedAtMs = GetTickCount();
  SetField(commandBuffer, gPlan.stagingCommand.view());
  WinExec(commandBuffer, SW_HIDE);
  // Only the command for the Windows program launcher speaks ANSI; the paths
  // and the staging command keep the request's OEM characters.
  OemToAnsi(gPlan.programCommand.c_str(), ansiProgramCommand);

  SetField(s.appCommand, FieldText(ansiProgramCommand));
  SetField(s.longPath, gPlan.longPath.view());
  SetField(s.shortPath, gPlan.shortPathText.view());
  SetField(s.watchClass, gPlan.watchClass);
  return 0;
}
