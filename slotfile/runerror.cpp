// slotfile/runerror.cpp - the run-time error report of the OS/2 tools.
#include "slotfile/runerror.h"

#include <unistd.h>

#include "platform/os2/os2.h"

std::uint16_t runtimeErrorNumber(unsigned os2Code) {
  if (os2Code == ERROR_OPEN_FAILED) return ERROR_FILE_NOT_FOUND;
  if (os2Code >= 88) return static_cast<std::uint16_t>(os2Code + 32768u);
  return static_cast<std::uint16_t>(os2Code);
}

Text<33> runtimeErrorText(std::uint16_t number, ErrorSite site) {
  static constexpr char kTemplate[] = "Runtime error     0 at 0000:0000.";
  static constexpr char kHex[] = "0123456789ABCDEF";
  char buf[sizeof kTemplate];
  for (std::size_t i = 0; i < sizeof kTemplate; ++i) buf[i] = kTemplate[i];
  // The number right-aligned in the five characters that end at the "0"
  // (index 18); a 16-bit number has at most five digits.
  unsigned n = number;
  std::size_t at = 18;
  do {
    buf[at--] = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n != 0);
  auto loc = static_cast<std::uint32_t>(site);
  for (int i = 0; i < 4; ++i) {
    buf[23 + i] = kHex[(loc >> (28 - 4 * i)) & 0xF];
    buf[28 + i] = kHex[(loc >> (12 - 4 * i)) & 0xF];
  }
  Text<33> out;
  out.assign(std::string_view(buf, 33));
  return out;
}

void runtimeError(unsigned os2Code, ErrorSite site) { runtimeErrorExit(runtimeErrorNumber(os2Code), site); }

namespace {

RuntimeErrorHandler gHandler = nullptr;

}  // namespace

void SetRuntimeErrorHandler(RuntimeErrorHandler handler) { gHandler = handler; }

void runtimeErrorExit(std::uint16_t number, ErrorSite site) {
  if (gHandler) gHandler(number, site);
  Text<33> text = runtimeErrorText(number, site);
  ULONG written = 0;
  // Standard output is handle 1. A report that cannot be written changes
  // nothing: the exit code still tells the error.
  (void)DosWrite(1, text.c_str(), static_cast<ULONG>(text.size()), &written);
  // Someone at a terminal (a tool run by hand, by mistake) is told in words
  // on standard error, after a line end that the report itself lacks.
  if (isatty(STDERR_FILENO) == 1) {
    const bool noSlotFile = number == ERROR_FILE_NOT_FOUND &&
                            (site == ErrorSite::LoadName || site == ErrorSite::LoadLock || site == ErrorSite::LoadOpen);
    static constexpr char kNoSlotFile[] =
        "\nno kelhub.ini in the current directory: this tool works in the Windows directory of a Kel-Hub\n"
        "prefix; to file a request from anywhere use kelhub open (see kelhub --help)\n";
    static constexpr char kOther[] =
        "\nthe slot file could not be read or written: the number is the error, the exit code tells it too\n"
        "(see --help); kelhub status tells more\n";
    const char* hint = noSlotFile ? kNoSlotFile : kOther;
    const ULONG length = static_cast<ULONG>(noSlotFile ? sizeof kNoSlotFile - 1 : sizeof kOther - 1);
    (void)DosWrite(2, hint, length, &written);  // nothing to do if standard error is gone
  }
  DosExit(EXIT_PROCESS, number);
}
