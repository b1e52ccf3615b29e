// slotfile/runerror.h - the OS/2 tools' one failure rule: the run-time error
// report.
//
// The report is the 33 characters "Runtime error NNNNN at SSSS:OOOO." on
// standard output with no line end; the program then ends with the error
// number as its exit code (modulo 256 on Linux).
#pragma once

#include <cstdint>

#include "platform/host/text.h"

// Where a failed check stands: a fixed number per checked call, shown as
// "SSSS:OOOO" (segment: the module, offset: the check), so every failure of
// the OS/2 tools can be told apart from its report alone.
enum class ErrorSite : std::uint32_t {
  // loading the slot file
  LoadName = 0x00010010,  // the file name could not be mapped to a host file
  LoadLock = 0x00010011,  // the slot file's lock was not had
  LoadOpen = 0x00010012,
  LoadRead = 0x00010013,
  LoadClose = 0x00010014,
  LoadCapacity = 0x00010015,  // a line or the number of lines is too large
  // the table
  TableFull = 0x00010020,  // no room for a row that keyValue must add
  // saving the slot file
  SaveCapacity = 0x00010030,  // a line to be written would not load again
  SaveOpen = 0x00010031,
  SaveWrite = 0x00010032,
  SaveShortWrite = 0x00010033,
  SaveClose = 0x00010034,
  SavePosition = 0x00010035,
  SaveSize = 0x00010036,
  SaveFlush = 0x00010037,
  SaveRename = 0x00010038,
  SaveLineEnd = 0x00010039,  // a key or value to be written holds CR or LF
};

// The number the report shows for the platform's error code: 110 (open
// failed) as 2, codes from 88 up with 32768 added, others as they are.
std::uint16_t runtimeErrorNumber(unsigned os2Code);

// The 33 characters of the report for error number and site.
Text<33> runtimeErrorText(std::uint16_t number, ErrorSite site);

// A program that files requests for people (kelhub) says a failure of the
// slot file in its own words: its handler is called in place of the report
// with the error number and the site, and must end the program. nullptr
// (the start) keeps the report.
using RuntimeErrorHandler = void (*)(std::uint16_t number, ErrorSite site);
void SetRuntimeErrorHandler(RuntimeErrorHandler handler);

// Writes the report for the platform's error code and ends the program.
[[noreturn]] void runtimeError(unsigned os2Code, ErrorSite site);
// The same for a number that is already final (101 for a short write).
[[noreturn]] void runtimeErrorExit(std::uint16_t number, ErrorSite site);

// The number reported for a write that stored fewer bytes than asked for.
constexpr std::uint16_t kShortWriteError = 101;
