// daemon/stage.cpp - request staging: from the request of one slot, the
// watch class, the short (8.3) path of the copy in the root of the file's
// drive, the staging command that has the slot copy script make that copy,
// and the program command that the next tick launches.
//
// A request is "program long-path": the program token ends at the first
// blank; the long path is the rest, split at blanks and double quotes and
// joined again by single blanks. The short path is the long path's drive, a
// backslash, up to seven characters of the blank-less file name, the slot
// digit, a dot and the file name's extension (its second dot-separated
// piece).
//
// What the design cannot serve is refused rather than half done: a request
// without a file path, a path that does not start with a drive letter, a colon
// and a backslash or names no file in a directory, a file name without an
// extension, a text that does not fit its field, and a program command with a
// character that the Windows character set lacks (the program would be told
// another name). A path is never cut: a cut path names another file. A
// refusal empties the slot's four fields, runs no command, logs one line and
// empties the slot's key so that the slot is free for the next request.
#include <cstdio>
#include <cstring>
#include <string_view>

#include "daemon/daemon.h"
#include "daemon/record.h"
#include "platform/host/clock.h"
#include "platform/host/codepage.h"
#include "platform/host/hostlog.h"
#include "platform/host/journal.h"
#include "platform/host/text.h"

namespace {

constexpr std::string_view kStagingStart = "BOXHOP.EXE /C /MIN KELHUB.CMD /K ";
constexpr std::string_view kProgramDelims = " ";
constexpr std::string_view kPathDelims = " \"";
constexpr std::size_t kMaxRequest = sizeof(SlotState::request) - 1;

// The work texts of one planning, emptied at the start of every call. A
// request is at most 255 characters, so none of these can overflow; the field
// widths are checked where the texts are stored. The daemon plans in its own
// static one; a tool that only asks for the verdict plans in one of its own.
struct Plan {
  Text<kMaxRequest> request0;        // the request as it came, for the log
  Text<kMaxRequest> longPath;        // path tokens joined by single blanks
  Text<kMaxRequest> blanklessPath;   // path tokens joined with nothing between
  Text<kMaxRequest> shortPathText;   // one blank, then the short path
  Text<kMaxRequest> programCommand;  // program token, two blanks, short path
  Text<sizeof(commandBuffer) - 1> stagingCommand;
  char reason[160];
};
Plan gPlan;
char ansiProgramCommand[256];

// The next token of text from *pos on: delimiters before it are skipped,
// runs of them separate like one. *pos is left at the delimiter that ends the
// token (or at the end). Empty when no token is left.
std::string_view NextToken(std::string_view text, std::size_t* pos, std::string_view delims) {
  std::size_t start = text.find_first_not_of(delims, *pos);
  if (start == std::string_view::npos) {
    *pos = text.size();
    return {};
  }
  std::size_t end = text.find_first_of(delims, start);
  if (end == std::string_view::npos) end = text.size();
  *pos = end;
  return text.substr(start, end - start);
}

// As NextToken, over the request itself: the delimiter that ends the token is
// overwritten by a terminator and *pos moves past it.
std::string_view SplitToken(char* text, std::size_t len, std::size_t* pos, std::string_view delims) {
  std::string_view token = NextToken(std::string_view(text, len), pos, delims);
  if (!token.empty() && *pos < len) text[(*pos)++] = '\0';
  return token;
}

bool IsAsciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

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
  Text<3 * kMaxRequest> shown;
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

// The first byte of text that Windows-1252 has no character for (a stand-in
// would take its place), or -1.
int FirstInexactByte(std::string_view text) {
  CodePage oem = OemCodePage();
  for (unsigned char b : text) {
    bool exact = true;
    OemToAnsiByte(oem, b, &exact);
    if (!exact) return b;
  }
  return -1;
}

// Splits request (len bytes, in place) and forms the work texts of a staging
// in slot: the long path, the short-path text, the program command and the
// staging command. nullptr when the request can be staged, else why not.
// Calls nothing outside this file.
const char* PlanRequest(Plan& w, char* request, std::size_t len, UINT slot, std::string_view* watchClassOut) {
  w.request0.clear();
  w.longPath.clear();
  w.blanklessPath.clear();
  w.shortPathText.clear();
  w.programCommand.clear();
  w.stagingCommand.clear();
  ansiProgramCommand[0] = '\0';
  *watchClassOut = {};

  w.request0.assignCut(std::string_view(request, len));
  if (len > kMaxRequest) return "the request is longer than 255 characters";
  if (len == 0) return "the request is empty";

  // Split the whole request first, so it is split the same way whether it is
  // staged or refused.
  std::size_t pos = 0;
  std::string_view program = SplitToken(request, len, &pos, kProgramDelims);
  bool anyPath = false;
  for (;;) {
    std::string_view token = SplitToken(request, len, &pos, kPathDelims);
    if (token.empty()) break;
    // Both joins are no longer than the request itself, so they always fit.
    if (anyPath) w.longPath.append(' ');
    w.longPath.append(token);
    w.blanklessPath.append(token);
    anyPath = true;
  }
  if (program.empty()) return "it names no program";
  if (!anyPath) return "it names no file after the program";

  if (program.find("123W") != std::string_view::npos) {
    *watchClassOut = "123WParent";
  } else if (program.find("VIS") != std::string_view::npos) {
    *watchClassOut = "VISIOA";
  }

  if (w.longPath.size() < 3 || !IsAsciiLetter(w.longPath[0]) || w.longPath[1] != ':' || w.longPath[2] != '\\') {
    return "the path does not begin with a drive letter, a colon and a backslash";
  }
  // The file-name component: the last backslash-separated piece of the
  // blank-less path; a drive alone names no file.
  std::size_t p = 0;
  std::string_view component;
  int pieces = 0;
  for (std::string_view piece; !(piece = NextToken(w.blanklessPath.view(), &p, "\\")).empty();) {
    component = piece;
    ++pieces;
  }
  if (pieces < 2) return "the path names no file";
  // The extension: the second dot-separated piece of the component.
  p = 0;
  NextToken(component, &p, ".");
  std::string_view extension = NextToken(component, &p, ".");
  if (extension.empty()) return "the file name has no extension";
  // The base is cut from the whole component, dots included: 7 characters
  // from 12 up, else 4 fewer than the component, all of one below 4.
  std::size_t baseLength = component.size() >= 12 ? 7 : component.size() >= 4 ? component.size() - 4 : component.size();
  char digit = static_cast<char>('0' + slot);

  if (w.longPath.size() >= sizeof(SlotState::longPath)) return "the path is longer than 127 characters";
  // All of these fit the work text: the short path is shorter than the
  // request it comes from plus a few characters, checked just below.
  bool whole = w.shortPathText.append(' ') && w.shortPathText.append(w.longPath.view().substr(0, 2)) &&
               w.shortPathText.append('\\') && w.shortPathText.append(component.substr(0, baseLength)) &&
               w.shortPathText.append(digit) && w.shortPathText.append('.') && w.shortPathText.append(extension);
  if (!whole || w.shortPathText.size() >= sizeof(SlotState::shortPath)) {
    return "the short path would be longer than 62 characters";
  }
  whole = w.programCommand.append(program) && w.programCommand.append(' ') && w.programCommand.append(w.shortPathText.view());
  if (!whole || w.programCommand.size() >= sizeof(SlotState::appCommand)) {
    return "the program command would be longer than 127 characters";
  }
  if (int bad = FirstInexactByte(w.programCommand.view()); bad >= 0) {
    std::snprintf(w.reason, sizeof w.reason, "the program command holds U+%04X, which Windows-1252 lacks",
                  static_cast<unsigned>(CodePointOf(OemCodePage(), static_cast<unsigned char>(bad))));
    return w.reason;
  }
  whole = w.stagingCommand.append(kStagingStart) && w.stagingCommand.append(w.longPath.view()) &&
          w.stagingCommand.append(w.shortPathText.view());
  if (!whole) return "the staging command would be longer than 511 characters";
  return nullptr;
}

}  // namespace

