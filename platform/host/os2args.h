// platform/host/os2args.h - the command line of an OS/2-side program.
//
// Linux hands a program UTF-8 words that the shell has already split and
// unquoted; the programs expect single-byte text of a code page, and some the
// one argument text that OS/2 (or Windows) would have handed them. These
// helpers convert and rebuild, the same way for every program.
#pragma once

#include <cstddef>
#include <string_view>

#include "platform/host/cmdline.h"
#include "platform/host/codepage.h"
#include "platform/host/text.h"

// Converts argv[1..argc-1] from UTF-8 to bytes of cp into out (argument 0 is
// not taken). A character that cp lacks (or bad UTF-8, or more than out can
// hold) is refused: a message naming program and the argument goes to
// standard error and the answer is false; the caller then ends with 87
// (ERROR_INVALID_PARAMETER) and does nothing else.
bool ArgsToCodePage(const char* program, int argc, char* const* argv, CodePage cp, ArgList& out);

// The one argument text that OS/2 would have handed the program: the
// arguments joined by single blanks, each one that contains a blank and does
// not begin with a double quote wrapped in double quotes. False when it does
// not fit (out then holds nothing).
template <std::size_t N>
bool JoinAsCommandText(const ArgList& args, Text<N>& out);

// Both steps: argv (UTF-8) to the command text in cp. False with the message
// of ArgsToCodePage for a character cp lacks; false with a message naming
// program for a text longer than out can hold. The caller ends with 87.
template <std::size_t N>
bool CommandTextFromArgv(const char* program, int argc, char* const* argv, CodePage cp, Text<N>& out);

// Byte form behind the templates: at most cap bytes into buf, *len the length.
bool JoinAsCommandTextBytes(const ArgList& args, char* buf, std::size_t cap, std::size_t* len);
// Writes "<program>: the command line is longer than N characters" to stderr.
void ReportCommandTextTooLong(const char* program, std::size_t cap);

template <std::size_t N>
bool JoinAsCommandText(const ArgList& args, Text<N>& out) {
  static char buf[N];
  std::size_t len = 0;
  out.clear();
  if (!JoinAsCommandTextBytes(args, buf, N, &len)) return false;
  return out.assign(std::string_view(buf, len));
}

template <std::size_t N>
bool CommandTextFromArgv(const char* program, int argc, char* const* argv, CodePage cp, Text<N>& out) {
  static ArgList args;
  args.count = 0;
  args.used = 0;
  if (!ArgsToCodePage(program, argc, argv, cp, args)) return false;
  if (!JoinAsCommandText(args, out)) {
    ReportCommandTextTooLong(program, N);
    return false;
  }
  return true;
}
