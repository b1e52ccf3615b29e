// reset/kelr.cpp - kelr, the slot reset tool: empties the slots App1 to App9
// of kelhub.ini in the current directory. Its words are not looked at.
#include <cstring>

#include "platform/os2/os2.h"
#include "reset/reset.h"

namespace {

constexpr char kUsage[] =
    "Usage: kelr\n"
    "Empties the nine request slots App1 to App9 of kelhub.ini in the current\n"
    "directory (adding the missing ones). Requests being served are not stopped.\n"
    "Exit codes: 0 done, otherwise the runtime error number.\n";

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
    ULONG written = 0;
    (void)DosWrite(1, kUsage, sizeof kUsage - 1, &written);  // nothing to do if stdout is gone
    DosExit(EXIT_PROCESS, 0);
  }
  ResetSlots();
  DosExit(EXIT_PROCESS, 0);
}