const char* RequestRefusal(std::string_view request, unsigned slot, Text<62>* shortPath) {
  if (slot < 1 || slot > 9) return "there is no such slot";
  // A plan of its own: asking never disturbs a staging's work texts. The
  // reasons that a plan words itself are kept for the caller.
  static Plan plan;
  char copy[sizeof(SlotState::request) + 1];
  std::size_t len = request.size() < sizeof copy ? request.size() : sizeof copy - 1;
  std::memcpy(copy, request.data(), len);
  copy[len] = '\0';
  std::string_view watchClass;
  const char* why =
      PlanRequest(plan, copy, request.size() > kMaxRequest ? kMaxRequest + 1 : len, static_cast<UINT>(slot), &watchClass);
  if (!why && shortPath) shortPath->assign(plan.shortPathText.view().substr(1));
  return why;
}

UINT StageRequest(char* request, UINT slot) {
  if (slot < 1 || slot > 9) {
    LogF("slot %u: no such slot; request not staged", static_cast<unsigned>(slot));
    return 0;
  }
  // The request is the slot's field: at most 255 characters and a terminator.
  std::size_t len = request ? strnlen(request, kMaxRequest + 1) : 0;
  std::string_view watchClass;
  if (const char* why = PlanRequest(gPlan, request, len, slot, &watchClass)) return Refuse(slot, why);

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
  s.stagedAtMs = CurrentClock().nowMs();
  SetField(commandBuffer, gPlan.stagingCommand.view());
  WinExec(commandBuffer, SW_HIDE);
  // Only the command for the Windows program launcher speaks ANSI; the paths
  // and the staging command keep the request's OEM characters.
  OemToAnsi(gPlan.programCommand.c_str(), ansiProgramCommand);

  SetField(s.appCommand, FieldText(ansiProgramCommand));
  SetField(s.longPath, gPlan.longPath.view());
  SetField(s.shortPath, gPlan.shortPathText.view());
  SetField(s.watchClass, watchClass);
  return 0;
}
