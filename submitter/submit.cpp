// submitter/submit.cpp - building the request, choosing the slot and starting
// the daemon start script.
#include "submitter/submit.h"

#include "platform/os2/os2.h"
#include "slotfile/linetable.h"

namespace {

constexpr char kSlotFile[] = "kelhub.ini";
constexpr char kCommandProcessor[] = "cmd.exe";
constexpr char kStartDaemon[] = "/C start /C /MIN KELD.CMD";

bool IsSeparator(char c) { return static_cast<unsigned char>(c) <= 32; }

}  // namespace

void BuildRequest(std::string_view argText, RequestText& request) {
  request.clear();
  std::size_t i = 0;
  bool first = true;
  while (i < argText.size()) {
    while (i < argText.size() && IsSeparator(argText[i])) ++i;
    std::size_t start = i;
    while (i < argText.size() && !IsSeparator(argText[i])) ++i;
    if (start == i) break;
    // A request longer than 255 characters loses its end: the cut is the
    // documented form, and what fits is kept.
    if (!first && !request.appendCut(" ")) return;
    if (!request.appendCut(argText.substr(start, i - start))) return;
    first = false;
  }
}

void runProgram(std::string_view program, std::string_view argText) {
  Text<79> name;
  Text<127> args;
  name.assignCut(program);
  args.assignCut(argText);
  // The argument block: the program name, NUL, a blank unless the argument
  // text is empty or begins with one, the argument text, NUL, NUL.
  char block[79 + 1 + 1 + 127 + 2];
  std::size_t n = 0;
  for (char c : name.view()) block[n++] = c;
  block[n++] = '\0';
  if (!args.empty() && args[0] != ' ') block[n++] = ' ';
  for (char c : args.view()) block[n++] = c;
  block[n++] = '\0';
  block[n++] = '\0';
  char failedModule[256];
  RESULTCODES result{};
  // Whether the command processor could be started, and how it ended, is
  // not looked at: the request is stored either way.
  (void)DosExecPgm(failedModule, sizeof failedModule, EXEC_SYNC, block, nullptr, &result, block);
}

int SubmitRequest(std::string_view argText) {
  RequestText request;
  BuildRequest(argText, request);
  loadTable(kSlotFile);
  bool stored = false;
  char key[] = "App0";
  for (char digit = '1'; digit <= '9' && !stored; ++digit) {
    key[3] = digit;
    if (keyValue(key, "").empty()) {
      keyValue(key, request.view());
      stored = true;
    }
  }
  if (!stored) {
    clearTable();  // lets go of the lock; the file was not touched
    return 1;
  }
  saveTable();  // lets go of the lock before the command processor runs
  runProgram(kCommandProcessor, kStartDaemon);
  return 0;
}
