// submitter/kel.cpp - kel, the request submitter: "kel PROGRAM LONGPATH"
// stores the request in the first free slot of kelhub.ini in the current
// directory and starts the daemon start script.
#include <cstring>

#include "platform/host/codepage.h"
#include "platform/host/os2args.h"
#include "platform/os2/os2.h"
#include "submitter/submit.h"

namespace {

constexpr char kUsage[] =
    "Usage: kel PROGRAM LONGPATH\n"
    "Files a request for the Kel-Hub daemon: the words, joined by single blanks\n"
    "(at most 255 characters), go into the first free slot App1 to App9 of\n"
    "kelhub.ini in the current directory; then \"cmd.exe /C start /C /MIN KELD.CMD\"\n"
    "starts the daemon. Quote a long path that holds blanks.\n"
    "Exit codes: 0 stored, 1 all nine slots taken (nothing changed),\n"
    "87 a character the OS/2 code page lacks, otherwise the runtime error number.\n";

// The argument text as OS/2 would hand it to the program.
Text<32767> argText;

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
    ULONG written = 0;
    (void)DosWrite(1, kUsage, sizeof kUsage - 1, &written);  // nothing to do if stdout is gone
    DosExit(EXIT_PROCESS, 0);
  }
  if (!CommandTextFromArgv("kel", argc, argv, OemCodePage(), argText)) DosExit(EXIT_PROCESS, ERROR_INVALID_PARAMETER);
  DosExit(EXIT_PROCESS, static_cast<ULONG>(SubmitRequest(argText.view())));
}
