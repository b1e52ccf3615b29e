// starter/boxhop.cpp - BOXHOP, the session starter: lets the DOS session and
// WIN-OS/2 use OS/2's START command. Its arguments are appended to "START"
// and run through the command processor; its exit code is the command
// processor's. Started in the DOS session, its DOS part has the OS/2 part
// started as a session of its own and ends at once.
#include <cstdio>
#include <cstring>

#include "platform/host/cmdline.h"
#include "platform/host/codepage.h"
#include "platform/host/os2args.h"
#include "platform/os2/dossession.h"
#include "platform/os2/os2.h"
#include "starter/startcmd.h"

namespace {

ArgList arguments;
const char* argPointers[ArgList::kMaxArgs];
boxhop::CommandText startCommand;

void PrintHelp() {
  std::fputs(
      "Usage: boxhop [START switches] PROGRAM [ARGUMENTS...]\n"
      "Runs \"START\" with the arguments through the command processor named by\n"
      "COMSPEC (else CMD.EXE along PATH) and ends with its exit code.\n\n",
      stdout);
  // The terminal text without its leading blank lines and carriage returns.
  const char* p = boxhop::usageText;
  while (*p == '\r' || *p == '\n') ++p;
  for (; *p; ++p) {
    if (*p != '\r') std::putchar(*p);
  }
}

// The DOS part: has OS/2 start the OS/2 part with the same command tail in a
// session of its own and ends at once.
int DosPart(int argc, char** argv) {
  static ArgList tail;
  char32_t bad = 0;
  bool ok = DosCommandTail(argc, argv, tail, &bad);
  if (!ok) {
    if (bad != 0) {
      std::fprintf(stderr, "boxhop: an argument holds U+%04X, which the DOS command tail cannot carry\n",
                   static_cast<unsigned>(bad));
    } else {
      std::fputs("boxhop: the DOS command tail is too long or not UTF-8\n", stderr);
    }
  }
  if (!ok || !DosStartOs2Session(tail)) {
    std::fputs("This program cannot be run in a DOS session.\r\r\n", stdout);
    std::fflush(stdout);
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
    PrintHelp();
    return 0;
  }
  if (InDosSession()) return DosPart(argc, argv);

  // The arguments as OS/2 text; a character the OEM code page lacks refuses
  // the run. More arguments than the list holds could never fit the command
  // text either.
  if (!ArgsToCodePage("boxhop", argc, argv, OemCodePage(), arguments)) {
    DosExit(EXIT_PROCESS, ERROR_INVALID_PARAMETER);
  }
  startCommand.assign("START");
  if (arguments.count == 0) {
    VioWrtTTY(boxhop::usageText, static_cast<USHORT>(sizeof boxhop::usageText - 1), 0);
  }
  for (std::size_t i = 0; i < arguments.count; ++i) argPointers[i] = arguments.arg(i);
  // A command longer than the area is refused rather than cut.
  if (!boxhop::AppendStartArguments(startCommand, arguments.count, argPointers)) {
    std::fprintf(stderr, "boxhop: the command is too long (START and the arguments: more than %zu characters)\n",
                 boxhop::CommandText::kCapacity);
    DosExit(EXIT_PROCESS, static_cast<ULONG>(boxhop::kStartFailed));
  }
  DosExit(EXIT_PROCESS, static_cast<ULONG>(boxhop::system(startCommand.c_str())));
}
