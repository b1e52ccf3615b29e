// platform/host/cmdline.h - splitting a command text into arguments.
//
// The one splitter of the system, by the C run-time rules that the session
// starter's start-up code uses:
//   1. Blanks and tabs separate arguments, except inside double quotes; a run
//      counts as one separator; leading and trailing ones make no argument.
//   2. A double quote switches quoting on or off and is not kept; it also
//      begins an argument, so "" is an empty argument.
//   3. 2n backslashes before a double quote give n backslashes and the quote
//      acts as in rule 2; 2n+1 give n backslashes and a literal quote.
//   4. Other backslashes stay as they are.
// Every program start of the layer (DosExecPgm, WinExec, cmd, START) uses it.
#pragma once

#include <cstddef>
#include <string_view>

// Where the arguments go: a fixed area of bytes holding each argument followed
// by a zero byte, and a table of their offsets.
struct ArgList {
  static constexpr std::size_t kMaxArgs = 256;
  static constexpr std::size_t kMaxBytes = 8192;
  char bytes[kMaxBytes];
  std::size_t offset[kMaxArgs];
  std::size_t count = 0;
  std::size_t used = 0;
  const char* arg(std::size_t i) const { return bytes + offset[i]; }
};

// Splits text into out (appending to what out holds). False when the
// arguments do not fit out; out then holds the arguments that fitted whole.
bool SplitCommandLine(std::string_view text, ArgList& out);

// Appends one argument as it is. False when it does not fit.
bool AddArg(ArgList& out, std::string_view arg);
